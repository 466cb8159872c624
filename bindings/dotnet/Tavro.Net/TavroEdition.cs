using System;
using System.Collections.Generic;
using System.Threading;
#if NET
using System.Runtime.Versioning;
#endif

namespace Tavro
{
    // tavro.dll: device numbers alone, no registry and no ids.
#if NET
    [SupportedOSPlatform("windows")]
#endif
    internal sealed unsafe class TavroEdition : NativeEdition
    {
        internal override bool HasRegistry => false;
        internal override string FileName => "tavro.dll";
        internal override uint MaxDevices => TavroNative.MaxDevices;

        internal override uint GetDeviceCount() => TavroNative.TAVROGetDeviceCount();

        // The channels by device number, which only this edition's connections use.
        internal int OpenWr(uint devNo) => TavroNative.TAVROOpenWr(devNo);
        internal int OpenRd(uint devNo) => TavroNative.TAVROOpenRd(devNo);
        internal int CloseWr(uint devNo) => TavroNative.TAVROCloseWr(devNo);
        internal int CloseRd(uint devNo) => TavroNative.TAVROCloseRd(devNo);
        internal int Write(uint devNo, byte* buffer, uint length, out uint transferred, uint timeoutMs) =>
            TavroNative.TAVROWrite(devNo, buffer, length, out transferred, timeoutMs);
        internal int Read(uint devNo, byte* buffer, uint length, out uint transferred, uint timeoutMs) =>
            TavroNative.TAVRORead(devNo, buffer, length, out transferred, timeoutMs);

        internal override int DecodeTouch(byte* data, uint length, int* touched, int* x, int* y) =>
            TavroNative.TAVRODecodeTouch(data, length, touched, x, y);
        internal override uint ColorFromRgb(byte red, byte green, byte blue) =>
            TavroNative.TAVROColorFromRGB(red, green, blue);
        internal override int LastError() => Tavro.LastError.OfTavro();

        internal override IReadOnlyList<ModuleInfo> AttachedModules(TavroLibrary library)
        {
            uint count = GetDeviceCount();
            var modules = new ModuleInfo[count];
            for (uint d = 0; d < count; ++d) modules[d] = new ModuleInfo(library, 0, null, (int)d);
            return modules;
        }

        internal override IReadOnlyList<ModuleInfo> RegisteredModules(TavroLibrary library, bool rescan) => throw NoRegistry();

        internal override ModuleConnection Open(TavroLibrary library, uint id) => throw NoRegistry();

        // By the device number it had when it was seen.
        internal override ModuleConnection Open(ModuleInfo module) =>
            module.DeviceNumber is int d
                ? module.Library.OpenDevice(d)
                : throw new ModuleNotConnectedException("the module was not attached", Failure.ErrorDeviceNotConnected);

        internal override ModuleConnection OpenDevice(TavroLibrary library, uint devNo)
        {
            var connection = new ModuleConnection(library, 0, c => new TavroConnection(c, this, devNo));
            connection.OpenChannels();
            return connection;
        }

        private static NotSupportedException NoRegistry() => new NotSupportedException("tavro.dll has no registry and no ids");

        // No wait to cancel: the watcher polls.
        internal override IntPtr CreateWatchCancel() => IntPtr.Zero;

        internal override Wake WaitForChange(uint[] ids, IntPtr cancel, ManualResetEventSlim stopped, uint ms) =>
            stopped.Wait((int)ms) ? Wake.Stopped : Wake.Due;

        // No ids: a change is a change of the count.
        internal override ModulesChangedEventArgs? Compare(IReadOnlyList<ModuleInfo> before, IReadOnlyList<ModuleInfo> now, bool unseen) =>
            before.Count == now.Count
                ? null
                : new ModulesChangedEventArgs(now, before, Array.Empty<uint>(), Array.Empty<uint>());
    }
}
