using System;
using System.Threading;

namespace Tavro
{
    internal static class Timeouts
    {
        internal static uint ToMilliseconds(TimeSpan timeout, string name)
        {
            if (timeout == Timeout.InfiniteTimeSpan) return uint.MaxValue;
            if (timeout < TimeSpan.Zero) throw new ArgumentOutOfRangeException(name, "a time-out is not negative");
            long ms = (timeout.Ticks + TimeSpan.TicksPerMillisecond - 1) / TimeSpan.TicksPerMillisecond;
            if (ms >= uint.MaxValue) throw new ArgumentOutOfRangeException(name, "a time-out is below 2^32 - 1 ms");
            return (uint)ms;
        }
    }
}
