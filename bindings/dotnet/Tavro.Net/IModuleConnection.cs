using System;
using System.Collections.Generic;
using System.IO;
using System.Threading;
using System.Threading.Tasks;

namespace Tavro
{
    /// <summary>
    /// What a program does with a connection to a module (<see cref="ModuleConnection"/>
    /// implements it): for a fake module in the program's own tests. Each
    /// member is documented at <see cref="ModuleConnection"/>'s.
    /// </summary>
    public interface IModuleConnection : IDisposable
#if NET
        , IAsyncDisposable
#endif
    {
        /// <summary>The module's id (0 in the legacy edition).</summary>
        uint Id { get; }

        /// <summary>False once the connection was disposed (legacy edition: also once its module has gone).</summary>
        bool IsOpen { get; }

        /// <summary>The time-out of a read when none is given.</summary>
        TimeSpan ReadTimeout { get; set; }

        /// <summary>The time-out of a write when none is given.</summary>
        TimeSpan WriteTimeout { get; set; }

        /// <summary>Writes count bytes of buffer from offset within <see cref="WriteTimeout"/>.</summary>
        /// <param name="buffer">The bytes.</param>
        /// <param name="offset">Where they start.</param>
        /// <param name="count">How many.</param>
        /// <returns>How many bytes the module took.</returns>
        int Write(byte[] buffer, int offset, int count);

        /// <summary>Writes count bytes of buffer from offset within timeout.</summary>
        /// <param name="buffer">The bytes.</param>
        /// <param name="offset">Where they start.</param>
        /// <param name="count">How many.</param>
        /// <param name="timeout">How long to wait.</param>
        /// <returns>How many bytes the module took.</returns>
        int Write(byte[] buffer, int offset, int count, TimeSpan timeout);

        /// <summary>Reads at most count bytes into buffer from offset within <see cref="ReadTimeout"/>.</summary>
        /// <param name="buffer">Where the bytes go.</param>
        /// <param name="offset">Where in buffer.</param>
        /// <param name="count">At most how many.</param>
        /// <returns>How many bytes came: 0 when none came in time.</returns>
        int Read(byte[] buffer, int offset, int count);

        /// <summary>Reads at most count bytes into buffer from offset within timeout.</summary>
        /// <param name="buffer">Where the bytes go.</param>
        /// <param name="offset">Where in buffer.</param>
        /// <param name="count">At most how many.</param>
        /// <param name="timeout">How long to wait.</param>
        /// <returns>How many bytes came: 0 when none came in time.</returns>
        int Read(byte[] buffer, int offset, int count, TimeSpan timeout);

        /// <summary>Writes without holding a thread while it waits.</summary>
        /// <param name="buffer">The bytes.</param>
        /// <param name="offset">Where they start.</param>
        /// <param name="count">How many.</param>
        /// <param name="cancellationToken">Ends the write.</param>
        /// <returns>How many bytes the module took.</returns>
        Task<int> WriteAsync(byte[] buffer, int offset, int count, CancellationToken cancellationToken = default);

        /// <summary>Reads without holding a thread while it waits.</summary>
        /// <param name="buffer">Where the bytes go.</param>
        /// <param name="offset">Where in buffer.</param>
        /// <param name="count">At most how many.</param>
        /// <param name="cancellationToken">Ends the read.</param>
        /// <returns>How many bytes came: 0 when none came in time.</returns>
        Task<int> ReadAsync(byte[] buffer, int offset, int count, CancellationToken cancellationToken = default);

        /// <summary>A <see cref="Stream"/> over the connection.</summary>
        Stream GetStream();

        /// <summary>A reader of the module's bytes and touches, in order.</summary>
        ModuleEventReader CreateEventReader();

#if NET
        /// <summary>Writes without holding a thread while it waits.</summary>
        /// <param name="data">The bytes.</param>
        /// <param name="cancellationToken">Ends the write.</param>
        /// <returns>How many bytes the module took.</returns>
        ValueTask<int> WriteAsync(ReadOnlyMemory<byte> data, CancellationToken cancellationToken = default);

        /// <summary>Reads without holding a thread while it waits.</summary>
        /// <param name="buffer">Where the bytes go.</param>
        /// <param name="cancellationToken">Ends the read.</param>
        /// <returns>How many bytes came: 0 when none came in time.</returns>
        ValueTask<int> ReadAsync(Memory<byte> buffer, CancellationToken cancellationToken = default);

        /// <summary>Every touch report and pen lift, in order, as it comes.</summary>
        /// <param name="cancellationToken">Ends the sequence.</param>
        IAsyncEnumerable<TouchState> ReadTouchesAsync(CancellationToken cancellationToken = default);

        /// <summary>Every byte, in order, with the touches they complete.</summary>
        /// <param name="cancellationToken">Ends the sequence.</param>
        IAsyncEnumerable<ModuleEvent> ReadEventsAsync(CancellationToken cancellationToken = default);
#endif
    }
}
