using System;
using System.Collections.Generic;
using System.Runtime.CompilerServices;
#if NET
using System.Runtime.Versioning;
#endif
using System.Threading;
using System.Threading.Tasks;

namespace Tavro
{
    /// <summary>
    /// A connection to one module: its write channel (host to module) and its
    /// read channel (module to host), both opened by
    /// <see cref="TavroLibrary.Open(uint)"/> and closed by <see cref="Dispose"/>.
    /// </summary>
    /// <remarks>
    /// <para>
    /// In the current edition the connection holds on to its module's id, not to
    /// a device number: when modules come and go and its module is numbered
    /// anew, it opens its channels again by id; once its module has gone
    /// (unplugged), every call throws <see cref="ModuleNotConnectedException"/>,
    /// also after the module comes back: open a new connection then. Its calls
    /// never reach another module. In the legacy edition, which has no ids, the
    /// connection keeps its device number.
    /// </para>
    /// <para>
    /// Threads: one <see cref="Read(byte[], int, int)"/> and one
    /// <see cref="Write(byte[], int, int)"/> may run at the same time on different
    /// threads; two reads (or two writes) on one connection run one after the
    /// other. <see cref="Dispose"/> waits for a transfer running on another thread
    /// to end (within its time-out) before it closes the channels.
    /// </para>
    /// </remarks>
#if NET
    [SupportedOSPlatform("windows")]
#endif
    public sealed class ModuleConnection : IDisposable
    {
        private const int Open = 0, Gone = 1, Disposed = 2;

        private readonly TavroLibrary library;
        private readonly NativeEdition native;
        private readonly object readLock = new object();
        private readonly object writeLock = new object();
        private volatile int state = Open;
        private int goneCode;
        private uint devNo;
        private bool placed;  // devNo is where the channels went
        private TimeSpan readTimeout = TimeSpan.FromMilliseconds(100);
        private TimeSpan writeTimeout = TimeSpan.FromSeconds(1);
        private uint readMs = 100, writeMs = 1000;

        internal ModuleConnection(TavroLibrary library, uint id, uint devNo)
        {
            this.library = library;
            native = library.Native;
            Id = id;
            this.devNo = devNo;
        }

        /// <summary>The edition the connection goes through.</summary>
        public TavroLibrary Library => library;

        /// <summary>The module's id (0 in the legacy edition).</summary>
        public uint Id { get; }

        /// <summary>
        /// The device number the channels are under now. It can change while the
        /// connection is open (the module numbered anew); hold on to
        /// <see cref="Id"/> to name the module.
        /// </summary>
        public int DeviceNumber => (int)devNo;

        /// <summary>False once the module has gone or the connection was disposed.</summary>
        public bool IsOpen => state == Open;

        /// <summary>
        /// The time-out of <see cref="Read(byte[], int, int)"/> when none is given:
        /// 100 ms at first. <see cref="Timeout.InfiniteTimeSpan"/> waits without limit.
        /// </summary>
        /// <exception cref="ArgumentOutOfRangeException">Negative (other than infinite) or 2^32 - 1 ms and more.</exception>
        public TimeSpan ReadTimeout
        {
            get => readTimeout;
            set { readMs = Timeouts.ToMilliseconds(value, nameof(value)); readTimeout = value; }
        }

        /// <summary>The time-out of <see cref="Write(byte[], int, int)"/> when none is given: 1 s at first.</summary>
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
        /// <returns>How many bytes the module took.</returns>
        /// <exception cref="TimeoutException">The write did not complete in time (a <see cref="TavroTimeoutException"/>).</exception>
        /// <exception cref="ModuleNotConnectedException">The module has gone.</exception>
        /// <exception cref="System.IO.IOException">Another failure; its NativeErrorCode says why.</exception>
        /// <exception cref="ObjectDisposedException">The connection was disposed.</exception>
        public int Write(byte[] buffer, int offset, int count) => Write(buffer, offset, count, writeMs);

