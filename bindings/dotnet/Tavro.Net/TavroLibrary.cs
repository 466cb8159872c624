using System;
using System.Collections.Generic;
#if NET
using System.Runtime.Versioning;
#endif

namespace Tavro
{
    /// <summary>
    /// One edition of the library: <see cref="Current"/> (tavro_dll.dll: up to
    /// 512 modules, a registry of every module ever registered, ids) or
    /// <see cref="Legacy"/> (tavro.dll: up to 127 attached modules, no registry,
    /// no ids). The package carries both DLLs for 32-bit and 64-bit processes;
    /// the runtime loads the one of the process's architecture.
    /// </summary>
    /// <remarks>
    /// Every member may be called from any thread at any time; the library
    /// serializes its scans, refreshes, translations, opens and closes itself.
    /// The DLLs are Windows DLLs: off Windows the first call throws
    /// <see cref="PlatformNotSupportedException"/>, unless TAVRO_DLL_LIBRARY
    /// (or TAVRO_LIBRARY) names a build of the library for that system.
    /// </remarks>
#if NET
    [SupportedOSPlatform("windows")]
#endif
    public sealed class TavroLibrary
    {
        private readonly ModuleConnection?[] owners;

        private TavroLibrary(NativeEdition native)
        {
            Native = native;
            owners = new ModuleConnection?[native.MaxDevices];
        }

        private static readonly TavroLibrary current = new TavroLibrary(new TavroDllEdition());
        private static readonly TavroLibrary legacy = new TavroLibrary(new TavroEdition());
        // Which editions the program asked for, so that Touch and Rgb565 load
        // no DLL that the program does not use.
        private static volatile bool currentAsked, legacyAsked;

        /// <summary>tavro_dll.dll, the current edition: registry, ids, up to 512 modules.</summary>
        public static TavroLibrary Current
        {
            get
            {
                currentAsked = true;
                return current;
            }
        }

        /// <summary>tavro.dll, the legacy edition: up to 127 attached modules, no registry and no ids.</summary>
        public static TavroLibrary Legacy
        {
            get
            {
                legacyAsked = true;
                return legacy;
            }
        }

        private static volatile TavroLibrary? helper;

        // The edition behind Touch and Rgb565, which both DLLs export alike:
        // the legacy one when the program has asked for it and not for the
        // current one, else the current one; the other when the DLL of the
        // first cannot be loaded. Chosen at the first call, for good.
        internal static TavroLibrary Helper
        {
            get
            {
                TavroLibrary? chosen = helper;
                if (chosen != null) return chosen;
                bool legacyFirst = legacyAsked && !currentAsked;
                TavroLibrary first = legacyFirst ? legacy : current, second = legacyFirst ? current : legacy;
                try
                {
                    first.Native.ColorFromRgb(0, 0, 0);
                    chosen = first;
                }
                catch (Exception e) when (e is DllNotFoundException || e is PlatformNotSupportedException)
                {
                    // Throws what the second edition's load throws when neither loads.
                    second.Native.ColorFromRgb(0, 0, 0);
                    chosen = second;
                }
                helper = chosen;
                return chosen;
            }
        }

        internal NativeEdition Native { get; }

        // Guards the slot owners; taken around opens, so that a connection
        // and the slot it claims always agree.
        internal object Gate => owners;

        /// <summary>The DLL's file name: "tavro_dll.dll" or "tavro.dll".</summary>
        public string FileName => Native.FileName;

        /// <summary>True for the current edition, which keeps a registry and gives ids.</summary>
        public bool HasRegistry => Native.HasRegistry;

        /// <summary>How many device numbers there are: 512, or 127 in the legacy edition.</summary>
        public int MaxDevices => (int)Native.MaxDevices;

        /// <summary>
        /// Refreshes the numbering of attached modules and returns their count
        /// (device numbers 0 to count - 1).
        /// </summary>
        public int GetDeviceCount() => (int)Native.GetDeviceCount();

        /// <summary>
        /// The attached modules, from one refresh of the numbering: each with
        /// its device number and, in the current edition, its id and registry
        /// number. Device numbers change when modules come and go; ids do not.
        /// </summary>
        public IReadOnlyList<ModuleInfo> GetAttachedModules() => Native.AttachedModules(this);

        /// <summary>
        /// Every module registered on the machine, attached or not, in registry
        /// order, each with its id and registry number, and its device number
        /// when attached (from one refresh of the numbering). Current edition only.
        /// </summary>
        /// <param name="rescan">
        /// True to scan the registry again first: needed after a module was
        /// installed for the first time while the program runs.
        /// </param>
        /// <exception cref="NotSupportedException">The legacy edition, which has no registry.</exception>
        public IReadOnlyList<ModuleInfo> GetRegisteredModules(bool rescan = false) => Native.RegisteredModules(this, rescan);

