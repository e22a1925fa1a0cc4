"""Worker side of :func:`vorn.run_isolated` (run as ``python -m vorn._isolated``)."""
import io
import pickle
import runpy
import sys
import traceback
import types
from typing import Any


PRINTED_MARK = "\x02"  # not a line boundary of str.splitlines


class _Marked(io.TextIOBase):
    """Standard output of the isolated function: each line with PRINTED_MARK in front."""

    def __init__(self, raw: Any) -> None:
        self.raw = raw
        self.pending = ""

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        self.pending += text
        *lines, self.pending = self.pending.split("\n")
        for line in lines:
            self.raw.write(PRINTED_MARK + line + "\n")
        if lines:
            self.raw.flush()
        return len(text)

    def flush(self) -> None:
        self.raw.flush()

    def finish(self) -> None:
        if self.pending:
            self.raw.write(PRINTED_MARK + self.pending + "\n")
            self.pending = ""
        self.raw.flush()


def _load_main(path: str) -> None:
    # The caller's script, imported without running its __main__ block, so
    # that functions defined there can be unpickled.
    namespace = runpy.run_path(path, run_name="__mp_main__")
    module = types.ModuleType("__mp_main__")
    module.__dict__.update(namespace)
    sys.modules["__main__"] = sys.modules["__mp_main__"] = module


def main(argv) -> int:
    from vorn import _records

    _records.pass_through()  # the caller reads the records from this process's standard output
    header_path, body_path, result_path = argv[1:4]
    if len(argv) > 4 and argv[4] == "--mark-printed":
        # Python's own lines carry a mark; the unmarked lines on descriptor 1
        # are the library's records, which the caller relays to its logger
        # and warnings. One stream keeps the order of both.
        sys.stdout = _Marked(sys.stdout)
    with open(header_path, "rb") as f:
        header = pickle.load(f)
    for p in reversed(header["sys_path"]):
        if p not in sys.path:
            sys.path.insert(0, p)
    if header["main_path"]:
        _load_main(header["main_path"])
    try:
        with open(body_path, "rb") as f:
            fn, args, kwargs = pickle.load(f)
        outcome = ("ok", fn(*args, **kwargs))
    except BaseException as exc:  # reported to the caller, not here
        exc.__traceback__ = None
        outcome = ("error", exc)
        detail = traceback.format_exc()
    try:
        data = pickle.dumps(outcome)
    except Exception as exc:  # an unpicklable result or exception
        if outcome[0] == "ok":
            data = pickle.dumps(("error", TypeError(f"the result of the isolated call cannot be pickled: {exc}")))
        else:
            data = pickle.dumps(("error", RuntimeError(detail)))
    if isinstance(sys.stdout, _Marked):
        sys.stdout.finish()
    sys.stdout.flush()
    sys.stderr.flush()
    with open(result_path, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
