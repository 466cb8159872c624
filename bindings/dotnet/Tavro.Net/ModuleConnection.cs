using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
#if NET
using System.Runtime.Versioning;
#endif
using System.Threading;
using System.Threading.Tasks;

namespace Tavro
{
    /// <summary>
    /// A connection to one module: its write channel (host to module) and its
    /// read channel (module to host), opened by <see cref="TavroLibrary.Open(uint)"/>
    /// and closed by <see cref="Dispose"/>.
    /// </summary>
    /// <remarks>
    /// <para>
    /// In the current edition the connection is one module handle of the
    /// library (TAVROOpenModule), which keeps to its module by itself: while
    /// the module is away, transfers throw <see cref="ModuleNotConnectedException"/>;
    /// once it is back, at whatever device number, they work again. Its calls
    /// never reach another module. In the legacy edition, which has no
    /// handles, the connection keeps its device number and is gone for good
    /// once its module has gone.
    /// </para>
    /// <para>
    /// What the package adds to the library's handle: one read and one write
    /// may run at the same time, on any threads and in any mix of the
    /// synchronous and asynchronous calls; a second read (or write) waits for
    /// the one before it. Nothing is retried beyond what the library does.
    /// <see cref="Dispose"/> (from any thread) ends the transfers in flight at
    /// once, waits for them to leave and closes the handle; they throw
    /// <see cref="ObjectDisposedException"/>, as does every call after it. A
    /// connection that is never disposed is closed when the runtime collects
    /// it. The asynchronous calls hold no thread while they wait: the
    /// process's one dispatcher thread takes every connection's completions.
    /// In the legacy edition, whose DLL can neither cancel nor start a
    /// transfer, Dispose waits for a transfer to reach its time-out, and the
    /// asynchronous calls run the synchronous ones on the thread pool.
    /// </para>
    /// </remarks>
#if NET
    [SupportedOSPlatform("windows")]
#endif
    public sealed class ModuleConnection : IModuleConnection
    {
        private readonly TavroLibrary library;
        private readonly NativeEdition native;
        private readonly EditionConnection edition;
        private readonly TransferGate readGate = new TransferGate();
        private readonly TransferGate writeGate = new TransferGate();
        private int disposed;
        private TimeSpan readTimeout = TimeSpan.FromMilliseconds(100);
        private TimeSpan writeTimeout = TimeSpan.FromSeconds(1);
        private uint readMs = 100, writeMs = 1000;

        // edition makes the connection's way to its module in its edition.
        internal ModuleConnection(TavroLibrary library, uint id, Func<ModuleConnection, EditionConnection> edition)
        {
            this.library = library;
            native = library.Native;
            Id = id;
            this.edition = edition(this);
        }

        /// <summary>The edition the connection goes through.</summary>
        public TavroLibrary Library => library;

        /// <summary>The module's id (0 in the legacy edition).</summary>
        public uint Id { get; }

        /// <summary>
        /// The module's device number now (in the current edition from a
        /// refresh of the numbering, TAVROModuleDevNo): -1 while it is not
        /// attached. It can change while the connection is open; hold on to
        /// <see cref="Id"/> to name the module.
        /// </summary>
        public int DeviceNumber => edition.DeviceNumber;

        /// <summary>
        /// False once the connection was disposed; in the legacy edition also
        /// once its module has gone.
        /// </summary>
        public bool IsOpen => !IsDisposed && edition.Usable;

        /// <summary>
        /// The time-out of a read when none is given: 100 ms at first.
        /// <see cref="Timeout.InfiniteTimeSpan"/> waits without limit (Dispose still ends such a read at once).
        /// </summary>
        /// <exception cref="ArgumentOutOfRangeException">Negative (other than infinite) or 2^32 - 1 ms and more.</exception>
        public TimeSpan ReadTimeout
        {
            get => readTimeout;
            set { readMs = Timeouts.ToMilliseconds(value, nameof(value)); readTimeout = value; }
        }

