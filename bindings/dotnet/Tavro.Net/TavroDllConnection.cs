using System;
using System.Threading;
using System.Threading.Tasks;
#if NET
using System.Runtime.Versioning;
#endif

namespace Tavro
{
    // The current edition's connection: one module handle of tavro_dll.dll,
    // which keeps to its module by itself (TAVROOpenModule). Its transfers
    // can be cancelled, and the asynchronous ones are started on the
    // process's completion queue and ended by its dispatcher thread.
#if NET
    [SupportedOSPlatform("windows")]
#endif
    internal sealed class TavroDllConnection : EditionConnection
    {
        private readonly ModuleHandle handle = new ModuleHandle();
        private readonly uint id;

        internal TavroDllConnection(ModuleConnection owner, uint id) : base(owner) => this.id = id;

        internal override string Name => $"module {id:X8}";

        internal override int DeviceNumber
        {
            get
            {
                if (Owner.IsDisposed) return -1;
                uint d = TavroDllNative.TAVROModuleDevNo(handle.DangerousGetHandle());
                return d == TavroDllNative.DevNoNone ? -1 : (int)d;
            }
        }

        // The handle stays with its module, away or not, until it is closed.
        internal override bool Usable => true;

        internal override void Open()
        {
            if (TavroDllNative.TAVROOpenModule(id, out IntPtr h) == 0)
            {
                int error = LastError.OfTavroDll();
                handle.Dispose();
                throw Failure.For(Owner.What("open"), error);
            }
            handle.Set(h);
        }

        internal override unsafe int Transfer(bool write, byte* p, int count, uint ms)
        {
            IntPtr h = handle.DangerousGetHandle();
            uint n;
            int ok = write ? TavroDllNative.TAVROWriteModule(h, p, (uint)count, out n, ms)
                           : TavroDllNative.TAVROReadModule(h, p, (uint)count, out n, ms);
            if (ok != 0) return (int)n;
            throw Owner.Fail(write, LastError.OfTavroDll());
        }

        internal override async Task<int> TransferAsync(bool write, Pinned buffer, uint ms, CancellationToken cancellationToken)
        {
            TransferGate gate = Owner.GateOf(write);
            if (Owner.IsDisposed) throw Owner.Disposed();
            if (!gate.TryEnter()) await gate.EnterAsync(cancellationToken).ConfigureAwait(false);
            Operation op;
            bool started = false;
            try
            {
                if (Owner.IsDisposed) throw Owner.Disposed();
                op = new Operation(Owner, write, buffer, cancellationToken);
                buffer.Pin();
                int error = StartPinned(op, write, buffer, ms);
                if (error != 0) throw Owner.Fail(write, error);
                started = true;
            }
            finally
            {
                // From the start on, the completion releases them.
                if (!started)
                {
                    buffer.Dispose();
                    gate.Release();
                }
            }
            op.WatchCancel();
            return await op.Task.ConfigureAwait(false);
        }

        private unsafe int StartPinned(Operation op, bool write, Pinned buffer, uint ms) =>
            CompletionQueue.Start(op, handle.DangerousGetHandle(), buffer.Pointer, (uint)buffer.Length, ms, write);

        // Without limit: the token ends the read at once.
        internal override Task<int> ReadEventBytesAsync(byte[] buffer, CancellationToken cancellationToken) =>
            Owner.ReadAsync(buffer, 0, buffer.Length, Timeout.InfiniteTimeSpan, cancellationToken);

        internal override void CancelAll() => TavroDllNative.TAVROCancelModule(handle.DangerousGetHandle());

        internal override void Close() => handle.Dispose();

        // One started transfer: ends its task when its completion comes.
        private sealed class Operation : PendingTransfer
        {
            private readonly ModuleConnection connection;
            private readonly bool write;
            private readonly Pinned buffer;
            private readonly CancellationToken token;
            private readonly TaskCompletionSource<int> done =
                new TaskCompletionSource<int>(TaskCreationOptions.RunContinuationsAsynchronously);
            private CancellationTokenRegistration cancel;
            private int completed;

            internal Operation(ModuleConnection connection, bool write, Pinned buffer, CancellationToken token)
            {
                this.connection = connection;
                this.write = write;
                this.buffer = buffer;
                this.token = token;
            }

            internal Task<int> Task => done.Task;

            internal void WatchCancel()
            {
                if (!token.CanBeCanceled) return;
                CancellationTokenRegistration r = token.Register(static o => CompletionQueue.Cancel((Operation)o!), this);
                lock (this)
                {
                    if (completed == 0)
                    {
                        cancel = r;
                        return;
                    }
                }
                r.Dispose();
            }

            internal override void Complete(uint transferred, int error)
            {
                CancellationTokenRegistration r;
                lock (this)
                {
                    completed = 1;
                    r = cancel;
                }
                // Never waits for a running cancel callback: this is the
                // dispatcher's thread, and the callback only asks the
                // library to end the transfer.
                Exception? failure = null;
                try
                {
#if NET
                    r.Unregister();
#else
                    if (!token.IsCancellationRequested) r.Dispose();
#endif
                    // A Memory<byte> of the caller's own MemoryManager may throw as it unpins.
                    buffer.Dispose();
                }
                catch (Exception e)
                {
                    failure = e;
                }
                connection.GateOf(write).Release();
                if (failure == null && error != 0)
                {
                    if (error == Failure.ErrorOperationAborted && token.IsCancellationRequested)
                        failure = new OperationCanceledException(token);
                    else
                        failure = connection.Fail(write, error);
                }
                if (failure == null) done.TrySetResult((int)transferred);
                else if (failure is OperationCanceledException) done.TrySetCanceled(token);
                else done.TrySetException(failure);
            }
        }
    }
}
