// Added by consumer_test.sh beside a program copied from the documentation:
// before its Main, two simulated modules are attached (in the simulation
// library the package loads, through TAVRO_DLL_LIBRARY) and module 0 has a
// touch report waiting; at exit, what module 0 received is printed.
using System;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;

static unsafe class SimSetup
{
    [ModuleInitializer]
    internal static void Attach()
    {
        IntPtr lib = NativeLibrary.Load(Environment.GetEnvironmentVariable("TAVRO_DLL_LIBRARY")!);
        var add = (delegate* unmanaged[Cdecl]<int, byte*, int>)NativeLibrary.GetExport(lib, "tavrosim_add_module");
        var unload = (delegate* unmanaged[Cdecl]<void>)NativeLibrary.GetExport(lib, "tavrosim_unload");
        var load = (delegate* unmanaged[Cdecl]<void>)NativeLibrary.GetExport(lib, "tavrosim_load");
        var send = (delegate* unmanaged[Cdecl]<int, byte*, uint, int>)NativeLibrary.GetExport(lib, "tavrosim_send");
        var received = (delegate* unmanaged[Cdecl]<int, byte*, uint, long>)NativeLibrary.GetExport(lib, "tavrosim_received");
        add(1, null);
        add(1, null);
        unload();  // loaded again with the modules there, as at a program's start
        load();
        byte[] report = { 0x81, 0x05, 0x02, 0x82, 0x10, 0x03 };
        fixed (byte* p = report) send(0, p, (uint)report.Length);
        AppDomain.CurrentDomain.ProcessExit += (_, _) =>
        {
            var got = new byte[64];
            long n;
            fixed (byte* p = got) n = received(0, p, (uint)got.Length);
            Console.WriteLine("module 0 received: " + BitConverter.ToString(got, 0, (int)Math.Min(n, got.Length)));
        };
    }
}
