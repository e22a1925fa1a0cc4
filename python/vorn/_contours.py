"""Topology of the |B| contours of a field on its flux surface.

A sub-level set {B <= B_min + f (B_max - B_min)} (and the super-level set
{B >= B_max - f (B_max - B_min)}) of a near-omnigenous field is, for f not
too small, a band that winds around the torus the way the |B| contours do:
poloidally in a mirror-like (quasi-isodynamic) field, toroidally in a
quasi-axisymmetric one, helically in a quasi-helical one. The components
of a level set on a periodic grid are found by a union-find that carries,
for every grid point, its offset from the root in the unrolled plane; a
closed loop through a component then yields the lattice vector it winds
by, (turns in theta, field periods in phi).
"""
from __future__ import annotations

from math import gcd
from typing import Dict, List, Optional, Tuple

import numpy as np

__all__ = ["level_set_windings", "Winding"]

# (turns in theta, field periods in phi), primitive, with the first nonzero entry positive;
# (0, 0) for a component that does not wind, None for one that winds in two independent directions.
Winding = Optional[Tuple[int, int]]


def _primitive(a: int, b: int) -> Tuple[int, int]:
    g = gcd(a, b) or 1
    a, b = a // g, b // g
    if a < 0 or (a == 0 and b < 0):
        a, b = -a, -b
    return a, b


def level_set_windings(mask: np.ndarray) -> List[Winding]:
    """Windings of the connected components of ``mask`` on a doubly periodic grid.

    ``mask[i, j]`` marks grid point (theta_i, phi_j); neighbours are the four
    adjacent points, periodic in both directions. Returns one entry per
    component (see :data:`Winding`).
    """
    return [w for w, _ in components(mask)]


def components(mask: np.ndarray) -> List[Tuple[Winding, np.ndarray]]:
    """The connected components of ``mask`` on a doubly periodic grid: for each, its
    winding and the unrolled (i, j) positions of its points, shape (k, 2)."""
    n_t, n_p = mask.shape
    parent: Dict[Tuple[int, int], Tuple[int, int]] = {}
    offset: Dict[Tuple[int, int], Tuple[int, int]] = {}
    loops: Dict[Tuple[int, int], List[Tuple[int, int]]] = {}

    def find(x: Tuple[int, int]) -> Tuple[Tuple[int, int], Tuple[int, int]]:
        path = []
        while parent[x] != x:
            path.append(x)
            x = parent[x]
        root = x
        # Compress: offsets relative to the root, nearest the root first.
        acc = (0, 0)
        for y in reversed(path):
            o = offset[y]
            acc = (acc[0] + o[0], acc[1] + o[1])
            parent[y], offset[y] = root, acc
        return root, (offset[path[0]] if path else (0, 0))

    points = list(zip(*np.nonzero(mask)))
    for p in points:
        parent[p] = p
        offset[p] = (0, 0)
        loops[p] = []
    for i, j in points:
        for (di, dj) in ((1, 0), (0, 1)):
            q = ((i + di) % n_t, (j + dj) % n_p)
            if q not in parent:
                continue
            ra, oa = find((i, j))
            rb, ob = find(q)
            d = (oa[0] + di - ob[0], oa[1] + dj - ob[1])
            if ra == rb:
                if d != (0, 0):
                    loops[ra].append((d[0] // n_t, d[1] // n_p))
            else:
                parent[rb], offset[rb] = ra, d
                loops[ra].extend(loops.pop(rb))
    members: Dict[Tuple[int, int], List[Tuple[int, int]]] = {}
    for p in points:
        root, o = find(p)
        members.setdefault(root, []).append((root[0] + o[0], root[1] + o[1]))
    out: List[Tuple[Winding, np.ndarray]] = []
    for root, vectors in loops.items():
        if parent[root] != root:
            continue
        pos = np.array(members[root], dtype=float)
        if not vectors:
            out.append(((0, 0), pos))
            continue
        first = _primitive(*vectors[0])
        if all(v[0] * first[1] - v[1] * first[0] == 0 for v in vectors):
            out.append((first, pos))
        else:
            out.append((None, pos))
    return out
