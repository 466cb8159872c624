using System;
using System.Threading;
using System.Threading.Tasks;
#if NET
using System.Runtime.Versioning;
#endif

namespace Tavro
{
    // The legacy edition's connection: tavro.dll has no module handles, so
    // the connection keeps its device number and its two channels there, and
    // the library's table of slot owners says whose channels a slot holds (an
    // open into a slot closes whatever channel was there). Once its module
    // has gone, every call throws ModuleNotConnectedException. The DLL can
    // neither cancel nor start a transfer: Dispose waits for a transfer's
    // time-out, and the asynchronous calls run the synchronous ones on the
    // thread pool.
#if NET
    [SupportedOSPlatform("windows")]
#endif
    internal sealed class TavroConnection : EditionConnection
    {
        private const int StateOpen = 0, StateGone = 1, StateClosed = 2;

        private readonly TavroLibrary library;
        private readonly TavroEdition native;
        private readonly object readLock = new object();
        private readonly object writeLock = new object();
        private volatile int state = StateOpen;
        private int goneCode;
        private readonly uint devNo;

        internal TavroConnection(ModuleConnection owner, TavroEdition native, uint devNo) : base(owner)
        {
            library = owner.Library;
            this.native = native;
            this.devNo = devNo;
        }

        internal override string Name => $"device {devNo}";

        // The number it was opened at, for good.
        internal override int DeviceNumber => (int)devNo;

        internal override bool Usable => state == StateOpen;

        internal override void Open() => Place(initial: true, Failure.ErrorDeviceNotConnected);

        internal override unsafe int Transfer(bool write, byte* p, int count, uint ms)
        {
            object gate = write ? writeLock : readLock;
            for (int attempt = 0; ; ++attempt)
            {
                bool usable;
                int error = 0;
                lock (gate)
                {
                    usable = state == StateOpen && library.Owns(devNo, Owner);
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
                    if (state == StateOpen && attempt == 0) Place(initial: false, Failure.ErrorDeviceNotConnected);
                    if (state != StateOpen || attempt > 0) throw GoneException();
                    continue;
                }
                // A time-out says nothing about where the module is.
                if (error == Failure.ErrorTimeout || !Place(initial: false, error)) throw Failure.For(Owner.What(write ? "write" : "read"), error);
                if (state != StateOpen) throw GoneException();
            }
        }

        internal override async Task<int> TransferAsync(bool write, Pinned buffer, uint ms, CancellationToken cancellationToken)
        {
            buffer.Dispose();
            cancellationToken.ThrowIfCancellationRequested();
            return await Task.Run(() => Owner.TransferPinned(write, buffer, ms), cancellationToken).ConfigureAwait(false);
        }

        // In slices of 50 ms, with a look at the token between them.
        internal override async Task<int> ReadEventBytesAsync(byte[] buffer, CancellationToken cancellationToken)
        {
            cancellationToken.ThrowIfCancellationRequested();
            return await Owner.ReadAsync(buffer, 0, buffer.Length, TimeSpan.FromMilliseconds(50), CancellationToken.None).ConfigureAwait(false);
        }

        // Nothing to cancel: a transfer ends at its time-out.
        internal override void CancelAll() { }

        internal override void Close()
        {
            lock (readLock)
                lock (writeLock)
                    lock (library.Gate)
                    {
                        CloseOwned();
                        state = StateClosed;
                    }
        }

        private TavroException GoneException() =>
            new ModuleNotConnectedException($"device {devNo} has gone: {Failure.Describe(goneCode)}", goneCode);

        // Opens the channels (initial), or after a failure (error) or the loss
        // of the slot decides: the module has gone (its channels broke, 1167,
        // or its slot lost), and the connection is marked so for good.
        // Returns false when the failure stands as it is. A slot that another
        // live connection holds is refused: an open into it would close that
        // connection's channels.
        private bool Place(bool initial, int error)
        {
            lock (readLock)
                lock (writeLock)
                    lock (library.Gate)
                    {
                        if (state != StateOpen) return true;
                        if (!initial)
                        {
                            if (library.Owns(devNo, Owner) && Failure.KindOf(error) != TavroErrorKind.Gone) return false;
                            goneCode = error == 0 ? Failure.ErrorDeviceNotConnected : error;
                            CloseOwned();
                            state = StateGone;
                            return true;
                        }
                        if (library.Occupant(devNo, Owner) != null)
                            throw new ModuleInUseException(
                                $"{Owner.What("open")}: another connection of this program has it open", Failure.ErrorPipeBusy);
                        OpenChannels();
                        return true;
                    }
        }

        // Under the library's gate.
        private void OpenChannels()
        {
            if (native.OpenWr(devNo) == 0) throw Failure.For(Owner.What("open"), native.LastError());
            if (native.OpenRd(devNo) == 0)
            {
                int error = native.LastError();
                native.CloseWr(devNo);
                throw Failure.For(Owner.What("open"), error);
            }
            library.Claim(devNo, Owner);
        }

        private void CloseOwned()
        {
            if (!library.Owns(devNo, Owner)) return;
            native.CloseWr(devNo);
            native.CloseRd(devNo);
            library.Release(devNo, Owner);
        }
    }
}
