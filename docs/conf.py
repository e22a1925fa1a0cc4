"""Sphinx configuration of the API reference (``make docs``).

The reference is built from the docstrings of the installed package (the
extension ``_vorn`` included), so it documents exactly what users import.
"""
import os
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
# The package of this tree first (the extension comes from the environment).
sys.path.insert(0, os.path.join(ROOT, "python"))

import vorn  # noqa: E402

project = "vorn"
author = "the vorn developers"
copyright = "the vorn developers"
version = release = vorn.__version__

extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon"]
exclude_patterns = ["_build", "readme_sections", ".venv"]
templates_path = []
html_static_path = []
html_theme = "alabaster"
html_title = f"vorn {release}"

autodoc_member_order = "bysource"
autodoc_typehints = "description"
autodoc_default_options = {"members": True, "show-inheritance": True}
napoleon_numpy_docstring = True
napoleon_google_docstring = False
napoleon_use_ivar = True
# Optional packages the reference mentions but does not need.
autodoc_mock_imports = ["simsopt", "vmecpp", "matplotlib", "distributed", "dask"]
nitpicky = False
# Docstrings write |B|, |grad s|, |iota - N/M| ... as in the physics: plain text, not substitutions.
rst_prolog = """
.. |B| replace:: \\|B\\|
.. |grad s| replace:: \\|grad s\\|
.. |n| replace:: \\|n\\|
.. |grad psi| replace:: \\|grad psi\\|
.. |iota - N/M| replace:: \\|iota - N/M\\|
.. |I_tor| replace:: \\|I_tor\\|
.. |I_tor - enclosed| replace:: \\|I_tor - enclosed\\|
.. |I_new(s)| replace:: \\|I_new(s)\\|
.. |I_new(s) - I(s)| replace:: \\|I_new(s) - I(s)\\|
"""
