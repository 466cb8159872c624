namespace Tavro
{
    // The legacy edition's connection: tavro.dll has no module handles, so
    // the connection keeps its device number and its two channels there, and
    // the library's table of slot owners says whose channels a slot holds (an
    // open into a slot closes whatever channel was there). Once its module
    // has gone, every call throws ModuleNotConnectedException.
    public sealed partial class ModuleConnection
    {
        private const int LegacyOpen = 0, LegacyGone = 1, LegacyClosed = 2;

        private readonly object legacyRead = new object();
        private readonly object legacyWrite = new object();
        private volatile int legacyState = LegacyOpen;
        private int goneCode;
        private readonly uint devNo;

        private unsafe int LegacyTransfer(bool write, byte* p, int count, uint ms)
        {
            object gate = write ? legacyWrite : legacyRead;
            for (int attempt = 0; ; ++attempt)
            {
                bool usable;
                int error = 0;
                lock (gate)
                {
                    usable = legacyState == LegacyOpen && library.Owns(devNo, this);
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
                    if (legacyState == LegacyOpen && attempt == 0) Place(initial: false, Failure.ErrorDeviceNotConnected);
                    if (legacyState != LegacyOpen || attempt > 0) throw GoneException();
                    continue;
                }
                // A time-out says nothing about where the module is.
                if (error == Failure.ErrorTimeout || !Place(initial: false, error)) throw Failure.For(What(write ? "write" : "read"), error);
                if (legacyState != LegacyOpen) throw GoneException();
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
            lock (legacyRead)
                lock (legacyWrite)
                    lock (library.Gate)
                    {
                        if (legacyState != LegacyOpen) return true;
                        if (!initial)
                        {
                            if (library.Owns(devNo, this) && Failure.KindOf(error) != TavroErrorKind.Gone) return false;
                            goneCode = error == 0 ? Failure.ErrorDeviceNotConnected : error;
                            CloseOwned();
                            legacyState = LegacyGone;
                            return true;
                        }
                        if (library.Occupant(devNo, this) != null)
                            throw new ModuleInUseException(
                                $"{What("open")}: another connection of this program has it open", Failure.ErrorPipeBusy);
                        OpenLegacyChannels();
                        return true;
                    }
        }

        // Under the library's gate.
        private void OpenLegacyChannels()
        {
            if (native.OpenWr(devNo) == 0) throw Failure.For(What("open"), native.LastError());
            if (native.OpenRd(devNo) == 0)
            {
                int error = native.LastError();
                native.CloseWr(devNo);
                throw Failure.For(What("open"), error);
            }
            library.Claim(devNo, this);
        }

        private void CloseLegacy()
        {
            lock (legacyRead)
                lock (legacyWrite)
                    lock (library.Gate)
                    {
                        CloseOwned();
                        legacyState = LegacyClosed;
                    }
        }

        private void CloseOwned()
        {
            if (!library.Owns(devNo, this)) return;
            native.CloseWr(devNo);
            native.CloseRd(devNo);
            library.Release(devNo, this);
        }
    }
}
