"""Smallest demonstration: import the extension module and describe it."""
import _vorn
import vorn

methods = [name for name in dir(_vorn) if name.startswith("f90wrap_")]
print(f"vorn {vorn.__version__}: extension module _vorn with {len(methods)} methods")