        /// <summary>The time-out of a write when none is given: 1 s at first.</summary>
        /// <exception cref="ArgumentOutOfRangeException">Negative (other than infinite) or 2^32 - 1 ms and more.</exception>
        public TimeSpan WriteTimeout
        {
            get => writeTimeout;
            set { writeMs = Timeouts.ToMilliseconds(value, nameof(value)); writeTimeout = value; }
        }

        /// <summary>Writes count bytes of buffer from offset, waiting at most <see cref="WriteTimeout"/>.</summary>
        /// <param name="buffer">The bytes.</param>
        /// <param name="offset">Where they start in buffer.</param>
        /// <param name="count">How many.</param>
        /// <returns>How many bytes the module took: count.</returns>
        /// <exception cref="TavroTimeoutException">The write did not complete in time.</exception>
        /// <exception cref="ModuleNotConnectedException">The module is away.</exception>
        /// <exception cref="TavroException">Another failure; its NativeErrorCode and Kind say why.</exception>
        /// <exception cref="ObjectDisposedException">The connection was disposed.</exception>
        public int Write(byte[] buffer, int offset, int count) => Write(buffer, offset, count, writeMs);

        /// <summary>Writes count bytes of buffer from offset, waiting at most timeout.</summary>
        /// <param name="buffer">The bytes.</param>
        /// <param name="offset">Where they start in buffer.</param>
        /// <param name="count">How many.</param>
        /// <param name="timeout">How long to wait; <see cref="TimeSpan.Zero"/> polls, <see cref="Timeout.InfiniteTimeSpan"/> waits without limit.</param>
        /// <returns>How many bytes the module took: count.</returns>
        /// <exception cref="TavroTimeoutException">The write did not complete in time.</exception>
        /// <exception cref="ModuleNotConnectedException">The module is away.</exception>
        /// <exception cref="TavroException">Another failure; its NativeErrorCode and Kind say why.</exception>
        /// <exception cref="ObjectDisposedException">The connection was disposed.</exception>
        public int Write(byte[] buffer, int offset, int count, TimeSpan timeout) =>
            Write(buffer, offset, count, Timeouts.ToMilliseconds(timeout, nameof(timeout)));

        /// <summary>
        /// Reads at most count bytes into buffer from offset, waiting at most
        /// <see cref="ReadTimeout"/> for the first to come.
        /// </summary>
        /// <param name="buffer">Where the bytes go.</param>
        /// <param name="offset">Where in buffer.</param>
        /// <param name="count">At most how many.</param>
        /// <returns>How many bytes came: 0 when none came in time, which is not an error.</returns>
        /// <exception cref="ModuleNotConnectedException">The module is away.</exception>
        /// <exception cref="TavroException">Another failure; its NativeErrorCode and Kind say why.</exception>
        /// <exception cref="ObjectDisposedException">The connection was disposed, also while the read waited.</exception>
        public int Read(byte[] buffer, int offset, int count) => Read(buffer, offset, count, readMs);

        /// <summary>Reads at most count bytes into buffer from offset, waiting at most timeout.</summary>
        /// <param name="buffer">Where the bytes go.</param>
        /// <param name="offset">Where in buffer.</param>
        /// <param name="count">At most how many.</param>
        /// <param name="timeout">How long to wait; <see cref="TimeSpan.Zero"/> polls, <see cref="Timeout.InfiniteTimeSpan"/> waits without limit.</param>
        /// <returns>How many bytes came: 0 when none came in time, which is not an error.</returns>
        /// <exception cref="ModuleNotConnectedException">The module is away.</exception>
        /// <exception cref="TavroException">Another failure; its NativeErrorCode and Kind say why.</exception>
        /// <exception cref="ObjectDisposedException">The connection was disposed, also while the read waited.</exception>
        public int Read(byte[] buffer, int offset, int count, TimeSpan timeout) =>
            Read(buffer, offset, count, Timeouts.ToMilliseconds(timeout, nameof(timeout)));

