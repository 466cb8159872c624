using System;
using System.Collections.Generic;
#if NET
using System.Runtime.Versioning;
#endif

namespace Tavro
{
    // One edition's exports behind one shape, so that the API above serves
    // both, and each way the editions differ as a member that each of them
    // implements: the API never asks which edition it has.
#if NET
    [SupportedOSPlatform("windows")]
#endif
    internal abstract unsafe class NativeEdition
    {
        internal abstract bool Legacy { get; }
        internal abstract string FileName { get; }
        internal abstract uint MaxDevices { get; }
        internal abstract uint DevNoNone { get; }

        // True for the edition that keeps a registry and gives ids.
        internal abstract bool HasRegistry { get; }

        internal abstract uint GetDeviceCount();
        internal abstract int OpenWr(uint devNo);
        internal abstract int OpenRd(uint devNo);
        internal abstract int CloseWr(uint devNo);
        internal abstract int CloseRd(uint devNo);
        internal abstract int Write(uint devNo, byte* buffer, uint length, out uint transferred, uint timeoutMs);
        internal abstract int Read(uint devNo, byte* buffer, uint length, out uint transferred, uint timeoutMs);
        internal abstract int DecodeTouch(byte* data, uint length, int* touched, int* x, int* y);
        internal abstract uint ColorFromRgb(byte red, byte green, byte blue);

        internal virtual int WaitForChange(uint* ids, uint count, IntPtr cancelEvent, uint timeoutMs) => 0;

        // The reason the edition's last failed call on this thread left.
        internal abstract int LastError();

        // TavroLibrary.GetAttachedModules: from one refresh of the numbering.
        internal abstract IReadOnlyList<ModuleInfo> AttachedModules(TavroLibrary library);

        // TavroLibrary.GetRegisteredModules.
        internal abstract IReadOnlyList<ModuleInfo> RegisteredModules(TavroLibrary library, bool rescan);

        // TavroLibrary.Open(id): a connection with its channels open.
        internal abstract ModuleConnection Open(TavroLibrary library, uint id);

        // TavroLibrary.OpenDevice, devNo below MaxDevices.
        internal abstract ModuleConnection OpenDevice(TavroLibrary library, uint devNo);
    }
}
