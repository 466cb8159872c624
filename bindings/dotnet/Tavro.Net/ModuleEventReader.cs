using System;
using System.Collections.Generic;
#if NET
using System.Runtime.Versioning;
#endif
using System.Threading;
using System.Threading.Tasks;

namespace Tavro
{
    /// <summary>
    /// Reads a module's bytes as they come and decodes them with the library's
    /// touch stream decoder (TAVRODecodeTouches), which keeps a report split
    /// across reads: each <see cref="ReadAsync"/> gives the next
    /// <see cref="ModuleEvent"/>. Reads of the reader and of its connection
    /// take turns. One <see cref="ReadAsync"/> at a time.
    /// </summary>
    /// <remarks>
    /// In the current edition a read waits without limit and holds no thread;
    /// cancelling its token ends it at once. In the legacy edition it reads in
    /// slices of 50 ms on the thread pool and sees the token between them, and
    /// decodes with tavro_dll.dll's decoder (tavro.dll has none that keeps a
    /// report across reads), which must then be there too.
    /// </remarks>
#if NET
    [SupportedOSPlatform("windows")]
#endif
    public sealed class ModuleEventReader : IDisposable
    {
        private const int ReadSize = 256;
        private readonly ModuleConnection connection;
        private readonly byte[] buffer = new byte[ReadSize];
        private readonly Queue<ModuleEvent> ready = new Queue<ModuleEvent>();
        private TavroTouchStream stream;

        internal ModuleEventReader(ModuleConnection connection) => this.connection = connection;

        /// <summary>
        /// The next event: from the last read's bytes, or from the next read,
        /// which waits until the module sends something.
        /// </summary>
        /// <param name="cancellationToken">Ends the wait (<see cref="OperationCanceledException"/>; no byte is lost: bytes that had come are kept for the next call).</param>
        /// <exception cref="ModuleNotConnectedException">The module is away.</exception>
        /// <exception cref="TavroException">Another failure of the read.</exception>
        /// <exception cref="ObjectDisposedException">The connection was disposed.</exception>
        public async Task<ModuleEvent> ReadAsync(CancellationToken cancellationToken = default)
        {
            while (ready.Count == 0)
            {
                int n = await connection.ReadEventBytesAsync(buffer, cancellationToken).ConfigureAwait(false);
                if (n > 0) Decode(n);
            }
            return ready.Dequeue();
        }

        /// <summary>Does nothing: the reader holds nothing of its own. The connection stays open.</summary>
        public void Dispose() { }

        // Splits the n bytes read at each byte that completes an event: the
        // decoder, asked for no event, stops before such a byte.
        private unsafe void Decode(int n)
        {
            var bytes = new byte[n];
            Buffer.BlockCopy(buffer, 0, bytes, 0, n);
            fixed (byte* p = bytes)
            {
                int start = 0, at = 0;
                while (at < n)
                {
                    TavroDllNative.TAVRODecodeTouches(ref stream, p + at, (uint)(n - at), null, 0, out uint before);
                    at += (int)before;
                    if (at == n) break;
                    TavroTouch touch;
                    uint made = TavroDllNative.TAVRODecodeTouches(ref stream, p + at, 1, &touch, 1, out uint used);
                    at += (int)Math.Max(used, 1u);
                    TouchState state = made == 0
                        ? new TouchState(TouchKind.None, -1, -1)
                        : new TouchState(touch.Touched != 0 ? TouchKind.Touched : TouchKind.Lifted, touch.X, touch.Y);
                    ready.Enqueue(new ModuleEvent(new ArraySegment<byte>(bytes, start, at - start), state));
                    start = at;
                }
                if (start < n) ready.Enqueue(new ModuleEvent(new ArraySegment<byte>(bytes, start, n - start), new TouchState(TouchKind.None, -1, -1)));
            }
        }
    }
}