        /// <summary>
        /// Reads as <see cref="Read(byte[], int, int, TimeSpan)"/>, and ends the
        /// read when cancellationToken is cancelled: the bytes that had come by
        /// then are returned, or <see cref="OperationCanceledException"/> is
        /// thrown when none had.
        /// </summary>
        /// <param name="buffer">Where the bytes go.</param>
        /// <param name="offset">Where in buffer.</param>
        /// <param name="count">At most how many.</param>
        /// <param name="timeout">How long to wait.</param>
        /// <param name="cancellationToken">Ends the read.</param>
        /// <returns>How many bytes came: 0 when none came in time.</returns>
        /// <exception cref="OperationCanceledException">Cancelled before a byte came.</exception>
        /// <exception cref="ModuleNotConnectedException">The module is away.</exception>
        /// <exception cref="TavroException">Another failure; its NativeErrorCode and Kind say why.</exception>
        /// <exception cref="ObjectDisposedException">The connection was disposed.</exception>
        public int Read(byte[] buffer, int offset, int count, TimeSpan timeout, CancellationToken cancellationToken)
        {
            uint ms = Timeouts.ToMilliseconds(timeout, nameof(timeout));
            if (!cancellationToken.CanBeCanceled) return Read(buffer, offset, count, ms);
            Check.Range(buffer, offset, count);
            // Started as an asynchronous read, so that the token ends this
            // transfer alone; this thread waits for its completion.
            return ReadArrayAsync(buffer, offset, count, ms, cancellationToken).GetAwaiter().GetResult();
        }

        /// <summary>Writes count bytes of buffer from offset, waiting at most <see cref="WriteTimeout"/>, holding no thread while it waits.</summary>
        /// <param name="buffer">The bytes; not to be changed until the task ends.</param>
        /// <param name="offset">Where they start in buffer.</param>
        /// <param name="count">How many.</param>
        /// <param name="cancellationToken">Ends the write (<see cref="OperationCanceledException"/>; some of the bytes may have gone).</param>
        /// <returns>How many bytes the module took: count.</returns>
        /// <exception cref="TavroTimeoutException">The write did not complete in time.</exception>
        /// <exception cref="ModuleNotConnectedException">The module is away.</exception>
        /// <exception cref="TavroException">Another failure; its NativeErrorCode and Kind say why.</exception>
        /// <exception cref="ObjectDisposedException">The connection was disposed.</exception>
        public Task<int> WriteAsync(byte[] buffer, int offset, int count, CancellationToken cancellationToken = default)
        {
            Check.Range(buffer, offset, count);
            return WriteArrayAsync(buffer, offset, count, writeMs, cancellationToken);
        }

        /// <summary>As <see cref="WriteAsync(byte[], int, int, CancellationToken)"/>, waiting at most timeout.</summary>
        /// <param name="buffer">The bytes; not to be changed until the task ends.</param>
        /// <param name="offset">Where they start in buffer.</param>
        /// <param name="count">How many.</param>
        /// <param name="timeout">How long to wait; <see cref="Timeout.InfiniteTimeSpan"/> waits without limit.</param>
        /// <param name="cancellationToken">Ends the write.</param>
        /// <returns>How many bytes the module took: count.</returns>
        public Task<int> WriteAsync(byte[] buffer, int offset, int count, TimeSpan timeout, CancellationToken cancellationToken = default)
        {
            uint ms = Timeouts.ToMilliseconds(timeout, nameof(timeout));
            Check.Range(buffer, offset, count);
            return WriteArrayAsync(buffer, offset, count, ms, cancellationToken);
        }

        /// <summary>Reads at most count bytes into buffer from offset, waiting at most <see cref="ReadTimeout"/>, holding no thread while it waits.</summary>
        /// <param name="buffer">Where the bytes go; not to be used until the task ends.</param>
        /// <param name="offset">Where in buffer.</param>
        /// <param name="count">At most how many.</param>
        /// <param name="cancellationToken">Ends the read: the bytes that had come are returned, else <see cref="OperationCanceledException"/>.</param>
        /// <returns>How many bytes came: 0 when none came in time.</returns>
        /// <exception cref="ModuleNotConnectedException">The module is away.</exception>
        /// <exception cref="TavroException">Another failure; its NativeErrorCode and Kind say why.</exception>
        /// <exception cref="ObjectDisposedException">The connection was disposed.</exception>
        public Task<int> ReadAsync(byte[] buffer, int offset, int count, CancellationToken cancellationToken = default)
        {
            Check.Range(buffer, offset, count);
            return ReadArrayAsync(buffer, offset, count, readMs, cancellationToken);
        }

