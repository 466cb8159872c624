using System;
using System.Runtime.InteropServices;
using System.Text;
using Xunit;

[assembly: CollectionBehavior(DisableTestParallelization = true)]

namespace Tavro.Tests
{
    // The simulated modules of one edition's simulation library: the same
    // file the package loads (the path in its variable), so the same machine.
    internal sealed unsafe class Sim
    {
        private readonly IntPtr lib;

        private Sim(string variable)
        {
            string? path = Environment.GetEnvironmentVariable(variable);
            Assert.False(string.IsNullOrEmpty(path), $"{variable} names the simulation library (run_tests.sh sets it)");
            lib = NativeLibrary.Load(path!);
            reset = (delegate* unmanaged[Cdecl]<void>)Get("tavrosim_reset");
            unload = (delegate* unmanaged[Cdecl]<void>)Get("tavrosim_unload");
            load = (delegate* unmanaged[Cdecl]<void>)Get("tavrosim_load");
            add = (delegate* unmanaged[Cdecl]<int, byte*, int>)Get("tavrosim_add_module");
            setPresent = (delegate* unmanaged[Cdecl]<int, int, int>)Get("tavrosim_set_present");
            send = (delegate* unmanaged[Cdecl]<int, byte*, uint, int>)Get("tavrosim_send");
            received = (delegate* unmanaged[Cdecl]<int, byte*, uint, long>)Get("tavrosim_received");
            pipeOpen = (delegate* unmanaged[Cdecl]<int, int, int>)Get("tavrosim_pipe_open");
            failCall = (delegate* unmanaged[Cdecl]<byte*, int, uint, int, void>)Get("tavrosim_fail_call");
            clearFaults = (delegate* unmanaged[Cdecl]<void>)Get("tavrosim_clear_faults");
            openHandles = (delegate* unmanaged[Cdecl]<int>)Get("tavrosim_open_handles");
            violations = (delegate* unmanaged[Cdecl]<byte*, uint, int>)Get("tavrosim_violations");
            clearLog = (delegate* unmanaged[Cdecl]<void>)Get("tavrosim_clear_log");
        }

        public static Sim Dll { get; } = new Sim("TAVRO_DLL_LIBRARY");
        public static Sim Legacy { get; } = new Sim("TAVRO_LIBRARY");

        public static Sim For(TavroLibrary library) => library.HasRegistry ? Dll : Legacy;

        private readonly delegate* unmanaged[Cdecl]<void> reset;
        private readonly delegate* unmanaged[Cdecl]<void> unload;
        private readonly delegate* unmanaged[Cdecl]<void> load;
        private readonly delegate* unmanaged[Cdecl]<int, byte*, int> add;
        private readonly delegate* unmanaged[Cdecl]<int, int, int> setPresent;
        private readonly delegate* unmanaged[Cdecl]<int, byte*, uint, int> send;
        private readonly delegate* unmanaged[Cdecl]<int, byte*, uint, long> received;
        private readonly delegate* unmanaged[Cdecl]<int, int, int> pipeOpen;
        private readonly delegate* unmanaged[Cdecl]<byte*, int, uint, int, void> failCall;
        private readonly delegate* unmanaged[Cdecl]<void> clearFaults;
        private readonly delegate* unmanaged[Cdecl]<int> openHandles;
        private readonly delegate* unmanaged[Cdecl]<byte*, uint, int> violations;
        private readonly delegate* unmanaged[Cdecl]<void> clearLog;

        private IntPtr Get(string name) => NativeLibrary.GetExport(lib, name);

        // A new machine with these modules (1 attached, 0 registered only),
        // known to the edition as if they were there when it loaded.
        public void Reset(params int[] present)
        {
            reset();
            foreach (int p in present) add(p, null);
            unload();
            load();
        }

        public int Add(bool present) => add(present ? 1 : 0, null);
        public void Plug(int index, bool present) => Assert.Equal(1, setPresent(index, present ? 1 : 0));

        public void Send(int index, params byte[] bytes)
        {
            fixed (byte* p = bytes) Assert.Equal(1, send(index, p, (uint)bytes.Length));
        }

        public byte[] Received(int index)
        {
            long n = received(index, null, 0);
            var bytes = new byte[n];
            fixed (byte* p = bytes) received(index, p, (uint)n);
            return bytes;
        }

        public bool PipeOpen(int index, int pipe) => pipeOpen(index, pipe) != 0;

        public void FailCall(string fn, int nth, uint error, bool andAfter = false)
        {
            byte[] name = Encoding.ASCII.GetBytes(fn + "\0");
            fixed (byte* p = name) failCall(p, nth, error, andAfter ? 1 : 0);
        }

        public void ClearFaults() => clearFaults();
        public int OpenHandles => openHandles();
        public void ClearLog() => clearLog();

        public string Violations()
        {
            var text = new byte[1 << 16];
            int n;
            fixed (byte* p = text) n = violations(p, (uint)text.Length);
            return n == 0 ? "" : Encoding.ASCII.GetString(text, 0, Array.IndexOf(text, (byte)0));
        }
    }
}
