using System;
using System.IO;

namespace Tavro
{
    /// <summary>
    /// The module is not attached now: unplugged, never attached, gone from its
    /// device number, or an id that no registry row holds (1167, 1168, 2, 3).
    /// Also thrown by a transfer whose channel broke (109, 232: the module was
    /// pulled out) and by every later call on that <see cref="ModuleConnection"/>.
    /// </summary>
    public class ModuleNotConnectedException : IOException
    {
        /// <summary>Creates the exception with the library's reason.</summary>
        /// <param name="message">What failed and why.</param>
        /// <param name="nativeErrorCode">The Windows error code the library gave (1167, 1168, 2, 3, ...).</param>
        public ModuleNotConnectedException(string message, int nativeErrorCode) : base(message)
        {
            NativeErrorCode = nativeErrorCode;
            HResult = Failure.HResultOf(nativeErrorCode);
        }

        /// <summary>The Windows error code the library gave as the reason.</summary>
        public int NativeErrorCode { get; }
    }

    /// <summary>
    /// The module's channel is held by another program, or by another
    /// connection of this one (error 5, 32 or 231): the channels are exclusive.
    /// </summary>
    public class ModuleInUseException : IOException
    {
        /// <summary>Creates the exception with the library's reason.</summary>
        /// <param name="message">What failed and why.</param>
        /// <param name="nativeErrorCode">The Windows error code the library gave.</param>
        public ModuleInUseException(string message, int nativeErrorCode) : base(message)
        {
            NativeErrorCode = nativeErrorCode;
            HResult = Failure.HResultOf(nativeErrorCode);
        }

        /// <summary>The Windows error code the library gave as the reason.</summary>
        public int NativeErrorCode { get; }
    }

    /// <summary>A write that did not complete within its time-out (error 1460).</summary>
    public class TavroTimeoutException : TimeoutException
    {
        /// <summary>Creates the exception with the library's reason.</summary>
        /// <param name="message">What failed and why.</param>
        /// <param name="nativeErrorCode">The Windows error code the library gave (1460).</param>
        public TavroTimeoutException(string message, int nativeErrorCode) : base(message)
        {
            NativeErrorCode = nativeErrorCode;
            HResult = Failure.HResultOf(nativeErrorCode);
        }

        /// <summary>The Windows error code the library gave as the reason.</summary>
        public int NativeErrorCode { get; }
    }

    /// <summary>
    /// Any other failure the library reports: a transfer that failed (995
    /// ERROR_OPERATION_ABORTED, 31 ERROR_GEN_FAILURE, 38 ERROR_HANDLE_EOF, ...),
    /// a number out of range (87), a channel that is not open (6).
    /// </summary>
    public class TavroIOException : IOException
    {
        /// <summary>Creates the exception with the library's reason.</summary>
        /// <param name="message">What failed and why.</param>
        /// <param name="nativeErrorCode">The Windows error code the library gave.</param>
        public TavroIOException(string message, int nativeErrorCode) : base(message)
        {
            NativeErrorCode = nativeErrorCode;
            HResult = Failure.HResultOf(nativeErrorCode);
        }

        /// <summary>The Windows error code the library gave as the reason.</summary>
        public int NativeErrorCode { get; }
    }

    // The exception for a failure and the reason the library gave.
    internal static class Failure
    {
        internal const int ErrorFileNotFound = 2;
        internal const int ErrorPathNotFound = 3;
        internal const int ErrorAccessDenied = 5;
        internal const int ErrorSharingViolation = 32;
        internal const int ErrorPipeBusy = 231;
        internal const int ErrorTimeout = 1460;
        internal const int ErrorDeviceNotConnected = 1167;
        internal const int ErrorNotFound = 1168;

        // ERROR_BROKEN_PIPE, ERROR_NO_DATA: the module's end of the channel closed.
        internal static bool IsUnplug(int code) => code == 109 || code == 232;

        // HRESULT_FROM_WIN32, as the framework's own I/O exceptions carry it.
        internal static int HResultOf(int code) => code <= 0 ? code : unchecked((int)0x80070000) | (code & 0xFFFF);

        internal static Exception For(string what, int code)
        {
            string message = $"{what}: {Describe(code)}";
            switch (code)
            {
                case ErrorTimeout:
                    return new TavroTimeoutException(message, code);
                case ErrorDeviceNotConnected:
                case ErrorNotFound:
                case ErrorFileNotFound:
                case ErrorPathNotFound:
                    return new ModuleNotConnectedException(message, code);
                case ErrorAccessDenied:
                case ErrorSharingViolation:
                case ErrorPipeBusy:
                    return new ModuleInUseException(message, code);
                default:
                    return new TavroIOException(message, code);
            }
        }

        internal static string Describe(int code)
        {
            string name = code switch
            {
                0 => "no reason given",
                2 => "the module's channel does not exist (unplugged)",
                3 => "the module's channel does not exist (unplugged)",
                5 => "access denied (in use by another program)",
                6 => "the channel is not open",
                31 => "device error",
                32 => "in use by another program",
                38 => "end of file from the driver",
                87 => "a number out of range",
                109 => "the transfer failed: module unplugged",
                231 => "the channel is in use",
                232 => "the channel was closed: module unplugged",
                995 => "the transfer was cancelled",
                1167 => "no attached module has that number or id",
                1168 => "no registered module has that id",
                1460 => "timed out",
                _ => "failed",
            };
            return $"{name} (error {code})";
        }
    }
}
