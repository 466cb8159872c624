namespace Tavro
{
    /// <summary>What a buffer of touch reports said last.</summary>
    public enum TouchKind
    {
        /// <summary>The bytes held no complete report and no pen lift.</summary>
        None = 0,
        /// <summary>The pen is down at <see cref="TouchState.X"/>, <see cref="TouchState.Y"/>.</summary>
        Touched = 1,
        /// <summary>The pen was lifted.</summary>
        Lifted = 2,
    }
}
