// Rounds of a 16-byte write and a 16-byte read, alternating between the
// package (ModuleConnection.Write/Read, module 1) and bare P/Invoke
// declarations of the module handle exports called directly on a handle of
// their own (TAVROWriteModule/TAVROReadModule, module 0), against tavro_dll
// over the simulated platform named by TAVRO_DLL_LIBRARY. Between the timed
// calls (not timed), the module sends the 16 bytes that the read takes, and
// the simulator's call log is cleared now and then. Then 16 idle
// ReadTouchesAsync loops (16 modules that send nothing): the threads they
// add, the CPU they cost a second and how long a Task.Run waits meanwhile,
// beside one loop of 50 ms synchronous reads. Then a ModuleWatcher's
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
// The bare declarations reach the library the package loaded.
NativeLibrary.SetDllImportResolver(typeof(Bare).Assembly, (name, _, _) => name == "tavro_dll" ? lib : IntPtr.Zero);
Sim.Bind(lib);
Sim.Setup();

var attachedNow = TavroLibrary.Current.GetAttachedModules();
var module = TavroLibrary.Current.Open(attachedNow[1].Id);
if (Bare.TAVROOpenModule(attachedNow[0].Id, out IntPtr handle) == 0) throw new IOException("open");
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
            Sim.Step(i, 0, d);
            long t0 = Stopwatch.GetTimestamp();
            if (Bare.TAVROWriteModule(handle, d, 16, out uint w, 1000) == 0 || w != 16) throw new IOException("write");
            if (Bare.TAVROReadModule(handle, b, 16, out uint r, 1000) == 0 || r != 16) throw new IOException("read");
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
            Sim.Step(i, 1, d);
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
Bare.TAVROCloseModule(handle);

double Median(List<double> v)
{
    var s = v.OrderBy(x => x).ToList();
    return s[s.Count / 2];
}
double ratio = Median(ratios);
Console.WriteLine($"dotnet\twrite+read 16 B\tbare declarations, module handle\t{Median(direct):F0}\tns\t{Rounds}x{PerRound}\t\t\t");
Console.WriteLine($"dotnet\twrite+read 16 B\tTavro.Net ModuleConnection\t{Median(package):F0}\tns\t{Rounds}x{PerRound}\t{ratio:F3}\t<= 1.10\t{(ratio <= 1.10 ? "yes" : "no")}");

// Idle readers: 16 modules that send nothing, each read by a
// ReadTouchesAsync loop; then one loop of 50 ms synchronous reads alone.
// Threads are the process's (the OS's count); CPU is the process's user and
// system time over the wall time of the phase.
Sim.SetupMany(16);
const double IdleSeconds = 5;
(double cpu, int threads, double taskRunMs) Measure(Action start, Action stop)
{
    GC.Collect();
    GC.WaitForPendingFinalizers();
    System.Threading.Thread.Sleep(500);
    var self = Process.GetCurrentProcess();
    self.Refresh();
    int threadsBefore = self.Threads.Count;
    start();
    System.Threading.Thread.Sleep(500);  // the loops are waiting now
    self.Refresh();
    TimeSpan cpu0 = self.TotalProcessorTime;
    var wall = Stopwatch.StartNew();
    System.Threading.Thread.Sleep(TimeSpan.FromSeconds(IdleSeconds));
    self.Refresh();
    double cpuPerSecond = (self.TotalProcessorTime - cpu0).TotalMilliseconds / wall.Elapsed.TotalSeconds;
    int added = self.Threads.Count - threadsBefore;
    // Then how long work queued to the pool waits, ten times.
    var waits = new List<double>();
    for (int i = 0; i < 10; ++i)
    {
        System.Threading.Thread.Sleep(50);
        long t = Stopwatch.GetTimestamp();
        System.Threading.Tasks.Task.Run(() => { }).Wait();
        waits.Add((Stopwatch.GetTimestamp() - t) * 1e3 / Stopwatch.Frequency);
    }
    stop();
    return (cpuPerSecond, added, waits.Max());
}

