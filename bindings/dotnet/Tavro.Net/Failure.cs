using System;
using System.Runtime.InteropServices;

namespace Tavro
{
    // The exception for a failure and the reason the library gave: its kind
    // and its text come from tavro_dll (TAVROErrorKind, TAVROGetErrorText),
    // also for the legacy edition, whose DLL has neither (the package carries
    // both DLLs). A program that deploys tavro.dll alone gets TavroIOException
    // of kind Other and the code alone as the text.
    internal static class Failure
    {
        internal const int ErrorFileNotFound = 2;
        internal const int ErrorInvalidHandle = 6;
        internal const int ErrorBusy = 170;
        internal const int ErrorPipeBusy = 231;
        internal const int ErrorOperationAborted = 995;
        internal const int ErrorTimeout = 1460;
        internal const int ErrorDeviceNotConnected = 1167;
        internal const int ErrorNotFound = 1168;

        // HRESULT_FROM_WIN32, as the framework's own I/O exceptions carry it.
        internal static int HResultOf(int code) => code <= 0 ? code : unchecked((int)0x80070000) | (code & 0xFFFF);

        internal static TavroErrorKind KindOf(int code)
        {
            try
            {
                uint kind = TavroDllNative.TAVROErrorKind((uint)code);
                return kind <= (uint)TavroErrorKind.Other ? (TavroErrorKind)kind : TavroErrorKind.Other;
            }
            catch (Exception e) when (Unloadable(e))
            {
                // What a reason means is tavro_dll's to say; without it
                // (tavro.dll deployed alone) only success is known.
                return code == 0 ? TavroErrorKind.None : TavroErrorKind.Other;
            }
        }

        private static bool Unloadable(Exception e) =>
            e is DllNotFoundException || e is EntryPointNotFoundException || e is BadImageFormatException || e is PlatformNotSupportedException;

        internal static unsafe string Describe(int code)
        {
            try
            {
                byte* text = stackalloc byte[256];
                uint n = TavroDllNative.TAVROGetErrorText((uint)code, text, 256);
                if (n > 0 && n <= 256) return Marshal.PtrToStringAnsi((IntPtr)text, (int)n - 1);
                var longer = new byte[n];
                fixed (byte* p = longer)
                    n = TavroDllNative.TAVROGetErrorText((uint)code, p, (uint)longer.Length);
                return System.Text.Encoding.UTF8.GetString(longer, 0, Math.Max(0, (int)n - 1));
            }
            catch (Exception e) when (Unloadable(e))
            {
                return $"failed ({code})";
            }
        }

        // what names the operation and the module: "read module 1A2B3C4D".
        internal static TavroException For(string what, int code)
        {
            string message = $"{what}: {Describe(code)}";
            TavroErrorKind kind = KindOf(code);
            return kind switch
            {
                TavroErrorKind.TimedOut => new TavroTimeoutException(message, code),
                TavroErrorKind.Gone => new ModuleNotConnectedException(message, code),
                TavroErrorKind.InUse => new ModuleInUseException(message, code),
                _ => new TavroIOException(message, code, kind),
            };
        }
    }
}
