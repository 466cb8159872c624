using System;
using System.IO;
using System.Linq;
using System.Threading;
using System.Threading.Tasks;
using Xunit;

namespace Tavro.Tests
{
    // tavro_dll: modules, connections by id, failures, threads.
    public class ConnectionTests : SimTest
    {
        // Modules 0 and 2 attached (devices 0 and 1), module 1 registered only.
        public ConnectionTests() : base(TavroLibrary.Current, 1, 0, 1) { }

        [Fact]
        public void RegistryAndAttachedModulesComeFromOneLook()
        {
            var registered = Lib.GetRegisteredModules();
            Assert.Equal(new int?[] { 0, 1, 2 }, registered.Select(m => m.RegistryNumber));
            Assert.Equal(new int?[] { 0, null, 1 }, registered.Select(m => m.DeviceNumber));
            Assert.Equal(3, registered.Select(m => m.Id).Where(id => id != 0).Distinct().Count());

            var attached = Lib.GetAttachedModules();
            Assert.Equal(new[] { registered[0].Id, registered[2].Id }, attached.Select(m => m.Id));
            Assert.Equal(new int?[] { 0, 2 }, attached.Select(m => m.RegistryNumber));
            Assert.Equal(2, Lib.GetDeviceCount());

            // A module installed while the program runs: unknown until a rescan.
            Sim.Add(true);
            Assert.Equal(3, Lib.GetRegisteredModules().Count);
            var rescanned = Lib.GetRegisteredModules(rescan: true);
            Assert.Equal(4, rescanned.Count);
            Assert.Equal(2, rescanned[3].DeviceNumber);
        }

        [Fact]
        public void WritesAndReadsReachTheModuleOfTheId()
        {
            ModuleInfo second = Lib.GetAttachedModules()[1];
            using ModuleConnection c = Lib.Open(second.Id);
            Assert.Equal(1, c.DeviceNumber);
            Assert.Equal(3, c.Write(new byte[] { 9, 1, 2, 3, 9 }, 1, 3, TimeSpan.FromSeconds(1)));
#if TAVRO_NETSTANDARD
            Assert.Equal(2, c.Write(new byte[] { 4, 5 }, 0, 2));
#else
            Assert.Equal(2, c.Write(new byte[] { 4, 5 }.AsSpan()));
#endif
            Assert.Equal(new byte[] { 1, 2, 3, 4, 5 }, Sim.Received(2));
            Assert.Empty(Sim.Received(0));

            Sim.Send(2, 7, 8, 9);
            var buffer = new byte[8];
            Assert.Equal(3, c.Read(buffer, 2, 6, TimeSpan.FromSeconds(1)));
            Assert.Equal(new byte[] { 0, 0, 7, 8, 9 }, buffer.Take(5));
            // Nothing sent: the read times out empty, which is no error.
            Assert.Equal(0, c.Read(buffer, 0, buffer.Length, TimeSpan.FromMilliseconds(20)));
            Sim.Send(2, 6);
#if TAVRO_NETSTANDARD
            Assert.Equal(1, c.Read(buffer, 0, 4, TimeSpan.FromSeconds(1)));
#else
            Assert.Equal(1, c.Read(buffer.AsSpan(0, 4), TimeSpan.FromSeconds(1)));
#endif
            Assert.Equal(6, buffer[0]);
        }

        [Fact]
        public void OpenByDeviceNumberHoldsThatModulesId()
        {
            uint id = Lib.GetAttachedModules()[1].Id;
            using ModuleConnection c = Lib.OpenDevice(1);
            Assert.Equal(id, c.Id);
            using ModuleConnection byModule = Lib.GetRegisteredModules()[0].Open();
            Assert.Equal(0, byModule.DeviceNumber);
        }

        [Fact]
        public void ArgumentsOutOfRangeAreRefusedBeforeTheLibrary()
        {
            Assert.Throws<ArgumentOutOfRangeException>(() => Lib.Open(0));
            Assert.Throws<ArgumentOutOfRangeException>(() => Lib.OpenDevice(-1));
            Assert.Throws<ArgumentOutOfRangeException>(() => Lib.OpenDevice(512));
            using ModuleConnection c = Lib.OpenDevice(0);
            var buffer = new byte[4];
            Assert.Throws<ArgumentException>(() => c.Write(buffer, 2, 3));
            Assert.Throws<ArgumentOutOfRangeException>(() => c.Read(buffer, -1, 1));
            Assert.Throws<ArgumentNullException>(() => c.Read(null!, 0, 0));
            Assert.Throws<ArgumentOutOfRangeException>(() => c.ReadTimeout = TimeSpan.FromMilliseconds(-2));
            Assert.Throws<ArgumentOutOfRangeException>(() => c.Write(buffer, 0, 1, TimeSpan.FromMilliseconds(uint.MaxValue)));
            c.ReadTimeout = Timeout.InfiniteTimeSpan;
            Assert.Equal(Timeout.InfiniteTimeSpan, c.ReadTimeout);
        }

