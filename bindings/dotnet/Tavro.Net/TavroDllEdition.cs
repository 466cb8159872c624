using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;
#if NET
using System.Runtime.Versioning;
#endif

namespace Tavro
{
    // tavro_dll.dll: a registry, ids, and connections on module handles.
#if NET
    [SupportedOSPlatform("windows")]
#endif
    internal sealed unsafe class TavroDllEdition : NativeEdition
    {
        internal override bool HasRegistry => true;
        internal override string FileName => "tavro_dll.dll";
        internal override uint MaxDevices => TavroDllNative.MaxDevices;

        internal override uint GetDeviceCount() => TavroDllNative.TAVROGetDeviceCount();
        internal override int DecodeTouch(byte* data, uint length, int* touched, int* x, int* y) =>
            TavroDllNative.TAVRODecodeTouch(data, length, touched, x, y);
        internal override uint ColorFromRgb(byte red, byte green, byte blue) =>
            TavroDllNative.TAVROColorFromRGB(red, green, blue);
        internal override int LastError() => Tavro.LastError.OfTavroDll();

        internal uint GetRegDevCount() => TavroDllNative.TAVROGetRegDevCount();
        internal uint RegDevNoToId(uint regDevNo) => TavroDllNative.TAVRORegDevNoToId(regDevNo);
        internal uint DevNoToId(uint devNo) => TavroDllNative.TAVRODevNoToId(devNo);
        internal uint GetDeviceList(uint* ids, uint* regDevNos, uint capacity) =>
            TavroDllNative.TAVROGetDeviceList(ids, regDevNos, capacity);
        internal int WaitForChange(uint* ids, uint count, IntPtr cancelEvent, uint timeoutMs) =>
            TavroDllNative.TAVROWaitForChange(ids, count, (void*)cancelEvent, timeoutMs);

        internal override IReadOnlyList<ModuleInfo> AttachedModules(TavroLibrary library)
        {
            uint max = MaxDevices;
            uint[] ids = new uint[max];
            uint[] regs = new uint[max];
            uint n;
            fixed (uint* pIds = ids)
            fixed (uint* pRegs = regs)
                n = GetDeviceList(pIds, pRegs, max);
            if (n > max) n = max;
            var modules = new ModuleInfo[n];
            for (uint d = 0; d < n; ++d) modules[d] = new ModuleInfo(library, ids[d], (int)regs[d], (int)d);
            return modules;
        }

        internal override IReadOnlyList<ModuleInfo> RegisteredModules(TavroLibrary library, bool rescan)
        {
            if (rescan) GetRegDevCount();
            var ids = new List<uint>();
            for (uint r = 0; r < MaxDevices; ++r)
            {
                uint id = RegDevNoToId(r);
                if (id == TavroDllNative.IdNone) break;
                ids.Add(id);
            }
            var deviceOf = new Dictionary<int, int>();
            foreach (ModuleInfo m in AttachedModules(library))
                if (m.RegistryNumber is int reg && !deviceOf.ContainsKey(reg)) deviceOf[reg] = m.DeviceNumber!.Value;
            var modules = new ModuleInfo[ids.Count];
            for (int r = 0; r < ids.Count; ++r)
                modules[r] = new ModuleInfo(library, ids[r], r, deviceOf.TryGetValue(r, out int d) ? d : (int?)null);
            return modules;
        }

        internal override ModuleConnection Open(TavroLibrary library, uint id)
        {
            if (id == TavroDllNative.IdNone) throw new ArgumentOutOfRangeException(nameof(id), "0 is never an id");
            var connection = new ModuleConnection(library, id, c => new TavroDllConnection(c, id));
            connection.OpenChannels();
            return connection;
        }

        // By its id, wherever it is numbered now.
        internal override ModuleConnection Open(ModuleInfo module) => Open(module.Library, module.Id);

        // By the id the module has now: the connection then holds on to it.
        internal override ModuleConnection OpenDevice(TavroLibrary library, uint devNo)
        {
            uint id = DevNoToId(devNo);
            if (id == TavroDllNative.IdNone) throw Failure.For($"device {devNo}", LastError());
            return Open(library, id);
        }

        internal override IntPtr CreateWatchCancel()
        {
            IntPtr cancel = PlatformEvent.Create();
            if (cancel == IntPtr.Zero) throw new OutOfMemoryException("the platform gave no event for the wait");
            return cancel;
        }

        // The library's wait, which the system's notifications wake.
        internal override Wake WaitForChange(uint[] ids, IntPtr cancel, ManualResetEventSlim stopped, uint ms)
        {
            int changed;
            fixed (uint* p = ids.Length > 0 ? ids : new uint[1])
                changed = WaitForChange(p, (uint)ids.Length, cancel, ms);
            if (changed != 0) return Wake.Heard;
            int why = LastError();
            if (why == Failure.ErrorOperationAborted) return Wake.Stopped;
            if (why == Failure.ErrorTimeout) return Wake.Quiet;
            // Anything else: look again after the interval.
            return stopped.Wait((int)Math.Min(ms, 1000u)) ? Wake.Stopped : Wake.Quiet;
        }

        // By ids: which came and which went.
        internal override ModulesChangedEventArgs? Compare(IReadOnlyList<ModuleInfo> before, IReadOnlyList<ModuleInfo> now, bool unseen)
        {
            var old = new HashSet<uint>(before.Select(m => m.Id));
            var fresh = new HashSet<uint>(now.Select(m => m.Id));
            uint[] added = now.Select(m => m.Id).Where(id => !old.Contains(id)).ToArray();
            uint[] removed = before.Select(m => m.Id).Where(id => !fresh.Contains(id)).ToArray();
            if (added.Length == 0 && removed.Length == 0)
            {
                // Heard, yet the same ids (in the same order, or numbered
                // anew): what went has come back.
                return unseen ? new ModulesChangedEventArgs(now, before, added, removed, true) : null;
            }
            return new ModulesChangedEventArgs(now, before, added, removed);
        }
    }
}
