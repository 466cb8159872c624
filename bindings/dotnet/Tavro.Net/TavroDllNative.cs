using System;
using System.Runtime.InteropServices;

namespace Tavro
{
    // The 42 exports of tavro_dll.dll, exactly as the header declares them:
    // uint32_t as uint, int as int, uint8_t as byte, uintptr_t as UIntPtr,
    // pointers as pointers (char buffers as byte*: the library's text is
    // 8-bit), the count transferred as out uint, a module handle and a
    // completion queue as IntPtr (out IntPtr where the library stores one),
    // the touch stream's state as ref (the library reads and writes it). Winapi is __stdcall on
    // 32-bit Windows, which is what the DLL's exports use. SetLastError keeps
    // the reason a failed call leaves in the thread's last error.
    internal static unsafe class TavroDllNative
    {
        internal const string Library = "tavro_dll";

        // Explicit, so that it runs before the first call of any declaration.
        static TavroDllNative() => NativeLoader.EnsureInitialized();

        internal const uint MaxDevices = 512;
        internal const uint DevNoNone = 513;
        internal const uint IdNone = 0;

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVROGetMaxDevices();

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVROGetRegDevCount();

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVRORegDevNoToId(uint regDevNo);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVROIdToRegDevNo(uint id);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVROGetDeviceCount();

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVRODevNoToId(uint devNo);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVRODevNoToRegDevNo(uint devNo);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVROIdToDevNo(uint id);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVRORegDevNoToDevNo(uint regDevNo);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVROGetDeviceList(uint* ids, uint* regDevNos, uint capacity);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROOpenWr(uint devNo);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROOpenRd(uint devNo);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROOpenByIdWr(uint id);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROOpenByIdRd(uint id);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROCloseWr(uint devNo);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROCloseRd(uint devNo);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROWrite(uint devNo, byte* buffer, uint length, out uint transferred, uint timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROWriteByte(uint devNo, byte value, out uint transferred, uint timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVRORead(uint devNo, byte* buffer, uint length, out uint transferred, uint timeoutMs);

        // touched, x and y are written only when the bytes held a state; the
        // pointers let the caller's values stand otherwise.
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVRODecodeTouch(byte* data, uint length, int* touched, int* x, int* y);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVROColorFromRGB(byte red, byte green, byte blue);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern byte GetByteFromDword(uint value, int index);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern byte GetByteFromWord(ushort value, int index);

        // Connections to a module, error kinds and texts, paths, version and
        // the touch stream decoder (since 1.2).

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROOpenModule(uint id, out IntPtr module);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROWriteModule(IntPtr module, byte* buffer, uint length, out uint transferred, uint timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROReadModule(IntPtr module, byte* buffer, uint length, out uint transferred, uint timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROCancelModule(IntPtr module);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROCloseModule(IntPtr module);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVROModuleDevNo(IntPtr module);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVROGetPath(uint id, byte* buffer, uint size);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVROErrorKind(uint error);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVROGetErrorText(uint error, byte* buffer, uint size);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVROGetVersion();

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern uint TAVRODecodeTouches(ref TavroTouchStream stream, byte* data, uint length,
                                                       TavroTouch* events, uint capacity, out uint consumed);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROWaitForChange(uint* ids, uint count, void* cancelEvent, uint timeoutMs);

        // Completion queues: transfers started on a module handle whose ends
        // are taken from a queue, so that no thread waits for each (since 1.2).

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROCreateQueue(out IntPtr queue);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROStartRead(IntPtr module, byte* buffer, uint length, uint timeoutMs, IntPtr queue, UIntPtr tag);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROStartWrite(IntPtr module, byte* buffer, uint length, uint timeoutMs, IntPtr queue, UIntPtr tag);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROGetCompletion(IntPtr queue, TavroCompletion* completion, uint timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROCancelTransfer(IntPtr queue, UIntPtr tag);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROPostCompletion(IntPtr queue, UIntPtr tag);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
        internal static extern int TAVROCloseQueue(IntPtr queue);
    }

    // TAVRO_COMPLETION: the end of one started transfer (or a posted wake-up,
    // module IntPtr.Zero); 16 bytes in 32-bit code, 24 in 64-bit.
    [StructLayout(LayoutKind.Sequential)]
    internal struct TavroCompletion
    {
        public UIntPtr Tag;
        public IntPtr Module;
        public uint Transferred;
        public uint Error;
    }

    // TAVRO_TOUCH: one event of TAVRODecodeTouches.
    [StructLayout(LayoutKind.Sequential)]
    internal struct TavroTouch
    {
        public int Touched;
        public int X;
        public int Y;
    }

    // TAVRO_TOUCH_STREAM: the decoder's state between calls; default (all
    // zeros) is the start of a stream.
    [StructLayout(LayoutKind.Sequential)]
    internal unsafe struct TavroTouchStream
    {
        public fixed uint Opaque[4];
    }
}
