"""Scans over flux surfaces and equilibria on worker processes.

Points are grouped by equilibrium (file and Boozer-grid setting): a worker
that holds an equilibrium computes the next point of the same equilibrium by
moving its field to the point's surface, so each worker loads each file at
most once. A point that stops the library fails alone, and the worker goes
on from its loaded equilibrium; a point whose worker is killed from outside
fails alone, and a fresh worker takes over. Workers are started as
fresh isolated interpreters (``python -I``), never by
importing the caller's script, so a
scan needs no ``if __name__ == "__main__":`` guard.
"""
from __future__ import annotations

import concurrent.futures as cf
import math
import os
import threading
import uuid
from dataclasses import asdict, dataclass, fields
from typing import Any, Callable, Dict, Hashable, Iterable, List, Mapping, Optional, Tuple, Union

from . import _checks
from ._pool import PoolCancelled, Task, run_tasks
from ._progress import make_progress
from ._sources import AxisymmetricSource, WoutSource, check_helicity_for_nfp, check_wout

__all__ = ["ScanTask", "scan", "run_group"]


@dataclass(frozen=True)
class ScanTask:
    """One scan point: a VMEC equilibrium, a flux surface and the helicity.

    Parameters
    ----------
    vmec_file : str
        VMEC "wout" file (made absolute when the task is checked).
    s : float
        Normalised toroidal flux in (0, 1].
    m_pol, n_tor : int, optional
        Helicity of the |B| contours ((1, 0) for quasi-axisymmetry); both
        None (default) choose it from the |B| contours ("auto").
    max_fieldlines, n_eta : int
        Flock size and pitch-grid points.
    unsafe : bool
        Count failed sanity checks instead of stopping (see vorn.unsafe_mode).
    grid_refinement : int, optional
        Boozer-grid refinement; None picks it from the file.
    """

    vmec_file: str
    s: float
    m_pol: Optional[int] = None
    n_tor: Optional[int] = None
    max_fieldlines: int = 64
    n_eta: int = 100
    unsafe: bool = False
    grid_refinement: Optional[int] = None

    def checked(self) -> "ScanTask":
        """The task with its arguments checked and the file made absolute."""
        if (self.m_pol is None) != (self.n_tor is None):
            raise ValueError("give both m_pol and n_tor, or neither (the helicity is then chosen from |B|)")
        return ScanTask(
            vmec_file=str(check_wout(self.vmec_file).path),
            s=_checks.flux_surface("s", self.s),
            m_pol=None if self.m_pol is None else _checks.integer("m_pol", self.m_pol),
            n_tor=None if self.n_tor is None else _checks.integer("n_tor", self.n_tor),
            max_fieldlines=_checks.integer("max_fieldlines", self.max_fieldlines, minimum=3),
            n_eta=_checks.integer("n_eta", self.n_eta, minimum=2),
            unsafe=bool(self.unsafe),
            grid_refinement=(None if self.grid_refinement is None
                             else _checks.integer("grid_refinement", self.grid_refinement, minimum=1)),
        )

    @property
    def helicity(self) -> Any:
        return "auto" if self.m_pol is None else (self.m_pol, self.n_tor)


def _as_task(item: Union[ScanTask, Mapping[str, Any]]) -> ScanTask:
    if isinstance(item, ScanTask):
        return item
    if isinstance(item, Mapping):
        known = {f.name for f in fields(ScanTask)}
        unknown = set(item) - known
        if unknown:
            raise ValueError(f"unknown task keys: {sorted(unknown)}; allowed: {sorted(known)}")
        return ScanTask(**item)
    raise TypeError(f"a task must be a ScanTask or a mapping, got {type(item).__name__}")


