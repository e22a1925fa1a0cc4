"""vorn: bootstrap current of near-omnigenous stellarators in the 1/nu regime."""

__version__ = "0.1.0"
