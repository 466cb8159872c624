namespace Tavro
{
    /// <summary>
    /// What a failure's reason means, as the library classifies it
    /// (TAVROErrorKind): the one classification of its reasons and the
    /// platform's.
    /// </summary>
    public enum TavroErrorKind
    {
        /// <summary>No failure (0).</summary>
        None = 0,
        /// <summary>No such module attached: unplugged, not attached, an unknown id, a channel broken by an unplug.</summary>
        Gone = 1,
        /// <summary>Another program or connection holds the module.</summary>
        InUse = 2,
        /// <summary>A transfer that did not complete in time.</summary>
        TimedOut = 3,
        /// <summary>A transfer ended by a cancel or by the connection's close.</summary>
        Cancelled = 4,
        /// <summary>A number out of range, id 0, a handle that is not open.</summary>
        BadArgument = 5,
        /// <summary>Anything else the platform reports.</summary>
        Other = 6,
    }
}
