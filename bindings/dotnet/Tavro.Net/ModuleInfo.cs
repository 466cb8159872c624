#if NET
using System.Runtime.Versioning;
#endif

namespace Tavro
{
    /// <summary>
    /// A module as one look at the library saw it: its id and registry number
    /// (current edition) and its device number when it was attached. A snapshot:
    /// it does not follow later changes; look again for those.
    /// </summary>
    public sealed class ModuleInfo
    {
        internal ModuleInfo(TavroLibrary library, uint id, int? registryNumber, int? deviceNumber)
        {
            Library = library;
            Id = id;
            RegistryNumber = registryNumber;
            DeviceNumber = deviceNumber;
        }

        /// <summary>The edition this module was seen through.</summary>
        public TavroLibrary Library { get; }

        /// <summary>
        /// The module's id: the same on every run and whatever else is attached.
        /// 0 in the legacy edition, which has no ids.
        /// </summary>
        public uint Id { get; }

        /// <summary>Its registry number, or null in the legacy edition.</summary>
        public int? RegistryNumber { get; }

        /// <summary>Its device number when it was seen, or null when it was not attached.</summary>
        public int? DeviceNumber { get; }

        /// <summary>True when it was attached when seen.</summary>
        public bool IsAttached => DeviceNumber.HasValue;

        /// <summary>
        /// Opens a connection to this module: by its id in the current edition
        /// (wherever it is numbered now), by its device number in the legacy one.
        /// </summary>
        /// <exception cref="ModuleNotConnectedException">The module is not attached.</exception>
        /// <exception cref="ModuleInUseException">Another program or connection holds the module.</exception>
#if NET
        [SupportedOSPlatform("windows")]
#endif
        public ModuleConnection Open() => Library.Native.Open(this);

        /// <summary>For example "id 1A2B3C4D, registry 0, device 1".</summary>
        public override string ToString()
        {
            string device = DeviceNumber is int d ? $"device {d}" : "not attached";
            // Only the current edition gives registry numbers, and it gives every module one.
            return RegistryNumber is int r ? $"id {Id:X8}, registry {r}, {device}" : device;
        }
    }
}