def _sources(tasks: List[ScanTask], identities: Optional[Mapping[str, Any]] = None) -> List[Task]:
    """Worker calls of the checked tasks, one source per (file, grid refinement).

    ``identities``: the files' identities when the scan started (a job on a
    cluster checks them again later): a worker refuses a file that changed
    since, so one scan never mixes two versions of a file.
    """
    import dataclasses

    from ._resolution import LIBRARY_DEFAULT, default_grid_refinement

    summaries: Dict[str, Any] = {}
    refinement: Dict[str, int] = {}
    out = []
    for t in tasks:
        if t.vmec_file not in summaries:
            summaries[t.vmec_file] = check_wout(t.vmec_file)
            if identities and identities.get(t.vmec_file) is not None:
                summaries[t.vmec_file] = dataclasses.replace(summaries[t.vmec_file],
                                                             identity=identities[t.vmec_file])
        summary = summaries[t.vmec_file]
        helicity = check_helicity_for_nfp(t.helicity, summary.nfp)
        k = t.grid_refinement
        if k is None and not summary.axisymmetric:  # chosen from the file's |B| only when needed
            if t.vmec_file not in refinement:
                refinement[t.vmec_file] = default_grid_refinement(t.vmec_file) or LIBRARY_DEFAULT
            k = refinement[t.vmec_file]
        if summary.axisymmetric:  # a tokamak: the package's own Boozer transformation, no library grid
            source: Any = AxisymmetricSource(t.vmec_file, _summary=summary)
        else:
            source = WoutSource(t.vmec_file, k, _summary=summary)
        out.append(Task(source, "coefficients",
                        dict(s=t.s, helicity=helicity, max_fieldlines=t.max_fieldlines, n_eta=t.n_eta,
                             unsafe=t.unsafe),
                        f"coefficients(s={t.s!r}, helicity={helicity!r}) of {os.path.basename(t.vmec_file)}"))
    return out


def _row(task: ScanTask, outcome: Tuple[str, Any]) -> Dict[str, Any]:
    kind, value = outcome
    if kind == "ok":
        return {**asdict(task), **value.as_dict(), "error": None}
    row = {**asdict(task), "error": f"{type(value).__name__}: {value}"}
    hint = getattr(value, "hint", None)
    if hint:
        row["hint"] = hint
    return row


# Jobs of scans running in this process on behalf of a cluster (scan id ->
# their cancel events), and the scans called off here.
_jobs_lock = threading.Lock()
_running_jobs: Dict[str, List[threading.Event]] = {}
_called_off: set = set()


def call_off(scan_id: str) -> int:
    """Ends the jobs of the scan ``scan_id`` running in this process, and refuses its later ones.

    The caller of an interrupted scan runs this on every cluster worker
    (``Client.run``): the jobs compute in child processes of the cluster
    worker, which cancelling the jobs' futures would leave running. Returns
    the number of jobs called off.
    """
    with _jobs_lock:
        _called_off.add(scan_id)
        events = list(_running_jobs.get(scan_id, ()))
    for event in events:
        event.set()
    return len(events)


def run_group(tasks: List[ScanTask], workers: int = 1, scan_id: Optional[str] = None,
              identities: Optional[Mapping[str, Any]] = None) -> List[Dict[str, Any]]:
    """Computes checked scan points in worker processes started here; one row per point.

    This is what a cluster worker runs for one group of points (one
    equilibrium): the library runs in a child process of the cluster worker,
    so a library stop fails single points and never the cluster worker.
    ``scan_id`` names the scan, so that :func:`call_off` can end the job;
    ``identities`` are those of the files when the scan started.
    """
    calls = _sources(tasks, identities)
    cancel = threading.Event()
    if scan_id is not None:
        with _jobs_lock:
            if scan_id in _called_off:
                cancel.set()
            _running_jobs.setdefault(scan_id, []).append(cancel)
    try:
        outcomes = run_tasks(calls, workers, lambda k, o: None, cancel=cancel)
    except PoolCancelled:
        outcomes = [("error", RuntimeError("not computed: the scan was interrupted"))] * len(tasks)
    finally:
        if scan_id is not None:
            with _jobs_lock:
                events = _running_jobs.get(scan_id, [])
                if cancel in events:
                    events.remove(cancel)
                if not events:
                    _running_jobs.pop(scan_id, None)
    return [_row(t, o if o is not None else ("error", RuntimeError("not computed")))
            for t, o in zip(tasks, outcomes)]


