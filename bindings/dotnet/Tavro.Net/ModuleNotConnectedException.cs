using System;
using System.Runtime.Serialization;

namespace Tavro
{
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
}
