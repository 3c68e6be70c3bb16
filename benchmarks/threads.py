"""Speed-up of independent studies run in several threads.

A study builds a feeder of the shape of ``feeders.py`` (100 buses by
default), wraps it in a network, makes a solver, solves, reads every bus's
potentials and every line's currents, and drops it all. Each thread runs its
own studies, sharing nothing with the others. For each solver kind and each
thread count N, the benchmark times N threads running the same number of
studies each, and prints the rate of studies (per second of wall time) and
the speed-up over one thread. Each figure is the best of a few repeats. The
machine's load average is printed before and after: other work on the
machine lowers the speed-ups.

Run it with the module installed, from the repository root::

    .venv/bin/python benchmarks/threads.py
    .venv/bin/python benchmarks/threads.py --buses 100 --studies 20 --threads 1 2 4 --repeats 3

On a free-threaded interpreter the threads run at once; on a GIL build the
engine work still runs detached from the interpreter, but the Python side of
each call takes turns.
"""

import argparse
import os
import sys
import sysconfig
import threading
import time

# NumPy's linear-algebra threads spin for a while after start-up: they would
# take cores from the threads measured here (the studies use none of them).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from feeders import MAX_ITERATIONS, METHODS, TOLERANCE, build  # noqa: E402

from load_flow_engine import cy_engine as cy  # noqa: E402

KINDS = ["backward_forward", "newton", "goldstein"]


def study(kind, buses):
    elements = build(buses)
    network = cy.CyElectricalNetwork(np.array(elements, dtype=object), len(elements))
    solver = METHODS[kind][1](network)
    iterations, error = solver.solve_load_flow(MAX_ITERATIONS[kind], TOLERANCE)
    if not error <= TOLERANCE:
        raise RuntimeError(f"{kind}: no convergence ({iterations}, {error})")
    for element in elements:
        if isinstance(element, cy.CyBus):
            element.get_potentials(4)
        elif isinstance(element, cy.CyBranch):
            element.get_side_currents(4, 4)


def run(kind, buses, threads, studies):
    """Seconds of wall time for `threads` threads running `studies` studies each."""
    start = threading.Barrier(threads + 1)
    errors = []

    def work():
        start.wait()
        try:
            for _ in range(studies):
                study(kind, buses)
        except Exception as e:  # reported after the run
            errors.append(e)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for w in workers:
        w.start()
    start.wait()
    t0 = time.perf_counter()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - t0
    if errors:
        raise errors[0]
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--buses", type=int, default=100)
    parser.add_argument("--studies", type=int, default=20, help="studies per thread")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--repeats", type=int, default=3, help="runs per figure; the fastest counts")
    parser.add_argument("--kinds", nargs="+", default=KINDS, choices=KINDS)
    args = parser.parse_args()

    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"Python {sys.version.split()[0]}{' free-threaded' if free_threaded else ''}, GIL "
          f"{'enabled' if gil else 'disabled'}; {os.cpu_count()} CPUs; load average {os.getloadavg()}")
    print(f"{args.studies} studies of {args.buses} buses per thread, best of {args.repeats}")
    for kind in args.kinds:
        study(kind, args.buses)  # warm-up
        rates = {}
        for n in args.threads:
            best = min(run(kind, args.buses, n, args.studies) for _ in range(args.repeats))
            rates[n] = n * args.studies / best
        base = rates.get(1)
        figures = ", ".join(f"{n} threads {rate:7.1f}/s" + (f" ({rate / base:4.2f}x)" if base else "")
                            for n, rate in rates.items())
        print(f"{METHODS[kind][0]:>16}: {figures}", flush=True)
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
