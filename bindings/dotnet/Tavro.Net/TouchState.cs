using System;

namespace Tavro
{
    /// <summary>
    /// The last touch state in a buffer of bytes read from a module, as the
    /// library's decoder gives it (<see cref="TavroLibrary.DecodeTouch(byte[], int, int)"/>).
    /// </summary>
    public readonly struct TouchState : IEquatable<TouchState>
    {
        /// <summary>Creates a touch state.</summary>
        /// <param name="kind">What the bytes said last.</param>
        /// <param name="x">The x coordinate (0..16383), or -1 when the bytes held no position.</param>
        /// <param name="y">The y coordinate (0..16383), or -1 when the bytes held no position.</param>
        public TouchState(TouchKind kind, int x, int y)
        {
            Kind = kind;
            X = x;
            Y = y;
        }

        /// <summary>What the bytes said last: a touch, a pen lift, or nothing.</summary>
        public TouchKind Kind { get; }

        /// <summary>
        /// The latest complete x coordinate (0..16383); for a pen lift, that of
        /// the report before it in the same bytes; -1 when the bytes held none.
        /// </summary>
        public int X { get; }

        /// <summary>The latest complete y coordinate, as <see cref="X"/>.</summary>
        public int Y { get; }

        /// <summary>True when the pen is down (<see cref="Kind"/> is <see cref="TouchKind.Touched"/>).</summary>
        public bool IsTouched => Kind == TouchKind.Touched;

        /// <summary>True when the bytes held a position (<see cref="X"/> and <see cref="Y"/> are not -1).</summary>
        public bool HasPosition => X >= 0 && Y >= 0;

        /// <summary>True when both states are of the same kind and position.</summary>
        /// <param name="other">The state to compare with.</param>
        public bool Equals(TouchState other) => Kind == other.Kind && X == other.X && Y == other.Y;

        /// <summary>True when <paramref name="obj"/> is an equal <see cref="TouchState"/>.</summary>
        /// <param name="obj">The object to compare with.</param>
        public override bool Equals(object? obj) => obj is TouchState other && Equals(other);

        /// <summary>A hash of the kind and position.</summary>
        public override int GetHashCode() => ((int)Kind * 397 ^ X) * 397 ^ Y;

        /// <summary>True when both states are equal.</summary>
        /// <param name="left">One state.</param>
        /// <param name="right">The other.</param>
        public static bool operator ==(TouchState left, TouchState right) => left.Equals(right);

        /// <summary>True when the states differ.</summary>
        /// <param name="left">One state.</param>
        /// <param name="right">The other.</param>
        public static bool operator !=(TouchState left, TouchState right) => !left.Equals(right);

        /// <summary>"touched at X,Y", "lifted" or "none".</summary>
        public override string ToString() => Kind switch
        {
            TouchKind.Touched => $"touched at {X},{Y}",
            TouchKind.Lifted => HasPosition ? $"lifted (last at {X},{Y})" : "lifted",
            _ => "none",
        };
    }
}
