using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Threading;
using System.Threading.Tasks;
using Xunit;

namespace Tavro.Tests
{
    // The asynchronous transfers (started on the completion queue), their
    // cancellation, the Stream and the event reader. Waits that would hang
    // for good on a fault are bounded by a watchdog of 10 s.
    public class AsyncTests : SimTest
    {
        private static readonly TimeSpan Watchdog = TimeSpan.FromSeconds(10);

        // Module 0 attached (device 0).
        public AsyncTests() : base(TavroLibrary.Current, 1) { }

        private static async Task<T> Within<T>(Task<T> task)
        {
            Assert.True(await Task.WhenAny(task, Task.Delay(Watchdog)) == task, "ended before the watchdog");
            return await task;
        }

        private static async Task Within(Task task)
        {
            Assert.True(await Task.WhenAny(task, Task.Delay(Watchdog)) == task, "ended before the watchdog");
            await task;
        }

        [Fact]
        public async Task AsyncTransfersReachTheModule()
        {
            using ModuleConnection c = Lib.OpenDevice(0);
            Assert.Equal(3, await Within(c.WriteAsync(new byte[] { 9, 1, 2, 3 }, 1, 3)));
#if TAVRO_NETSTANDARD
            Assert.Equal(2, await Within(c.WriteAsync(new byte[] { 4, 5 }, 0, 2, TimeSpan.FromSeconds(1))));
#else
            Assert.Equal(2, await Within(c.WriteAsync(new byte[] { 4, 5 }.AsMemory()).AsTask()));
#endif
            Assert.Equal(new byte[] { 1, 2, 3, 4, 5 }, Sim.Received(0));

            // Started before the bytes come.
            var buffer = new byte[8];
            Task<int> read = c.ReadAsync(buffer, 2, 6, Timeout.InfiniteTimeSpan);
            Sim.Send(0, 7, 8);
            Assert.Equal(2, await Within(read));
            Assert.Equal(new byte[] { 0, 0, 7, 8 }, buffer.Take(4));
            // Nothing sent: 0 at the time-out, as the synchronous read.
            Assert.Equal(0, await Within(c.ReadAsync(buffer, 0, 8, TimeSpan.FromMilliseconds(20))));
#if !TAVRO_NETSTANDARD
            Sim.Send(0, 6);
            Assert.Equal(1, await Within(c.ReadAsync(buffer.AsMemory(1, 3)).AsTask()));
            Assert.Equal(6, buffer[1]);
#endif
            Sim.Plug(0, false);
            await Assert.ThrowsAsync<ModuleNotConnectedException>(() => Within(c.WriteAsync(new byte[] { 1 }, 0, 1)));
            await Assert.ThrowsAsync<ModuleNotConnectedException>(() => Within(c.ReadAsync(buffer, 0, 8)));
        }

        // A cancelled read ends at once; the bytes that come later are the
        // next read's, and the connection goes on.
        [Fact]
        public async Task CancellingAReadEndsItAndLosesNothing()
        {
            using ModuleConnection c = Lib.OpenDevice(0);
            var buffer = new byte[4];
            using (var cancel = new CancellationTokenSource())
            {
                Task<int> read = c.ReadAsync(buffer, 0, 4, Timeout.InfiniteTimeSpan, cancel.Token);
                await Task.Delay(20);
                cancel.Cancel();
                var e = await Assert.ThrowsAnyAsync<OperationCanceledException>(() => Within(read));
                Assert.Equal(cancel.Token, e.CancellationToken);
                // Cancelled before it starts: nothing is started.
                await Assert.ThrowsAnyAsync<OperationCanceledException>(() => c.ReadAsync(buffer, 0, 4, cancel.Token));
            }
            Sim.Send(0, 5);
            Assert.Equal(1, await Within(c.ReadAsync(buffer, 0, 4, TimeSpan.FromSeconds(5))));
            Assert.Equal(5, buffer[0]);

            // The synchronous read with a token, cancelled from another thread.
            using var later = new CancellationTokenSource(TimeSpan.FromMilliseconds(30));
            Task<int> blocking = Task.Run(() => c.Read(buffer, 0, 4, Timeout.InfiniteTimeSpan, later.Token));
            await Assert.ThrowsAnyAsync<OperationCanceledException>(() => Within(blocking));
            c.Write(new byte[] { 1 }, 0, 1);
            Assert.Equal(new byte[] { 1 }, Sim.Received(0));
        }

