using System;
using System.Runtime.Serialization;

namespace Tavro
{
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
}
