using System;
using System.Collections.Generic;
using System.Threading;

namespace Tavro
{
    // A transfer started on the process's completion queue, waiting for its
    // end. Complete runs on the dispatcher's thread, once: it must not block
    // and must not run the caller's code (the tasks it ends continue
    // elsewhere).
    internal abstract class PendingTransfer
    {
        internal IntPtr Queue;
        internal UIntPtr Tag;

        internal abstract void Complete(uint transferred, int error);
    }

    // The process's one completion queue of tavro_dll and the one thread that
    // takes its completions: it waits in TAVROGetCompletion without limit,
    // so however many transfers are pending, they hold that thread alone and
    // no CPU. Each started transfer has a tag of its own (0 is the wake-up
    // TAVROPostCompletion gives); the tag finds its PendingTransfer, which
    // keeps its buffer pinned until its completion is taken here. When the
    // library refuses the queue (it was unloaded), the transfers started on
    // it end with 995 and the next start makes a new queue and thread.
    internal static unsafe class CompletionQueue
    {
        private static readonly object gate = new object();
        private static readonly Dictionary<UIntPtr, PendingTransfer> pending = new Dictionary<UIntPtr, PendingTransfer>();
        private static IntPtr queue;
        private static Thread? dispatcher;
        private static ulong lastTag;
        private static int threads;

        // The dispatcher threads started so far: one, unless the library
        // dropped a queue.
        internal static int ThreadsStarted => Volatile.Read(ref threads);

        // Starts the transfer with op as its end; 0, or the reason the start
        // failed (then op is never completed).
        internal static int Start(PendingTransfer op, IntPtr module, byte* buffer, uint length, uint timeoutMs, bool write)
        {
            for (int attempt = 0; ; ++attempt)
            {
                IntPtr q;
                UIntPtr tag;
                lock (gate)
                {
                    if (queue == IntPtr.Zero)
                    {
                        int error = Create();
                        if (error != 0) return error;
                    }
                    q = queue;
                    // Tags run up from 1 and never come round again in a
                    // process's life (64 bits; 32 in a 32-bit process, where
                    // 2^32 transfers at one a microsecond take over an hour:
                    // 0 is skipped and a tag still pending is not reused).
                    do tag = IntPtr.Size == 4 ? new UIntPtr(unchecked((uint)++lastTag)) : new UIntPtr(++lastTag);
                    while (tag == UIntPtr.Zero || pending.ContainsKey(tag));
                    op.Queue = q;
                    op.Tag = tag;
                    pending[tag] = op;
                }
                int ok = write ? TavroDllNative.TAVROStartWrite(module, buffer, length, timeoutMs, q, tag)
                               : TavroDllNative.TAVROStartRead(module, buffer, length, timeoutMs, q, tag);
                if (ok != 0) return 0;
                int why = LastError.OfTavroDll();
                lock (gate) pending.Remove(tag);
                // 6 is the module's or the queue's: a queue the library
                // dropped refuses a post too.
                if (why != Failure.ErrorInvalidHandle || attempt > 0 || !Dropped(q)) return why;
            }
        }

        // Ends the started transfer with this tag at once; its completion
        // still comes (995, or the bytes that had arrived).
        internal static void Cancel(PendingTransfer op) => TavroDllNative.TAVROCancelTransfer(op.Queue, op.Tag);

        private static int Create()
        {
            if (TavroDllNative.TAVROCreateQueue(out IntPtr q) == 0) return LastError.OfTavroDll();
            var thread = new Thread(() => Run(q))
            {
                IsBackground = true,
                Name = "Tavro.Net completions",
            };
            thread.Start();
            queue = q;
            dispatcher = thread;
            Interlocked.Increment(ref threads);
            return 0;
        }

        // Ends the dispatcher and closes the queue, ending the transfers still
        // on it (995): before the library is unloaded, which frees its
        // queues under a thread waiting in one. The next start makes a new one.
        internal static void Shutdown()
        {
            IntPtr q;
            Thread? thread;
            lock (gate)
            {
                q = queue;
                thread = dispatcher;
                queue = IntPtr.Zero;
                dispatcher = null;
            }
            if (q == IntPtr.Zero) return;
            // A wake-up for a queue that is no longer the process's ends its thread.
            if (TavroDllNative.TAVROPostCompletion(q, UIntPtr.Zero) != 0) thread?.Join();
            TavroDllNative.TAVROCloseQueue(q);
            EndAll(q);
        }

        // The transfers started on q, which will never be reported.
        private static void EndAll(IntPtr q)
        {
            var orphans = new List<PendingTransfer>();
            lock (gate)
            {
                foreach (KeyValuePair<UIntPtr, PendingTransfer> p in pending)
                    if (p.Value.Queue == q) orphans.Add(p.Value);
                foreach (PendingTransfer o in orphans) pending.Remove(o.Tag);
            }
            foreach (PendingTransfer o in orphans)
            {
                try
                {
                    o.Complete(0, Failure.ErrorOperationAborted);
                }
                catch (Exception)
                {
                    // As in Run: the others end all the same.
                }
            }
        }

        private static bool Dropped(IntPtr q)
        {
            if (TavroDllNative.TAVROPostCompletion(q, UIntPtr.Zero) != 0) return false;
            if (LastError.OfTavroDll() != Failure.ErrorInvalidHandle) return false;
            lock (gate)
                if (queue == q) queue = IntPtr.Zero;
            return true;
        }

        private static void Run(IntPtr q)
        {
            TavroCompletion c;
            while (true)
            {
                if (TavroDllNative.TAVROGetCompletion(q, &c, uint.MaxValue) == 0)
                {
                    int error = LastError.OfTavroDll();
                    if (error == Failure.ErrorTimeout) continue;
                    // The queue is gone (closed, or the library unloaded):
                    // so are the transfers started on it.
                    lock (gate)
                        if (queue == q)
                        {
                            queue = IntPtr.Zero;
                            dispatcher = null;
                        }
                    EndAll(q);
                    return;
                }
                if (c.Tag == UIntPtr.Zero)
                {
                    lock (gate)
                        if (queue != q) return;
                    continue;
                }
                PendingTransfer? op;
                lock (gate)
                    if (pending.TryGetValue(c.Tag, out op)) pending.Remove(c.Tag);
                try
                {
                    op?.Complete(c.Transferred, (int)c.Error);
                }
                catch (Exception)
                {
                    // Complete ends its task whatever happens; nothing of it
                    // may end the thread that serves every other transfer.
                }
            }
        }
    }
}
