"""The package's version; the wheel build writes the library's release here."""

__version__ = "1.0.0"
