using System;
using Xunit;

namespace Tavro.Tests
{
    // The decoder and the colour packing are the library's: these rows are the
    // reference's, and each edition's DLL must give them through the package.
    public class DecoderTests
    {
        public static TheoryData<string, TouchKind, int, int> Touches => new()
        {
            { "81 05 02 82 10 03", TouchKind.Touched, 261, 400 },
            { "83", TouchKind.Lifted, -1, -1 },
            { "81 05 02 82 10 03 83", TouchKind.Lifted, 261, 400 },
            { "81 05 90 02 82 10 03", TouchKind.None, -1, -1 },
            { "81 05 02 82 10 03 81 07", TouchKind.Touched, 261, 400 },
            { "81 05 02 81 06 82 10 03", TouchKind.Touched, 261, 400 },
            { "81 05 02 82 10 03 83 81 01 00 82 02 00", TouchKind.Touched, 1, 2 },
            { "", TouchKind.None, -1, -1 },
        };

        private static byte[] Bytes(string hex) =>
            hex.Length == 0 ? Array.Empty<byte>() : Array.ConvertAll(hex.Split(' '), h => Convert.ToByte(h, 16));

        [Theory]
        [MemberData(nameof(Touches))]
        public void TouchStatesAreTheLibrarys(string hex, TouchKind kind, int x, int y)
        {
            var expected = new TouchState(kind, x, y);
            byte[] data = Bytes(hex);
            Assert.Equal(expected, Touch.Decode(data, 0, data.Length));
#if !TAVRO_NETSTANDARD
            Assert.Equal(expected, Touch.Decode(data.AsSpan()));
#endif
            Assert.Equal(expected, TavroLibrary.Legacy.DecodeTouch(data, 0, data.Length));
            // Only count bytes from offset are read: a pen lift around them changes nothing.
            var framed = new byte[data.Length + 2];
            framed[0] = 0x83;
            framed[^1] = 0x83;
            data.CopyTo(framed, 1);
            Assert.Equal(expected, TavroLibrary.Current.DecodeTouch(framed, 1, data.Length));
        }

        [Fact]
        public void DecodeRefusesARangeOutsideTheBuffer()
        {
            Assert.Throws<ArgumentException>(() => Touch.Decode(new byte[3], 2, 2));
            Assert.Throws<ArgumentNullException>(() => Touch.Decode(null!, 0, 0));
        }

        [Theory]
        [InlineData(255, 255, 255, 0xFFFF)]
        [InlineData(7, 3, 7, 0x0000)]
        [InlineData(255, 128, 0, 0xFC00)]
        [InlineData(8, 4, 8, 0x0821)]
        [InlineData(0, 0, 255, 0x001F)]
        public void ColoursAreTheLibrarys(byte r, byte g, byte b, int rgb565)
        {
            Assert.Equal((ushort)rgb565, Rgb565.FromRgb(r, g, b));
            Assert.Equal((ushort)rgb565, TavroLibrary.Legacy.ColorFromRgb(r, g, b));
        }

        [Fact]
        public void TouchStatesPrintAsTheySay()
        {
            Assert.Equal("touched at 261,400", new TouchState(TouchKind.Touched, 261, 400).ToString());
            Assert.Equal("lifted", new TouchState(TouchKind.Lifted, -1, -1).ToString());
            Assert.False(new TouchState(TouchKind.Lifted, -1, -1).HasPosition);
        }
    }
}
