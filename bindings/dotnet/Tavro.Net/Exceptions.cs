using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Runtime.Serialization;

namespace Tavro
{
    /// <summary>
    /// What a failure's reason means, as the library classifies it
    /// (TAVROErrorKind): the one classification of its reasons and the
    /// platform's.
    /// </summary>
    public enum TavroErrorKind
    {
        /// <summary>No failure (0).</summary>
        None = 0,
        /// <summary>No such module attached: unplugged, not attached, an unknown id, a channel broken by an unplug.</summary>
        Gone = 1,
        /// <summary>Another program or connection holds the module.</summary>
        InUse = 2,
        /// <summary>A transfer that did not complete in time.</summary>
        TimedOut = 3,
        /// <summary>A transfer ended by a cancel or by the connection's close.</summary>
        Cancelled = 4,
        /// <summary>A number out of range, id 0, a handle that is not open.</summary>
        BadArgument = 5,
        /// <summary>Anything else the platform reports.</summary>
        Other = 6,
    }

    /// <summary>
    /// The base of every failure the library reports: its Windows error code
    /// (<see cref="NativeErrorCode"/>, also in <see cref="Exception.HResult"/> as
    /// HRESULT_FROM_WIN32), what that code means (<see cref="Kind"/>), and a
    /// message naming the module and the library's text for the reason. It is
    /// an <see cref="IOException"/>, so a catch of I/O failures sees it too.
    /// </summary>
    [Serializable]
    public class TavroException : IOException
    {
        /// <summary>Creates the exception with no reason (kind <see cref="TavroErrorKind.Other"/>).</summary>
        public TavroException() : this("the library reported a failure", 0, TavroErrorKind.Other) { }

        /// <summary>Creates the exception with a message (kind <see cref="TavroErrorKind.Other"/>).</summary>
        /// <param name="message">What failed.</param>
        public TavroException(string message) : this(message, 0, TavroErrorKind.Other) { }

        /// <summary>Creates the exception with a message and the failure that caused it.</summary>
        /// <param name="message">What failed.</param>
        /// <param name="innerException">The failure behind it.</param>
        public TavroException(string message, Exception innerException) : base(message, innerException)
        {
            Kind = TavroErrorKind.Other;
        }

        /// <summary>Creates the exception with the library's reason.</summary>
        /// <param name="message">What failed and why.</param>
        /// <param name="nativeErrorCode">The Windows error code the library gave.</param>
        /// <param name="kind">What the code means (TAVROErrorKind).</param>
        public TavroException(string message, int nativeErrorCode, TavroErrorKind kind) : base(message)
        {
            NativeErrorCode = nativeErrorCode;
            Kind = kind;
            HResult = Failure.HResultOf(nativeErrorCode);
        }

        /// <summary>The Windows error code the library gave as the reason (0 when none was given).</summary>
        public int NativeErrorCode { get; }

        /// <summary>What <see cref="NativeErrorCode"/> means, as the library classifies it.</summary>
        public TavroErrorKind Kind { get; }

#if !NET
        /// <summary>Restores a serialized exception.</summary>
        /// <param name="info">The serialized data.</param>
        /// <param name="context">Where it comes from.</param>
        protected TavroException(SerializationInfo info, StreamingContext context) : base(info, context)
        {
            NativeErrorCode = info.GetInt32(nameof(NativeErrorCode));
            Kind = (TavroErrorKind)info.GetInt32(nameof(Kind));
        }

        /// <summary>Serializes the exception with its code and kind.</summary>
        /// <param name="info">Receives the data.</param>
        /// <param name="context">Where it goes.</param>
        public override void GetObjectData(SerializationInfo info, StreamingContext context)
        {
            base.GetObjectData(info, context);
            info.AddValue(nameof(NativeErrorCode), NativeErrorCode);
            info.AddValue(nameof(Kind), (int)Kind);
        }
#endif
    }

    /// <summary>
    /// The module is not attached now (kind <see cref="TavroErrorKind.Gone"/>):
    /// unplugged, never attached, or an id that no registry row holds (1167,
    /// 1168, 2, 3); also a transfer whose channel broke as the module was
    /// pulled out (109, 232).
    /// </summary>
    [Serializable]
    public class ModuleNotConnectedException : TavroException
    {
        /// <summary>Creates the exception with no reason given.</summary>
        public ModuleNotConnectedException() : this("the module is not attached", Failure.ErrorDeviceNotConnected) { }

        /// <summary>Creates the exception with a message (reason 1167).</summary>
        /// <param name="message">What failed.</param>
        public ModuleNotConnectedException(string message) : this(message, Failure.ErrorDeviceNotConnected) { }

        /// <summary>Creates the exception with a message and the failure that caused it.</summary>
        /// <param name="message">What failed.</param>
        /// <param name="innerException">The failure behind it.</param>
        public ModuleNotConnectedException(string message, Exception innerException) : base(message, innerException) { }

        /// <summary>Creates the exception with the library's reason.</summary>
        /// <param name="message">What failed and why.</param>
        /// <param name="nativeErrorCode">The Windows error code the library gave (1167, 1168, 2, 3, ...).</param>
        public ModuleNotConnectedException(string message, int nativeErrorCode)
            : base(message, nativeErrorCode, TavroErrorKind.Gone) { }

#if !NET
        /// <summary>Restores a serialized exception.</summary>
        /// <param name="info">The serialized data.</param>
        /// <param name="context">Where it comes from.</param>
        protected ModuleNotConnectedException(SerializationInfo info, StreamingContext context) : base(info, context) { }
#endif
    }

