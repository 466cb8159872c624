using System;
using System.Collections.Generic;
using System.Linq;
#if NET
using System.Runtime.Versioning;
#endif
using System.Threading;

namespace Tavro
{
    /// <summary>
    /// Raises <see cref="Changed"/> when the set of attached ids changes (in the
    /// legacy edition, which has no ids: when their count changes). It waits on
    /// a thread of its own in the library's <c>TAVROWaitForChange</c>, which
    /// the system's notifications wake as modules come and go, so it answers
    /// at once and costs nothing while nothing changes.
    /// </summary>
    /// <remarks>
    /// <para>
    /// Hold on to ids, not device numbers: a device number is only the position
    /// of a module among those attached now, so when one module is unplugged or
    /// plugged in, the others' numbers shift and a number kept from before names
    /// another module, or none. An id names one module for good. Open by id
    /// (<see cref="TavroLibrary.Open(uint)"/>) when <see cref="ModulesChangedEventArgs.Added"/>
    /// holds it; a <see cref="ModuleConnection"/> follows its module's number by itself.
    /// </para>
    /// <para>
    /// <see cref="Changed"/> is raised on the <see cref="SynchronizationContext"/>
    /// property when it is set, else on the one that was current when
    /// <see cref="Start"/> was called (a WinForms or WPF UI thread), else on a
    /// thread-pool thread; in the order of the changes, never
    /// two at once. <see cref="Stop"/> returns at once, also from a handler. On a
    /// thread-pool thread an exception thrown by a handler ends the process, as
    /// there always does. All members may be called from any thread.
    /// </para>
    /// </remarks>
#if NET
    [SupportedOSPlatform("windows")]
#endif
    public sealed class ModuleWatcher : IDisposable
    {
        private readonly TavroLibrary library;
        private readonly object gate = new object();
        private TimeSpan interval;
        private SynchronizationContext? context;
        private IReadOnlyList<ModuleInfo> attached = Array.Empty<ModuleInfo>();
        private bool disposed;
        private Run? running;

        // One Start: its thread, its cancel event and where it raises.
        private sealed class Run
        {
            internal readonly IntPtr Cancel;
            internal readonly SynchronizationContext? Context;
            internal readonly ManualResetEventSlim Stopped = new ManualResetEventSlim(false);
            internal volatile bool Stopping;
            // Changes waiting to be raised on the thread pool, one at a time.
            internal readonly Queue<ModulesChangedEventArgs> Pending = new Queue<ModulesChangedEventArgs>();
            internal bool Draining;

            internal Run(IntPtr cancel, SynchronizationContext? context)
            {
                Cancel = cancel;
                Context = context;
            }
        }

        /// <summary>A watcher of library's modules, each look waiting at most a second.</summary>
        /// <param name="library">The edition to watch.</param>
        public ModuleWatcher(TavroLibrary library) : this(library, TimeSpan.FromSeconds(1)) { }

        /// <summary>A watcher of library's modules.</summary>
        /// <param name="library">The edition to watch.</param>
        /// <param name="interval">The longest time between two looks, more than zero (see <see cref="Interval"/>).</param>
        /// <exception cref="ArgumentOutOfRangeException">interval is not more than zero.</exception>
        public ModuleWatcher(TavroLibrary library, TimeSpan interval)
        {
            this.library = library ?? throw new ArgumentNullException(nameof(library));
            Interval = interval;
        }

        /// <summary>Raised when the attached modules changed.</summary>
        public event EventHandler<ModulesChangedEventArgs>? Changed;

        /// <summary>
        /// The longest time between two looks at the modules. The library's wait
        /// looks at least once a second and at once when the system announces a
        /// change, so this matters only when it is shorter than a second; in the
        /// legacy edition, which has no wait, it is the time between polls.
        /// A change applies from the next look.
        /// </summary>
        /// <exception cref="ArgumentOutOfRangeException">Not more than zero.</exception>
        public TimeSpan Interval
        {
            get { lock (gate) return interval; }
            set
            {
                if (value <= TimeSpan.Zero || value == Timeout.InfiniteTimeSpan)
                    throw new ArgumentOutOfRangeException(nameof(value), "an interval is more than zero");
                lock (gate) interval = value;
            }
        }

        /// <summary>
        /// Where <see cref="Changed"/> is raised from the next <see cref="Start"/>
        /// on: a UI thread's context, for example, for a watcher started from
        /// elsewhere. Null (the default): the context current at <see cref="Start"/>.
        /// </summary>
        public SynchronizationContext? SynchronizationContext
        {
            get { lock (gate) return context; }
            set { lock (gate) context = value; }
        }

        /// <summary>The attached modules as the last look saw them.</summary>
        public IReadOnlyList<ModuleInfo> Attached
        {
            get { lock (gate) return attached; }
        }

        /// <summary>True from <see cref="Start"/> to <see cref="Stop"/>.</summary>
        public bool IsRunning
        {
            get { lock (gate) return running != null; }
        }

