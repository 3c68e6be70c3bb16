"""CPU time to join ports into one node and to take them out again, per size.

Each shape is timed for every size given (2**16 and 2**17 ports by default):

- ``connect new``: N one-port buses, each joined by ``bus.connect(ground,
  [(0, 0)])``, so that each new bus's node survives and absorbs the shared
  node; then the buses are deleted;
- ``shared neutral``: N one-port buses joined one by one to one shared bus
  (``neutral.connect(bus, [(0, 0)])``), the usual shape of a large feeder's
  neutral or ground, whose node survives every join; then the buses are
  deleted;
- ``one connect``: one call ``bus.connect(ground, [(k, 0) for k in range(N)])``
  on a bus of N ports, each pair's node of the bus surviving; then the bus is
  deleted, its N ports leaving one node;
- ``connect_ports``: one bus of N ports joins them all with one call, so the
  node of port 0 absorbs the others one at a time; then the bus is deleted;
- ``connect_side``: one switch whose side-1 port is joined by
  ``switch.connect_side(bus, [(0, 0)], True)`` to N one-port buses in turn,
  each bus's node surviving; then the buses are deleted;
- ``disconnect``: N one-port buses on one shared node each disconnected in
  turn (the time of the removal), then deleted.

It prints the CPU time of the joins and of the removal for each size, with
the ratio to the size before: near 2 per doubling is linear growth, near 4
quadratic. Run it with the module installed, from the repository root::

    .venv/bin/python benchmarks/joins.py
    .venv/bin/python benchmarks/joins.py --sizes 16384 32768 --shapes "connect new" disconnect
"""

import argparse
import gc
import time

import numpy as np

from load_flow_engine import cy_engine as cy


def one_port_buses(n):
    return [cy.CyBus(1, np.zeros(1, complex)) for _ in range(n)]


# Each shape builds its elements and returns (join, remove): the two timed
# steps. The elements live in lists that `remove` empties, so that deleting
# them is part of the removal.


def connect_new(n):
    ground, buses = cy.CyGround(), one_port_buses(n)

    def join():
        for bus in buses:
            bus.connect(ground, [(0, 0)])

    return join, buses.clear


def neutral_joins(n):
    """N one-port buses and the joins that put them on one shared bus's node."""
    neutral, buses = cy.CyBus(1, np.zeros(1, complex)), one_port_buses(n)

    def join():
        for bus in buses:
            neutral.connect(bus, [(0, 0)])

    return buses, join


def shared_neutral(n):
    buses, join = neutral_joins(n)
    return join, buses.clear


def one_connect(n):
    ground, held = cy.CyGround(), [cy.CyBus(n, np.zeros(n, complex))]
    pairs = [(k, 0) for k in range(n)]
    return lambda: held[0].connect(ground, pairs), held.clear


def connect_ports(n):
    held = [cy.CyBus(n, np.zeros(n, complex))]
    ports = np.arange(n, dtype=np.int32)
    return lambda: held[0].connect_ports(ports), held.clear


def connect_side(n):
    switch, buses = cy.CySwitch(1), one_port_buses(n)

    def join():
        for bus in buses:
            switch.connect_side(bus, [(0, 0)], True)

    return join, buses.clear


def disconnect(n):
    buses, join = neutral_joins(n)

    def remove():
        for bus in buses:
            bus.disconnect()

    return join, remove


SHAPES = {
    "connect new": connect_new,
    "shared neutral": shared_neutral,
    "one connect": one_connect,
    "connect_ports": connect_ports,
    "connect_side": connect_side,
    "disconnect": disconnect,
}


def timed(join, remove):
    """CPU seconds of join(), then of remove()."""
    start = time.process_time()
    join()
    joined = time.process_time()
    remove()
    return joined - start, time.process_time() - joined


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[2**16, 2**17])
    parser.add_argument("--shapes", nargs="+", choices=list(SHAPES), default=list(SHAPES))
    args = parser.parse_args()
    gc.disable()  # no collection pauses inside the timed loops
    for name in args.shapes:
        print(f"{name}:")
        previous = None
        for n in args.sizes:
            times = timed(*SHAPES[name](n))
            ratios = ""
            if previous:
                ratios = "".join(f"  {what} x{t / max(p, 1e-9):.1f}"
                                 for what, t, p in zip(("join", "removal"), times, previous))
            print(f"  {n:>8} ports  join {times[0] * 1e3:9.1f} ms  removal {times[1] * 1e3:9.1f} ms{ratios}",
                  flush=True)
            previous = times


if __name__ == "__main__":
    main()