        /// <summary>As <see cref="ReadAsync(byte[], int, int, CancellationToken)"/>, waiting at most timeout.</summary>
        /// <param name="buffer">Where the bytes go; not to be used until the task ends.</param>
        /// <param name="offset">Where in buffer.</param>
        /// <param name="count">At most how many.</param>
        /// <param name="timeout">How long to wait; <see cref="Timeout.InfiniteTimeSpan"/> waits without limit.</param>
        /// <param name="cancellationToken">Ends the read.</param>
        /// <returns>How many bytes came: 0 when none came in time.</returns>
        public Task<int> ReadAsync(byte[] buffer, int offset, int count, TimeSpan timeout, CancellationToken cancellationToken = default)
        {
            uint ms = Timeouts.ToMilliseconds(timeout, nameof(timeout));
            Check.Range(buffer, offset, count);
            return ReadArrayAsync(buffer, offset, count, ms, cancellationToken);
        }

        /// <summary>
        /// A <see cref="Stream"/> over the connection: reads wait at most its
        /// ReadTimeout (infinite at first) and throw <see cref="TavroTimeoutException"/>
        /// when nothing came, never returning 0 but at the end of the stream
        /// (never, while the connection is open); writes send everything or
        /// throw. Disposing the stream leaves the connection open.
        /// </summary>
        public Stream GetStream() => new ModuleStream(this);

        /// <summary>
        /// A reader of the module's bytes as they come, decoded: each event is
        /// the bytes up to a touch report or pen lift with that touch, or bytes
        /// that completed none. See <see cref="ModuleEventReader"/>.
        /// </summary>
        public ModuleEventReader CreateEventReader() => new ModuleEventReader(this);

        /// <summary>
        /// One read of up to 64 bytes within timeout, decoded: the last touch state
        /// in what came (<see cref="TouchKind.None"/> when nothing came or the bytes
        /// held no complete report). Nothing carries over between calls; for
        /// every report, use <see cref="CreateEventReader"/>.
        /// </summary>
        /// <param name="timeout">How long to wait.</param>
        /// <exception cref="ModuleNotConnectedException">The module is away.</exception>
        /// <exception cref="TavroException">Another failure; its NativeErrorCode and Kind say why.</exception>
        public TouchState ReadTouch(TimeSpan timeout)
        {
            var buffer = new byte[64];
            int n = Read(buffer, 0, buffer.Length, timeout);
            return TavroLibrary.DecodeTouch(buffer, 0, n, native);
        }

#if NET
        /// <summary>Writes the bytes, waiting at most <see cref="WriteTimeout"/>.</summary>
        /// <param name="data">The bytes.</param>
        /// <returns>How many bytes the module took.</returns>
        /// <exception cref="TavroTimeoutException">The write did not complete in time.</exception>
        /// <exception cref="ModuleNotConnectedException">The module is away.</exception>
        /// <exception cref="TavroException">Another failure; its NativeErrorCode and Kind say why.</exception>
        public int Write(ReadOnlySpan<byte> data) => Write(data, writeMs);

        /// <summary>Writes the bytes, waiting at most timeout.</summary>
        /// <param name="data">The bytes.</param>
        /// <param name="timeout">How long to wait.</param>
        /// <returns>How many bytes the module took.</returns>
        /// <exception cref="TavroTimeoutException">The write did not complete in time.</exception>
        /// <exception cref="ModuleNotConnectedException">The module is away.</exception>
        /// <exception cref="TavroException">Another failure; its NativeErrorCode and Kind say why.</exception>
        public int Write(ReadOnlySpan<byte> data, TimeSpan timeout) =>
            Write(data, Timeouts.ToMilliseconds(timeout, nameof(timeout)));

