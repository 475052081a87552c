"""The version of liborvek, in a module of its own so that every module can name it without
importing the package (which imports them)."""

__version__ = "0.1.0"
