"""Scans over flux surfaces and equilibria, one worker process per point.

The library holds one Boozer field per process and ends the process on
fatal errors, so every scan point loads its field in a process of its own.
"""
from __future__ import annotations

import concurrent.futures as cf
import multiprocessing
import os
import sys
from dataclasses import asdict, dataclass, fields
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Union

from . import _checks

__all__ = ["ScanTask", "scan", "compute_task"]


@dataclass(frozen=True)
class ScanTask:
    """One scan point: a VMEC equilibrium, a flux surface and the helicity.

    Parameters
    ----------
    vmec_file : str
        VMEC "wout" file (made absolute when the task is checked).
    s : float
        Normalised toroidal flux in (0, 1].
    m_pol, n_tor : int
        Helicity of the |B| contours ((1, 0) for quasi-axisymmetry).
    max_fieldlines, n_eta : int
        Flock size and pitch-grid points.
    unsafe : bool
        Count failed sanity checks instead of stopping (see vorn.unsafe_mode).
    """

    vmec_file: str
    s: float
    m_pol: int
    n_tor: int
    max_fieldlines: int = 64
    n_eta: int = 100
    unsafe: bool = False

    def checked(self) -> "ScanTask":
        """The task with its arguments checked and the file made absolute."""
        return ScanTask(
            vmec_file=str(_checks.netcdf_file("vmec_file", self.vmec_file)),
            s=_checks.flux_surface("s", self.s),
            m_pol=_checks.integer("m_pol", self.m_pol),
            n_tor=_checks.integer("n_tor", self.n_tor),
            max_fieldlines=_checks.integer("max_fieldlines", self.max_fieldlines, minimum=3),
            n_eta=_checks.integer("n_eta", self.n_eta, minimum=2),
            unsafe=bool(self.unsafe),
        )


def compute_task(task: ScanTask) -> Dict[str, Any]:
    """Run one scan point in the current process and return its row.

    Loads the Boozer field, so the process must not hold another
    equilibrium; a fatal library error ends the process.
    """
    from .coefficients import bootstrap_coefficients
    from .fields import BoozerField

    with BoozerField(task.vmec_file, task.s) as field:
        result = bootstrap_coefficients(field, task.m_pol, task.n_tor, max_fieldlines=task.max_fieldlines,
                                        n_eta=task.n_eta, unsafe=task.unsafe)
    return {**asdict(task), **result.as_dict(), "error": None}


def _run_task(task: ScanTask, isolate: bool) -> Dict[str, Any]:
    """Worker entry: one scan point, optionally in a process of its own."""
    if not isolate:
        return compute_task(task)
    from .safety import FatalLibraryError, run_isolated

    try:
        return run_isolated(compute_task, task, echo=False)
    except FatalLibraryError as exc:
        return {**asdict(task), "error": str(exc)}


def _default_executor(n_tasks: int, max_workers: Optional[int]) -> cf.Executor:
    """A local process pool that starts every task in a fresh process."""
    workers = max_workers or max(1, min(n_tasks, os.cpu_count() or 1))
    kwargs: Dict[str, Any] = {"max_workers": workers, "mp_context": multiprocessing.get_context("spawn")}
    if sys.version_info >= (3, 11):
        kwargs["max_tasks_per_child"] = 1
    return cf.ProcessPoolExecutor(**kwargs)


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


def _report_progress(done: int, total: int, row: Dict[str, Any]) -> None:
    status = "ok" if row.get("error") is None else "FAILED"
    name = os.path.basename(str(row.get("vmec_file", "")))
    print(f"vorn scan: {done}/{total} done ({name}, s = {row.get('s')}: {status})", file=sys.stderr, flush=True)


def scan(tasks: Iterable[Union[ScanTask, Mapping[str, Any]]], executor: Optional[cf.Executor] = None, *,
         progress: Union[bool, Callable[[int, int, Dict[str, Any]], None]] = True, isolate: bool = True,
         max_workers: Optional[int] = None) -> List[Dict[str, Any]]:
    """Compute the bootstrap coefficients of many scan points in worker processes.

    Parameters
    ----------
    tasks : iterable of ScanTask or dict
        The scan points; a dict holds the fields of :class:`ScanTask`.
    executor : concurrent.futures.Executor, optional
        Where the points run. Default: a local process pool whose workers
        are started fresh ("spawn") for every task. A Dask cluster serves
        through ``distributed.Client(...).get_executor()``.
    progress : bool or callable
        True prints one line per finished point to stderr; a callable is
        called as ``progress(done, total, row)``.
    isolate : bool
        Run every point in a fresh process of its own, started by the
        executor's worker (default). A fatal library error then becomes a
        row with an ``error`` text instead of killing the worker, and
        long-lived workers (Dask) never hold a Boozer field. With False the
        executor must give every task a fresh process, as the default pool does.
    max_workers : int, optional
        Size of the default pool (default: the number of CPUs).

    Returns
    -------
    list of dict
        One row per task, in task order: the task's fields, every field of
        :class:`vorn.BootstrapCoefficients`, and ``error`` (None, or the
        library's explanation when the point failed).
    """
    checked = [_as_task(t).checked() for t in tasks]
    if not checked:
        return []
    if progress is True:
        report = _report_progress
    elif progress:
        report = progress
    else:
        report = None
    own = executor is None
    pool = _default_executor(len(checked), max_workers) if own else executor
    rows: List[Optional[Dict[str, Any]]] = [None] * len(checked)
    try:
        futures = {pool.submit(_run_task, task, isolate): k for k, task in enumerate(checked)}
        done = 0
        for fut in cf.as_completed(futures):
            k = futures[fut]
            try:
                row = fut.result()
            except Exception as exc:  # the worker itself failed
                row = {**asdict(checked[k]), "error": f"{type(exc).__name__}: {exc}"}
            rows[k] = row
            done += 1
            if report is not None:
                report(done, len(checked), row)
    finally:
        if own:
            pool.shutdown(wait=True)
    return rows  # type: ignore[return-value]
