"""Threads: calls on separate networks run side by side and give what they
give alone; calls on the same objects run one after the other; engine work
lets the collector and the exit of the interpreter go on; a fork() while a
thread is inside the engine leaves the child a usable engine; a thread's
first call meets a memory shortage as any call does. Each case runs in a
child interpreter, so that a hang, a crash or a sanitizer report fails that
case alone."""

import os
import pathlib
import sysconfig
import time

import pytest

pytestmark = pytest.mark.threads

HERE = pathlib.Path(__file__).parent
CALLS = HERE / "thread_calls.py"
STUDIES = HERE / "thread_studies.py"

pytestmark = pytest.mark.threads

# A thread-sanitized interpreter: fork() with threads, and address-space
# limits, are beyond what its runtime supports.
THREAD_SANITIZED = "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or "")
# Sanitizer runtimes reserve terabytes of address space.
ADDRESS_SANITIZED = os.environ.get("LFE_SANITIZED") == "1"


def run_script(run_child, script, *args):
    done = run_child(f"import runpy, sys; sys.argv = [{str(script)!r}, *{list(map(str, args))!r}]; "
                     f"runpy.run_path({str(script)!r}, run_name='__main__')", path=HERE)
    out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
    assert done.returncode == 0, f"exit {done.returncode}\n{out[-4000:]}\n{err[-4000:]}"
    assert "MISMATCH" not in out, out
    return out


@pytest.mark.parametrize("kind", ["newton", "goldstein", "backward_forward"])
def test_calls_on_the_objects_of_a_worker_solve_run_wholly_before_or_after_it(kind, run_child, tmp_path):
    out = run_script(run_child, CALLS, kind, tmp_path)
    assert "\nthread calls: " in out, out


def test_threads_on_separate_networks_get_what_each_study_gives_alone(run_child):
    out = run_script(run_child, STUDIES, "separate", 4, 6)
    assert out.startswith("ok separate: 24 studies"), out


def test_threads_sharing_one_network_never_break_it(run_child):
    out = run_script(run_child, STUDIES, "shared", 4, 400)
    assert out.startswith("shared: 1600 calls"), out


@pytest.mark.parametrize("kind", ["newton", "backward_forward"])
def test_a_collection_does_not_wait_for_a_worker_solve(kind, run_child):
    during, before, solving = run_script(run_child, STUDIES, "collect", kind).split()
    assert solving == "True"  # the solve lasts seconds: it was still running
    assert float(during) < float(before) + 0.1


# Python code run by a call (its pairs iterator, a rebound np.empty making
# its result) that waits for another thread's call on the same objects: no
# lock is held while it runs, so the other call goes through.
PYTHON_INSIDE_A_CALL = """
import threading, types
import numpy as np
import load_flow_engine.cy_engine as ce

a, b = ce.CyBus(1, np.array([7 + 0j])), ce.CyBus(1, np.array([1 + 0j]))
a.connect(b, [(0, 0)])
waited = []

def other_thread_reads():
    t = threading.Thread(target=b.get_potentials, args=(1,))
    t.start()
    t.join(20)
    waited.append(not t.is_alive())

def pairs():
    other_thread_reads()
    yield (0, 0)

def empty(*args, **kwargs):
    if threading.current_thread() is threading.main_thread():  # not for the other read's own array
        other_thread_reads()
    return np.empty(*args, **kwargs)

if CASE == "pairs":
    a.connect(b, pairs())
else:
    ce.np = types.SimpleNamespace(empty=empty, complex128=np.complex128, double=np.double)
    a.get_potentials(1)
print(waited)
"""


@pytest.mark.parametrize("case", ["pairs", "result array"])
def test_python_code_inside_a_call_may_wait_for_calls_on_the_same_objects(case, run_child):
    done = run_child(f"CASE = {case!r}\n" + PYTHON_INSIDE_A_CALL)
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-4000:]
    assert done.stdout.decode().split() == ["[True]"]


# Daemon threads in the engine when the main thread returns: solves (in
# their polls), a dense Jacobian (whose result array is made), two Newton
# solves of their own networks (one waits for the other's tape work), and a
# call waiting for a solve's network. They must leave quietly, and soon.
FINALISING = """
import threading, time
import load_flow_engine.cy_engine as ce
from netlist import chain_network
from test_feeder import SOLVERS, four_wire_feeder

def endless_solve(make):
    solver = make(four_wire_feeder().network())
    return solver, lambda: solver.solve_load_flow(10**9, -1.0)

if KIND == "jacobian":
    solver = ce.CyNewton(chain_network(700, 16), False)
    work = [solver.get_jacobian]
elif KIND == "two newton":
    solver, first = endless_solve(SOLVERS["newton"][0])
    other, second = endless_solve(SOLVERS["goldstein"][0])
    work = [first, second]
else:
    solver, solve = endless_solve(SOLVERS[KIND][0])
    work = [solve]
started = threading.Barrier(len(work) + 1)
for w in work:
    threading.Thread(target=lambda w=w: (started.wait(), w()), daemon=True).start()
started.wait()
time.sleep(0.2)
threading.Thread(target=solver.get_variables, daemon=True).start()
time.sleep(0.1)
print("returning", flush=True)
"""


