"""A VMEC equilibrium served by a worker process: the safe way to use the library.

The library ends its process on a fatal error and holds one equilibrium per
process. :class:`Equilibrium` keeps both facts away from the caller: the
file is loaded once, lazily, in a worker process of its own, and every
computation runs there. A library stop becomes :class:`vorn.LibraryStop`;
the caller's interpreter goes on, and the next call starts from the loaded
equilibrium (the worker computes in a forked child, which the stop ended).
"""
from __future__ import annotations

import contextlib
import os
import threading
from typing import Any, Dict, Iterator, Optional, Sequence

from . import _checks
from ._sources import (AxisymmetricSource, Source, WoutSource, check_helicity_for_nfp, check_wout,
                       refuse_non_symmetric)
from ._stops import LibraryStop, OutputRelay, call_origin
from ._worker import WorkerClosed, WorkerDied, WorkerProcess, end_workers

__all__ = ["Equilibrium"]


def _format_call(name: str, **kwargs: Any) -> str:
    return f"{name}(" + ", ".join(f"{k}={v!r}" for k, v in kwargs.items()) + ")"


class Equilibrium:
    """A VMEC equilibrium, loaded once in a worker process and kept there.

    Parameters
    ----------
    path : str or os.PathLike
        VMEC ``wout`` file (NetCDF). It is checked at once (a NetCDF file
        with the variables of a wout file, stellarator-symmetric (lasym = F),
        finite Fourier arrays, no trailing blanks in the name); the
        equilibrium is loaded on first use. An axisymmetric (tokamak) file,
        ntor = 0, is transformed to Boozer angles by the package itself,
        surface by surface (see :meth:`vorn.FourierField.from_wout`).
    grid_refinement : int, optional
        Refinement of the library's Boozer transformation's angular grid;
        None picks it from the file's mpol, ntor and ns (the convergence
        study behind the rule is in bench/README.md).
        Not used for an axisymmetric file.
    radial_spline_order, angular_spline_order : int
        Orders (3 to 5) of the equilibrium splines.

    Notes
    -----
    Any number of equilibria may live in one interpreter, each with its own
    worker. Use it as a context manager or call :meth:`close`; the worker
    also ends with the interpreter.

    Examples
    --------
    >>> with vorn.Equilibrium("wout_QA.nc") as eq:
    ...     c = eq.coefficients(0.5)                 # helicity chosen from |B|
    ...     p = eq.profile([0.2, 0.4, 0.6, 0.8])     # a radial profile
    """

    def __init__(self, path: Any, *, grid_refinement: Optional[int] = None, radial_spline_order: int = 5,
                 angular_spline_order: int = 5) -> None:
        summary = check_wout(path)
        refuse_non_symmetric(summary)
        orders = _checks.spline_orders(radial_spline_order, angular_spline_order)
        if summary.axisymmetric:
            # A tokamak: the package's own Boozer transformation of each
            # surface (vorn.FourierField.from_wout); the library's grid
            # options do not apply.
            self._init(AxisymmetricSource(str(summary.path), _summary=summary), summary)
            return
        if grid_refinement is None:
            from ._resolution import LIBRARY_DEFAULT, default_grid_refinement

            grid_refinement = default_grid_refinement(summary.path) or LIBRARY_DEFAULT
        grid_refinement = _checks.integer("grid_refinement", grid_refinement, minimum=1)
        source = WoutSource(str(summary.path), grid_refinement, orders[0], orders[1], _summary=summary)
        self._init(source, summary)

    @classmethod
    def from_source(cls, source: Source) -> "Equilibrium":
        """An equilibrium loaded from a source object of the package's own (checked at once).

        The package builds its sources itself (:class:`Equilibrium`,
        :meth:`from_vmec_input`, :meth:`from_wout_boundary`); this is the
        common door they go through.
        """
        if not isinstance(source, Source):
            raise TypeError(f"source must be a vorn._sources.Source, got {type(source).__name__}")
        self = cls.__new__(cls)
        self._init(source, source.check())
        return self

    @classmethod
    def from_vmec_input(cls, vmec_input: Any, *, grid_refinement: Optional[int] = None,
                        radial_spline_order: int = 5, angular_spline_order: int = 5,
                        max_threads: Optional[int] = None) -> "Equilibrium":
        """A fixed-boundary equilibrium that VMEC++ solves in the worker, served like a file's.

        Parameters
        ----------
        vmec_input : vmecpp.VmecInput or path
            The input, or the path of an input file VMEC++ reads (JSON or
            INDATA). It is checked at once (VMEC++ accepts it, a 3-D
            boundary that does not intersect itself); the solve runs on
            first use, in the worker.
        grid_refinement : int, optional
            Refinement of the Boozer transformation's angular grid; None
            picks it from the input's mpol, ntor and final ns.
        radial_spline_order, angular_spline_order : int
            Orders (3 to 5) of the equilibrium splines, as for a file.
        max_threads : int, optional
            Threads of the VMEC++ solve; default ``VORN_NUM_THREADS``, else
            every core.

        Notes
        -----
        A solve that does not converge raises :class:`vorn.VmecSolveError`
        with VMEC++'s message on first use (and on every later one). Needs
        the extra ``vorn[vmec]``.
        """
        from ._vmecpp import open_equilibrium

        return open_equilibrium(cls, vmec_input, grid_refinement=grid_refinement,
                                radial_spline_order=radial_spline_order,
                                angular_spline_order=angular_spline_order, max_threads=max_threads)

    @classmethod
    def from_wout_boundary(cls, path: Any, **changes: Any) -> "Equilibrium":
        """The equilibrium VMEC++ solves for the boundary and profiles of a wout file.

        ``changes`` set ``vmecpp.VmecInput`` fields (``ns_array=[16]``,
        ``phiedge=...``) or the options of :meth:`from_vmec_input`; see
        :func:`vorn.vmec_input_from_wout` for what is taken from the file.
        """
        from ._vmecpp import open_wout_boundary

        return open_wout_boundary(cls, path, **changes)

    def _init(self, source: Source, summary: Any) -> None:
        self._source = source
        self._summary = summary
        self._worker: Optional[WorkerProcess] = None
        self._closed = False
        # Set by close(): a call or profile running in another thread ends its
        # workers and raises ValueError.
        self._closing = threading.Event()
        self._lock = threading.Lock()
        self._owner: Optional[int] = None  # the thread inside a call, while one runs
        # Where the worker's records go: None relays them to logging and
        # warnings; the command line prints them on standard error instead.
        self._line_handler = None

    # -- description ----------------------------------------------------------
    @property
    def source(self) -> Source:
        """What the worker loads (picklable; its ``key`` identifies the equilibrium)."""
        return self._source

    @property
    def path(self) -> Any:
        """The wout file (an absolute path)."""
        return getattr(self._summary, "path", None)

    @property
    def nfp(self) -> int:
        """Number of field periods (from the file, without loading)."""
        return int(self._summary.nfp)

    @property
    def grid_refinement(self) -> Optional[int]:
        """Grid refinement of the Boozer transformation."""
        return getattr(self._source, "grid_refinement", None)

    @property
    def worker_pid(self) -> Optional[int]:
        """Process id of the worker, or None while none runs."""
        w = self._worker
        return w.pid if w is not None and w.alive else None

    def __repr__(self) -> str:
        state = "closed" if self._closed else ("loaded" if self.worker_pid else "not loaded")
        return f"<vorn.Equilibrium {self._source.describe()} nfp={self.nfp} {state}>"

    # -- life cycle -----------------------------------------------------------
    def close(self) -> None:
        """Ends the worker. Calling it again does nothing; computing afterwards raises ValueError.

        Any thread may close: a call or profile running in another thread then
        ends its workers and raises ValueError; close returns once they ended.
        """
        self._closed = True
        self._closing.set()
        if self._owner != threading.get_ident():
            # The running call sees the flag within a tenth of a second.
            if self._lock.acquire(timeout=60.0):
                try:
                    w, self._worker = self._worker, None
                    if w is not None:
                        w.close()
                finally:
                    self._lock.release()
            else:  # pragma: no cover - a call that does not come back: end its worker anyway
                w = self._worker
                if w is not None:
                    w.send_kill()
        # else: called from inside a call of this thread (a progress callback);
        # that call ends the workers on its way out.
        cleanup = getattr(self, "_cleanup", None)  # the working files of a solved equilibrium
        if cleanup is not None:
            cleanup()

    @property
    def closed(self) -> bool:
        return self._closed

    def __enter__(self) -> "Equilibrium":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            w = self._worker
            if w is not None:
                w.close()
        except Exception:
            pass

    # An equilibrium owns a worker process: a copy would share it (and end it
    # when collected), a pickle could not carry it.
    def _not_copyable(self) -> TypeError:
        return TypeError(
            "a vorn.Equilibrium cannot be copied or pickled: it owns a worker process, which a copy would "
            "share and end. Open another equilibrium on the same file instead, e.g. "
            f"vorn.Equilibrium({str(self.path) if self.path else '...'!r}, grid_refinement="
            f"{self.grid_refinement}); to send it to another process, send the file name (or eq.source, "
            "which pickles) and open it there")

    def __reduce_ex__(self, protocol: Any) -> Any:
        raise self._not_copyable()

    def __copy__(self) -> "Equilibrium":
        raise self._not_copyable()

    def __deepcopy__(self, memo: Any) -> "Equilibrium":
        raise self._not_copyable()

    # -- calls ------------------------------------------------------------------
    def _closed_error(self, during: str = "") -> ValueError:
        if during:
            return ValueError(f"the Equilibrium was closed (by another thread or a callback) during {during}; "
                              "open a new vorn.Equilibrium to compute further")
        return ValueError("operation on a closed Equilibrium")

    @contextlib.contextmanager
    def _using(self) -> Iterator[None]:
        """Holds the equilibrium for one call or profile of this thread.

        A call from inside a running one of the same thread (a progress
        callback, a logging handler) would wait for itself forever; it is
        refused at once instead.
        """
        if self._closed:
            raise self._closed_error()
        if self._owner == threading.get_ident():
            raise RuntimeError(
                "this Equilibrium is already computing in this thread (the call was made from inside one of "
                "its own calls, e.g. from the progress callback of eq.profile): call it after the running "
                "call returns, or open a second vorn.Equilibrium on the same file for use inside the callback")
        with self._lock:
            self._owner = threading.get_ident()
            try:
                if self._closed:  # closed while this call waited for the one before
                    raise self._closed_error()
                yield
            finally:
                self._owner = None

    def _call(self, op: str, call: str, **kwargs: Any) -> Any:
        with self._using():
            if self._worker is None or not self._worker.alive:
                self._worker = WorkerProcess()
            worker = self._worker
            # The surface names the records of a computation; a load has none of its own.
            relay = OutputRelay(call_origin(self._source, kwargs if op != "load" else {}))
            worker.on_lines = relay.feed if self._line_handler is None else self._line_handler
            worker.key = self._source.key
            try:
                worker.submit(op, source=self._source, **kwargs)
                while True:
                    outcome = worker.poll(0.1)
                    if outcome is not None:
                        kind, value = outcome
                        break
                    if self._closing.is_set():
                        raise WorkerClosed()
            except WorkerDied as died:
                if not worker.alive:  # a stop while loading: the next call starts a new worker
                    self._worker = None
                raise LibraryStop(died.status, died.records, died.stderr, call,
                                  unsafe=bool(kwargs.get("unsafe"))) from None
            except WorkerClosed:
                self._worker = None
                end_workers([worker])
                raise self._closed_error(call) from None
            except BaseException:  # Ctrl-C: the call's state is unknown, end the worker
                self._worker = None
                end_workers([worker])
                raise
            finally:
                relay.end()
        if kind == "ok":
            return value
        raise value

    def load(self) -> Dict[str, Any]:
        """Loads the equilibrium now (normally done on first use).

        Returns nfp, R (m), psi_tor_edge (Wb) and the grid refinement.
        """
        return self._call("load", "load()", s=0.5)

    def iota(self, s: float) -> float:
        """Rotational transform on the flux surface s in (0, 1]."""
        s = _checks.flux_surface("s", s)
        return self._call("iota", _format_call("iota", s=s), s=s)

    def _coefficient_args(self, helicity: Any, max_fieldlines: Any, n_eta: Any, unsafe: Any) -> Dict[str, Any]:
        return dict(helicity=check_helicity_for_nfp(helicity, self.nfp),
                    max_fieldlines=_checks.integer("max_fieldlines", max_fieldlines, minimum=3),
                    n_eta=_checks.integer("n_eta", n_eta, minimum=2), unsafe=bool(unsafe))

    def coefficients(self, s: float, helicity: Any = "auto", *, max_fieldlines: int = 64, n_eta: int = 100,
                     unsafe: bool = False) -> Any:
        """Every bootstrap-current coefficient on the flux surface s.

        Parameters
        ----------
        s : float
            Normalised toroidal flux in (0, 1].
        helicity : "auto" or (int, int)
            (M_pol, N_tor) of the |B| contours, or "auto": chosen from the
            topology of the |B| contours on the surface.
        max_fieldlines : int
            Largest number of field lines of the flock (at least 3).
        n_eta : int
            Points of the pitch grid (at least 2).
        unsafe : bool
            Count failed physics sanity checks (``sanity_check_failed``)
            instead of stopping. Without it a failed check of the deviation
            from omnigeneity withholds only A, B, Lambda_A and Lambda_B
            (NaN, the check's message in ``offsets_withheld``); the checks of
            the flock's construction stop the surface.

        Returns
        -------
        vorn.BootstrapCoefficients

        Raises
        ------
        vorn.LibraryStop
            The library stopped the worker; ``.hint`` says what to change.
        """
        s = _checks.flux_surface("s", s)
        args = self._coefficient_args(helicity, max_fieldlines, n_eta, unsafe)
        call = _format_call("coefficients", s=s, helicity=args["helicity"])
        return self._call("coefficients", call, s=s, **args)

    def profile(self, s_values: Sequence[float], helicity: Any = "auto", *, workers: Optional[int] = None,
                progress: Any = True, max_fieldlines: int = 64, n_eta: int = 100, unsafe: bool = False) -> Any:
        """The coefficients on every surface of ``s_values``, computed in worker processes.

        Each of up to ``workers`` worker processes loads the equilibrium once
        and serves many surfaces, so a profile costs one load per worker, not
        one per surface.

        Parameters
        ----------
        s_values : sequence of float
            Flux surfaces in (0, 1], in any order; a value asked for twice
            is computed twice.
        helicity : "auto" or (int, int)
            As in :meth:`coefficients`; "auto" chooses it per surface.
        workers : int, optional
            Worker processes (default: the number of cores, at most one per
            surface).
        progress : bool or callable
            True: a progress bar (tqdm when installed, else a plain line on
            standard error) with done/total and the time left; False: none;
            a callable is called as ``progress(done, total)``.
        max_fieldlines, n_eta, unsafe
            As in :meth:`coefficients`.

        Returns
        -------
        Profile
            A failed surface becomes an entry of ``errors`` (keyed by its
            position in ``s_values``); the others go on.

        Raises
        ------
        KeyboardInterrupt
            On Ctrl-C, within about a second, after ending every worker; its
            ``partial`` attribute holds the profile of the surfaces finished
            so far.
        ValueError
            When the equilibrium is closed meanwhile (by another thread or
            the progress callback), after ending every worker.
        RuntimeError
            When called from inside a running call of the same equilibrium
            (for example its own progress callback).
        """
        from .profile import run_profile

        if self._closed:
            raise self._closed_error()
        return run_profile(self, s_values, helicity, workers=workers, progress=progress,
                           max_fieldlines=max_fieldlines, n_eta=n_eta, unsafe=unsafe)

    def bootstrap_current(self, s: Sequence[float], profiles: Any, helicity: Any = "auto", *,
                          collisionality: str = "finite", max_fieldlines: int = 64, n_eta: int = 100,
                          workers: Optional[int] = None, progress: Any = True, unsafe: bool = False,
                          coefficient: str = "general") -> Any:
        """The bootstrap current <j·B> (T A/m^2) on the surfaces ``s`` for the given kinetic profiles.

        Parameters
        ----------
        s : sequence of float
            Flux surfaces in (0, 1].
        profiles : vorn.KineticProfiles
            n_e (m^-3), T_e, T_i (eV) and Z_eff over s.
        helicity : "auto" or (int, int)
            As in :meth:`coefficients`.
        collisionality : "finite" or "collisionless"
            "finite": Redl's coefficients at the collisionalities nu_e*, nu_i*
            of the equivalent tokamak, whose connection length is the field
            line's length between |B| maxima, 2 pi q R with q = 1/abs(M iota - N)
            (1/abs(iota - N) for M = 1; 1/nfp for quasi-isodynamic contours,
            M = 0: one field period from mirror to mirror);
            "collisionless": nu* = 0.
        max_fieldlines, n_eta
            As in :meth:`coefficients`.
        unsafe : bool
            The sanity checks of the flock's construction (stellarator
            symmetry, |B| minimum at the origin) guard the trapped fraction
            and stop the surface unless ``unsafe=True``. A failed check of the
            deviation from omnigeneity, which enters only the offsets reported
            beside the current, withholds those offsets (NaN, the check's
            message in ``offsets_withheld`` of the surface's coefficients).
        coefficient : "general" or "omnigenous"
            The geometric factor g: "general", lambda_bB / f_t of each surface
            (any field; flagged where a resonance dominates lambda_bB);
            "omnigenous", (M G + N I)/(iota M - N) of the surface's
            helicity, smooth in iota (for loops on nearly quasi-symmetric
            boundaries, whose collisionless coefficient swings near rational iota).
        workers, progress
            As in :meth:`profile`: one load per worker, a progress bar;
            Ctrl-C raises KeyboardInterrupt with the finished surfaces in
            its ``partial`` attribute.

        Returns
        -------
        vorn.BootstrapCurrent
            A failed surface becomes an entry of ``errors`` (keyed by its
            position in ``s``); the others go on. The geometric factor is
            lambda_bB / f_t of each surface; ``flags`` and ``validity`` mark
            where the collisionless coefficient does not hold (nu_e* >= 1,
            nu_e* < nu*_crit, a dominating resonance, profiles in other units).
        """
        from .bootstrap import run_current

        if self._closed:
            raise ValueError("operation on a closed Equilibrium")
        return run_current(self, s, profiles, helicity, collisionality=collisionality,
                           max_fieldlines=max_fieldlines, n_eta=n_eta, workers=workers, progress=progress,
                           unsafe=unsafe, coefficient=coefficient)


def _cpu_count() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not Linux
        return os.cpu_count() or 1