        /// <summary>
        /// Opens a connection (both channels) to the attached module with this
        /// id. Current edition only.
        /// </summary>
        /// <param name="id">The module's id (from <see cref="ModuleInfo.Id"/>).</param>
        /// <exception cref="ArgumentOutOfRangeException">id is 0, which is never an id.</exception>
        /// <exception cref="ModuleNotConnectedException">No attached module has this id.</exception>
        /// <exception cref="ModuleInUseException">Another program or connection holds the module.</exception>
        /// <exception cref="NotSupportedException">The legacy edition, which has no ids.</exception>
        public ModuleConnection Open(uint id) => Native.Open(this, id);

        /// <summary>
        /// Opens a connection (both channels) to the module that has this device
        /// number now. In the current edition the connection then holds on to
        /// that module's id, so it never reaches another module.
        /// </summary>
        /// <param name="deviceNumber">0 to <see cref="GetDeviceCount"/> - 1.</param>
        /// <exception cref="ArgumentOutOfRangeException">deviceNumber is negative or not below <see cref="MaxDevices"/>.</exception>
        /// <exception cref="ModuleNotConnectedException">No module has that device number.</exception>
        /// <exception cref="ModuleInUseException">Another program or connection holds the module.</exception>
        public ModuleConnection OpenDevice(int deviceNumber)
        {
            if (deviceNumber < 0 || deviceNumber >= MaxDevices) throw new ArgumentOutOfRangeException(nameof(deviceNumber));
            return Native.OpenDevice(this, (uint)deviceNumber);
        }

        /// <summary>
        /// The last touch state in count bytes of buffer from offset, as the
        /// library's decoder (TAVRODecodeTouch) gives it. Nothing carries over
        /// between calls: decode whole reads.
        /// </summary>
        /// <param name="buffer">Bytes read from a module.</param>
        /// <param name="offset">Where they start.</param>
        /// <param name="count">How many.</param>
        public TouchState DecodeTouch(byte[] buffer, int offset, int count)
        {
            Check.Range(buffer, offset, count);
            return DecodeTouch(buffer, offset, count, Native);
        }

        internal static unsafe TouchState DecodeTouch(byte[] buffer, int offset, int count, NativeEdition native)
        {
            fixed (byte* p = buffer)
                return DecodeTouch(p + offset, count, native);
        }

        internal static unsafe TouchState DecodeTouch(byte* data, int count, NativeEdition native)
        {
            int touched = 0, x = -1, y = -1;
            if (native.DecodeTouch(data, (uint)count, &touched, &x, &y) == 0) return new TouchState(TouchKind.None, -1, -1);
            return new TouchState(touched != 0 ? TouchKind.Touched : TouchKind.Lifted, x, y);
        }

#if NET
        /// <summary>The last touch state in these bytes; see <see cref="DecodeTouch(byte[], int, int)"/>.</summary>
        /// <param name="data">Bytes read from a module.</param>
        public unsafe TouchState DecodeTouch(ReadOnlySpan<byte> data)
        {
            fixed (byte* p = data)
                return DecodeTouch(p, data.Length, Native);
        }
#endif

        /// <summary>
        /// The module's 16-bit RGB565 colour of red, green and blue, as the
        /// library packs it (TAVROColorFromRGB): the top 5, 6 and 5 bits.
        /// </summary>
        /// <param name="red">Red, 0..255.</param>
        /// <param name="green">Green, 0..255.</param>
        /// <param name="blue">Blue, 0..255.</param>
        public ushort ColorFromRgb(byte red, byte green, byte blue) => (ushort)Native.ColorFromRgb(red, green, blue);

        /// <summary>
        /// A watcher that raises <see cref="ModuleWatcher.Changed"/> when the
        /// attached modules change, woken by the library's wait. Call
        /// <see cref="ModuleWatcher.Start"/> to begin.
        /// </summary>
        public ModuleWatcher CreateWatcher() => new ModuleWatcher(this);

        /// <summary>
        /// A watcher as <see cref="CreateWatcher()"/>, looking at least every interval.
        /// </summary>
        /// <param name="interval">The longest time between two looks (see <see cref="ModuleWatcher.Interval"/>).</param>
        public ModuleWatcher CreateWatcher(TimeSpan interval) => new ModuleWatcher(this, interval);

        /// <summary>"tavro_dll.dll" or "tavro.dll".</summary>
        public override string ToString() => FileName;

        // Slot bookkeeping: the connection whose channels are in slot devNo.
        // A library open into a slot closes whatever channel was there, so the
        // connection that held it loses it.
        internal bool Owns(uint devNo, ModuleConnection connection) => owners[devNo] == connection;

        internal void Claim(uint devNo, ModuleConnection connection) => owners[devNo] = connection;

        // The live connection other than this one whose channels are in slot devNo.
        internal ModuleConnection? Occupant(uint devNo, ModuleConnection connection)
        {
            ModuleConnection? o = owners[devNo];
            return o == connection || o == null || !o.IsOpen ? null : o;
        }

        internal void Release(uint devNo, ModuleConnection connection)
        {
            if (owners[devNo] == connection) owners[devNo] = null;
        }
    }
}
