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

        internal int LastError() => Tavro.LastError.Of(Legacy);
    }

    internal sealed unsafe class TavroDllEdition : NativeEdition
    {
        internal override bool Legacy => false;
        internal override string FileName => "tavro_dll.dll";
        internal override uint MaxDevices => TavroDllNative.MaxDevices;
        internal override uint DevNoNone => TavroDllNative.DevNoNone;

        internal override uint GetDeviceCount() => TavroDllNative.TAVROGetDeviceCount();
        internal override int OpenWr(uint devNo) => TavroDllNative.TAVROOpenWr(devNo);
        internal override int OpenRd(uint devNo) => TavroDllNative.TAVROOpenRd(devNo);
        internal override int CloseWr(uint devNo) => TavroDllNative.TAVROCloseWr(devNo);
        internal override int CloseRd(uint devNo) => TavroDllNative.TAVROCloseRd(devNo);
        internal override int Write(uint devNo, byte* buffer, uint length, out uint transferred, uint timeoutMs) =>
            TavroDllNative.TAVROWrite(devNo, buffer, length, out transferred, timeoutMs);
        internal override int Read(uint devNo, byte* buffer, uint length, out uint transferred, uint timeoutMs) =>
            TavroDllNative.TAVRORead(devNo, buffer, length, out transferred, timeoutMs);
        internal override int DecodeTouch(byte* data, uint length, int* touched, int* x, int* y) =>
            TavroDllNative.TAVRODecodeTouch(data, length, touched, x, y);
        internal override uint ColorFromRgb(byte red, byte green, byte blue) =>
            TavroDllNative.TAVROColorFromRGB(red, green, blue);

        internal override uint GetRegDevCount() => TavroDllNative.TAVROGetRegDevCount();
        internal override uint RegDevNoToId(uint regDevNo) => TavroDllNative.TAVRORegDevNoToId(regDevNo);
        internal override uint IdToDevNo(uint id) => TavroDllNative.TAVROIdToDevNo(id);
        internal override uint DevNoToId(uint devNo) => TavroDllNative.TAVRODevNoToId(devNo);
        internal override uint GetDeviceList(uint* ids, uint* regDevNos, uint capacity) =>
            TavroDllNative.TAVROGetDeviceList(ids, regDevNos, capacity);
        internal override int OpenByIdWr(uint id) => TavroDllNative.TAVROOpenByIdWr(id);
        internal override int OpenByIdRd(uint id) => TavroDllNative.TAVROOpenByIdRd(id);
        internal override int WaitForChange(uint* ids, uint count, IntPtr cancelEvent, uint timeoutMs) =>
            TavroDllNative.TAVROWaitForChange(ids, count, (void*)cancelEvent, timeoutMs);
    }

    internal sealed unsafe class TavroEdition : NativeEdition
    {
        internal override bool Legacy => true;
        internal override string FileName => "tavro.dll";
        internal override uint MaxDevices => TavroNative.MaxDevices;
        internal override uint DevNoNone => TavroNative.DevNoNone;

        internal override uint GetDeviceCount() => TavroNative.TAVROGetDeviceCount();
        internal override int OpenWr(uint devNo) => TavroNative.TAVROOpenWr(devNo);
        internal override int OpenRd(uint devNo) => TavroNative.TAVROOpenRd(devNo);
        internal override int CloseWr(uint devNo) => TavroNative.TAVROCloseWr(devNo);
        internal override int CloseRd(uint devNo) => TavroNative.TAVROCloseRd(devNo);
        internal override int Write(uint devNo, byte* buffer, uint length, out uint transferred, uint timeoutMs) =>
            TavroNative.TAVROWrite(devNo, buffer, length, out transferred, timeoutMs);
        internal override int Read(uint devNo, byte* buffer, uint length, out uint transferred, uint timeoutMs) =>
            TavroNative.TAVRORead(devNo, buffer, length, out transferred, timeoutMs);
        internal override int DecodeTouch(byte* data, uint length, int* touched, int* x, int* y) =>
            TavroNative.TAVRODecodeTouch(data, length, touched, x, y);
        internal override uint ColorFromRgb(byte red, byte green, byte blue) =>
            TavroNative.TAVROColorFromRGB(red, green, blue);
    }
}
