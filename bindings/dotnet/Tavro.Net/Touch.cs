using System;
#if NET
using System.Runtime.Versioning;
#endif

namespace Tavro
{
    /// <summary>
    /// The library's touch decoder, for code that does not hold a
    /// <see cref="TavroLibrary"/>. Both DLLs decode alike: it uses tavro.dll
    /// when the program has asked only for <see cref="TavroLibrary.Legacy"/>,
    /// else tavro_dll.dll, and the other one when that DLL cannot be loaded,
    /// so a program of the legacy edition alone never needs tavro_dll.dll.
    /// </summary>
#if NET
    [SupportedOSPlatform("windows")]
#endif
    public static class Touch
    {
        /// <summary>The last touch state in count bytes of buffer from offset; see <see cref="TavroLibrary.DecodeTouch(byte[], int, int)"/>.</summary>
        /// <param name="buffer">Bytes read from a module.</param>
        /// <param name="offset">Where they start.</param>
        /// <param name="count">How many.</param>
        public static TouchState Decode(byte[] buffer, int offset, int count) =>
            TavroLibrary.Helper.DecodeTouch(buffer, offset, count);

#if NET
        /// <summary>The last touch state in these bytes.</summary>
        /// <param name="data">Bytes read from a module.</param>
        public static TouchState Decode(ReadOnlySpan<byte> data) => TavroLibrary.Helper.DecodeTouch(data);
#endif
    }
}