        // The library refuses a second read on a handle while one is on it
        // (170); the package's reads, synchronous and asynchronous, take turns.
        [Fact]
        public async Task ReadsOfOneDirectionTakeTurns()
        {
            using ModuleConnection c = Lib.OpenDevice(0);
            var a = new byte[4];
            var b = new byte[4];
            var s = new byte[4];
            Task<int> first = c.ReadAsync(a, 0, 4, Timeout.InfiniteTimeSpan);
            Task<int> second = c.ReadAsync(b, 0, 4, Timeout.InfiniteTimeSpan);
            Task<int> sync = Task.Run(() => c.Read(s, 0, 4, Timeout.InfiniteTimeSpan));
            // A write passes them all.
            Assert.Equal(1, await Within(c.WriteAsync(new byte[] { 1 }, 0, 1)));
            var pending = new List<Task<int>> { first, second, sync };
            foreach (byte value in new byte[] { 10, 20, 30 })
            {
                Sim.Send(0, value);
                Task<int> done = await Within(Task.WhenAny(pending));
                Assert.Equal(1, await done);
                pending.Remove(done);
            }
            Assert.Equal(new byte[] { 10, 20, 30 }.OrderBy(x => x), new[] { a[0], b[0], s[0] }.OrderBy(x => x));
            Assert.Equal(10, a[0]);
        }

        // Threads mixing synchronous and asynchronous transfers of both
        // directions on one connection: none meets the library's 170, every
        // byte sent is read once, and every byte written arrives.
        [Fact]
        public async Task MixedTransfersOnManyThreadsTakeTurns()
        {
            using ModuleConnection c = Lib.OpenDevice(0);
            const int Threads = 8, Rounds = 100;
            var received = new System.Collections.Concurrent.ConcurrentBag<byte>();
            var workers = Enumerable.Range(0, Threads).Select(k => Task.Run(async () =>
            {
                var buffer = new byte[4];
                for (int i = 0; i < Rounds; ++i)
                {
                    int n = (i + k) % 2 == 0
                        ? c.Read(buffer, 0, 1, TimeSpan.Zero)
                        : await c.ReadAsync(buffer, 0, 1, TimeSpan.Zero);
                    if (n == 1) received.Add(buffer[0]);
                    if (i % 10 == 0)
                    {
                        if (k % 2 == 0) c.Write(new byte[] { (byte)k }, 0, 1);
                        else await c.WriteAsync(new byte[] { (byte)k }, 0, 1);
                    }
                }
            })).ToArray();
            for (int b = 0; b < 50; ++b) Sim.Send(0, (byte)(100 + b));
            await Within(Task.WhenAll(workers));
            var buffer = new byte[64];
            int rest;
            while ((rest = c.Read(buffer, 0, buffer.Length, TimeSpan.FromMilliseconds(20))) > 0)
                foreach (byte x in buffer.Take(rest)) received.Add(x);
            Assert.Equal(Enumerable.Range(100, 50).Select(x => (byte)x), received.OrderBy(x => x));
            Assert.Equal(Threads * Rounds / 10, Sim.Received(0).Length);
        }

        [Fact]
        public async Task DisposeEndsPendingAsyncTransfers()
        {
            // The process's queue (and its event) first, which stays.
            using (ModuleConnection first = Lib.OpenDevice(0))
                await Within(first.ReadAsync(new byte[1], 0, 1, TimeSpan.Zero));
            int before = Sim.OpenHandles;
            ModuleConnection c = Lib.OpenDevice(0);
            Task<int> read = c.ReadAsync(new byte[4], 0, 4, Timeout.InfiniteTimeSpan);
            Task<int> queued = c.ReadAsync(new byte[4], 0, 4, Timeout.InfiniteTimeSpan);
            await Task.Delay(20);
            await Within(Task.Run(c.Dispose));
            await Assert.ThrowsAsync<ObjectDisposedException>(() => Within(read));
            await Assert.ThrowsAsync<ObjectDisposedException>(() => Within(queued));
            Assert.Equal(before, Sim.OpenHandles);
            await Assert.ThrowsAsync<ObjectDisposedException>(() => c.ReadAsync(new byte[1], 0, 1));
#if !TAVRO_NETSTANDARD
            ModuleConnection d = Lib.OpenDevice(0);
            Task<int> pending = d.ReadAsync(new byte[4], 0, 4, Timeout.InfiniteTimeSpan);
            await Within(d.DisposeAsync().AsTask());
            await Assert.ThrowsAsync<ObjectDisposedException>(() => Within(pending));
            Assert.Equal(before, Sim.OpenHandles);
#endif
        }