        /// <summary>Reads at most buffer.Length bytes, waiting at most <see cref="ReadTimeout"/>.</summary>
        /// <param name="buffer">Where the bytes go.</param>
        /// <returns>How many bytes came: 0 when none came in time.</returns>
        /// <exception cref="ModuleNotConnectedException">The module is away.</exception>
        /// <exception cref="TavroException">Another failure; its NativeErrorCode and Kind say why.</exception>
        public int Read(Span<byte> buffer) => Read(buffer, readMs);

        /// <summary>Reads at most buffer.Length bytes, waiting at most timeout.</summary>
        /// <param name="buffer">Where the bytes go.</param>
        /// <param name="timeout">How long to wait.</param>
        /// <returns>How many bytes came: 0 when none came in time.</returns>
        /// <exception cref="ModuleNotConnectedException">The module is away.</exception>
        /// <exception cref="TavroException">Another failure; its NativeErrorCode and Kind say why.</exception>
        public int Read(Span<byte> buffer, TimeSpan timeout) =>
            Read(buffer, Timeouts.ToMilliseconds(timeout, nameof(timeout)));

        /// <summary>Writes the bytes, waiting at most <see cref="WriteTimeout"/>, holding no thread while it waits.</summary>
        /// <param name="data">The bytes; pinned, and not to be changed, until the task ends.</param>
        /// <param name="cancellationToken">Ends the write (<see cref="OperationCanceledException"/>; some of the bytes may have gone).</param>
        /// <returns>How many bytes the module took: data.Length.</returns>
        /// <exception cref="TavroTimeoutException">The write did not complete in time.</exception>
        /// <exception cref="ModuleNotConnectedException">The module is away.</exception>
        /// <exception cref="TavroException">Another failure; its NativeErrorCode and Kind say why.</exception>
        /// <exception cref="ObjectDisposedException">The connection was disposed.</exception>
        public ValueTask<int> WriteAsync(ReadOnlyMemory<byte> data, CancellationToken cancellationToken = default) =>
            new ValueTask<int>(TransferAsync(true, MemoryMarshal.AsMemory(data), writeMs, cancellationToken));

        /// <summary>As <see cref="WriteAsync(ReadOnlyMemory{byte}, CancellationToken)"/>, waiting at most timeout.</summary>
        /// <param name="data">The bytes.</param>
        /// <param name="timeout">How long to wait; <see cref="Timeout.InfiniteTimeSpan"/> waits without limit.</param>
        /// <param name="cancellationToken">Ends the write.</param>
        /// <returns>How many bytes the module took.</returns>
        public ValueTask<int> WriteAsync(ReadOnlyMemory<byte> data, TimeSpan timeout, CancellationToken cancellationToken = default) =>
            new ValueTask<int>(TransferAsync(true, MemoryMarshal.AsMemory(data), Timeouts.ToMilliseconds(timeout, nameof(timeout)), cancellationToken));

        /// <summary>
        /// Reads at most buffer.Length bytes, waiting at most <see cref="ReadTimeout"/>
        /// for the first, holding no thread while it waits.
        /// </summary>
        /// <param name="buffer">Where the bytes go; pinned until the task ends.</param>
        /// <param name="cancellationToken">Ends the read: the bytes that had come are returned, else <see cref="OperationCanceledException"/>.</param>
        /// <returns>How many bytes came: 0 when none came in time.</returns>
        /// <exception cref="ModuleNotConnectedException">The module is away.</exception>
        /// <exception cref="TavroException">Another failure; its NativeErrorCode and Kind say why.</exception>
        /// <exception cref="ObjectDisposedException">The connection was disposed, also while the read waited.</exception>
        public ValueTask<int> ReadAsync(Memory<byte> buffer, CancellationToken cancellationToken = default) =>
            new ValueTask<int>(TransferAsync(false, buffer, readMs, cancellationToken));

