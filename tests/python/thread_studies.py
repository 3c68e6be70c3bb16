"""Work for several threads at once, run in a child interpreter by
test_threads.py (a crash or a sanitizer report then fails one test only).

Run as a script: thread_studies.py CASE [ARGS]. Each case prints one summary
line; "MISMATCH" anywhere fails it.

  separate THREADS ROUNDS  threads that each build, solve, read and drop
                           feeders of their own, every solver kind in turn;
                           each study's bytes against the same study alone.
  shared THREADS CALLS     threads making random calls on one feeder: solves,
                           reads, updates, new and dropped solvers.
  collect KIND             gc.collect() on the main thread while a worker
                           solves: prints its time then, its time before,
                           and whether the worker was still solving.
"""

import gc
import random
import sys
import threading
import time

import numpy as np

import load_flow_engine.cy_engine as ce
from test_feeder import SOLVERS, Z2, four_wire_feeder, iterations_lasting

KINDS = ["newton", "goldstein", "backward_forward"]


def study(kind, seed):
    """A feeder whose second line depends on `seed`, solved by `kind`; every
    value read from it, as bytes. Everything is dropped on return."""
    feeder = four_wire_feeder()
    feeder.objects["l2"].update_line_parameters((Z2 * (1 + seed / 50)).ravel())
    make, tolerance = SOLVERS[kind]
    solver = make(feeder.network())
    out = [repr(solver.solve_load_flow(50, tolerance)), feeder.potentials().tobytes(),
           b"".join(c.tobytes() for c in feeder.currents().values()), solver.get_variables().tobytes()]
    if kind != "backward_forward":
        out += [solver.get_residuals().tobytes(), solver.get_jacobian().tobytes(), repr(solver.analyse_jacobian())]
    return out


def separate(threads, rounds):
    plan = [[(KINDS[(t + r) % len(KINDS)], t * rounds + r) for r in range(rounds)] for t in range(threads)]
    got = [[] for _ in range(threads)]
    start = threading.Barrier(threads)

    def run(t):
        start.wait()
        for kind, seed in plan[t]:
            got[t].append(study(kind, seed))

    workers = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    mismatches = sum(got[t][r] != study(*plan[t][r]) for t in range(threads) for r in range(rounds))
    print(f"{'MISMATCH' if mismatches else 'ok'} separate: {threads * rounds} studies, {mismatches} differ")


def shared(threads, calls):
    feeder = four_wire_feeder()
    network = feeder.network()
    o = feeder.objects
    solvers = [SOLVERS[kind][0](network) for kind in KINDS]
    counts = {"calls": 0, "refused": 0}

    def any_solver(rng):
        try:
            return solvers[rng.randrange(len(solvers))]
        except (IndexError, ValueError):  # emptied meanwhile
            return None

    def drop(rng):
        try:
            solvers.pop(rng.randrange(len(solvers)))
        except (IndexError, ValueError):  # emptied meanwhile
            pass

    def newton(rng):
        s = any_solver(rng)
        return s if isinstance(s, ce.CyAbstractNewton) else None

    actions = [
        lambda rng: (s := any_solver(rng)) and s.solve_load_flow(rng.randrange(1, 4), -1.0),
        lambda rng: o["b4"].get_potentials(4),
        lambda rng: o["l3"].get_side_currents(4, 4),
        lambda rng: o["l2"].update_line_parameters((Z2 * rng.uniform(0.5, 1.5)).ravel()),
        lambda rng: o["b2"].initialize_potentials(np.full(4, 200.0 + 10j)),
        lambda rng: solvers.append(SOLVERS[rng.choice(KINDS)][0](network)),
        lambda rng: len(solvers) > 1 and drop(rng),
        lambda rng: (s := any_solver(rng)) and s.set_variables(s.get_variables()),
        lambda rng: (s := newton(rng)) and s.get_residuals(),
        lambda rng: (s := newton(rng)) and s.analyse_jacobian(),
    ]
    start = threading.Barrier(threads)
    lock = threading.Lock()

    def run(t):
        rng = random.Random(t)
        start.wait()
        refused = 0
        try:
            for _ in range(calls):
                try:
                    rng.choice(actions)(rng)
                except RuntimeError:  # a solve that met a singular or non-finite state
                    refused += 1
        except BaseException as e:
            print(f"MISMATCH thread {t}: {e!r}", flush=True)
            raise
        with lock:
            counts["calls"] += calls
            counts["refused"] += refused

    workers = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    del solvers[:]
    gc.collect()
    print(f"shared: {counts['calls']} calls, {counts['refused']} refused")


def collect(kind):
    solver = SOLVERS[kind][0](four_wire_feeder().network())
    iterations = iterations_lasting(kind, 3.0)
    garbage = [[[] for _ in range(1000)] for _ in range(100)]
    for g in garbage:
        g.append(g)  # cycles for the collector to find
    del garbage
    start = time.perf_counter()
    gc.collect()
    before = time.perf_counter() - start
    worker = threading.Thread(target=solver.solve_load_flow, args=(iterations, -1.0))
    worker.start()
    time.sleep(0.3)
    start = time.perf_counter()
    gc.collect()
    during = time.perf_counter() - start
    solving = worker.is_alive()
    worker.join()
    print(during, before, solving)


if __name__ == "__main__":
    case, args = sys.argv[1], sys.argv[2:]
    if case == "collect":
        collect(args[0])
    else:
        {"separate": separate, "shared": shared}[case](*map(int, args))
