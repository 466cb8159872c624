using System.Threading;
using System.Threading.Tasks;
#if NET
using System.Runtime.Versioning;
#endif

namespace Tavro
{
    // How a ModuleConnection reaches its module in one edition: its channels
    // and how they are opened, used, cancelled and closed. The connection
    // that owns it keeps what both editions share: one turn of each
    // direction at a time, the time-outs, and whether it was disposed.
#if NET
    [SupportedOSPlatform("windows")]
#endif
    internal abstract class EditionConnection
    {
        protected EditionConnection(ModuleConnection owner) => Owner = owner;

        protected ModuleConnection Owner { get; }

        // The module in messages: "module 1A2B3C4D" or "device 0".
        internal abstract string Name { get; }

        // ModuleConnection.DeviceNumber.
        internal abstract int DeviceNumber { get; }

        // False once the module has gone for good; disposal aside.
        internal abstract bool Usable { get; }

        // Opens the channels; throws what the library said.
        internal abstract void Open();

        // One transfer, with its direction's turn held and the owner not
        // disposed; throws what the library said.
        internal abstract unsafe int Transfer(bool write, byte* p, int count, uint ms);

        // The transfer of the asynchronous calls; takes its direction's turn itself.
        internal abstract Task<int> TransferAsync(bool write, Pinned buffer, uint ms, CancellationToken cancellationToken);

        // A read of the event reader: the bytes that come next, however long
        // that takes, until cancellationToken ends it.
        internal abstract Task<int> ReadEventBytesAsync(byte[] buffer, CancellationToken cancellationToken);

        // Ends the transfers in flight, as far as the edition can.
        internal abstract void CancelAll();

        // With both turns held, for good.
        internal abstract void Close();
    }
}