        /// <summary>As <see cref="ReadAsync(Memory{byte}, CancellationToken)"/>, waiting at most timeout.</summary>
        /// <param name="buffer">Where the bytes go.</param>
        /// <param name="timeout">How long to wait; <see cref="Timeout.InfiniteTimeSpan"/> waits without limit.</param>
        /// <param name="cancellationToken">Ends the read.</param>
        /// <returns>How many bytes came: 0 when none came in time.</returns>
        public ValueTask<int> ReadAsync(Memory<byte> buffer, TimeSpan timeout, CancellationToken cancellationToken = default) =>
            new ValueTask<int>(TransferAsync(false, buffer, Timeouts.ToMilliseconds(timeout, nameof(timeout)), cancellationToken));

        /// <summary>
        /// Every touch report and pen lift the module sends, in order, as it
        /// comes (<see cref="ModuleEventReader"/>: reports split across reads
        /// are joined). The bytes that are not touches are passed over; to have
        /// them too, use <see cref="ReadEventsAsync"/>. Holds no thread while it
        /// waits. Cancelling ends it at once with an <see cref="OperationCanceledException"/>;
        /// it also throws what a read throws, for example
        /// <see cref="ModuleNotConnectedException"/> while the module is away.
        /// </summary>
        /// <param name="cancellationToken">Ends the sequence.</param>
        public async IAsyncEnumerable<TouchState> ReadTouchesAsync(
            [EnumeratorCancellation] CancellationToken cancellationToken = default)
        {
            using ModuleEventReader reader = CreateEventReader();
            while (true)
            {
                ModuleEvent e = await reader.ReadAsync(cancellationToken).ConfigureAwait(false);
                if (e.Touch.Kind != TouchKind.None) yield return e.Touch;
            }
        }

        /// <summary>
        /// Every byte the module sends, in order, as events: the bytes up to
        /// and with the one that completed a touch report or a pen lift, with
        /// that touch, or the bytes at the end of a read that completed none
        /// (<see cref="ModuleEvent"/>). Holds no thread while it waits;
        /// cancelling ends it at once with an <see cref="OperationCanceledException"/>.
        /// </summary>
        /// <param name="cancellationToken">Ends the sequence.</param>
        public async IAsyncEnumerable<ModuleEvent> ReadEventsAsync(
            [EnumeratorCancellation] CancellationToken cancellationToken = default)
        {
            using ModuleEventReader reader = CreateEventReader();
            while (true) yield return await reader.ReadAsync(cancellationToken).ConfigureAwait(false);
        }

        /// <summary>
        /// Disposes the connection as <see cref="Dispose"/> does, waiting for the
        /// transfers it ends without holding a thread.
        /// </summary>
        public async ValueTask DisposeAsync()
        {
            if (!BeginDispose()) return;
            foreach (TransferGate gate in new[] { readGate, writeGate })
                while (!gate.TryEnter())
                {
                    CancelAll();
                    await Task.Delay(2).ConfigureAwait(false);
                }
            Close();
        }

        private unsafe int Write(ReadOnlySpan<byte> data, uint ms)
        {
            fixed (byte* p = data)
                return Transfer(true, p, data.Length, ms);
        }

        private unsafe int Read(Span<byte> buffer, uint ms)
        {
            fixed (byte* p = buffer)
                return Transfer(false, p, buffer.Length, ms);
        }

        private Task<int> ReadArrayAsync(byte[] buffer, int offset, int count, uint ms, CancellationToken cancellationToken) =>
            TransferAsync(false, new Memory<byte>(buffer, offset, count), ms, cancellationToken);

        private Task<int> WriteArrayAsync(byte[] buffer, int offset, int count, uint ms, CancellationToken cancellationToken) =>
            TransferAsync(true, new Memory<byte>(buffer, offset, count), ms, cancellationToken);

        private Task<int> TransferAsync(bool write, Memory<byte> memory, uint ms, CancellationToken cancellationToken) =>
            TransferAsync(write, new Pinned(memory), ms, cancellationToken);
#else
        private Task<int> ReadArrayAsync(byte[] buffer, int offset, int count, uint ms, CancellationToken cancellationToken) =>
            TransferAsync(false, new Pinned(buffer, offset, count), ms, cancellationToken);