        [Fact]
        public async Task AnUnplugEndsAPendingRead()
        {
            using ModuleConnection c = Lib.OpenDevice(0);
            Task<int> read = c.ReadAsync(new byte[4], 0, 4, Timeout.InfiniteTimeSpan);
            await Task.Delay(20);
            Sim.Plug(0, false);
            await Assert.ThrowsAsync<ModuleNotConnectedException>(() => Within(read));
        }

        [Fact]
        public async Task TheStreamReadsWritesTimesOutAndCancels()
        {
            using ModuleConnection c = Lib.OpenDevice(0);
            using (Stream stream = c.GetStream())
            {
                Assert.True(stream.CanRead && stream.CanWrite && stream.CanTimeout && !stream.CanSeek);
                Assert.Equal(Timeout.Infinite, stream.ReadTimeout);
                stream.Write(new byte[] { 1, 2 }, 0, 2);
                await stream.WriteAsync(new byte[] { 3 }, 0, 1);
                Assert.Equal(new byte[] { 1, 2, 3 }, Sim.Received(0));

                // No byte in time is not the end of the stream.
                stream.ReadTimeout = 20;
                var buffer = new byte[8];
                var timedOut = Assert.Throws<TavroTimeoutException>(() => stream.Read(buffer, 0, 8));
                Assert.Equal(TavroErrorKind.TimedOut, timedOut.Kind);
                await Assert.ThrowsAsync<TavroTimeoutException>(() => stream.ReadAsync(buffer, 0, 8));
                Assert.Throws<ArgumentOutOfRangeException>(() => stream.ReadTimeout = -2);

                stream.ReadTimeout = Timeout.Infinite;
                Sim.Send(0, 4, 5);
                Assert.Equal(2, stream.Read(buffer, 0, 8));
                Sim.Send(0, 6);
                Assert.Equal(1, await Within(stream.ReadAsync(buffer, 0, 8)));
                Assert.Equal(6, buffer[0]);
                using var cancel = new CancellationTokenSource(TimeSpan.FromMilliseconds(20));
                await Assert.ThrowsAnyAsync<OperationCanceledException>(() => Within(stream.ReadAsync(buffer, 0, 8, cancel.Token)));
#if !TAVRO_NETSTANDARD
                Sim.Send(0, 7);
                Assert.Equal(1, stream.Read(buffer.AsSpan()));
                await stream.WriteAsync(new byte[] { 8 }.AsMemory());
                Assert.Equal(new byte[] { 1, 2, 3, 8 }, Sim.Received(0));
#endif
            }
            // Disposing the stream leaves the connection open.
            c.Write(new byte[] { 9 }, 0, 1);
            Assert.Equal(9, Sim.Received(0).Last());
        }

        // The library's decoder over the whole of the bytes in one call: what
        // the reader must give however the bytes are split.
        private static unsafe List<TouchState> DecodeAtOnce(byte[] bytes)
        {
            var stream = default(TavroTouchStream);
            var events = new TavroTouch[bytes.Length + 1];
            uint n;
            fixed (byte* p = bytes)
            fixed (TavroTouch* e = events)
                n = TavroDllNative.TAVRODecodeTouches(ref stream, p, (uint)bytes.Length, e, (uint)events.Length, out _);
            return events.Take((int)n)
                .Select(t => new TouchState(t.Touched != 0 ? TouchKind.Touched : TouchKind.Lifted, t.X, t.Y)).ToList();
        }

        private static byte[] ReportOf(int x, int y) =>
            new byte[] { 0x81, (byte)(x & 0x7F), (byte)(x >> 7), 0x82, (byte)(y & 0x7F), (byte)(y >> 7) };

        // Two reports, a lift and a reply in one read; a report split between
        // that read and the next, then a lift.
        private static readonly byte[] FirstPart =
            ReportOf(261, 400).Concat(ReportOf(10, 20)).Concat(new byte[] { 0x83, 0x06, 0x07 }).Concat(ReportOf(1, 2).Take(4)).ToArray();
        private static readonly byte[] SecondPart = ReportOf(1, 2).Skip(4).Concat(new byte[] { 0x83 }).ToArray();

