"""Installs the requirements of one optional extra of pyproject.toml into the
running interpreter's environment, without building the package itself:
``python tools/install_extra.py docs``."""
import subprocess
import sys
from pathlib import Path

try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib


def main(extra: str) -> int:
    pyproject = Path(__file__).resolve().parents[1] / "pyproject.toml"
    with open(pyproject, "rb") as f:
        extras = tomllib.load(f)["project"]["optional-dependencies"]
    if extra not in extras:
        print(f"no extra {extra!r} in {pyproject}; known: {', '.join(extras)}", file=sys.stderr)
        return 2
    return subprocess.call([sys.executable, "-m", "pip", "install", "-q", *extras[extra]])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