        /// <summary>
        /// Takes the attached modules as they are now (without raising
        /// <see cref="Changed"/>), captures the current <see cref="SynchronizationContext"/>
        /// and starts watching. Does nothing when running.
        /// </summary>
        /// <exception cref="ObjectDisposedException">The watcher was disposed.</exception>
        /// <exception cref="OutOfMemoryException">The platform gave no event for the wait.</exception>
        public void Start()
        {
            lock (gate)
            {
                if (disposed) throw new ObjectDisposedException(nameof(ModuleWatcher));
                if (running != null) return;
                IntPtr cancel = library.Native.CreateWatchCancel();
                attached = library.GetAttachedModules();
                var run = new Run(cancel, context ?? SynchronizationContext.Current);
                running = run;
                var thread = new Thread(() => Watch(run)) { IsBackground = true, Name = "Tavro.ModuleWatcher" };
                thread.Start();
            }
        }

        /// <summary>
        /// Stops watching and returns at once, from any thread, a <see cref="Changed"/>
        /// handler included: the wait in progress ends, and no change found after
        /// this call is raised. Start again with <see cref="Start"/>.
        /// </summary>
        public void Stop()
        {
            Run? run;
            lock (gate)
            {
                run = running;
                running = null;
                if (run == null) return;
                run.Stopping = true;
                // The watching thread closes the event once its wait has ended.
                if (run.Cancel != IntPtr.Zero) PlatformEvent.Set(run.Cancel);
                run.Stopped.Set();
            }
        }

        /// <summary>
        /// Looks now, on the calling thread, and raises <see cref="Changed"/> there
        /// when the modules changed since the last look. Returns true when they had.
        /// It compares two lists: a module unplugged and plugged in again between
        /// two polls is not seen (the running watcher's wait hears it, see
        /// <see cref="ModulesChangedEventArgs.UnseenChanges"/>).
        /// </summary>
        /// <exception cref="ObjectDisposedException">The watcher was disposed.</exception>
        public bool Poll()
        {
            lock (gate)
                if (disposed) throw new ObjectDisposedException(nameof(ModuleWatcher));
            IReadOnlyList<ModuleInfo> now = library.GetAttachedModules();
            ModulesChangedEventArgs? change;
            lock (gate)
            {
                // Disposed meanwhile: nothing is raised after Dispose.
                if (disposed) throw new ObjectDisposedException(nameof(ModuleWatcher));
                change = Compare(attached, now);
                attached = now;
            }
            if (change == null) return false;
            Changed?.Invoke(this, change);
            return true;
        }

        /// <summary>Stops watching for good.</summary>
        public void Dispose()
        {
            lock (gate) disposed = true;
            Stop();
        }

        private void Watch(Run run)
        {
            try
            {
                IReadOnlyList<ModuleInfo> before;
                lock (gate) before = attached;
                uint[] ids = before.Select(m => m.Id).ToArray();
                while (!run.Stopping)
                {
                    uint wait = (uint)Math.Min(Math.Max(1.0, Interval.TotalMilliseconds), 0x7FFFFFFF);
                    NativeEdition.Wake wake = library.Native.WaitForChange(ids, run.Cancel, run.Stopped, wait);
                    if (wake == NativeEdition.Wake.Stopped) break;
                    if (wake == NativeEdition.Wake.Quiet) continue;
                    bool heard = wake == NativeEdition.Wake.Heard;
                    IReadOnlyList<ModuleInfo> now = library.GetAttachedModules();
                    ModulesChangedEventArgs? change;
                    lock (gate)
                    {
                        if (run.Stopping) break;
                        // The wait said the modules differed from the list it
                        // was given; when they are as they were, they came and
                        // went in between. A Poll since then has told its own.
                        bool unseen = heard && ReferenceEquals(attached, before);
                        change = Compare(attached, now, unseen);
                        attached = now;
                    }
                    before = now;
                    ids = now.Select(m => m.Id).ToArray();
                    if (change != null) Raise(run, change);
                }
            }
            finally
            {
                // Under the gate: a Stop setting the event has finished with it.
                lock (gate)
                    if (run.Cancel != IntPtr.Zero) PlatformEvent.Close(run.Cancel);
            }
        }

        // On the captured context, in order; else on the thread pool, one at a
        // time and in order. Nothing is raised once the run was stopped.
        private void Raise(Run run, ModulesChangedEventArgs change)
        {
            if (run.Context != null)
            {
                run.Context.Post(_ => Deliver(run, change), null);
                return;
            }
            lock (run.Pending)
            {
                run.Pending.Enqueue(change);
                if (run.Draining) return;
                run.Draining = true;
            }
            ThreadPool.QueueUserWorkItem(_ =>
            {
                for (;;)
                {
                    ModulesChangedEventArgs next;
                    lock (run.Pending)
                    {
                        if (run.Pending.Count == 0)
                        {
                            run.Draining = false;
                            return;
                        }
                        next = run.Pending.Dequeue();
                    }
                    Deliver(run, next);
                }
            });
        }

        private void Deliver(Run run, ModulesChangedEventArgs change)
        {
            if (run.Stopping) return;
            Changed?.Invoke(this, change);
        }

        private ModulesChangedEventArgs? Compare(IReadOnlyList<ModuleInfo> before, IReadOnlyList<ModuleInfo> now,
                                                 bool unseen = false) =>
            library.Native.Compare(before, now, unseen);
    }
}
