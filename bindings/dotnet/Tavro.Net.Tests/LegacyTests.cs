using System;
using System.Linq;
using System.Threading;
using Xunit;

namespace Tavro.Tests
{
    // tavro.dll behind the same shapes: device numbers only.
    public class LegacyTests : SimTest
    {
        public LegacyTests() : base(TavroLibrary.Legacy, 1, 0, 1) { }

        [Fact]
        public void ModulesHaveDeviceNumbersAndNoIds()
        {
            var attached = Lib.GetAttachedModules();
            Assert.Equal(new int?[] { 0, 1 }, attached.Select(m => m.DeviceNumber));
            Assert.All(attached, m => Assert.Equal(0u, m.Id));
            Assert.All(attached, m => Assert.Null(m.RegistryNumber));
            Assert.False(Lib.HasRegistry);
            Assert.Equal(127, Lib.MaxDevices);
            Assert.Throws<NotSupportedException>(() => Lib.GetRegisteredModules());
            Assert.Throws<NotSupportedException>(() => Lib.Open(1));
            Assert.Throws<ArgumentOutOfRangeException>(() => Lib.OpenDevice(127));
        }

        [Fact]
        public void WritesAndReadsReachTheDevice()
        {
            using ModuleConnection c = Lib.GetAttachedModules()[1].Open();
            c.Write(new byte[] { 1, 2 }, 0, 2);
            Assert.Equal(new byte[] { 1, 2 }, Sim.Received(2));
            Sim.Send(2, Report);
            Assert.Equal(new TouchState(TouchKind.Touched, 261, 400), c.ReadTouch(TimeSpan.FromSeconds(1)));
            Assert.Equal(0, c.Read(new byte[4], 0, 4, TimeSpan.FromMilliseconds(10)));
        }

        [Fact]
        public void AnUnpluggedDeviceThrows()
        {
            using ModuleConnection c = Lib.OpenDevice(0);
            Sim.Plug(0, false);
            Assert.Contains(Assert.Throws<ModuleNotConnectedException>(() => c.Write(new byte[1], 0, 1)).NativeErrorCode, new[] { 109, 232 });
            Assert.False(c.IsOpen);
            Sim.Plug(0, true);
            Assert.Throws<ModuleNotConnectedException>(() => c.Read(new byte[1], 0, 1));
            Sim.Plug(0, false);
            Assert.Equal(1167, Assert.Throws<ModuleNotConnectedException>(() => Lib.OpenDevice(1)).NativeErrorCode);
        }

        // Until a connection has found its module gone it holds the number:
        // an open into its slot would close its channels under it.
        [Fact]
        public void ANumberIsFreeOnceItsConnectionFoundItsModuleGone()
        {
            using ModuleConnection first = Lib.OpenDevice(0);
            Sim.Plug(0, false);
            Assert.Throws<ModuleInUseException>(() => Lib.OpenDevice(0));
            Assert.Throws<ModuleNotConnectedException>(() => first.Write(new byte[] { 1 }, 0, 1));
            using ModuleConnection second = Lib.OpenDevice(0);
            second.Write(new byte[] { 2 }, 0, 1);
            Assert.Equal(new byte[] { 2 }, Sim.Received(2));
            first.Dispose();
            second.Write(new byte[] { 3 }, 0, 1);
            Assert.Equal(new byte[] { 2, 3 }, Sim.Received(2));
        }

        [Fact]
        public void ASecondOpenOfAnOpenNumberIsRefusedAndTheFirstGoesOn()
        {
            using (ModuleConnection first = Lib.OpenDevice(0))
            {
                ModuleInUseException e = Assert.Throws<ModuleInUseException>(() => Lib.OpenDevice(0));
                Assert.Contains("device 0", e.Message);
                Assert.Throws<ModuleInUseException>(() => Lib.GetAttachedModules()[0].Open());
                Assert.True(first.IsOpen);
                first.Write(new byte[] { 7 }, 0, 1);
                Sim.Send(0, Report);
                Assert.Equal(new TouchState(TouchKind.Touched, 261, 400), first.ReadTouch(TimeSpan.FromSeconds(1)));
            }
            Assert.Equal(new byte[] { 7 }, Sim.Received(0));
            using ModuleConnection again = Lib.OpenDevice(0);
            again.Write(new byte[] { 8 }, 0, 1);
            Assert.Equal(new byte[] { 7, 8 }, Sim.Received(0));
        }

        [Fact]
        public void OfEightThreadsOpeningOneNumberExactlyOneSucceeds()
        {
            const int threads = 8;
            var outcomes = new object[threads];
            using var start = new Barrier(threads);
            var all = Enumerable.Range(0, threads).Select(i => new Thread(() =>
            {
                start.SignalAndWait();
                try
                {
                    outcomes[i] = Lib.OpenDevice(1);
                }
                catch (Exception e)
                {
                    outcomes[i] = e;
                }
            })).ToArray();
            foreach (Thread t in all) t.Start();
            foreach (Thread t in all) t.Join();
            try
            {
                ModuleConnection winner = Assert.Single(outcomes.OfType<ModuleConnection>());
                Assert.Equal(threads - 1, outcomes.OfType<ModuleInUseException>().Count());
                winner.Write(new byte[] { 5 }, 0, 1);
                Assert.Equal(new byte[] { 5 }, Sim.Received(2));
                Assert.True(Sim.PipeOpen(2, 1) && Sim.PipeOpen(2, 2));
            }
            finally
            {
                foreach (ModuleConnection c in outcomes.OfType<ModuleConnection>()) c.Dispose();
            }
            Assert.False(Sim.PipeOpen(2, 1) || Sim.PipeOpen(2, 2));
        }

        // A read of a module pulled out: the library's reopen finds another
        // module (or none) at the number and says 1167.
        [Fact]
        public void AReadThatFindsTheModuleGoneClosesTheConnection()
        {
            using ModuleConnection c = Lib.OpenDevice(0);
            Sim.Plug(0, false);
            Assert.Equal(1167, Assert.Throws<ModuleNotConnectedException>(() => c.Read(new byte[1], 0, 1)).NativeErrorCode);
            Assert.False(c.IsOpen);
            Sim.Plug(0, true);
            Assert.Throws<ModuleNotConnectedException>(() => c.Read(new byte[1], 0, 1, TimeSpan.Zero));
            using ModuleConnection again = Lib.OpenDevice(0);
            Assert.True(again.IsOpen);
        }

        [Fact]
        public void TheWatcherTellsWhenTheCountChanges()
        {
            using ModuleWatcher w = Lib.CreateWatcher(TimeSpan.FromHours(1));
            ModulesChangedEventArgs? seen = null;
            w.Changed += (_, e) => seen = e;
            w.Start();
            Sim.Plug(2, false);
            Assert.True(w.Poll());
            Assert.Single(seen!.Attached);
            Assert.Empty(seen.Added);
        }
    }
}
