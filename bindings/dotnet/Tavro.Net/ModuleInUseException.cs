using System;
using System.Runtime.Serialization;

namespace Tavro
{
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
}
