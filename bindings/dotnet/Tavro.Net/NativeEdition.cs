using System;

namespace Tavro
{
    // One edition's exports behind one shape, so that the API above serves
    // both. The legacy edition has no registry and no ids: those members are
    // never called for it.
    internal abstract unsafe class NativeEdition
    {
        internal abstract bool Legacy { get; }
        internal abstract string FileName { get; }
        internal abstract uint MaxDevices { get; }
        internal abstract uint DevNoNone { get; }

        internal abstract uint GetDeviceCount();
        internal abstract int OpenWr(uint devNo);
        internal abstract int OpenRd(uint devNo);
        internal abstract int CloseWr(uint devNo);
        internal abstract int CloseRd(uint devNo);
        internal abstract int Write(uint devNo, byte* buffer, uint length, out uint transferred, uint timeoutMs);
        internal abstract int Read(uint devNo, byte* buffer, uint length, out uint transferred, uint timeoutMs);
        internal abstract int DecodeTouch(byte* data, uint length, int* touched, int* x, int* y);
        internal abstract uint ColorFromRgb(byte red, byte green, byte blue);

        internal virtual uint GetRegDevCount() => 0;
        internal virtual uint RegDevNoToId(uint regDevNo) => 0;
        internal virtual uint IdToDevNo(uint id) => DevNoNone;
        internal virtual uint DevNoToId(uint devNo) => 0;
        internal virtual uint GetDeviceList(uint* ids, uint* regDevNos, uint capacity) => GetDeviceCount();
        internal virtual int OpenByIdWr(uint id) => 0;
        internal virtual int OpenByIdRd(uint id) => 0;
        internal virtual int WaitForChange(uint* ids, uint count, IntPtr cancelEvent, uint timeoutMs) => 0;

        // The reason the edition's last failed call on this thread left.
        internal abstract int LastError();
    }
}
