"""The start-up hook of the sanitizer run (tools/sanitize-env/sitecustomize.py).

The sanitizer run preloads the ASan runtime into every process the Python
tests start. The hook takes the preload away from programs that lie inside
the vmecpp package (VMEC++'s own, uninstrumented converter) and from nothing
else: our worker processes and interpreters must keep it, or the run would
silently stop checking them.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

HOOK_DIR = Path(__file__).resolve().parents[2] / "tools" / "sanitize-env"

# Each case starts a program and records whether it saw LD_PRELOAD.
CHILD = textwrap.dedent(r"""
    import json, os, subprocess, sys
    inside, outside, vmecpp_dir = sys.argv[1:4]
    # The value the sanitizer run sets; an empty preload changes nothing for the programs below.
    os.environ["LD_PRELOAD"] = os.environ.get("LD_PRELOAD", "")
    report = 'echo "${LD_PRELOAD+kept}${LD_PRELOAD-dropped}"'
    explicit = dict(os.environ, MARK="1")

    def seen(*args, **kwargs):
        return subprocess.run(*args, capture_output=True, text=True, check=True, **kwargs).stdout.strip()

    out = {
        "vmecpp program, absolute path": seen([inside]),
        "vmecpp program, relative to cwd": seen([os.path.join(".", "cpp", "tool")], cwd=vmecpp_dir),
        "vmecpp program, bytes path": seen([os.fsencode(inside)]),
        "vmecpp program, explicit env": seen([inside], env=explicit),
        "vmecpp program, Popen": subprocess.Popen([inside], stdout=subprocess.PIPE, text=True).communicate()[0].strip(),
        "program outside vmecpp": seen([outside]),
        "program on PATH": seen(["sh", "-c", report]),
        "shell command naming a vmecpp program": seen(inside, shell=True),
        "our interpreter": seen([sys.executable, "-c",
                                 "import os; print('kept' if 'LD_PRELOAD' in os.environ else 'dropped')"]),
        "caller's env left alone": "kept" if "LD_PRELOAD" in explicit and "LD_PRELOAD" in os.environ else "dropped",
    }
    print(json.dumps(out))
""")


def test_only_vmecpp_programs_lose_the_preload(tmp_path):
    script = '#!/bin/sh\necho "${LD_PRELOAD+kept}${LD_PRELOAD-dropped}"\n'
    vmecpp_dir = tmp_path / "site" / "vmecpp"
    (vmecpp_dir / "cpp").mkdir(parents=True)
    (vmecpp_dir / "__init__.py").write_text("raise ImportError('the hook must not import vmecpp')\n")
    inside, outside = vmecpp_dir / "cpp" / "tool", tmp_path / "tool"
    for path in (inside, outside):
        path.write_text(script)
        path.chmod(0o755)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HOOK_DIR), str(tmp_path / "site")]))
    result = subprocess.run([sys.executable, "-c", CHILD, str(inside), str(outside), str(vmecpp_dir)],
                            env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    dropped = {name for name, value in seen.items() if value == "dropped"}
    assert dropped == {"vmecpp program, absolute path", "vmecpp program, relative to cwd",
                       "vmecpp program, bytes path", "vmecpp program, explicit env", "vmecpp program, Popen"}, seen

