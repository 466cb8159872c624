// Tavro.Net under Wine: the real tavro_dll.dll and tavro.dll that the package
// brought (the process's architecture), against modules simulated by
// modsim.exe, driven over its control pipe. Prints one line per check and
// "N passed, M failed"; exit status 0 when all passed.
//   Tavro.Net.WineCheck MODSIM_EXE
using System.Diagnostics;
using System.IO.Pipes;
using System.Text;
using Tavro;

// The package is for Windows: said once for the whole program, so the
// compiler needs no check of the system before each call (CA1416).
[assembly: System.Runtime.Versioning.SupportedOSPlatform("windows")]

int passed = 0, failed = 0;
void Check(bool ok, string what)
{
    Console.WriteLine($"{(ok ? "ok" : "FAIL")}: {what}");
    if (ok) ++passed; else ++failed;
}

string control = $"tavrosim-dotnet-{Environment.ProcessId}";
using var modsim = Process.Start(new ProcessStartInfo(args[0], $"serve --control {control} --exit-with-client --quiet")
{
    UseShellExecute = false,
})!;
using var pipe = new NamedPipeClientStream(".", control, PipeDirection.InOut);
pipe.Connect(30000);
var reader = new StreamReader(pipe, Encoding.ASCII);
var writer = new StreamWriter(pipe, new UTF8Encoding(false)) { AutoFlush = true, NewLine = "\n" };
string Sim(string command)
{
    writer.WriteLine(command);
    string answer = reader.ReadLine() ?? "";
    if (!answer.StartsWith("ok")) throw new InvalidOperationException($"modsim: {command}: {answer}");
    return answer;
}

