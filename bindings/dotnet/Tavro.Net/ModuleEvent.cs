using System;

namespace Tavro
{
    /// <summary>
    /// A piece of what a module sent, in order: <see cref="Bytes"/> up to and
    /// with the byte that completed <see cref="Touch"/> (a report or a pen
    /// lift), or, with <see cref="Touch"/> of kind <see cref="TouchKind.None"/>,
    /// bytes at the end of a read that completed none (the start of a report
    /// that the next read completes, or replies). One event's bytes follow the
    /// previous one's: joined, they are every byte the module sent.
    /// </summary>
    public readonly struct ModuleEvent
    {
        /// <summary>Creates an event.</summary>
        /// <param name="bytes">The bytes.</param>
        /// <param name="touch">The touch they completed, or a state of kind <see cref="TouchKind.None"/>.</param>
        public ModuleEvent(ArraySegment<byte> bytes, TouchState touch)
        {
            Bytes = bytes;
            Touch = touch;
        }

        /// <summary>The bytes, in the order they came.</summary>
        public ArraySegment<byte> Bytes { get; }

        /// <summary>The touch the last of <see cref="Bytes"/> completed; kind <see cref="TouchKind.None"/> when none.</summary>
        public TouchState Touch { get; }

        /// <summary>"touched at X,Y after N bytes", or "N bytes".</summary>
        public override string ToString() =>
            Touch.Kind == TouchKind.None ? $"{Bytes.Count} bytes" : $"{Touch} ({Bytes.Count} bytes)";
    }
}
