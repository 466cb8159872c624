using System;
using System.Runtime.InteropServices;

namespace Tavro
{
    // The 12 exports of tavro.dll, the legacy edition, declared as those of
    // tavro_dll.dll are (TavroDllNative).
    internal static unsafe class TavroNative
    {
        internal const string Library = "tavro";

        static TavroNative() => NativeLoader.EnsureInitialized();

        internal const uint MaxDevices = 127;
        internal const uint DevNoNone = 128;

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVROGetDeviceCount();

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVRORead(uint devNo, byte* buffer, uint length, out uint transferred, uint timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROWrite(uint devNo, byte* buffer, uint length, out uint transferred, uint timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROWriteByte(uint devNo, byte value, out uint transferred, uint timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROOpenWr(uint devNo);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROOpenRd(uint devNo);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROCloseWr(uint devNo);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROCloseRd(uint devNo);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVRODecodeTouch(byte* data, uint length, int* touched, int* x, int* y);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVROColorFromRGB(byte red, byte green, byte blue);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern byte GetByteFromDword(uint value, int index);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern byte GetByteFromWord(ushort value, int index);
    }
}
