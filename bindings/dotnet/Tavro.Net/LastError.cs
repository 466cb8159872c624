using System.Runtime.InteropServices;

namespace Tavro
{
    // The reason a failed call left. On Windows it is the thread's last
    // error, which the marshaller keeps for each declaration with
    // SetLastError. Elsewhere the library runs on a platform layer of its
    // own that keeps the last error itself and exports GetLastError beside
    // the edition's functions.
    internal static class LastError
    {
        private static readonly bool OnWindows = RuntimeInformation.IsOSPlatform(OSPlatform.Windows);

        // After a call of tavro_dll.dll.
        internal static int OfTavroDll() => OnWindows ? Marshal.GetLastWin32Error() : (int)TavroDllPlatform.GetLastError();

        // After a call of tavro.dll.
        internal static int OfTavro() => OnWindows ? Marshal.GetLastWin32Error() : (int)TavroPlatform.GetLastError();

        private static class TavroDllPlatform
        {
            [DllImport(TavroDllNative.Library, ExactSpelling = true)]
            internal static extern uint GetLastError();
        }

        private static class TavroPlatform
        {
            [DllImport(TavroNative.Library, ExactSpelling = true)]
            internal static extern uint GetLastError();
        }
    }
}
