using System;
using System.IO;
using System.Runtime.Serialization;

namespace Tavro
{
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
}
