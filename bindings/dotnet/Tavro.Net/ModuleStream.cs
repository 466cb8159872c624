using System;
using System.IO;
#if NET
using System.Runtime.Versioning;
#endif
using System.Threading;
using System.Threading.Tasks;

namespace Tavro
{
    // The Stream of ModuleConnection.GetStream: reads and writes of the
    // connection with the stream's time-outs (in milliseconds, as Stream has
    // them). A read that times out throws, since 0 would be the end of the
    // stream; a write sends everything or throws. Disposing it leaves the
    // connection open.
#if NET
    [SupportedOSPlatform("windows")]
#endif
    internal sealed class ModuleStream : Stream
    {
        private readonly ModuleConnection connection;
        private int readTimeout = Timeout.Infinite;
        private int writeTimeout;
        private volatile bool closed;

        internal ModuleStream(ModuleConnection connection)
        {
            this.connection = connection;
            writeTimeout = ToMilliseconds(connection.WriteTimeout);
        }

        public override bool CanRead => !closed;
        public override bool CanWrite => !closed;
        public override bool CanSeek => false;
        public override bool CanTimeout => true;

        public override int ReadTimeout
        {
            get => readTimeout;
            set => readTimeout = CheckTimeout(value);
        }

        public override int WriteTimeout
        {
            get => writeTimeout;
            set => writeTimeout = CheckTimeout(value);
        }

        public override long Length => throw new NotSupportedException("a module's stream has no length");
        public override long Position
        {
            get => throw new NotSupportedException("a module's stream has no position");
            set => throw new NotSupportedException("a module's stream has no position");
        }

        public override long Seek(long offset, SeekOrigin origin) => throw new NotSupportedException("a module's stream cannot seek");
        public override void SetLength(long value) => throw new NotSupportedException("a module's stream has no length");

        // Every write reaches the library at once.
        public override void Flush() => Open();

        public override Task FlushAsync(CancellationToken cancellationToken)
        {
            if (cancellationToken.IsCancellationRequested) return Task.FromCanceled(cancellationToken);
            Open();
            return Task.CompletedTask;
        }

        public override int Read(byte[] buffer, int offset, int count)
        {
            Check.Range(buffer, offset, count);
            Open();
            if (count == 0) return 0;
            return Got(connection.Read(buffer, offset, count, Span(readTimeout)));
        }

        public override void Write(byte[] buffer, int offset, int count)
        {
            Check.Range(buffer, offset, count);
            Open();
            if (count > 0) connection.Write(buffer, offset, count, Span(writeTimeout));
        }

        public override async Task<int> ReadAsync(byte[] buffer, int offset, int count, CancellationToken cancellationToken)
        {
            Check.Range(buffer, offset, count);
            Open();
            if (count == 0) return 0;
            return Got(await connection.ReadAsync(buffer, offset, count, Span(readTimeout), cancellationToken).ConfigureAwait(false));
        }

        public override Task WriteAsync(byte[] buffer, int offset, int count, CancellationToken cancellationToken)
        {
            Check.Range(buffer, offset, count);
            Open();
            return count == 0 ? Task.CompletedTask : connection.WriteAsync(buffer, offset, count, Span(writeTimeout), cancellationToken);
        }

#if NET
        public override int Read(Span<byte> buffer)
        {
            Open();
            if (buffer.IsEmpty) return 0;
            return Got(connection.Read(buffer, Span(readTimeout)));
        }

        public override void Write(ReadOnlySpan<byte> buffer)
        {
            Open();
            if (!buffer.IsEmpty) connection.Write(buffer, Span(writeTimeout));
        }

        public override async ValueTask<int> ReadAsync(Memory<byte> buffer, CancellationToken cancellationToken = default)
        {
            Open();
            if (buffer.IsEmpty) return 0;
            return Got(await connection.ReadAsync(buffer, Span(readTimeout), cancellationToken).ConfigureAwait(false));
        }

        public override async ValueTask WriteAsync(ReadOnlyMemory<byte> buffer, CancellationToken cancellationToken = default)
        {
            Open();
            if (!buffer.IsEmpty) await connection.WriteAsync(buffer, Span(writeTimeout), cancellationToken).ConfigureAwait(false);
        }
#endif

        protected override void Dispose(bool disposing)
        {
            closed = true;
            base.Dispose(disposing);
        }

        private int Got(int n)
        {
            if (n > 0) return n;
            throw new TavroTimeoutException($"read {connection}: no byte within {readTimeout} ms", Failure.ErrorTimeout);
        }

        private void Open()
        {
            if (closed) throw new ObjectDisposedException(nameof(ModuleStream));
        }

        private static TimeSpan Span(int ms) => ms == Timeout.Infinite ? Timeout.InfiniteTimeSpan : TimeSpan.FromMilliseconds(ms);

        private static int ToMilliseconds(TimeSpan t) =>
            t == Timeout.InfiniteTimeSpan ? Timeout.Infinite : (int)Math.Min(int.MaxValue, (long)Math.Ceiling(t.TotalMilliseconds));

        private static int CheckTimeout(int ms)
        {
            if (ms < 0 && ms != Timeout.Infinite) throw new ArgumentOutOfRangeException(nameof(ms), "a time-out is not negative (Timeout.Infinite waits without limit)");
            return ms;
        }
    }
}
