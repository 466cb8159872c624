// Rounds of a 16-byte write and a 16-byte read, alternating between the
// package (ModuleConnection.Write/Read) and the package's own P/Invoke
// declarations called directly (TAVROWrite/TAVRORead), against tavro_dll
// over the simulated platform named by TAVRO_DLL_LIBRARY. Between the timed
// calls (not timed), the module sends the 16 bytes that the read takes, and
// the simulator's call log is cleared now and then. Then a ModuleWatcher's
// latency from a module plugged in or out to its Changed handler, 64
// modules attached. Prints tab-separated rows:
// bench, case, what, median, unit, samples, ratio, goal, met.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using Tavro;

const int Rounds = 9, PerRound = 20000, Warmup = 5000;
IntPtr lib = NativeLibrary.Load(Environment.GetEnvironmentVariable("TAVRO_DLL_LIBRARY")!);
Sim.Bind(lib);
Sim.Setup();

var module = TavroLibrary.Current.Open(TavroLibrary.Current.GetAttachedModules()[0].Id);
uint devNo = (uint)module.DeviceNumber;
byte[] data = new byte[16];
byte[] buffer = new byte[16];
TimeSpan timeout = TimeSpan.FromSeconds(1);

unsafe long Direct(int n)
{
    long ticks = 0;
    fixed (byte* d = data)
    fixed (byte* b = buffer)
        for (int i = 0; i < n; ++i)
        {
            Sim.Step(i, d);
            long t0 = Stopwatch.GetTimestamp();
            if (TavroDllNative.TAVROWrite(devNo, d, 16, out uint w, 1000) == 0 || w != 16) throw new IOException("write");
            if (TavroDllNative.TAVRORead(devNo, b, 16, out uint r, 1000) == 0 || r != 16) throw new IOException("read");
            ticks += Stopwatch.GetTimestamp() - t0;
        }
    return ticks;
}

unsafe long Package(int n)
{
    long ticks = 0;
    fixed (byte* d = data)
        for (int i = 0; i < n; ++i)
        {
            Sim.Step(i, d);
            long t0 = Stopwatch.GetTimestamp();
            if (module.Write(data, 0, 16, timeout) != 16) throw new IOException("write");
            if (module.Read(buffer, 0, 16, timeout) != 16) throw new IOException("read");
            ticks += Stopwatch.GetTimestamp() - t0;
        }
    return ticks;
}

double Ns(long ticks, int n) => ticks * 1e9 / Stopwatch.Frequency / n;
Direct(Warmup);
Package(Warmup);
var direct = new List<double>();
var package = new List<double>();
var ratios = new List<double>();
for (int round = 0; round < Rounds; ++round)
{
    double d = Ns(Direct(PerRound), PerRound);
    double p = Ns(Package(PerRound), PerRound);
    direct.Add(d);
    package.Add(p);
    ratios.Add(p / d);
}
module.Dispose();

double Median(List<double> v)
{
    var s = v.OrderBy(x => x).ToList();
    return s[s.Count / 2];
}
double ratio = Median(ratios);
Console.WriteLine($"dotnet\twrite+read 16 B\tP/Invoke declarations\t{Median(direct):F0}\tns\t{Rounds}x{PerRound}\t\t\t");
Console.WriteLine($"dotnet\twrite+read 16 B\tTavro.Net ModuleConnection\t{Median(package):F0}\tns\t{Rounds}x{PerRound}\t{ratio:F3}\t<= 1.10\t{(ratio <= 1.10 ? "yes" : "no")}");

// ModuleWatcher: from a module plugged in or out (module 64, beside 64
// attached) to the Changed handler, raised on the thread pool.
Sim.SetupMany(64);
var latencies = new List<double>();
using (var changed = new System.Threading.ManualResetEventSlim(false))
using (ModuleWatcher watcher = TavroLibrary.Current.CreateWatcher())
{
    long raisedAt = 0;
    watcher.Changed += (_, _) =>
    {
        raisedAt = Stopwatch.GetTimestamp();
        changed.Set();
    };
    watcher.Start();
    var random = new Random(12345);
    bool plugged = false;
    for (int k = -1; k < 101; ++k)
    {
        System.Threading.Thread.Sleep(5 + random.Next(45));
        changed.Reset();
        long t0 = Stopwatch.GetTimestamp();
        plugged = !plugged;
        Sim.Plug(64, plugged);
        if (!changed.Wait(TimeSpan.FromSeconds(10))) throw new TimeoutException("no Changed");
        if (k >= 0) latencies.Add((raisedAt - t0) * 1e6 / Stopwatch.Frequency);
    }
    watcher.Stop();
}
latencies.Sort();
Console.WriteLine($"dotnet	watcher, 64 attached (simulated platform)	plug or unplug to Changed on the pool, median	{Median(latencies):F0}	us	{latencies.Count}			");
Console.WriteLine($"dotnet	watcher, 64 attached (simulated platform)	the same, p99	{latencies[Math.Min(latencies.Count - 1, (int)(latencies.Count * 0.99))]:F0}	us	{latencies.Count}			");

static unsafe class Sim
{
    private static delegate* unmanaged[Cdecl]<int, int, int> setPresent;
    private static delegate* unmanaged[Cdecl]<int, byte*, int> add;
    private static delegate* unmanaged[Cdecl]<void> unload, load, clearLog, reset;
    private static delegate* unmanaged[Cdecl]<int, byte*, uint, int> send;

    public static void Bind(IntPtr lib)
    {
        add = (delegate* unmanaged[Cdecl]<int, byte*, int>)NativeLibrary.GetExport(lib, "tavrosim_add_module");
        unload = (delegate* unmanaged[Cdecl]<void>)NativeLibrary.GetExport(lib, "tavrosim_unload");
        load = (delegate* unmanaged[Cdecl]<void>)NativeLibrary.GetExport(lib, "tavrosim_load");
        reset = (delegate* unmanaged[Cdecl]<void>)NativeLibrary.GetExport(lib, "tavrosim_reset");
        clearLog = (delegate* unmanaged[Cdecl]<void>)NativeLibrary.GetExport(lib, "tavrosim_clear_log");
        send = (delegate* unmanaged[Cdecl]<int, byte*, uint, int>)NativeLibrary.GetExport(lib, "tavrosim_send");
        setPresent = (delegate* unmanaged[Cdecl]<int, int, int>)NativeLibrary.GetExport(lib, "tavrosim_set_present");
    }

    // n modules attached and one more registered, unplugged.
    public static void SetupMany(int n)
    {
        reset();
        for (int i = 0; i < n; ++i) add(1, null);
        add(0, null);
        unload();
        load();
    }

    public static void Plug(int index, bool present) => setPresent(index, present ? 1 : 0);

    public static void Setup()
    {
        reset();
        add(1, null);
        unload();
        load();
    }

    // Before each timed write and read: the reply waits for the read.
    public static void Step(int i, byte* reply)
    {
        if (i % 1024 == 0) clearLog();
        send(0, reply, 16);
    }
}