        [Fact]
        public void NoSuchModuleIsNotConnectedWithTheLibrarysReason()
        {
            var e = Assert.Throws<ModuleNotConnectedException>(() => Lib.Open(0x12345678));
            Assert.Equal(1168, e.NativeErrorCode);
            uint unplugged = Lib.GetRegisteredModules()[1].Id;
            Assert.Equal(1167, Assert.Throws<ModuleNotConnectedException>(() => Lib.Open(unplugged)).NativeErrorCode);
            Assert.Equal(1167, Assert.Throws<ModuleNotConnectedException>(() => Lib.OpenDevice(2)).NativeErrorCode);
            Assert.Throws<ModuleNotConnectedException>(() => Lib.GetRegisteredModules()[1].Open());
        }

        [Fact]
        public void AModuleHeldByAnotherConnectionIsInUse()
        {
            uint id = Lib.GetAttachedModules()[0].Id;
            using ModuleConnection first = Lib.Open(id);
            var e = Assert.Throws<ModuleInUseException>(() => Lib.Open(id));
            Assert.Contains(e.NativeErrorCode, new[] { 5, 32, 231 });
            first.Write(new byte[] { 1 }, 0, 1);
            Assert.Equal(new byte[] { 1 }, Sim.Received(0));
        }

        // The platform's reason, what the library makes of it, and the
        // exception the package throws for that kind.
        public static TheoryData<string, uint, string, int, TavroErrorKind, Type> Faults => new()
        {
            { "CreateFileA", 5, "open", 5, TavroErrorKind.InUse, typeof(ModuleInUseException) },
            { "CreateFileA", 32, "open", 32, TavroErrorKind.InUse, typeof(ModuleInUseException) },
            { "CreateFileA", 231, "open", 231, TavroErrorKind.InUse, typeof(ModuleInUseException) },
            { "CreateFileA", 2, "open", 1167, TavroErrorKind.Gone, typeof(ModuleNotConnectedException) },
            { "CreateFileA", 3, "open", 1167, TavroErrorKind.Gone, typeof(ModuleNotConnectedException) },
            { "WriteFile", 1460, "write", 1460, TavroErrorKind.TimedOut, typeof(TavroTimeoutException) },
            { "WriteFile", 31, "write", 31, TavroErrorKind.Other, typeof(TavroIOException) },
            { "ReadFile", 31, "read", 31, TavroErrorKind.Other, typeof(TavroIOException) },
            { "ReadFile", 995, "read", 995, TavroErrorKind.Cancelled, typeof(TavroIOException) },
        };

        [Theory]
        [MemberData(nameof(Faults))]
        public void FailuresAreExceptionsWithTheLibrarysReason(string call, uint error, string operation, int code, TavroErrorKind kind, Type expected)
        {
            uint id = Lib.GetAttachedModules()[0].Id;
            ModuleConnection? c = operation == "open" ? null : Lib.Open(id);
            Sim.FailCall(call, 1, error, andAfter: true);
            TavroException e = Assert.ThrowsAny<TavroException>(() =>
            {
                var buffer = new byte[4];
                switch (operation)
                {
                    case "open": Lib.Open(id).Dispose(); break;
                    case "write": c!.Write(buffer, 0, 4); break;
                    default: c!.Read(buffer, 0, 4, TimeSpan.FromMilliseconds(50)); break;
                }
            });
            Assert.IsType(expected, e);
            Assert.Equal((code, kind), (e.NativeErrorCode, e.Kind));
            // The library's text, naming the operation and the module.
            Assert.StartsWith($"{operation} module {id:X8}: ", e.Message);
            Assert.EndsWith($"({code})", e.Message);
            Assert.Equal(unchecked((int)0x80070000) | code, e.HResult);
            Sim.ClearFaults();
            // The module is still there: the connection goes on.
            if (c != null)
            {
                Assert.True(c.IsOpen);
                c.Write(new byte[] { 1 }, 0, 1);
                c.Dispose();
            }
        }

        // The library's handle keeps to its module: away, its transfers fail;
        // back, at whatever number, they reach it again.
        [Fact]
        public void AConnectionFollowsItsModuleAwayAndBack()
        {
            var buffer = new byte[4];
            using ModuleConnection c = Lib.OpenDevice(0);
            Sim.Plug(0, false);
            Assert.Equal(1167, Assert.Throws<ModuleNotConnectedException>(() => c.Write(buffer, 0, 1)).NativeErrorCode);
            Assert.Throws<ModuleNotConnectedException>(() => c.Read(buffer, 0, 4));
            Assert.Equal(-1, c.DeviceNumber);
            Assert.True(c.IsOpen);
            Sim.Plug(0, true);
            c.Write(new byte[] { 5 }, 0, 1);
            Assert.Equal(new byte[] { 5 }, Sim.Received(0));
            // Out and back in between two calls: the next transfer opens anew.
            Sim.Plug(0, false);
            Sim.Plug(0, true);
            c.Write(new byte[] { 6 }, 0, 1);
            Assert.Equal(new byte[] { 5, 6 }, Sim.Received(0));
            Sim.Send(0, 7);
            Assert.Equal(1, c.Read(buffer, 0, 4, TimeSpan.FromSeconds(1)));
            Assert.Equal(7, buffer[0]);
        }

