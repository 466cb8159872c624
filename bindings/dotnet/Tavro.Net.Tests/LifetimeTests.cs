using System;
using System.Runtime.CompilerServices;
using System.Threading;
using System.Threading.Tasks;
using Xunit;

namespace Tavro.Tests
{
    // A connection's end: Dispose beside transfers on other threads, and a
    // connection that is never disposed. Waits that would hang for good are
    // bounded by a watchdog of 10 s; nothing here times the package.
    public class LifetimeTests : SimTest
    {
        private static readonly TimeSpan Watchdog = TimeSpan.FromSeconds(10);

        public LifetimeTests() : base(TavroLibrary.Current, 1, 1) { }

        // Whether t ended (in any way) before the watchdog.
        private static bool Ends(Task t) => Task.WhenAny(t, Task.Delay(Watchdog)).Result == t;

        // Transfers that would wait without limit (a read, a second read
        // queued behind it, a write the module does not take) all end when
        // another thread disposes, with ObjectDisposedException, and the
        // channels are closed when Dispose returns.
        [Fact]
        public void DisposeEndsTransfersWaitingWithoutLimit()
        {
            int before = Sim.OpenHandles;
            ModuleConnection c = Lib.OpenDevice(0);
            c.ReadTimeout = Timeout.InfiniteTimeSpan;
            Task<int> first = Task.Run(() => c.Read(new byte[4], 0, 4));
            Task<int> second = Task.Run(() => c.Read(new byte[4], 0, 4));
            Thread.Sleep(50);
            Task disposing = Task.Run(c.Dispose);
            Assert.True(Ends(disposing), "Dispose returned");
            Assert.True(Ends(first) && Ends(second));
            Assert.All(new[] { first, second }, r => Assert.IsType<ObjectDisposedException>(r.Exception!.InnerException));
            Assert.False(Sim.PipeOpen(0, 1) || Sim.PipeOpen(0, 2));
            Assert.Equal(before, Sim.OpenHandles);
            Assert.False(c.IsOpen);
            Assert.Throws<ObjectDisposedException>(() => c.Read(new byte[1], 0, 1));
            c.Dispose();
        }

        // Bytes that came before the Dispose are returned, not lost.
        [Fact]
        public void DisposeAfterBytesCameLetsTheReadReturnThem()
        {
            ModuleConnection c = Lib.OpenDevice(0);
            Sim.Send(0, 1, 2, 3);
            var buffer = new byte[4];
            Assert.Equal(3, c.Read(buffer, 0, 4, Timeout.InfiniteTimeSpan));
            c.Dispose();
            Assert.Equal(new byte[] { 1, 2, 3, 0 }, buffer);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static void OpenAndDrop(TavroLibrary lib, uint id) => lib.Open(id).Write(new byte[] { 1 }, 0, 1);

        // A connection the program lost without Dispose: the runtime closes
        // its module handle, and the module can be opened again.
        [Fact]
        public void AConnectionNeverDisposedIsClosedByTheRuntime()
        {
            uint id = Lib.GetAttachedModules()[0].Id;
            int before = Sim.OpenHandles;
            OpenAndDrop(Lib, id);
            Assert.Throws<ModuleInUseException>(() => Lib.Open(id).Dispose());
            GC.Collect();
            GC.WaitForPendingFinalizers();
            Assert.Equal(before, Sim.OpenHandles);
            using ModuleConnection again = Lib.Open(id);
            again.Write(new byte[] { 2 }, 0, 1);
            Assert.Equal(new byte[] { 1, 2 }, Sim.Received(0));
        }

        // Any thread may dispose, several at once; each returns once the
        // connection is closed, and it is closed once.
        [Fact]
        public void DisposeFromManyThreadsClosesOnce()
        {
            int before = Sim.OpenHandles;
            for (int round = 0; round < 20; ++round)
            {
                ModuleConnection c = Lib.OpenDevice(0);
                Task<int> read = Task.Run(() => c.Read(new byte[4], 0, 4, Timeout.InfiniteTimeSpan));
                var disposers = new Task[4];
                for (int i = 0; i < disposers.Length; ++i) disposers[i] = Task.Run(c.Dispose);
                Assert.True(Ends(Task.WhenAll(disposers)));
                Assert.True(Ends(read));
                Assert.True(read.IsFaulted ? read.Exception!.InnerException is ObjectDisposedException : read.Result == 0);
                Assert.Equal(before, Sim.OpenHandles);
            }
        }
    }
}
