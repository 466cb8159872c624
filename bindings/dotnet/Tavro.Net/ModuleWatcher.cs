using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;

namespace Tavro
{
    /// <summary>What changed between two polls of a <see cref="ModuleWatcher"/>.</summary>
    public sealed class ModulesChangedEventArgs : EventArgs
    {
        internal ModulesChangedEventArgs(IReadOnlyList<ModuleInfo> attached, IReadOnlyList<uint> added, IReadOnlyList<uint> removed)
        {
            Attached = attached;
            Added = added;
            Removed = removed;
        }

        /// <summary>The attached modules now, with their device numbers now.</summary>
        public IReadOnlyList<ModuleInfo> Attached { get; }

        /// <summary>Ids of the modules attached since the last poll (empty in the legacy edition).</summary>
        public IReadOnlyList<uint> Added { get; }

        /// <summary>Ids of the modules gone since the last poll (empty in the legacy edition).</summary>
        public IReadOnlyList<uint> Removed { get; }
    }

    /// <summary>
    /// Polls the attached modules at an interval the application sets and
    /// raises <see cref="Changed"/> when the set of attached ids changes (in the
    /// legacy edition, which has no ids: when their count changes).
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
    /// Each poll is one refresh of the library's numbering (one enumeration of
    /// the platform). <see cref="Changed"/> is raised on a thread-pool thread,
    /// never for two polls at once; an exception thrown by a handler ends the
    /// process, as on any thread-pool thread. All members may be called from any thread.
    /// </para>
    /// </remarks>
    public sealed class ModuleWatcher : IDisposable
    {
        private readonly TavroLibrary library;
        private readonly object gate = new object();
        private Timer? timer;
        private TimeSpan interval;
        private IReadOnlyList<ModuleInfo> attached = Array.Empty<ModuleInfo>();
        private bool disposed;
        private int pollingThread;

        /// <summary>A watcher of library's modules, polling every interval once started.</summary>
        /// <param name="library">The edition to watch.</param>
        /// <param name="interval">Time between polls, more than zero.</param>
        /// <exception cref="ArgumentOutOfRangeException">interval is not more than zero.</exception>
        public ModuleWatcher(TavroLibrary library, TimeSpan interval)
        {
            this.library = library ?? throw new ArgumentNullException(nameof(library));
            Interval = interval;
        }

        /// <summary>Raised when the attached modules changed since the last poll.</summary>
        public event EventHandler<ModulesChangedEventArgs>? Changed;

        /// <summary>Time between polls; a change applies from the next poll.</summary>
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

        /// <summary>The attached modules as the last poll saw them.</summary>
        public IReadOnlyList<ModuleInfo> Attached
        {
            get { lock (gate) return attached; }
        }

        /// <summary>True while polling.</summary>
        public bool IsRunning
        {
            get { lock (gate) return timer != null; }
        }

        /// <summary>
        /// Takes the attached modules as they are now (without raising
        /// <see cref="Changed"/>) and starts polling. Does nothing when running.
        /// </summary>
        /// <exception cref="ObjectDisposedException">The watcher was disposed.</exception>
        public void Start()
        {
            lock (gate)
            {
                if (disposed) throw new ObjectDisposedException(nameof(ModuleWatcher));
                if (timer != null) return;
                attached = library.GetAttachedModules();
                timer = new Timer(_ => Tick(), null, interval, Timeout.InfiniteTimeSpan);
            }
        }

        /// <summary>
        /// Stops polling; a poll under way on another thread ends first (from a
        /// <see cref="Changed"/> handler it returns at once). Start again with <see cref="Start"/>.
        /// </summary>
        public void Stop()
        {
            Timer? t;
            lock (gate)
            {
                t = timer;
                timer = null;
            }
            if (t == null) return;
            // From a Changed handler of its own poll: that poll is this thread.
            if (Volatile.Read(ref pollingThread) == Environment.CurrentManagedThreadId)
            {
                t.Dispose();
                return;
            }
            using var done = new ManualResetEvent(false);
            if (t.Dispose(done)) done.WaitOne();
        }

        /// <summary>
        /// Polls now, on the calling thread, and raises <see cref="Changed"/> there
        /// when the modules changed. Returns true when they had.
        /// </summary>
        public bool Poll()
        {
            IReadOnlyList<ModuleInfo> now = library.GetAttachedModules();
            ModulesChangedEventArgs? change;
            lock (gate)
            {
                change = Compare(attached, now);
                attached = now;
            }
            if (change == null) return false;
            Changed?.Invoke(this, change);
            return true;
        }

        /// <summary>Stops polling for good.</summary>
        public void Dispose()
        {
            lock (gate) disposed = true;
            Stop();
        }

        private void Tick()
        {
            Volatile.Write(ref pollingThread, Environment.CurrentManagedThreadId);
            try
            {
                Poll();
            }
            finally
            {
                Volatile.Write(ref pollingThread, 0);
            }
            lock (gate)
                timer?.Change(interval, Timeout.InfiniteTimeSpan);
        }

        private ModulesChangedEventArgs? Compare(IReadOnlyList<ModuleInfo> before, IReadOnlyList<ModuleInfo> now)
        {
            if (!library.HasRegistry)
            {
                return before.Count == now.Count
                    ? null
                    : new ModulesChangedEventArgs(now, Array.Empty<uint>(), Array.Empty<uint>());
            }
            var old = new HashSet<uint>(before.Select(m => m.Id));
            var fresh = new HashSet<uint>(now.Select(m => m.Id));
            uint[] added = now.Select(m => m.Id).Where(id => !old.Contains(id)).ToArray();
            uint[] removed = before.Select(m => m.Id).Where(id => !fresh.Contains(id)).ToArray();
            return added.Length == 0 && removed.Length == 0 ? null : new ModulesChangedEventArgs(now, added, removed);
        }
    }

    /// <summary>
    /// The touch decoder of the current edition (tavro_dll.dll), for code that
    /// does not hold a <see cref="TavroLibrary"/>.
    /// </summary>
    public static class Touch
    {
        /// <summary>The last touch state in count bytes of buffer from offset; see <see cref="TavroLibrary.DecodeTouch(byte[], int, int)"/>.</summary>
        /// <param name="buffer">Bytes read from a module.</param>
        /// <param name="offset">Where they start.</param>
        /// <param name="count">How many.</param>
        public static TouchState Decode(byte[] buffer, int offset, int count) => TavroLibrary.Current.DecodeTouch(buffer, offset, count);

#if NET
        /// <summary>The last touch state in these bytes.</summary>
        /// <param name="data">Bytes read from a module.</param>
        public static TouchState Decode(ReadOnlySpan<byte> data) => TavroLibrary.Current.DecodeTouch(data);
#endif
    }

    /// <summary>The modules' 16-bit colours, packed by the current edition (tavro_dll.dll).</summary>
    public static class Rgb565
    {
        /// <summary>The RGB565 colour of red, green and blue (the top 5, 6 and 5 bits; low bits dropped).</summary>
        /// <param name="red">Red, 0..255.</param>
        /// <param name="green">Green, 0..255.</param>
        /// <param name="blue">Blue, 0..255.</param>
        public static ushort FromRgb(byte red, byte green, byte blue) => TavroLibrary.Current.ColorFromRgb(red, green, blue);
    }
}