        [Fact]
        public void AnUnplugDuringAReadEndsIt()
        {
            using ModuleConnection c = Lib.OpenDevice(0);
            var buffer = new byte[4];
            Task<int> read = Task.Run(() => c.Read(buffer, 0, 4, TimeSpan.FromSeconds(10)));
            Thread.Sleep(50);
            Sim.Plug(0, false);
            var e = Assert.Throws<AggregateException>(() => read.Wait(TimeSpan.FromSeconds(10)));
            Assert.IsType<ModuleNotConnectedException>(e.InnerException);
        }

        [Fact]
        public void AConnectionNeverReachesAnotherModule()
        {
            var attached = Lib.GetAttachedModules();
            using ModuleConnection first = Lib.Open(attached[0].Id);
            Sim.Plug(0, false);
            // The other module is device 0 now, and its connection takes slot 0.
            using ModuleConnection second = Lib.Open(attached[1].Id);
            Assert.Equal(0, second.DeviceNumber);
            Assert.Throws<ModuleNotConnectedException>(() => first.Write(new byte[] { 1 }, 0, 1));
            Assert.Throws<ModuleNotConnectedException>(() => first.Read(new byte[4], 0, 4));
            second.Write(new byte[] { 2 }, 0, 1);
            Assert.Equal(new byte[] { 2 }, Sim.Received(2));
            first.Dispose();
            // Disposing the first does not close the second's channels.
            second.Write(new byte[] { 3 }, 0, 1);
            Assert.Equal(new byte[] { 2, 3 }, Sim.Received(2));
        }

        [Fact]
        public void AConnectionFollowsItsModuleWhenNumberedAnew()
        {
            var attached = Lib.GetAttachedModules();
            using ModuleConnection c = Lib.Open(attached[1].Id);
            Assert.Equal(1, c.DeviceNumber);
            Sim.Plug(0, false);
            Assert.Equal(0, c.DeviceNumber);
            Sim.Send(2, 7);
            var buffer = new byte[4];
            Assert.Equal(1, c.Read(buffer, 0, 4, TimeSpan.FromSeconds(1)));
            Assert.Equal(7, buffer[0]);

            // A new module is device 1 now; a connection to it leaves c's
            // read on another thread alone.
            int added = Sim.Add(true);
            uint newId = Lib.GetRegisteredModules(rescan: true)[added].Id;
            Task<int> reading = Task.Run(() => c.Read(new byte[4], 0, 4, TimeSpan.FromSeconds(10)));
            using ModuleConnection other = Lib.Open(newId);
            Assert.Equal(1, other.DeviceNumber);
            other.Write(new byte[] { 3 }, 0, 1);
            c.Write(new byte[] { 2 }, 0, 1);
            Assert.Equal(new byte[] { 2 }, Sim.Received(2));
            Assert.Equal(new byte[] { 3 }, Sim.Received(added));
            Sim.Send(2, 8);
            Assert.True(reading.Wait(TimeSpan.FromSeconds(10)));
            Assert.Equal(1, reading.Result);
        }

        [Fact]
        public void DisposeClosesBothChannelsOnce()
        {
            int before = Sim.OpenHandles;
            ModuleConnection c = Lib.OpenDevice(1);
            Assert.True(Sim.PipeOpen(2, 1) && Sim.PipeOpen(2, 2));
            c.Dispose();
            c.Dispose();
            Assert.False(Sim.PipeOpen(2, 1) || Sim.PipeOpen(2, 2));
            Assert.Equal(before, Sim.OpenHandles);
            Assert.Throws<ObjectDisposedException>(() => c.Write(new byte[1], 0, 1));
            Assert.False(c.IsOpen);
        }

        [Fact]
        public void AReadAndAWriteRunSideBySide()
        {
            using ModuleConnection c = Lib.OpenDevice(0);
            var buffer = new byte[4];
            Task<int> read = Task.Run(() => c.Read(buffer, 0, 4, TimeSpan.FromSeconds(10)));
            Thread.Sleep(50);
            // The write completes while the read waits; then the module answers it.
            c.Write(new byte[] { 1 }, 0, 1);
            Assert.Equal(new byte[] { 1 }, Sim.Received(0));
            Sim.Send(0, 2);
            Assert.True(read.Wait(TimeSpan.FromSeconds(10)));
            Assert.Equal(1, read.Result);
            Assert.Equal(2, buffer[0]);
        }

        [Fact]
        public void ReadTouchDecodesWhatCame()
        {
            using ModuleConnection c = Lib.OpenDevice(0);
            Assert.Equal(TouchKind.None, c.ReadTouch(TimeSpan.FromMilliseconds(10)).Kind);
            Sim.Send(0, Report);
            Assert.Equal(new TouchState(TouchKind.Touched, 261, 400), c.ReadTouch(TimeSpan.FromSeconds(1)));
        }
    }
}
