using System;
using Xunit;

namespace Tavro.Tests
{
    // A new simulated machine for each test, with the modules given (1 attached,
    // 0 registered only); at the end, no misuse of the platform was seen.
    public abstract class SimTest : IDisposable
    {
        internal readonly Sim Sim;
        protected readonly TavroLibrary Lib;

        protected SimTest(TavroLibrary library, params int[] present)
        {
            Lib = library;
            Sim = Sim.For(library);
            // The package's completion queue and its thread go before the
            // simulation unloads the library, which frees its queues.
            CompletionQueue.Shutdown();
            Sim.Reset(present);
        }

        public virtual void Dispose()
        {
            Sim.ClearFaults();
            Assert.Equal("", Sim.Violations());
        }

        protected static readonly byte[] Report = { 0x81, 0x05, 0x02, 0x82, 0x10, 0x03 };
    }
}