Console.WriteLine($"{(Environment.Is64BitProcess ? "64" : "32")}-bit process, {System.Runtime.InteropServices.RuntimeInformation.FrameworkDescription}");
try
{
    // Three modules registered, 0 and 1 attached, before the DLL loads
    // (its first call), so its load-time registry scan sees them.
    Sim("register 3");
    Sim("attach 0-1");
    TavroLibrary tavro = TavroLibrary.Current;

    IReadOnlyList<ModuleInfo> registered = tavro.GetRegisteredModules();
    foreach (ModuleInfo m in registered) Console.WriteLine($"  {m}");
    Check(registered.Count == 3 && registered[2].DeviceNumber == null, "registry: 3 modules, module 2 not attached");
    IReadOnlyList<ModuleInfo> attached = tavro.GetAttachedModules();
    Check(attached.Count == 2 && attached[1].Id == registered[1].Id && attached[1].RegistryNumber == 1,
          "attached: 2, from one TAVROGetDeviceList, with their ids");

    using (ModuleConnection c = tavro.Open(attached[1].Id))
    {
        Check(c.DeviceNumber == 1, $"open by id {c.Id:X8}: device 1");
        int n = c.Write(new byte[] { 0x01, 0xFC, 0x00 }, 0, 3, TimeSpan.FromSeconds(2));
        string written = Sim("written 1 clear");
        Check(n == 3 && written.EndsWith("3 01FC00", StringComparison.OrdinalIgnoreCase), $"write 3 bytes: module 1 has '{written}'");

        var buffer = new byte[64];
        Check(c.Read(buffer, 0, buffer.Length, TimeSpan.FromMilliseconds(50)) == 0, "a read with nothing sent times out empty: 0");

        Sim("echo 1 on");
        c.Write(new byte[] { 0x11, 0x22, 0x33, 0x44 }.AsSpan(), TimeSpan.FromSeconds(2));
        var echo = new List<byte>();
        var until = Stopwatch.StartNew();
        while (echo.Count < 4 && until.ElapsedMilliseconds < 5000)
        {
            int got = c.Read(buffer.AsSpan(), TimeSpan.FromMilliseconds(200));
            echo.AddRange(buffer.Take(got));
        }
        Check(echo.SequenceEqual(new byte[] { 0x11, 0x22, 0x33, 0x44 }), $"echo read back: {BitConverter.ToString(echo.ToArray())}");
        Sim("echo 1 off");

        Sim("touch 1 gap=50 261,400 up");
        var touches = new List<TouchState>();
        using (var stop = new CancellationTokenSource(TimeSpan.FromSeconds(10)))
        {
            try
            {
                await foreach (TouchState t in c.ReadTouchesAsync(stop.Token))
                {
                    touches.Add(t);
                    if (touches.Count == 2) break;
                }
            }
            catch (OperationCanceledException)
            {
            }
        }
        Check(touches.Count == 2 && touches[0] == new TouchState(TouchKind.Touched, 261, 400) && touches[1].Kind == TouchKind.Lifted,
              $"touches as they come: {string.Join("; ", touches)}");

        // Every report in order, with the bytes between them: three positions
        // and a lift in one write, then a report split across two writes with
        // a reply byte in it.
        byte[] first = { 0x81, 0x0A, 0x00, 0x82, 0x14, 0x00, 0x81, 0x1E, 0x00, 0x82, 0x28, 0x00, 0x83, 0x81, 0x05, 0x02, 0x41 };
        byte[] second = { 0x82, 0x10, 0x03, 0x83 };
        var expected = new[]
        {
            new TouchState(TouchKind.Touched, 10, 20), new TouchState(TouchKind.Touched, 30, 20),
            new TouchState(TouchKind.Touched, 30, 40), new TouchState(TouchKind.Lifted, 30, 40),
            new TouchState(TouchKind.Touched, 261, 400), new TouchState(TouchKind.Lifted, 261, 400),
        };
        var seen = new List<TouchState>();
        var bytes = new List<byte>();
        Sim("send 1 " + BitConverter.ToString(first).Replace("-", " "));
        using (var stop = new CancellationTokenSource(TimeSpan.FromSeconds(10)))
        {
            try
            {
                await foreach (ModuleEvent e in c.ReadEventsAsync(stop.Token))
                {
                    bytes.AddRange(e.Bytes);
                    if (e.Touch.Kind != TouchKind.None) seen.Add(e.Touch);
                    if (bytes.Count == first.Length) Sim("send 1 " + BitConverter.ToString(second).Replace("-", " "));
                    if (bytes.Count == first.Length + second.Length) break;
                }
            }
            catch (OperationCanceledException)
            {
            }
        }
        Check(seen.SequenceEqual(expected) && bytes.SequenceEqual(first.Concat(second)),
              $"every report in order across reads, every byte kept: {string.Join("; ", seen)}");

        // ReadAsync cancelled while it waits without limit; the next read has the byte sent after.
        using (var cancel = new CancellationTokenSource())
        {
            Task<int> pending = c.ReadAsync(buffer, 0, buffer.Length, Timeout.InfiniteTimeSpan, cancel.Token);
            Thread.Sleep(100);
            var cancelling = Stopwatch.StartNew();
            cancel.Cancel();
            bool cancelled = false;
            try
            {
                await pending;
            }
            catch (OperationCanceledException)
            {
                cancelled = true;
            }
            long cancelMs = cancelling.ElapsedMilliseconds;
            Sim("send 1 5A");
            int after = await c.ReadAsync(buffer, 0, buffer.Length, TimeSpan.FromSeconds(5));
            Check(cancelled && after == 1 && buffer[0] == 0x5A, $"ReadAsync cancelled in {cancelMs} ms, the next read has the byte sent after");
        }

        // The Stream: writes go, reads come back (echo), and a read with nothing times out.
        using (Stream stream = c.GetStream())
        {
            Sim("echo 1 on");
            stream.Write(new byte[] { 0x21, 0x22, 0x23 }, 0, 3);
            await stream.WriteAsync(new byte[] { 0x24 }.AsMemory());
            stream.ReadTimeout = 2000;
            var back = new List<byte>();
            while (back.Count < 4)
            {
                int got = back.Count < 2 ? stream.Read(buffer, 0, buffer.Length) : await stream.ReadAsync(buffer.AsMemory());
                back.AddRange(buffer.Take(got));
            }
            Sim("echo 1 off");
            stream.ReadTimeout = 50;
            bool timedOut = false;
            try
            {
                _ = stream.Read(buffer, 0, buffer.Length);
            }
            catch (TavroTimeoutException)
            {
                timedOut = true;
            }
            Check(back.SequenceEqual(new byte[] { 0x21, 0x22, 0x23, 0x24 }) && timedOut,
                  $"Stream: {BitConverter.ToString(back.ToArray())} echoed, a read with nothing throws TavroTimeoutException");
        }

        Sim("detach 1");
        try
        {
            c.Write(new byte[] { 1 }, 0, 1, TimeSpan.FromSeconds(1));
            Check(false, "a write after the unplug throws");
        }
        catch (ModuleNotConnectedException e)
        {
            Check(c.IsOpen && e.Kind == TavroErrorKind.Gone, $"unplugged: {e.GetType().Name}: {e.Message}");
        }
        try
        {
            tavro.Open(attached[1].Id).Dispose();
            Check(false, "an open by the id of an unplugged module throws");
        }
        catch (ModuleNotConnectedException e)
        {
            Check(e.NativeErrorCode == 1167, $"open of the unplugged module: {e.Message}");
        }
        // Back: the connection reaches its module again.
        Sim("attach 1");
        Sim("written 1 clear");
        c.Write(new byte[] { 0x77 }, 0, 1, TimeSpan.FromSeconds(2));
        string again = Sim("written 1 clear");
        Check(again.EndsWith("1 77"), $"plugged in again: the same connection writes to it: '{again}'");
        Sim("detach 1");
    }

    // Dispose on one thread while a read without a time-out waits on another.
    {
        ModuleConnection c = tavro.Open(attached[0].Id);
        c.ReadTimeout = Timeout.InfiniteTimeSpan;
        Exception? ended = null;
        var waiting = new Thread(() =>
        {
            try
            {
                c.Read(new byte[64], 0, 64);
            }
            catch (Exception e)
            {
                ended = e;
            }
        });
        waiting.Start();
        Thread.Sleep(200);
        var disposing = Stopwatch.StartNew();
        c.Dispose();
        long disposeMs = disposing.ElapsedMilliseconds;
        bool joined = waiting.Join(5000);
        Check(joined && ended is ObjectDisposedException, $"Dispose beside a pending read without time-out: returned in {disposeMs} ms, the read ended with {ended?.GetType().Name}");
    }

    using (ModuleConnection first = tavro.Open(attached[0].Id))
    {
        try
        {
            tavro.Open(attached[0].Id).Dispose();
            Check(false, "a second connection to a module throws");
        }
        catch (ModuleInUseException e)
        {
            Check(true, $"a second connection: {e.Message}");
        }
    }

    // The watcher on the DLL's wait, woken by modsim's announcements: a look
    // may wait an hour, so only the wait can tell of the change in time.
    using (ModuleWatcher watcher = tavro.CreateWatcher(TimeSpan.FromHours(1)))
    {
        var changes = new System.Collections.Concurrent.BlockingCollection<ModulesChangedEventArgs>();
        watcher.Changed += (_, e) => changes.Add(e);
        watcher.Start();
        Thread.Sleep(500);  // Wine's listener of the process registers on a thread of its own
        var took = Stopwatch.StartNew();
        Sim("attach 2");
        bool arrived = changes.TryTake(out ModulesChangedEventArgs? arrival, TimeSpan.FromSeconds(10));
        long arrivalMs = took.ElapsedMilliseconds;
        Check(arrived && arrival!.Added.SequenceEqual(new[] { registered[2].Id }),
              $"ModuleWatcher: module 2 plugged in, Changed after {arrivalMs} ms");
        Sim("detach 2");
        bool removed = changes.TryTake(out ModulesChangedEventArgs? removal, TimeSpan.FromSeconds(10));
        Check(removed && removal!.Removed.SequenceEqual(new[] { registered[2].Id }), "ModuleWatcher: module 2 pulled out");
        var stopping = Stopwatch.StartNew();
        watcher.Stop();
        Check(stopping.ElapsedMilliseconds < 1000 && !watcher.IsRunning, $"ModuleWatcher.Stop returned in {stopping.ElapsedMilliseconds} ms");
    }

    Check(Rgb565.FromRgb(255, 128, 0) == 0xFC00 && Touch.Decode(new byte[] { 0x83 }, 0, 1).Kind == TouchKind.Lifted,
          "colour and decoder from the DLL");

    TavroLibrary legacy = TavroLibrary.Legacy;
    IReadOnlyList<ModuleInfo> old = legacy.GetAttachedModules();
    Check(old.Count == 1 && old[0].Id == 0, $"tavro.dll: {old.Count} attached, no ids");
    using (ModuleConnection c = old[0].Open())
    {
        c.Write(new byte[] { 0x42 }, 0, 1, TimeSpan.FromSeconds(2));
        string written = Sim("written 0 clear");
        Check(written.EndsWith("1 42"), $"tavro.dll write to device 0: module 0 has '{written}'");
    }
}
catch (Exception e)
{
    Check(false, $"unexpected {e}");
}
finally
{
    try { Sim("quit"); } catch (Exception) { }
    if (!modsim.WaitForExit(10000)) modsim.Kill();
}
Console.WriteLine($"{passed} passed, {failed} failed");
return failed == 0 ? 0 : 1;
