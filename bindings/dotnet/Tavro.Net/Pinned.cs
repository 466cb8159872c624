using System;
using System.Runtime.InteropServices;

namespace Tavro
{
    // A buffer of an asynchronous transfer: pinned from its start until its
    // completion has been taken.
    internal sealed unsafe class Pinned : IDisposable
    {
#if NET
        private readonly Memory<byte> memory;
        private System.Buffers.MemoryHandle pin;

        internal Pinned(Memory<byte> memory)
        {
            this.memory = memory;
            Length = memory.Length;
        }

        internal void Pin()
        {
            pin = memory.Pin();
            Pointer = (byte*)pin.Pointer;
        }

        public void Dispose()
        {
            pin.Dispose();
            pin = default;
        }
#else
        private readonly byte[] array;
        private readonly int offset;
        private GCHandle pin;

        internal Pinned(byte[] array, int offset, int count)
        {
            this.array = array;
            this.offset = offset;
            Length = count;
        }

        internal void Pin()
        {
            pin = GCHandle.Alloc(array, GCHandleType.Pinned);
            Pointer = (byte*)pin.AddrOfPinnedObject() + offset;
        }

        public void Dispose()
        {
            if (pin.IsAllocated) pin.Free();
        }
#endif

        internal byte* Pointer { get; private set; }
        internal int Length { get; }
    }
}
