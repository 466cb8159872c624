#if NET
using System.Runtime.Versioning;
#endif

namespace Tavro
{
    /// <summary>
    /// The modules' 16-bit colours, packed by the library: by tavro_dll.dll or
    /// tavro.dll, chosen as <see cref="Touch"/> chooses.
    /// </summary>
#if NET
    [SupportedOSPlatform("windows")]
#endif
    public static class Rgb565
    {
        /// <summary>The RGB565 colour of red, green and blue (the top 5, 6 and 5 bits; low bits dropped).</summary>
        /// <param name="red">Red, 0..255.</param>
        /// <param name="green">Green, 0..255.</param>
        /// <param name="blue">Blue, 0..255.</param>
        public static ushort FromRgb(byte red, byte green, byte blue) => TavroLibrary.Helper.ColorFromRgb(red, green, blue);
    }
}