        /// <summary>Writes count bytes of buffer from offset, waiting at most timeout.</summary>
        /// <param name="buffer">The bytes.</param>
        /// <param name="offset">Where they start in buffer.</param>
        /// <param name="count">How many.</param>
        /// <param name="timeout">How long to wait; <see cref="TimeSpan.Zero"/> polls, <see cref="Timeout.InfiniteTimeSpan"/> waits without limit.</param>
        /// <returns>How many bytes the module took.</returns>
        /// <exception cref="TimeoutException">The write did not complete in time (a <see cref="TavroTimeoutException"/>).</exception>
        /// <exception cref="ModuleNotConnectedException">The module has gone.</exception>
        /// <exception cref="System.IO.IOException">Another failure; its NativeErrorCode says why.</exception>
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
        /// <exception cref="ModuleNotConnectedException">The module has gone.</exception>
        /// <exception cref="System.IO.IOException">Another failure; its NativeErrorCode says why.</exception>
        /// <exception cref="ObjectDisposedException">The connection was disposed.</exception>
        public int Read(byte[] buffer, int offset, int count) => Read(buffer, offset, count, readMs);

        /// <summary>Reads at most count bytes into buffer from offset, waiting at most timeout.</summary>
        /// <param name="buffer">Where the bytes go.</param>
        /// <param name="offset">Where in buffer.</param>
        /// <param name="count">At most how many.</param>
        /// <param name="timeout">How long to wait; <see cref="TimeSpan.Zero"/> polls, <see cref="Timeout.InfiniteTimeSpan"/> waits without limit.</param>
        /// <returns>How many bytes came: 0 when none came in time, which is not an error.</returns>
        /// <exception cref="ModuleNotConnectedException">The module has gone.</exception>
        /// <exception cref="System.IO.IOException">Another failure; its NativeErrorCode says why.</exception>
        /// <exception cref="ObjectDisposedException">The connection was disposed.</exception>
        public int Read(byte[] buffer, int offset, int count, TimeSpan timeout) =>
            Read(buffer, offset, count, Timeouts.ToMilliseconds(timeout, nameof(timeout)));

        /// <summary>
        /// One read of up to 64 bytes within timeout, decoded: the last touch state
        /// in what came (<see cref="TouchKind.None"/> when nothing came or the bytes
        /// held no complete report).
        /// </summary>
        /// <param name="timeout">How long to wait.</param>
        /// <exception cref="ModuleNotConnectedException">The module has gone.</exception>
        /// <exception cref="System.IO.IOException">Another failure; its NativeErrorCode says why.</exception>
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
        /// <exception cref="TimeoutException">The write did not complete in time.</exception>
        /// <exception cref="ModuleNotConnectedException">The module has gone.</exception>
        /// <exception cref="System.IO.IOException">Another failure; its NativeErrorCode says why.</exception>
        public int Write(ReadOnlySpan<byte> data) => Write(data, writeMs);

        /// <summary>Writes the bytes, waiting at most timeout.</summary>
        /// <param name="data">The bytes.</param>
        /// <param name="timeout">How long to wait.</param>
        /// <returns>How many bytes the module took.</returns>
        /// <exception cref="TimeoutException">The write did not complete in time.</exception>
        /// <exception cref="ModuleNotConnectedException">The module has gone.</exception>
        /// <exception cref="System.IO.IOException">Another failure; its NativeErrorCode says why.</exception>
        public int Write(ReadOnlySpan<byte> data, TimeSpan timeout) =>
            Write(data, Timeouts.ToMilliseconds(timeout, nameof(timeout)));

        /// <summary>Reads at most buffer.Length bytes, waiting at most <see cref="ReadTimeout"/>.</summary>
        /// <param name="buffer">Where the bytes go.</param>
        /// <returns>How many bytes came: 0 when none came in time.</returns>
        /// <exception cref="ModuleNotConnectedException">The module has gone.</exception>
        /// <exception cref="System.IO.IOException">Another failure; its NativeErrorCode says why.</exception>
        public int Read(Span<byte> buffer) => Read(buffer, readMs);

        /// <summary>Reads at most buffer.Length bytes, waiting at most timeout.</summary>
        /// <param name="buffer">Where the bytes go.</param>
        /// <param name="timeout">How long to wait.</param>
        /// <returns>How many bytes came: 0 when none came in time.</returns>
        /// <exception cref="ModuleNotConnectedException">The module has gone.</exception>
        /// <exception cref="System.IO.IOException">Another failure; its NativeErrorCode says why.</exception>
        public int Read(Span<byte> buffer, TimeSpan timeout) =>
            Read(buffer, Timeouts.ToMilliseconds(timeout, nameof(timeout)));