static async System.Threading.Tasks.Task ReadLoop(ModuleConnection c, System.Threading.CancellationToken token)
{
    try
    {
        await foreach (TouchState _ in c.ReadTouchesAsync(token)) { }
    }
    catch (OperationCanceledException)
    {
    }
}

var baseline = Measure(() => { }, () => { });
var idle = TavroLibrary.Current.GetAttachedModules().Select(m => TavroLibrary.Current.Open(m.Id)).ToList();
var stopReaders = new System.Threading.CancellationTokenSource();
var readers = new List<System.Threading.Tasks.Task>();
var async16 = Measure(
    () =>
    {
        // Started on this thread: each runs until its first wait and returns.
        foreach (ModuleConnection c in idle) readers.Add(ReadLoop(c, stopReaders.Token));
    },
    () =>
    {
        stopReaders.Cancel();
        System.Threading.Tasks.Task.WaitAll(readers.ToArray());
    });
bool stopLoop = false;
System.Threading.Thread? loop = null;
var sync50 = Measure(
    () =>
    {
        loop = new System.Threading.Thread(() =>
        {
            var buffer64 = new byte[64];
            while (!System.Threading.Volatile.Read(ref stopLoop)) idle[0].Read(buffer64, 0, 64, TimeSpan.FromMilliseconds(50));
        });
        loop.Start();
    },
    () =>
    {
        System.Threading.Volatile.Write(ref stopLoop, true);
        loop!.Join();
    });
foreach (ModuleConnection c in idle) c.Dispose();
// Before the simulation unloads the library, which frees its queues.
CompletionQueue.Shutdown();
string met = async16.threads <= 1 && async16.cpu <= Math.Max(sync50.cpu, 0.05) ? "yes" : "no";
Console.WriteLine($"dotnet\t16 idle ReadTouchesAsync\tthreads added\t{async16.threads}\tthreads\t{IdleSeconds} s\t\t<= 1\t{(async16.threads <= 1 ? "yes" : "no")}");
Console.WriteLine($"dotnet\t16 idle ReadTouchesAsync\tCPU a second\t{async16.cpu:F2}\tms/s\t{IdleSeconds} s\t{async16.cpu / Math.Max(sync50.cpu, 1e-9):F2}\t<= 50 ms loop\t{met}");
Console.WriteLine($"dotnet\t16 idle ReadTouchesAsync\tlongest Task.Run meanwhile\t{async16.taskRunMs:F2}\tms\t{IdleSeconds} s\t\t\t");
Console.WriteLine($"dotnet\tnothing running (baseline)\tCPU a second\t{baseline.cpu:F2}\tms/s\t{IdleSeconds} s\t\t\t");
Console.WriteLine($"dotnet\tone 50 ms Read loop\tthreads added\t{sync50.threads}\tthreads\t{IdleSeconds} s\t\t\t");
Console.WriteLine($"dotnet\tone 50 ms Read loop\tCPU a second\t{sync50.cpu:F2}\tms/s\t{IdleSeconds} s\t\t\t");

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
        add(1, null);
        unload();
        load();
    }

    // Before each timed write and read: the reply waits for the read.
    public static void Step(int i, int index, byte* reply)
    {
        if (i % 1024 == 0) clearLog();
        send(index, reply, 16);
    }
}

// The module handle exports as a program would declare them, with nothing
// of the package's around them.
static unsafe class Bare
{
    [DllImport("tavro_dll", CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
    public static extern int TAVROOpenModule(uint id, out IntPtr module);

    [DllImport("tavro_dll", CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
    public static extern int TAVROWriteModule(IntPtr module, byte* buffer, uint length, out uint transferred, uint timeoutMs);

    [DllImport("tavro_dll", CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
    public static extern int TAVROReadModule(IntPtr module, byte* buffer, uint length, out uint transferred, uint timeoutMs);

    [DllImport("tavro_dll", CallingConvention = CallingConvention.Winapi, SetLastError = true, ExactSpelling = true)]
    public static extern int TAVROCloseModule(IntPtr module);
}
