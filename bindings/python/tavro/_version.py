"""The package's version. The wheel build (scripts/python-wheels.sh) writes the
library's release here; a copy run from the source tree says so."""

__version__ = "0+source"
