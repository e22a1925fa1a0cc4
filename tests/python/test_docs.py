"""The API reference (``make docs``) lists every public name of the package,
so that a name added to ``vorn.__all__`` cannot be left out of it."""
import re
from pathlib import Path

import vorn

ROOT = Path(__file__).resolve().parents[2]


def test_the_reference_documents_every_public_name():
    text = (ROOT / "docs" / "api.rst").read_text()
    documented = set(re.findall(r"^\.\. auto\w+:: vorn\.(\w+)", text, flags=re.M))
    public = {name for name in vorn.__all__ if not name.startswith("__")}
    assert public - documented == set(), "add these to docs/api.rst"
    assert documented - public - {"objectives", "plot", "simsopt"} == set(), "not public: remove from docs/api.rst"
