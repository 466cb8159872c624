// A display-module program in C# on Tavro.Net: the registry with ids, a
// connection to each attached module (by id), a colour command written, the
// touches of every module read as they come, and modules coming and going
// watched, for some seconds.
//   TavroExample [--seconds N]     (default 10)
using Tavro;

// The package is for Windows: said once for the whole program, so the
// compiler needs no check of the system before each call (CA1416).
[assembly: System.Runtime.Versioning.SupportedOSPlatform("windows")]

int seconds = args.Length == 2 && args[0] == "--seconds" ? int.Parse(args[1]) : 10;
TavroLibrary tavro = TavroLibrary.Current;

IReadOnlyList<ModuleInfo> registered = tavro.GetRegisteredModules();
foreach (ModuleInfo m in registered) Console.WriteLine(m);
IReadOnlyList<ModuleInfo> attached = tavro.GetAttachedModules();
if (attached.Count == 0)
{
    Console.WriteLine("no module attached");
    return 0;
}

// Ids, not device numbers: a device number shifts when another module comes or goes.
var connections = new Dictionary<uint, ModuleConnection>();
foreach (ModuleInfo m in attached)
{
    try
    {
        connections[m.Id] = tavro.Open(m.Id);
    }
    catch (ModuleInUseException e)
    {
        Console.WriteLine($"{m.Id:X8}: {e.Message}");
    }
}

// A command with a colour in the modules' format (the command byte is the module's own).
ushort orange = Rgb565.FromRgb(255, 128, 0);
byte[] command = { 0x01, (byte)(orange >> 8), (byte)orange };
foreach (ModuleConnection c in connections.Values) c.Write(command, 0, command.Length, TimeSpan.FromSeconds(1));

using var stop = new CancellationTokenSource(TimeSpan.FromSeconds(seconds));
Console.CancelKeyPress += (_, e) => { e.Cancel = true; stop.Cancel(); };

using ModuleWatcher watcher = tavro.CreateWatcher();
watcher.Changed += (_, e) =>
{
    foreach (uint id in e.Added) Console.WriteLine($"{id:X8} attached");
    foreach (uint id in e.Removed) Console.WriteLine($"{id:X8} gone");
};
watcher.Start();

async Task Touches(uint id, ModuleConnection c)
{
    try
    {
        await foreach (TouchState t in c.ReadTouchesAsync(stop.Token)) Console.WriteLine($"{id:X8}: {t}");
    }
    catch (OperationCanceledException)
    {
    }
    catch (ModuleNotConnectedException e)
    {
        Console.WriteLine($"{id:X8}: {e.Message}");
    }
}

await Task.WhenAll(connections.Select(kv => Touches(kv.Key, kv.Value)));
foreach (ModuleConnection c in connections.Values) c.Dispose();
return 0;
