using System;
using System.Collections.Generic;
using System.Threading;
#if NET
using System.Runtime.Versioning;
#endif

namespace Tavro
{
    // One edition's exports behind one shape, so that the API above serves
    // both, and each way the editions differ as a member that each of them
    // implements: the API never asks which edition it has.
#if NET
    [SupportedOSPlatform("windows")]
#endif
    internal abstract unsafe class NativeEdition
    {
        internal abstract string FileName { get; }
        internal abstract uint MaxDevices { get; }

        // True for the edition that keeps a registry and gives ids.
        internal abstract bool HasRegistry { get; }

        internal abstract uint GetDeviceCount();
        internal abstract int DecodeTouch(byte* data, uint length, int* touched, int* x, int* y);
        internal abstract uint ColorFromRgb(byte red, byte green, byte blue);

        // The reason the edition's last failed call on this thread left.
        internal abstract int LastError();

        // TavroLibrary.GetAttachedModules: from one refresh of the numbering.
        internal abstract IReadOnlyList<ModuleInfo> AttachedModules(TavroLibrary library);

        // TavroLibrary.GetRegisteredModules.
        internal abstract IReadOnlyList<ModuleInfo> RegisteredModules(TavroLibrary library, bool rescan);

        // TavroLibrary.Open(id): a connection with its channels open.
        internal abstract ModuleConnection Open(TavroLibrary library, uint id);

        // ModuleInfo.Open: the module that this look saw.
        internal abstract ModuleConnection Open(ModuleInfo module);

        // TavroLibrary.OpenDevice, devNo below MaxDevices.
        internal abstract ModuleConnection OpenDevice(TavroLibrary library, uint devNo);

        // How a watcher's wait (WaitForChange) ended.
        internal enum Wake
        {
            // The watcher was stopped.
            Stopped,
            // Nothing to look at: wait again.
            Quiet,
            // The modules differ from the ids the wait was given.
            Heard,
            // Time to look, nothing heard (an edition that cannot wait polls).
            Due,
        }

        // The event that ends a watcher's wait at once, or IntPtr.Zero when the
        // edition's wait needs none (PlatformEvent.Close closes one).
        internal abstract IntPtr CreateWatchCancel();

        // Waits at most ms for the attached modules to differ from ids, ended
        // by cancel or stopped.
        internal abstract Wake WaitForChange(uint[] ids, IntPtr cancel, ManualResetEventSlim stopped, uint ms);

        // What changed from before to now, or null when the watcher has nothing to raise.
        internal abstract ModulesChangedEventArgs? Compare(IReadOnlyList<ModuleInfo> before, IReadOnlyList<ModuleInfo> now, bool unseen);
    }
}
