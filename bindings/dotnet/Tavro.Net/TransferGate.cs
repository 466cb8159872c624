using System.Threading;
using System.Threading.Tasks;

namespace Tavro
{
    // One direction's turn on a connection, for the synchronous and the
    // asynchronous transfers alike: the library refuses a second transfer of
    // a direction on a handle (170). Taking a free gate is one interlocked
    // operation; a transfer that finds it taken waits on the semaphore,
    // which each release signals while someone waits.
    internal sealed class TransferGate
    {
        private readonly SemaphoreSlim turns = new SemaphoreSlim(0);
        private int held;
        private int waiting;

        internal bool TryEnter() => Interlocked.CompareExchange(ref held, 1, 0) == 0;

        internal void Enter() => TryEnter(Timeout.Infinite);

        // False when it was not free within ms.
        internal bool TryEnter(int ms)
        {
            if (TryEnter()) return true;
            Interlocked.Increment(ref waiting);
            try
            {
                var since = System.Diagnostics.Stopwatch.StartNew();
                while (!TryEnter())
                {
                    int left = ms == Timeout.Infinite ? Timeout.Infinite : ms - (int)since.ElapsedMilliseconds;
                    if (left <= 0 && ms != Timeout.Infinite) return false;
                    turns.Wait(left);
                }
                return true;
            }
            finally
            {
                Interlocked.Decrement(ref waiting);
            }
        }

        internal async Task EnterAsync(CancellationToken cancellationToken)
        {
            Interlocked.Increment(ref waiting);
            try
            {
                while (!TryEnter()) await turns.WaitAsync(cancellationToken).ConfigureAwait(false);
            }
            finally
            {
                Interlocked.Decrement(ref waiting);
            }
        }

        // Either a waiter's TryEnter after its count sees the gate free, or
        // this sees the count and signals it (both are full fences).
        internal void Release()
        {
            Interlocked.Exchange(ref held, 0);
            if (Volatile.Read(ref waiting) > 0) turns.Release();
        }
    }
}
