using System;
using System.Runtime.Serialization;

namespace Tavro
{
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
}
