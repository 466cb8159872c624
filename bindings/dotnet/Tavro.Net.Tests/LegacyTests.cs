using System;
using System.Linq;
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

        [Fact]
        public void AConnectionWhoseSlotWasOpenedAgainIsGone()
        {
            using ModuleConnection first = Lib.OpenDevice(0);
            Sim.Plug(0, false);
            using ModuleConnection second = Lib.OpenDevice(0);
            Assert.Throws<ModuleNotConnectedException>(() => first.Write(new byte[] { 1 }, 0, 1));
            second.Write(new byte[] { 2 }, 0, 1);
            Assert.Equal(new byte[] { 2 }, Sim.Received(2));
            first.Dispose();
            second.Write(new byte[] { 3 }, 0, 1);
            Assert.Equal(new byte[] { 2, 3 }, Sim.Received(2));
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
