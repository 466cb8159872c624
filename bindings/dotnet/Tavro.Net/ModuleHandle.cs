using System;
using System.Runtime.InteropServices;

namespace Tavro
{
    // The module handle of a connection: closed by Dispose, or by the runtime
    // when the connection was never disposed.
    internal sealed class ModuleHandle : SafeHandle
    {
        internal ModuleHandle() : base(IntPtr.Zero, ownsHandle: true) { }

        public override bool IsInvalid => handle == IntPtr.Zero;

        internal void Set(IntPtr value) => SetHandle(value);

        protected override bool ReleaseHandle() => TavroDllNative.TAVROCloseModule(handle) != 0;
    }
}
