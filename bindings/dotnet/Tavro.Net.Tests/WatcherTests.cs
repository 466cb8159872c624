using System;
using System.Collections.Concurrent;
using System.Linq;
using System.Threading;
using Xunit;

namespace Tavro.Tests
{
    public class WatcherTests : SimTest
    {
        private readonly int handles;

        public WatcherTests() : base(TavroLibrary.Current, 1, 1, 0) => handles = Sim.OpenHandles;

        // Stop returns before the watcher's thread has left its wait: the
        // next test's new machine must not come while it is still inside.
        public override void Dispose()
        {
            DateTime end = DateTime.UtcNow + TimeSpan.FromSeconds(5);
            while (Sim.OpenHandles != handles && DateTime.UtcNow < end) Thread.Sleep(10);
            Assert.Equal(handles, Sim.OpenHandles);
            base.Dispose();
        }

        [Fact]
        public void APollTellsWhichIdsCameAndWent()
        {
            var ids = Lib.GetRegisteredModules().Select(m => m.Id).ToArray();
            using ModuleWatcher w = Lib.CreateWatcher(TimeSpan.FromHours(1));
            ModulesChangedEventArgs? seen = null;
            w.Changed += (_, e) => seen = e;
            // Start takes the list; stopped at once, only Poll looks (the
            // watcher's own thread would see the change first otherwise).
            w.Start();
            w.Stop();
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

        // A context of its own thread, as a UI thread's: what is posted runs there.
        private sealed class OneThreadContext : SynchronizationContext, IDisposable
        {
            private readonly BlockingCollection<(SendOrPostCallback, object?)> work = new();
            public readonly Thread Thread;

            public OneThreadContext()
            {
                Thread = new Thread(() =>
                {
                    SetSynchronizationContext(this);
                    foreach ((SendOrPostCallback d, object? state) in work.GetConsumingEnumerable()) d(state);
                }) { IsBackground = true };
                Thread.Start();
            }

            public override void Post(SendOrPostCallback d, object? state) => work.Add((d, state));
            public void Dispose() => work.CompleteAdding();
        }

        // Each look may wait an hour: only the library's wait, woken by the
        // platform's notification, can tell of the change in time.
        [Fact]
        public void ChangedIsRaisedOnTheContextCapturedAtStart()
        {
            var ids = Lib.GetRegisteredModules().Select(m => m.Id).ToArray();
            using var context = new OneThreadContext();
            using ModuleWatcher w = Lib.CreateWatcher(TimeSpan.FromHours(1));
            var seen = new BlockingCollection<(ModulesChangedEventArgs e, Thread thread, SynchronizationContext? current)>();
            w.Changed += (_, e) => seen.Add((e, Thread.CurrentThread, SynchronizationContext.Current));
            SynchronizationContext? before = SynchronizationContext.Current;
            SynchronizationContext.SetSynchronizationContext(context);
            try
            {
                w.Start();
            }
            finally
            {
                SynchronizationContext.SetSynchronizationContext(before);
            }
            Sim.Plug(2, true);
            Assert.True(seen.TryTake(out var arrival, TimeSpan.FromSeconds(10)));
            Assert.Same(context.Thread, arrival.thread);
            Assert.Same(context, arrival.current);
            Assert.Equal(new[] { ids[2] }, arrival.e.Added);
            Assert.Equal(new int?[] { 2 }, arrival.e.AddedModules.Select(m => m.DeviceNumber));

            Sim.Plug(0, false);
            Assert.True(seen.TryTake(out var removal, TimeSpan.FromSeconds(10)));
            Assert.Same(context.Thread, removal.thread);
            Assert.Equal(new[] { ids[0] }, removal.e.Removed);
            Assert.Equal(new int?[] { 0 }, removal.e.RemovedModules.Select(m => m.DeviceNumber));
            Assert.Equal(new[] { ids[1], ids[2] }, w.Attached.Select(m => m.Id));
        }

        // A context given wins over the one current at Start (here another
        // thread's), so a watcher started off the UI thread still raises there.
        [Fact]
        public void ChangedIsRaisedOnTheContextGiven()
        {
            using var ui = new OneThreadContext();
            using var other = new OneThreadContext();
            using ModuleWatcher w = Lib.CreateWatcher(TimeSpan.FromHours(1));
            var seen = new BlockingCollection<Thread>();
            w.Changed += (_, _) => seen.Add(Thread.CurrentThread);
            w.SynchronizationContext = ui;
            Assert.Same(ui, w.SynchronizationContext);
            SynchronizationContext? before = SynchronizationContext.Current;
            SynchronizationContext.SetSynchronizationContext(other);
            try
            {
                w.Start();
            }
            finally
            {
                SynchronizationContext.SetSynchronizationContext(before);
            }
            Sim.Plug(2, true);
            Assert.True(seen.TryTake(out Thread? thread, TimeSpan.FromSeconds(10)));
            Assert.Same(ui.Thread, thread);
        }

        [Fact]
        public void PollAfterDisposeRaisesNothing()
        {
            ModuleWatcher w = Lib.CreateWatcher(TimeSpan.FromHours(1));
            int raised = 0;
            w.Changed += (_, _) => Interlocked.Increment(ref raised);
            w.Start();
            w.Dispose();
            Sim.Plug(2, true);
            Assert.Throws<ObjectDisposedException>(() => w.Poll());
            Assert.Equal(0, Volatile.Read(ref raised));
            w.Dispose();
        }

        // A module installed while the program runs: the library numbers it
        // at its first refresh; the watcher tells of it alone, with no rescan.
        [Fact]
        public void AModuleInstalledForTheFirstTimeIsAddedAndNoneRemoved()
        {
            var known = Lib.GetRegisteredModules().Select(m => m.Id).ToArray();
            using ModuleWatcher w = Lib.CreateWatcher(TimeSpan.FromHours(1));
            var seen = new BlockingCollection<ModulesChangedEventArgs>();
            w.Changed += (_, e) => seen.Add(e);
            w.Start();
            Sim.Add(true);
            Assert.True(seen.TryTake(out ModulesChangedEventArgs? e, TimeSpan.FromSeconds(10)));
            Assert.Empty(e!.Removed);
            uint added = Assert.Single(e.Added);
            Assert.DoesNotContain(added, known);
            Assert.Equal(new[] { known[0], known[1], added }, e.Attached.Select(m => m.Id));
            Assert.Equal(2, Assert.Single(e.AddedModules).DeviceNumber);
            Assert.Contains(added, Lib.GetRegisteredModules().Select(m => m.Id));
            Assert.False(seen.TryTake(out _, TimeSpan.FromMilliseconds(300)));
        }

        // Pulled out and plugged in again before the watcher looks: the lists
        // before and after agree, but the wait heard it and the watcher says
        // so (or, when it looked in between, tells of both).
        [Fact]
        public void AQuickUnplugAndReplugIsTold()
        {
            uint id0 = Lib.GetAttachedModules()[0].Id;
            using ModuleWatcher w = Lib.CreateWatcher(TimeSpan.FromHours(1));
            var seen = new BlockingCollection<ModulesChangedEventArgs>();
            w.Changed += (_, e) => seen.Add(e);
            w.Start();
            Thread.Sleep(200);  // the watcher's thread is in the library's wait
            Sim.Plug(0, false);
            Sim.Plug(0, true);
            bool removed = false;
            ModulesChangedEventArgs? e;
            while (seen.TryTake(out e, TimeSpan.FromSeconds(10)))
            {
                if (e.UnseenChanges)
                {
                    Assert.Empty(e.Added);
                    Assert.Empty(e.Removed);
                    break;
                }
                removed |= e.Removed.Contains(id0);
                if (removed && e.Added.Contains(id0)) break;
            }
            Assert.NotNull(e);
            Assert.Equal(Lib.GetAttachedModules().Select(m => m.Id), w.Attached.Select(m => m.Id));
        }

        [Fact]
        public void WithoutAContextItIsRaisedOnThePoolInOrder()
        {
            using ModuleWatcher w = Lib.CreateWatcher();
            var seen = new BlockingCollection<(ModulesChangedEventArgs e, bool pool)>();
            w.Changed += (_, e) => seen.Add((e, Thread.CurrentThread.IsThreadPoolThread));
            // (The test runner's own context is current here.)
            SynchronizationContext? before = SynchronizationContext.Current;
            SynchronizationContext.SetSynchronizationContext(null);
            try
            {
                w.Start();
            }
            finally
            {
                SynchronizationContext.SetSynchronizationContext(before);
            }
            Sim.Plug(2, true);
            Assert.True(seen.TryTake(out var first, TimeSpan.FromSeconds(10)));
            Sim.Plug(2, false);
            Assert.True(seen.TryTake(out var second, TimeSpan.FromSeconds(10)));
            Assert.True(first.pool && second.pool);
            Assert.Single(first.e.Added);
            Assert.Equal(first.e.Added, second.e.Removed);
        }

        // Stop returns at once, ends the wait, raises nothing more, and the
        // wait's event is closed once its thread has left.
        [Fact]
        public void StopReturnsAtOnceAndLeavesNothingBehind()
        {
            using ModuleWatcher w = Lib.CreateWatcher(TimeSpan.FromHours(1));
            int raised = 0;
            w.Changed += (_, _) => Interlocked.Increment(ref raised);
            w.Start();
            Thread.Sleep(100);
            var watch = System.Diagnostics.Stopwatch.StartNew();
            w.Stop();
            Assert.True(watch.Elapsed < TimeSpan.FromSeconds(1), $"Stop took {watch.Elapsed}");
            Assert.False(w.IsRunning);
            Sim.Plug(2, true);
            DateTime end = DateTime.UtcNow + TimeSpan.FromSeconds(5);
            while (Sim.OpenHandles != handles && DateTime.UtcNow < end) Thread.Sleep(10);
            Assert.Equal(handles, Sim.OpenHandles);
            Thread.Sleep(200);
            Assert.Equal(0, Volatile.Read(ref raised));

            // Started again, it takes the modules as they are now.
            w.Start();
            Assert.Equal(3, w.Attached.Count);
            w.Stop();
        }
    }

    public class LegacyWatcherTests : SimTest
    {
        public LegacyWatcherTests() : base(TavroLibrary.Legacy, 1, 1, 0) { }

        // The legacy edition has no wait: it polls the count every interval.
        [Fact]
        public void ItPollsTheCount()
        {
            using ModuleWatcher w = Lib.CreateWatcher(TimeSpan.FromMilliseconds(20));
            var seen = new BlockingCollection<ModulesChangedEventArgs>();
            w.Changed += (_, e) => seen.Add(e);
            w.Start();
            Sim.Plug(2, true);
            Assert.True(seen.TryTake(out ModulesChangedEventArgs? e, TimeSpan.FromSeconds(10)));
            Assert.Equal(3, e!.Attached.Count);
            Assert.Empty(e.Added);
            w.Stop();
        }
    }
}
