using System;

namespace Tavro
{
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
        internal override int LastError() => Tavro.LastError.OfTavroDll();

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
}