        [Fact]
        public async Task TheEventReaderGivesEveryReportAndEveryByteInOrder()
        {
            List<TouchState> expected = DecodeAtOnce(FirstPart.Concat(SecondPart).ToArray());
            Assert.True(expected.Count >= 5);
            using ModuleConnection c = Lib.OpenDevice(0);
            using ModuleEventReader reader = c.CreateEventReader();
            var bytes = new List<byte>();
            var touches = new List<TouchState>();
            foreach (byte[] part in new[] { FirstPart, SecondPart })
            {
                int until = bytes.Count + part.Length;
                Sim.Send(0, part);
                while (bytes.Count < until)
                {
                    ModuleEvent e = await Within(reader.ReadAsync());
                    Assert.True(e.Bytes.Count > 0);
                    bytes.AddRange(e.Bytes);
                    if (e.Touch.Kind != TouchKind.None)
                    {
                        // The byte that completed it is the event's last.
                        byte last = e.Bytes.Array![e.Bytes.Offset + e.Bytes.Count - 1];
                        Assert.Equal(e.Touch.Kind == TouchKind.Lifted, last == 0x83);
                        touches.Add(e.Touch);
                    }
                }
            }
            Assert.Equal(FirstPart.Concat(SecondPart), bytes);
            Assert.Equal(expected, touches);

            // Cancelled while it waits: ends at once, and loses nothing.
            using (var cancel = new CancellationTokenSource(TimeSpan.FromMilliseconds(20)))
                await Assert.ThrowsAnyAsync<OperationCanceledException>(() => Within(reader.ReadAsync(cancel.Token)));
            Sim.Send(0, 0x42);
            ModuleEvent reply = await Within(reader.ReadAsync());
            Assert.Equal(new byte[] { 0x42 }, reply.Bytes.ToArray());
            Assert.Equal(TouchKind.None, reply.Touch.Kind);
        }

#if !TAVRO_NETSTANDARD
        [Fact]
        public async Task ReadTouchesAsyncYieldsEveryReportUntilCancelled()
        {
            List<TouchState> expected = DecodeAtOnce(FirstPart.Concat(SecondPart).ToArray());
            int fromFirst = DecodeAtOnce(FirstPart).Count;
            using ModuleConnection c = Lib.OpenDevice(0);
            using var cancel = new CancellationTokenSource(Watchdog);
            var seen = new List<TouchState>();
            Sim.Send(0, FirstPart);
            var thrown = await Assert.ThrowsAnyAsync<OperationCanceledException>(async () =>
            {
                await foreach (TouchState t in c.ReadTouchesAsync(cancel.Token))
                {
                    seen.Add(t);
                    if (seen.Count == fromFirst) Sim.Send(0, SecondPart);
                    if (seen.Count == expected.Count) cancel.Cancel();
                }
            });
            Assert.Equal(expected, seen);
            Assert.Equal(cancel.Token, thrown.CancellationToken);

            // ReadEventsAsync: the same, with the bytes.
            using var stop = new CancellationTokenSource(Watchdog);
            var bytes = new List<byte>();
            Sim.Send(0, SecondPart);
            await foreach (ModuleEvent e in c.ReadEventsAsync(stop.Token))
            {
                bytes.AddRange(e.Bytes);
                if (bytes.Count == SecondPart.Length) break;
            }
            Assert.Equal(SecondPart, bytes);
        }

        [Fact]
        public async Task TheAsyncSequenceEndsWithTheModule()
        {
            using ModuleConnection c = Lib.OpenDevice(0);
            Sim.Plug(0, false);
            await Assert.ThrowsAsync<ModuleNotConnectedException>(async () =>
            {
                await foreach (TouchState _ in c.ReadTouchesAsync()) { }
            });
        }
#endif
    }
}

namespace Tavro.Tests
{
    // tavro.dll cannot start a transfer: its asynchronous calls run the
    // synchronous ones on the pool, and its event reader reads in slices.
    public class LegacyAsyncTests : SimTest
    {
        public LegacyAsyncTests() : base(TavroLibrary.Legacy, 1) { }

        [Fact]
        public async Task AsyncCallsAndTheEventReaderWorkOnTheLegacyEdition()
        {
            using ModuleConnection c = Lib.OpenDevice(0);
            Assert.Equal(2, await c.WriteAsync(new byte[] { 1, 2 }, 0, 2));
            Assert.Equal(new byte[] { 1, 2 }, Sim.Received(0));
            Sim.Send(0, 0x81, 0x05, 0x02, 0x82);
            using ModuleEventReader reader = c.CreateEventReader();
            using var cancel = new CancellationTokenSource(TimeSpan.FromSeconds(10));
            ModuleEvent start = await reader.ReadAsync(cancel.Token);
            Assert.Equal(TouchKind.None, start.Touch.Kind);
            Sim.Send(0, 0x10, 0x03, 0x83);
            Assert.Equal(new TouchState(TouchKind.Touched, 261, 400), (await reader.ReadAsync(cancel.Token)).Touch);
            Assert.Equal(new TouchState(TouchKind.Lifted, 261, 400), (await reader.ReadAsync(cancel.Token)).Touch);
        }
    }
}