        private Task<int> WriteArrayAsync(byte[] buffer, int offset, int count, uint ms, CancellationToken cancellationToken) =>
            TransferAsync(true, new Pinned(buffer, offset, count), ms, cancellationToken);
#endif

        /// <summary>
        /// Ends the transfers in flight on other threads at once (in the legacy
        /// edition: at their time-outs), waits for them to leave, then closes
        /// the connection. Any thread may call it; calling it again does nothing.
        /// </summary>
        public void Dispose()
        {
            if (!BeginDispose()) return;
            // Every transfer holds its direction's gate while it is in the
            // library (a started one until its completion is taken): with
            // both gates, none is. Cancelled again on each turn: a transfer
            // that passed its check just before the flag was set may reach
            // the library after a cancel.
            foreach (TransferGate gate in new[] { readGate, writeGate })
                while (!gate.TryEnter(20)) CancelAll();
            Close();
        }

        /// <summary>For example "tavro_dll.dll module 1A2B3C4D", or "tavro.dll device 0".</summary>
        public override string ToString() => $"{native.FileName} {edition.Name}";

        // Opens the channels; throws what the library said.
        internal void OpenChannels() => edition.Open();

        // The transfer of the asynchronous calls.
        private Task<int> TransferAsync(bool write, Pinned buffer, uint ms, CancellationToken cancellationToken) =>
            edition.TransferAsync(write, buffer, ms, cancellationToken);

        // A synchronous transfer of a buffer of the asynchronous calls, pinned for its time.
        internal unsafe int TransferPinned(bool write, Pinned buffer, uint ms)
        {
            buffer.Pin();
            try
            {
                return Transfer(write, buffer.Pointer, buffer.Length, ms);
            }
            finally
            {
                buffer.Dispose();
            }
        }

        private unsafe int Write(byte[] buffer, int offset, int count, uint ms)
        {
            Check.Range(buffer, offset, count);
            fixed (byte* p = buffer)
                return Transfer(true, p + offset, count, ms);
        }

        private unsafe int Read(byte[] buffer, int offset, int count, uint ms)
        {
            Check.Range(buffer, offset, count);
            fixed (byte* p = buffer)
                return Transfer(false, p + offset, count, ms);
        }

        private unsafe int Transfer(bool write, byte* p, int count, uint ms)
        {
            TransferGate gate = GateOf(write);
            if (!gate.TryEnter()) gate.Enter();
            try
            {
                if (IsDisposed) throw Disposed();
                return edition.Transfer(write, p, count, ms);
            }
            finally
            {
                gate.Release();
            }
        }

        // A transfer ended because the connection is being disposed says so.
        internal Exception Fail(bool write, int error) =>
            error == Failure.ErrorOperationAborted && Volatile.Read(ref disposed) != 0
                ? Disposed()
                : Failure.For(What(write ? "write" : "read"), error);

        internal ObjectDisposedException Disposed() => new ObjectDisposedException(ToString());

        internal bool IsDisposed => Volatile.Read(ref disposed) != 0;

        // The turn of one direction, which every transfer holds while it is in the library.
        internal TransferGate GateOf(bool write) => write ? writeGate : readGate;

        // The event reader's next read: see EditionConnection.ReadEventBytesAsync.
        internal Task<int> ReadEventBytesAsync(byte[] buffer, CancellationToken cancellationToken) =>
            edition.ReadEventBytesAsync(buffer, cancellationToken);

        private bool BeginDispose() => Interlocked.Exchange(ref disposed, 1) == 0;

        private void CancelAll() => edition.CancelAll();

        // With both gates held; gives them up after, to the transfers waiting
        // for them, which then find the connection disposed.
        private void Close()
        {
            edition.Close();
            readGate.Release();
            writeGate.Release();
        }

        // "read module 1A2B3C4D", "open device 0": what failed, in messages.
        internal string What(string operation) => $"{operation} {edition.Name}";
    }
}
