using System;
using System.Runtime.InteropServices;

namespace Tavro
{
    // The cancel event of TAVROWaitForChange: an event of the platform the
    // library runs on. On Windows kernel32's; elsewhere the library's own
    // platform layer exports CreateEventA, SetEvent and CloseHandle beside
    // GetLastError.
    internal static class PlatformEvent
    {
        private static readonly bool OnWindows = RuntimeInformation.IsOSPlatform(OSPlatform.Windows);

        // The layer's functions are found by the library's resolver.
        static PlatformEvent() => NativeLoader.EnsureInitialized();

        // A manual-reset event, not signalled; IntPtr.Zero when none can be had.
        internal static IntPtr Create() =>
            OnWindows ? Kernel32.CreateEventW(IntPtr.Zero, 1, 0, IntPtr.Zero) : Layer.CreateEventA(IntPtr.Zero, 1, 0, IntPtr.Zero);

        internal static void Set(IntPtr e)
        {
            if (OnWindows) Kernel32.SetEvent(e);
            else Layer.SetEvent(e);
        }

        internal static void Close(IntPtr e)
        {
            if (OnWindows) Kernel32.CloseHandle(e);
            else Layer.CloseHandle(e);
        }

        private static class Kernel32
        {
            [DllImport("kernel32", ExactSpelling = true, SetLastError = true)]
            internal static extern IntPtr CreateEventW(IntPtr attributes, int manualReset, int initialState, IntPtr name);

            [DllImport("kernel32", ExactSpelling = true, SetLastError = true)]
            internal static extern int SetEvent(IntPtr e);

            [DllImport("kernel32", ExactSpelling = true, SetLastError = true)]
            internal static extern int CloseHandle(IntPtr e);
        }

        private static class Layer
        {
            [DllImport(TavroDllNative.Library, ExactSpelling = true)]
            internal static extern IntPtr CreateEventA(IntPtr attributes, int manualReset, int initialState, IntPtr name);

            [DllImport(TavroDllNative.Library, ExactSpelling = true)]
            internal static extern int SetEvent(IntPtr e);

            [DllImport(TavroDllNative.Library, ExactSpelling = true)]
            internal static extern int CloseHandle(IntPtr e);
        }
    }
}