    /// <summary>
    /// The module is held by another program, or by another connection of
    /// this one (error 5, 32 or 231; kind <see cref="TavroErrorKind.InUse"/>):
    /// its channels are exclusive.
    /// </summary>
    [Serializable]
    public class ModuleInUseException : TavroException
    {
        /// <summary>Creates the exception with no reason given.</summary>
        public ModuleInUseException() : this("the module is in use", Failure.ErrorPipeBusy) { }

        /// <summary>Creates the exception with a message (reason 231).</summary>
        /// <param name="message">What failed.</param>
        public ModuleInUseException(string message) : this(message, Failure.ErrorPipeBusy) { }

        /// <summary>Creates the exception with a message and the failure that caused it.</summary>
        /// <param name="message">What failed.</param>
        /// <param name="innerException">The failure behind it.</param>
        public ModuleInUseException(string message, Exception innerException) : base(message, innerException) { }

        /// <summary>Creates the exception with the library's reason.</summary>
        /// <param name="message">What failed and why.</param>
        /// <param name="nativeErrorCode">The Windows error code the library gave.</param>
        public ModuleInUseException(string message, int nativeErrorCode)
            : base(message, nativeErrorCode, TavroErrorKind.InUse) { }

#if !NET
        /// <summary>Restores a serialized exception.</summary>
        /// <param name="info">The serialized data.</param>
        /// <param name="context">Where it comes from.</param>
        protected ModuleInUseException(SerializationInfo info, StreamingContext context) : base(info, context) { }
#endif
    }

    /// <summary>
    /// A transfer that did not complete within its time-out (error 1460; kind
    /// <see cref="TavroErrorKind.TimedOut"/>): a write, or a read of the
    /// connection's <see cref="System.IO.Stream"/> (where no byte in time is
    /// not the end of the stream).
    /// </summary>
    [Serializable]
    public class TavroTimeoutException : TavroException
    {
        /// <summary>Creates the exception with no reason given.</summary>
        public TavroTimeoutException() : this("timed out", Failure.ErrorTimeout) { }

        /// <summary>Creates the exception with a message (reason 1460).</summary>
        /// <param name="message">What failed.</param>
        public TavroTimeoutException(string message) : this(message, Failure.ErrorTimeout) { }

        /// <summary>Creates the exception with a message and the failure that caused it.</summary>
        /// <param name="message">What failed.</param>
        /// <param name="innerException">The failure behind it.</param>
        public TavroTimeoutException(string message, Exception innerException) : base(message, innerException) { }

        /// <summary>Creates the exception with the library's reason.</summary>
        /// <param name="message">What failed and why.</param>
        /// <param name="nativeErrorCode">The Windows error code the library gave (1460).</param>
        public TavroTimeoutException(string message, int nativeErrorCode)
            : base(message, nativeErrorCode, TavroErrorKind.TimedOut) { }

#if !NET
        /// <summary>Restores a serialized exception.</summary>
        /// <param name="info">The serialized data.</param>
        /// <param name="context">Where it comes from.</param>
        protected TavroTimeoutException(SerializationInfo info, StreamingContext context) : base(info, context) { }
#endif
    }

    /// <summary>
    /// Any other failure the library reports (kinds
    /// <see cref="TavroErrorKind.Cancelled"/>, <see cref="TavroErrorKind.BadArgument"/>
    /// and <see cref="TavroErrorKind.Other"/>): a transfer that failed (31
    /// ERROR_GEN_FAILURE, ...), a number out of range (87), a channel that is not open (6).
    /// </summary>
    [Serializable]
    public class TavroIOException : TavroException
    {
        /// <summary>Creates the exception with no reason given.</summary>
        public TavroIOException() { }

        /// <summary>Creates the exception with a message.</summary>
        /// <param name="message">What failed.</param>
        public TavroIOException(string message) : base(message) { }

        /// <summary>Creates the exception with a message and the failure that caused it.</summary>
        /// <param name="message">What failed.</param>
        /// <param name="innerException">The failure behind it.</param>
        public TavroIOException(string message, Exception innerException) : base(message, innerException) { }

        /// <summary>Creates the exception with the library's reason (kind <see cref="TavroErrorKind.Other"/>).</summary>
        /// <param name="message">What failed and why.</param>
        /// <param name="nativeErrorCode">The Windows error code the library gave.</param>
        public TavroIOException(string message, int nativeErrorCode) : base(message, nativeErrorCode, TavroErrorKind.Other) { }

        /// <summary>Creates the exception with the library's reason and what it means.</summary>
        /// <param name="message">What failed and why.</param>
        /// <param name="nativeErrorCode">The Windows error code the library gave.</param>
        /// <param name="kind">What the code means (TAVROErrorKind).</param>
        public TavroIOException(string message, int nativeErrorCode, TavroErrorKind kind) : base(message, nativeErrorCode, kind) { }

#if !NET
        /// <summary>Restores a serialized exception.</summary>
        /// <param name="info">The serialized data.</param>
        /// <param name="context">Where it comes from.</param>
        protected TavroIOException(SerializationInfo info, StreamingContext context) : base(info, context) { }
#endif
    }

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