        /// <summary>
        /// The module's touch states as they come: each read (of up to 64 bytes,
        /// on a thread-pool thread) that holds a report or a pen lift gives its
        /// last state. Cancelling ends it within about 50 ms with an
        /// <see cref="OperationCanceledException"/>; it also throws what a
        /// read throws, for example <see cref="ModuleNotConnectedException"/>
        /// once the module has gone.
        /// </summary>
        /// <param name="cancellationToken">Ends the sequence.</param>
        public async IAsyncEnumerable<TouchState> ReadTouchesAsync(
            [EnumeratorCancellation] CancellationToken cancellationToken = default)
        {
            var buffer = new byte[64];
            while (true)
            {
                cancellationToken.ThrowIfCancellationRequested();
                int n = await Task.Run(() => Read(buffer, 0, buffer.Length, 50u), cancellationToken).ConfigureAwait(false);
                if (n == 0) continue;
                TouchState state = TavroLibrary.DecodeTouch(buffer, 0, n, native);
                if (state.Kind != TouchKind.None) yield return state;
            }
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
#endif

        /// <summary>
        /// Closes both channels. Waits for a transfer running on another thread to
        /// end first. Calling it again does nothing.
        /// </summary>
        public void Dispose()
        {
            if (state == Disposed) return;
            lock (readLock)
                lock (writeLock)
                    lock (library.Gate)
                    {
                        if (state == Disposed) return;
                        CloseOwned();
                        state = Disposed;
                        library.Forget(this);
                    }
        }

        /// <summary>For example "tavro_dll.dll module 1A2B3C4D at device 0".</summary>
        public override string ToString() =>
            native.Legacy ? $"{native.FileName} device {devNo}" : $"{native.FileName} module {Id:X8} at device {devNo}";

        // Opens both channels and claims their slot; throws what the library said.
        internal void OpenChannels() => Place(initial: true, Failure.ErrorDeviceNotConnected);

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
            object gate = write ? writeLock : readLock;
            for (int attempt = 0; ; ++attempt)
            {
                bool usable;
                int error = 0;
                lock (gate)
                {
                    // Channels change only under both transfer locks.
                    usable = state == Open && library.Owns(devNo, this);
                    if (usable)
                    {
                        uint n;
                        int ok = write ? native.Write(devNo, p, (uint)count, out n, ms) : native.Read(devNo, p, (uint)count, out n, ms);
                        if (ok != 0) return (int)n;
                        error = native.LastError();
                    }
                }
                if (!usable)
                {
                    Usable(attempt);
                    continue;
                }
                string what = write ? "write" : "read";
                // A time-out says nothing about where the module is.
                if (attempt > 0 || error == Failure.ErrorTimeout) throw Failure.For(What(what), error);
                if (!Place(initial: false, error)) throw Failure.For(What(what), error);
            }
        }

        // Throws when the connection cannot be used; when another open took
        // its slot, opens its channels again (once).
        private void Usable(int attempt)
        {
            int s = state;
            if (s == Disposed) throw new ObjectDisposedException(nameof(ModuleConnection));
            if (s == Gone || attempt > 1) throw GoneException();
            Place(initial: false, Failure.ErrorDeviceNotConnected);
            if (state == Gone) throw GoneException();
        }

        private Exception GoneException() =>
            new ModuleNotConnectedException(
                native.Legacy ? $"device {devNo} has gone: {Failure.Describe(goneCode)}"
                              : $"module {Id:X8} has gone: {Failure.Describe(goneCode)}",
                goneCode);

