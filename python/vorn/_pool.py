"""Running many worker calls at once: the engine of profiles and scans.

Tasks are grouped by their source (the equilibrium): a worker that holds an
equilibrium takes the next task of that equilibrium, so each worker loads
each file at most once, and a profile of one equilibrium on n workers costs
n loads, not one per surface. A library stop ends only the process that
computed the task (a worker computes in a child forked from the process that
holds the loaded equilibrium), so it fails that task alone and the worker
takes the next one without a load; a worker killed as a whole is replaced by
a fresh one.
Ctrl-C ends every worker at once and raises KeyboardInterrupt with the
outcomes so far in ``exc.partial_outcomes``; a second Ctrl-C during that
clean-up does not cut it short. A ``cancel`` event set by another thread
(an equilibrium closed meanwhile, a scan called off) ends the workers the
same way and raises :class:`PoolCancelled`.
"""
from __future__ import annotations

import os
from collections import OrderedDict, deque
from dataclasses import dataclass
from multiprocessing.connection import wait
from typing import Any, Callable, Deque, Dict, Hashable, List, Optional, Tuple

from ._stops import LibraryStop, OutputRelay, call_origin
import threading

from ._worker import WorkerDied, WorkerProcess, end_workers

__all__ = ["Task", "run_tasks", "PoolCancelled"]


class PoolCancelled(RuntimeError):
    """The tasks were called off (their ``cancel`` event was set); every worker has ended."""

Outcome = Tuple[str, Any]  # ("ok", value) or ("error", exception)


@dataclass
class Task:
    """One call for a worker: the operation, its source and arguments."""

    source: Any
    op: str
    kwargs: Dict[str, Any]
    call: str
    """How the call is named in errors, e.g. coefficients(s=0.5, helicity=(1, 0))."""


@dataclass
class _Slot:
    worker: Optional[WorkerProcess] = None
    key: Hashable = None
    task: Optional[int] = None
    relay: Optional[OutputRelay] = None


# A worker joins an equilibrium that other workers already serve only when
# that leaves it at least this many points: a load costs many points.
_POINTS_WORTH_A_LOAD = 2


def _next_task(slot: _Slot, pending: "OrderedDict[Hashable, Deque[int]]", slots: List[_Slot],
               force: bool = False) -> Optional[int]:
    """The next task for an idle slot: its own equilibrium first, then one that no
    worker serves, then the one with the most points per worker, if worth a load."""
    if slot.key in pending and pending[slot.key]:
        return pending[slot.key].popleft()
    best, best_share = None, None
    for key, queue in pending.items():
        if not queue:
            continue
        serving = sum(1 for s in slots if s.key == key and s is not slot)
        share = len(queue) / (serving + 1)
        if serving and share < _POINTS_WORTH_A_LOAD and not force:
            continue
        if best_share is None or (serving == 0) > (best_serving == 0) or (
                (serving == 0) == (best_serving == 0) and share > best_share):
            best, best_share, best_serving = key, share, serving
    if best is None:
        return None
    return pending[best].popleft()


def run_tasks(tasks: List[Task], workers: int, on_done: Callable[[int, Outcome], None],
              warm: Optional[WorkerProcess] = None,
              cancel: Optional[threading.Event] = None,
              spares: Optional[List[WorkerProcess]] = None) -> List[Optional[Outcome]]:
    """Runs ``tasks`` on up to ``workers`` worker processes.

    ``on_done(index, outcome)`` is called in this thread as each task ends.
    ``warm``: a worker that already holds the first task's equilibrium
    (used first; ended with the others on Ctrl-C).
    ``cancel``: once set (by any thread), every worker is ended within a
    fraction of a second and :class:`PoolCancelled` is raised.
    ``spares``: workers started beforehand that hold no equilibrium yet
    (their interpreter start overlapped with other work); taken from the
    list before new ones are started, and ended with the others.

    Returns the outcomes in task order.
    """
    outcomes: List[Optional[Outcome]] = [None] * len(tasks)
    pending: "OrderedDict[Hashable, Deque[int]]" = OrderedDict()
    for k, t in enumerate(tasks):
        pending.setdefault(t.source.key, deque()).append(k)
    slots = [_Slot() for _ in range(max(1, min(workers, len(tasks))))]
    # Each worker's library threads get an equal share of the cores, so that
    # several workers do not oversubscribe the machine (unless the caller
    # set VORN_NUM_THREADS, which every worker then keeps).
    threads = max(1, (os.cpu_count() or 1) // len(slots))
    if warm is not None and warm.alive and not warm.busy and warm.key is not None:
        slots[0].worker, slots[0].key = warm, warm.key
    remaining = len(tasks)

    def start(slot: _Slot, force: bool = False) -> None:
        k = _next_task(slot, pending, slots, force)
        if k is None:
            return
        task = tasks[k]
        key = task.source.key
        if slot.worker is not None and slot.key != key:
            slot.worker.close()  # one equilibrium per process: a new file needs a new worker
            slot.worker = None
        if slot.worker is None or not slot.worker.alive:
            slot.worker = None
            while spares and slot.worker is None:
                spare = spares.pop()
                if spare.alive and spare.key is None and spare.threads == threads:
                    slot.worker = spare
                else:
                    spare.close()
            if slot.worker is None:
                slot.worker = WorkerProcess(threads=threads)
        slot.key = slot.worker.key = key
        slot.relay = OutputRelay(call_origin(task.source, task.kwargs))
        slot.worker.on_lines = slot.relay.feed
        slot.task = k
        slot.worker.submit(task.op, source=task.source, **task.kwargs)

    def finish(slot: _Slot, outcome: Outcome) -> None:
        nonlocal remaining
        k = slot.task
        assert k is not None
        slot.task = None
        if slot.relay is not None:
            slot.relay.end()
        outcomes[k] = outcome
        remaining -= 1
        on_done(k, outcome)

    def check_cancel() -> None:
        if cancel is not None and cancel.is_set():
            raise PoolCancelled("the tasks were called off")

    try:
        check_cancel()
        for slot in slots:
            start(slot)
        while remaining:
            check_cancel()
            busy = [s for s in slots if s.task is not None and s.worker is not None]
            if not busy:  # every worker idle with points left: never wait for nothing
                start(slots[0], force=True)
                continue
            conns = [s.worker.reply_connection for s in busy]
            wait([c for c in conns if c is not None], timeout=0.2)
            for slot in busy:
                worker = slot.worker
                assert worker is not None
                try:
                    outcome = worker.poll(0)
                except WorkerDied as died:
                    task = tasks[slot.task]  # type: ignore[index]
                    outcome = ("error", LibraryStop(died.status, died.records, died.stderr, task.call))
                    if not worker.alive:  # ended while loading; a stop in a call leaves it loaded
                        slot.worker, slot.key = None, None
                if outcome is None:
                    continue
                finish(slot, outcome)
                start(slot)
    except BaseException as exc:
        end_workers([slot.worker for slot in slots] + [warm])
        for slot in slots:
            slot.worker = None
        if isinstance(exc, KeyboardInterrupt):
            exc.partial_outcomes = outcomes  # type: ignore[attr-defined]
        raise
    if warm is not None:
        # Workers other than the caller's own end here; the caller's stays warm.
        for slot in slots:
            if slot.worker is not None and slot.worker is not warm:
                slot.worker.close()
    else:
        for slot in slots:
            if slot.worker is not None:
                slot.worker.close()
    return outcomes
