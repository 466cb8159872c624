using System;
using System.Collections.Generic;
using System.Linq;

namespace Tavro
{
    /// <summary>What changed between two looks of a <see cref="ModuleWatcher"/>.</summary>
    public sealed class ModulesChangedEventArgs : EventArgs
    {
        internal ModulesChangedEventArgs(IReadOnlyList<ModuleInfo> attached, IReadOnlyList<ModuleInfo> before,
                                         IReadOnlyList<uint> added, IReadOnlyList<uint> removed, bool unseen = false)
        {
            UnseenChanges = unseen;
            Attached = attached;
            Added = added;
            Removed = removed;
            AddedModules = attached.Where(m => added.Contains(m.Id)).ToArray();
            RemovedModules = before.Where(m => removed.Contains(m.Id)).ToArray();
        }

        /// <summary>The attached modules now, with their device numbers now.</summary>
        public IReadOnlyList<ModuleInfo> Attached { get; }

        /// <summary>Ids of the modules attached since the last change (empty in the legacy edition).</summary>
        public IReadOnlyList<uint> Added { get; }

        /// <summary>Ids of the modules gone since the last change (empty in the legacy edition).</summary>
        public IReadOnlyList<uint> Removed { get; }

        /// <summary>The modules attached since the last change, with their device numbers now.</summary>
        public IReadOnlyList<ModuleInfo> AddedModules { get; }

        /// <summary>The modules gone since the last change, with the device numbers they had.</summary>
        public IReadOnlyList<ModuleInfo> RemovedModules { get; }

        /// <summary>
        /// True when the library's wait heard modules come or go that were
        /// back as they had been by the time the watcher looked: a module
        /// unplugged and plugged in again (or one plugged in and out) faster
        /// than one look. The lists cannot say which module it was; any
        /// module's display may have been reset and its connections broken.
        /// <see cref="Added"/> and <see cref="Removed"/> then hold only what
        /// differs. Never true in the legacy edition, which has no wait.
        /// </summary>
        public bool UnseenChanges { get; }
    }
}
