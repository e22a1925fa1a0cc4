"""Interpreter start-up hook of ``make sanitize`` (put on PYTHONPATH by tools/sanitize.sh only).

The sanitizer run preloads the AddressSanitizer runtime (LD_PRELOAD) into the
test interpreter, and every process started from it inherits the preload. That
is what we want for our own processes -- the interpreter running the tests,
the worker processes of a session, the interpreters the tests start -- since
they all load the instrumented extension. It is not what we want for the
programs VMEC++ ships and runs itself (its Fortran converter of INDATA input
files): they are not built with the sanitizers, and a report from one of them
is about VMEC++'s third-party code, not ours.

This hook therefore changes one thing: a program that lies inside the
installed ``vmecpp`` package is started without LD_PRELOAD. Every other
launch, including our worker processes, keeps its environment unchanged.
"""
from __future__ import annotations

import functools
import os
import subprocess
import sys

_DROPPED = ("LD_PRELOAD",)
_UNSET = object()
_vmecpp_root = _UNSET
_popen_signature = None


def _vmecpp_dir():
    """Real path of the installed vmecpp package, or None; found without importing it."""
    global _vmecpp_root
    if _vmecpp_root is _UNSET:
        _vmecpp_root = None
        try:
            import importlib.util
            found = importlib.util.find_spec("vmecpp")
        except (ImportError, ValueError):
            found = None
        locations = list(getattr(found, "submodule_search_locations", None) or [])
        if locations:
            _vmecpp_root = os.path.realpath(locations[0])
    return _vmecpp_root


def _program(args, executable):
    """The file a Popen call runs (shell=False), as given."""
    if executable is not None:
        return executable
    if isinstance(args, (str, bytes, os.PathLike)):
        return args
    try:
        return next(iter(args))
    except (TypeError, StopIteration):
        return None


def _is_vmecpp_program(program, cwd) -> bool:
    root = _vmecpp_dir()
    if root is None or program is None:
        return False
    try:
        path = os.fsdecode(program)
    except TypeError:
        return False
    if os.sep not in path:
        return False  # looked up on PATH: not one of the package's files
    if not os.path.isabs(path):
        path = os.path.join(os.fsdecode(cwd) if cwd is not None else os.getcwd(), path)
    path = os.path.realpath(path)
    try:
        return os.path.commonpath([path, root]) == root
    except ValueError:
        return False


_original_init = subprocess.Popen.__init__


@functools.wraps(_original_init)
def _init(self, *args, **kwargs):
    global _popen_signature
    if _popen_signature is None:
        import inspect
        _popen_signature = inspect.signature(_original_init)
    try:
        bound = _popen_signature.bind(self, *args, **kwargs)
    except TypeError:
        return _original_init(self, *args, **kwargs)  # let Popen name the wrong call
    given = bound.arguments
    if given.get("shell") or not _is_vmecpp_program(
            _program(given.get("args"), given.get("executable")), given.get("cwd")):
        return _original_init(self, *args, **kwargs)
    env = given.get("env")
    env = dict(os.environ if env is None else env)
    for name in _DROPPED:
        env.pop(name, None)
        env.pop(os.fsencode(name), None)
    given["env"] = env
    return _original_init(*bound.args, **bound.kwargs)


subprocess.Popen.__init__ = _init


def _run_shadowed_hook() -> None:
    """Runs the sitecustomize this one hides on the path (a distribution's own), if there is one."""
    import importlib.machinery
    import importlib.util
    here = os.path.realpath(os.path.dirname(__file__))
    rest = [p for p in sys.path if os.path.realpath(p or os.curdir) != here]
    found = importlib.machinery.PathFinder.find_spec("sitecustomize", rest)
    if found is None or found.loader is None:
        return
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)


_run_shadowed_hook()