@pytest.mark.parametrize("kind", ["newton", "goldstein", "backward_forward", "jacobian", "two newton"])
def test_daemon_threads_in_the_engine_leave_quietly_when_the_interpreter_finalises(kind, run_child):
    start = time.monotonic()
    done = run_child(f"KIND = {kind!r}\n" + FINALISING, path=HERE)
    elapsed = time.monotonic() - start
    err = done.stderr.decode(errors="replace")
    assert done.returncode == 0, f"exit {done.returncode}\n{err[-4000:]}"
    assert done.stdout.decode().split() == ["returning"], err[-4000:]
    assert elapsed < 60  # a hang bound: it takes a second or two


# fork() while a worker solves: in the child the worker is gone. Its objects
# are refused; new networks and solvers of every kind work and give what they
# give in the parent; then a pool of forked processes, made while a worker
# solves, runs studies.
FORK = """
import multiprocessing, os, sys, threading, time, warnings
import load_flow_engine.cy_engine as ce
from test_feeder import SOLVERS, four_wire_feeder
from thread_studies import study

warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads
solver = SOLVERS[KIND][0](four_wire_feeder().network())
started = threading.Event()
threading.Thread(target=lambda: (started.set(), solver.solve_load_flow(10**9, -1.0)), daemon=True).start()
started.wait()
time.sleep(0.2)
expected = [study(kind, 3) for kind in ("newton", "backward_forward")]
pid = os.fork()
if pid == 0:
    try:
        solver.get_variables()
        print("not refused", flush=True)
    except RuntimeError as e:
        print("refused" if "fork()" in str(e) else repr(e), flush=True)
    same = [study(kind, 3) for kind in ("newton", "backward_forward")] == expected
    print("same" if same else "MISMATCH child studies", flush=True)
    os._exit(0)
deadline = time.monotonic() + 60
while os.waitpid(pid, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        print("MISMATCH child hung", flush=True)
        break
    time.sleep(0.05)
with multiprocessing.get_context("fork").Pool(2) as pool:
    got = pool.starmap(study, [("goldstein", 5), ("backward_forward", 6)])
print("pool", "same" if got == [study("goldstein", 5), study("backward_forward", 6)] else "MISMATCH", flush=True)
"""


@pytest.mark.skipif(THREAD_SANITIZED, reason="the thread sanitizer's runtime does not support fork() with threads")
@pytest.mark.parametrize("kind", ["newton", "backward_forward"])
def test_a_child_forked_while_a_worker_solves_has_a_usable_engine(kind, run_child):
    done = run_child(f"KIND = {kind!r}\n" + FORK, path=HERE)
    out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
    assert done.returncode == 0, f"exit {done.returncode}\n{out[-4000:]}\n{err[-4000:]}"
    assert out.split("\n")[:3] == ["refused", "same", "pool same"], out + err[-4000:]


# A worker thread whose first call into the engine runs the address space
# out while it builds (a bus of a million ports, each on a node of its own):
# MemoryError, as for a thread that has called the engine before.
FIRST_CALL_OUT_OF_MEMORY = """
import resource, threading
import numpy as np
import load_flow_engine.cy_engine as ce

n = (1 << 20) - 1
potentials = np.zeros(n, complex)
outcome, go = [], threading.Event()

def first_call():
    go.wait()
    try:
        ce.CyBus(n, potentials)
        outcome.append("built")
    except MemoryError:
        outcome.append("MemoryError")

worker = threading.Thread(target=first_call)
worker.start()
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
limit = used + (MARGIN << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
go.set()
worker.join()
print(outcome[0])
"""


@pytest.mark.skipif(ADDRESS_SANITIZED or THREAD_SANITIZED,
                    reason="the call runs under an address-space limit, which the sanitizers' shadow memory exceeds")
@pytest.mark.parametrize("margin", [120, 160, 200])
def test_a_threads_first_call_that_runs_out_of_memory_raises_memory_error(margin, run_child):
    done = run_child(f"MARGIN = {margin}\n" + FIRST_CALL_OUT_OF_MEMORY, path=HERE)
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-4000:]
    assert done.stdout.decode().split() == ["MemoryError"]
