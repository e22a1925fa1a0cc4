"""Worker side of :func:`vorn.run_isolated` (run as ``python -m vorn._isolated``)."""
import pickle
import runpy
import sys
import traceback
import types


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
    if len(argv) > 4:
        # Python's own output goes to a file of its own; standard output
        # (descriptor 1) keeps the library's records alone, which the caller
        # relays to its logger and warnings.
        sys.stdout = open(argv[4], "w", buffering=1)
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
    sys.stdout.flush()
    sys.stderr.flush()
    with open(result_path, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
