"""Sphinx configuration of the manual and the API reference (``make docs``).

The manual pages are Markdown (MyST) files in docs/manual; their Python
examples run in the tests (tests/python/test_session_readme.py). The
reference is built from the docstrings of the installed package (the
extension ``_vorn`` included), so it documents exactly what users import;
the tables of result fields are generated from the package's own
``COEFFICIENT_INFO`` and ``CURRENT_UNITS``, so they cannot go stale.
"""
import os
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
# The package of this tree first (the extension comes from the environment).
sys.path.insert(0, os.path.join(ROOT, "python"))

import vorn  # noqa: E402

# Public classes that live in private modules are shown under the name users
# import them by (vorn.CurrentProfile, not the module it is defined in).
for _name in vorn.__all__:
    _obj = getattr(vorn, _name, None)
    if isinstance(_obj, type) and _obj.__module__.startswith("vorn._"):
        _obj.__module__ = "vorn"

project = "vorn"
author = "the vorn developers"
copyright = "the vorn developers"
version = release = vorn.__version__

extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon", "sphinx.ext.mathjax", "myst_parser"]
exclude_patterns = ["_build", ".venv", "notes_*.md"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
myst_enable_extensions = ["dollarmath"]
myst_heading_anchors = 3
# Links from the manual to files of the repository (README.md, bench/README.md)
# are plain text in the built pages.
suppress_warnings = ["myst.xref_missing"]
templates_path = []
html_static_path = []
html_theme = "alabaster"
html_title = f"vorn {release}"

autodoc_member_order = "bysource"
autodoc_typehints = "description"
# Types of the package are shown by their names, without the private module they live in.
python_use_unqualified_type_names = True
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


# ---------------------------------------------------------------------------
# Tables generated from the package: every result with symbol, unit, meaning.
# ---------------------------------------------------------------------------
from docutils import nodes  # noqa: E402
from docutils.parsers.rst import Directive  # noqa: E402


def _symbol_node(symbol: str) -> nodes.Node:
    from vorn.plot import math_symbol

    tex = math_symbol(symbol)
    if tex.startswith("$") and tex.endswith("$"):
        return nodes.math(text=tex[1:-1])
    return nodes.Text(symbol)


def _table(header, rows, widths):
    table = nodes.table()
    group = nodes.tgroup(cols=len(header))
    table += group
    for w in widths:
        group += nodes.colspec(colwidth=w)
    head = nodes.thead()
    group += head
    body = nodes.tbody()
    group += body
    for target, cells in ((head, [header]), (body, rows)):
        for cells_row in cells:
            row = nodes.row()
            for cell in cells_row:
                entry = nodes.entry()
                para = nodes.paragraph()
                para += cell if isinstance(cell, nodes.Node) else nodes.Text(str(cell))
                entry += para
                row += entry
            target += row
    return table


class CoefficientTable(Directive):
    """Every field of BootstrapCoefficients: name, symbol, unit, meaning."""

    def run(self):
        from vorn import COEFFICIENT_INFO

        rows = [(nodes.literal(text=name), _symbol_node(info.symbol), info.unit or "1", info.definition)
                for name, info in COEFFICIENT_INFO.items()]
        return [_table(("Field", "Symbol", "Unit", "Meaning"), rows, (18, 14, 10, 58))]


class CurrentTable(Directive):
    """Every per-surface column of BootstrapCurrent: name, symbol, unit."""

    def run(self):
        from vorn.current import CURRENT_UNITS

        rows = [(nodes.literal(text=name), _symbol_node(symbol.replace("·", "")) if "j·B" not in symbol
                 else nodes.math(text=r"\langle j\cdot B\rangle"), unit or "1")
                for name, (symbol, unit) in CURRENT_UNITS.items()]
        return [_table(("Column", "Symbol", "Unit"), rows, (30, 30, 20))]


def setup(app):
    app.add_directive("vorn-coefficient-table", CoefficientTable)
    app.add_directive("vorn-current-table", CurrentTable)
    return {"parallel_read_safe": True}