def scan(tasks: Iterable[Union[ScanTask, Mapping[str, Any]]], executor: Optional[cf.Executor] = None, *,
         progress: Union[bool, Callable[[int, int, Dict[str, Any]], None]] = True,
         max_workers: Optional[int] = None, chunk_size: Optional[int] = None,
         isolate: bool = True) -> List[Dict[str, Any]]:
    """Compute the bootstrap coefficients of many scan points in worker processes.

    Parameters
    ----------
    tasks : iterable of ScanTask or dict
        The scan points; a dict holds the fields of :class:`ScanTask`.
    executor : concurrent.futures.Executor, optional
        Default None: worker processes of this machine, at most
        ``max_workers`` (default: the number of cores). With an executor
        (e.g. a Dask cluster's ``distributed.Client(...).get_executor()``)
        every group of points of one equilibrium, split into chunks of at
        most ``chunk_size`` points, runs as one job there: the job loads the
        equilibrium once in a child process and computes its points.
    progress : bool or callable
        True shows the progress (done/total, time left); a callable is
        called as ``progress(done, total, row)``; False shows nothing.
    max_workers : int, optional
        Worker processes of the local path.
    chunk_size : int, optional
        Points per job on an executor (default: a group split evenly over
        ``max_workers`` jobs, or one job per equilibrium).
    isolate : bool
        Kept for older callers: every point runs in a worker process, so
        only True is accepted.

    Returns
    -------
    list of dict
        One row per task, in task order: the task's fields, every field of
        :class:`vorn.BootstrapCoefficients`, and ``error`` (None, or
        "<exception type>: <text>" when the point failed, with ``hint``
        when the library's stop has a known cause).

    Raises
    ------
    KeyboardInterrupt
        On Ctrl-C, after ending the workers; ``exc.partial`` holds the rows
        so far (None for points not finished).
    """
    from .equilibrium import _cpu_count

    if not isolate:
        raise ValueError("scan always computes in worker processes; isolate=False is no longer available")
    checked = [_as_task(t).checked() for t in tasks]
    if not checked:
        return []
    calls = _sources(checked)  # every file and helicity checked before anything starts
    workers = _checks.integer("max_workers", max_workers, minimum=1) if max_workers is not None else _cpu_count()
    rows: List[Optional[Dict[str, Any]]] = [None] * len(checked)
    if callable(progress):
        user = progress
        bar = make_progress(False, len(checked), "vorn scan", unit="point")
    else:
        user = None
        bar = make_progress(progress, len(checked), "vorn scan", unit="point")

    def done(k: int, row: Dict[str, Any]) -> None:
        rows[k] = row
        bar.step(row.get("error") is None)
        if user is not None:
            user(bar.done, bar.total, row)

    try:
        if executor is None:
            run_tasks(calls, workers, lambda k, o: done(k, _row(checked[k], o)))
        else:
            _scan_on(executor, checked, calls, done, workers if max_workers is not None else None, chunk_size)
    except KeyboardInterrupt as exc:
        bar.close()
        exc.partial = list(rows)  # type: ignore[attr-defined]
        raise
    bar.close()
    return rows  # type: ignore[return-value]


def _scan_on(executor: cf.Executor, checked: List[ScanTask], calls: List[Task],
             done: Callable[[int, Dict[str, Any]], None], jobs_per_group: Optional[int],
             chunk_size: Optional[int]) -> None:
    groups: Dict[Hashable, List[int]] = {}
    for k, call in enumerate(calls):
        groups.setdefault(call.source.key, []).append(k)
    chunks: List[List[int]] = []
    for members in groups.values():
        size = chunk_size or math.ceil(len(members) / (jobs_per_group or 1))
        size = max(1, _checks.integer("chunk_size", size, minimum=1))
        chunks += [members[i:i + size] for i in range(0, len(members), size)]
    scan_id = uuid.uuid4().hex
    client = getattr(executor, "_client", None)  # a Dask cluster's executor
    if client is None or not callable(getattr(client, "run", None)):
        client = None
    identities = {call.source.path: call.source.identity for call in calls}
    futures = {executor.submit(run_group, [checked[k] for k in chunk], 1, scan_id if client else None, identities):
               chunk for chunk in chunks}
    try:
        for fut in cf.as_completed(futures):
            chunk = futures[fut]
            try:
                rows = fut.result()
            except Exception as exc:  # the job itself failed (its cluster worker died)
                rows = [{**asdict(checked[k]), "error": f"{type(exc).__name__}: {exc}"} for k in chunk]
            for k, row in zip(chunk, rows):
                done(k, row)
    except BaseException:
        _stop_jobs(futures, client, scan_id)
        raise


def _run_everywhere(client: Any, fn: Callable[..., Any], *args: Any) -> None:
    """``fn(*args)`` on every cluster worker; a worker that cannot be reached is skipped."""
    try:
        client.run(fn, *args, on_error="ignore")
    except TypeError:  # older Dask: no on_error
        client.run(fn, *args)


def _stop_jobs(futures: Dict[cf.Future, List[int]], client: Any, scan_id: str) -> None:
    """Cancels the pending jobs and ends the running ones on every cluster worker.

    A second Ctrl-C meanwhile does not cut the clean-up short.
    """
    steps = [lambda: [fut.cancel() for fut in futures]]
    if client is not None:
        steps.append(lambda: _run_everywhere(client, call_off, scan_id))
    while steps:
        try:
            steps[0]()
        except KeyboardInterrupt:
            continue
        except Exception:  # pragma: no cover - a cluster that went away has nothing left to end
            pass
        steps.pop(0)
