namespace Tavro
{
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
        internal override int LastError() => Tavro.LastError.OfTavro();
    }
}
