using System;
using System.Collections.Concurrent;
using System.Linq;
using Xunit;

namespace Tavro.Tests
{
    public class WatcherTests : SimTest
    {
        public WatcherTests() : base(TavroLibrary.Current, 1, 1, 0) { }

        [Fact]
        public void APollTellsWhichIdsCameAndWent()
        {
            var ids = Lib.GetRegisteredModules().Select(m => m.Id).ToArray();
            using ModuleWatcher w = Lib.CreateWatcher(TimeSpan.FromHours(1));
            ModulesChangedEventArgs? seen = null;
            w.Changed += (_, e) => seen = e;
            w.Start();
            Assert.False(w.Poll());
            Assert.Null(seen);

            Sim.Plug(0, false);
            Sim.Plug(2, true);
            Assert.True(w.Poll());
            Assert.Equal(new[] { ids[2] }, seen!.Added);
            Assert.Equal(new[] { ids[0] }, seen.Removed);
            Assert.Equal(new[] { ids[1], ids[2] }, seen.Attached.Select(m => m.Id));
            Assert.Equal(new int?[] { 0, 1 }, w.Attached.Select(m => m.DeviceNumber));
        }

        [Fact]
        public void ItPollsAtItsIntervalUntilStopped()
        {
            using ModuleWatcher w = Lib.CreateWatcher(TimeSpan.FromMilliseconds(10));
            var changes = new BlockingCollection<ModulesChangedEventArgs>();
            w.Changed += (_, e) => changes.Add(e);
            w.Start();
            Assert.True(w.IsRunning);
            Sim.Plug(1, false);
            Assert.True(changes.TryTake(out ModulesChangedEventArgs? e, TimeSpan.FromSeconds(10)));
            Assert.Single(e!.Removed);
            w.Stop();
            Assert.False(w.IsRunning);

            // A handler may stop its own watcher.
            using var stopped = new System.Threading.ManualResetEventSlim();
            w.Changed += (_, _) => { w.Stop(); stopped.Set(); };
            w.Start();
            Sim.Plug(1, true);
            Assert.True(stopped.Wait(TimeSpan.FromSeconds(10)));
            Assert.False(w.IsRunning);
            Assert.Throws<ArgumentOutOfRangeException>(() => w.Interval = TimeSpan.Zero);
            w.Dispose();
            Assert.Throws<ObjectDisposedException>(() => w.Start());
        }
    }
}
