"""The figures of every benchmark script live in bench/results.json, one key
per script; a script replaces its own key and keeps the others."""
from __future__ import annotations

import json
from pathlib import Path
from typing import Any, Dict

RESULTS = Path(__file__).resolve().parent / "results.json"


def update_results(key: str, figures: Dict[str, Any], path: Path = RESULTS) -> None:
    data = json.loads(path.read_text()) if path.exists() else {}
    data[key] = figures
    path.write_text(json.dumps(data, indent=1) + "\n")