        // Opens the channels (initial), or after a failure (error) or the loss
        // of the slot finds where the module is now, through the library's own
        // translation of the id: gone, and the connection is marked so for
        // good; numbered anew, and its channels are opened again by id. Returns
        // false when the module is where the connection left it, so that the
        // failure stands. A slot that another live connection holds is taken
        // from it with Evict, which waits for its transfers: the library closes
        // a slot's channel when it opens into that slot. Called with none of
        // this connection's locks held.
        private bool Place(bool initial, int error)
        {
            for (int round = 0; ; ++round)
            {
                ModuleConnection? occupant;
                lock (readLock)
                    lock (writeLock)
                        lock (library.Gate)
                        {
                            if (state != Open) return true;
                            if (native.Legacy)
                            {
                                if (!initial)
                                {
                                    // 1167: the read channel's module is not at its number now.
                                    if (library.Owns(devNo, this) && !Failure.IsUnplug(error) &&
                                        error != Failure.ErrorDeviceNotConnected) return false;
                                    MarkGone(error);
                                    return true;
                                }
                                // An open into the slot would close this connection's channels.
                                if (library.Occupant(devNo, this) != null)
                                    throw new ModuleInUseException(
                                        $"{What("open")}: another connection of this program has it open", Failure.ErrorPipeBusy);
                                occupant = null;
                            }
                            else
                            {
                                if (initial && library.HasOpen(Id, this))
                                    throw new ModuleInUseException(
                                        $"{What("open")}: another connection of this program has it open", Failure.ErrorPipeBusy);
                                uint now = native.IdToDevNo(Id);
                                // A broken channel means the module went away, even
                                // when it is back already: its old channels stay dead.
                                if (now == native.DevNoNone || (!initial && Failure.IsUnplug(error)))
                                {
                                    int why = native.LastError();
                                    if (initial) throw Failure.For(What("open"), why);
                                    MarkGone(error);
                                    return true;
                                }
                                if (!initial && now == devNo && library.Owns(devNo, this)) return false;
                                occupant = library.Occupant(now, this);
                            }
                            if (occupant == null)
                            {
                                // The old slot's channels still hold the module's
                                // pipes, which are exclusive: close them first.
                                CloseOwned();
                                OpenBoth();
                                return true;
                            }
                        }
                if (round >= 2)
                    throw new ModuleInUseException($"{What("open")}: its device number keeps being taken", Failure.ErrorPipeBusy);
                occupant.Evict();
            }
        }

        // Gives up the slot (another connection opens into it): waits for this
        // connection's transfers, closes its channels. It stays open: its next
        // call finds its module anew (legacy: it is gone).
        internal void Evict()
        {
            lock (readLock)
                lock (writeLock)
                    lock (library.Gate)
                        CloseOwned();
        }

        // Under the library's gate.
        private void OpenBoth()
        {
            if (native.Legacy)
            {
                if (native.OpenWr(devNo) == 0) throw Failure.For(What("open"), native.LastError());
                if (native.OpenRd(devNo) == 0)
                {
                    int error = native.LastError();
                    native.CloseWr(devNo);
                    throw Failure.For(What("open"), error);
                }
                library.Claim(devNo, this);
                return;
            }
            if (native.OpenByIdWr(Id) == 0) throw Failure.For(What("open"), native.LastError());
            if (native.OpenByIdRd(Id) == 0)
            {
                int error = native.LastError();
                uint slot = native.IdToDevNo(Id);
                if (slot != native.DevNoNone)
                {
                    native.CloseWr(slot);
                    library.Claim(slot, null);
                }
                throw Failure.For(What("open"), error);
            }
            uint d = native.IdToDevNo(Id);
            if (d == native.DevNoNone)
            {
                // Unplugged between the open and the look-up.
                MarkGone(native.LastError());
                throw GoneException();
            }
            devNo = d;
            placed = true;
            library.Claim(d, this);
        }

        private void MarkGone(int error)
        {
            goneCode = error == 0 ? Failure.ErrorDeviceNotConnected : error;
            CloseOwned();
            state = Gone;
            library.Forget(this);
        }

        private void CloseOwned()
        {
            if (!library.Owns(devNo, this)) return;
            native.CloseWr(devNo);
            native.CloseRd(devNo);
            library.Release(devNo, this);
        }

        private string What(string operation) =>
            native.Legacy ? $"{operation} device {devNo}"
            : placed ? $"{operation} module {Id:X8} (device {devNo})" : $"{operation} module {Id:X8}";
    }

    internal static class Timeouts
    {
        internal static uint ToMilliseconds(TimeSpan timeout, string name)
        {
            if (timeout == Timeout.InfiniteTimeSpan) return uint.MaxValue;
            if (timeout < TimeSpan.Zero) throw new ArgumentOutOfRangeException(name, "a time-out is not negative");
            long ms = (timeout.Ticks + TimeSpan.TicksPerMillisecond - 1) / TimeSpan.TicksPerMillisecond;
            if (ms >= uint.MaxValue) throw new ArgumentOutOfRangeException(name, "a time-out is below 2^32 - 1 ms");
            return (uint)ms;
        }
    }
}
