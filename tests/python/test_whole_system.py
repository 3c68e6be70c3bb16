"""Whole networks solved by every method that applies to them: the bundled
substation example and a generated sixty-bus feeder. Every element's
equations are evaluated in NumPy on the values read back, and the methods
must land on the same potentials."""

import functools
import math
import runpy
import types
from pathlib import Path

import numpy as np
import pytest

import load_flow_engine.cy_engine as ce
from element_laws import (Law, admittance_law, compute_power, current_law, delta_law, power_law, star_law,
                          three_phase_currents)
import netlist
from netcheck import close, largest, node_sums, shunt_line_currents, star_voltages
from netlist import SEQUENCE, Netlist, balanced


def load_example():
    path = Path(__file__).resolve().parents[2] / "examples" / "substation_feeder.py"
    return types.SimpleNamespace(**runpy.run_path(str(path), run_name="substation_feeder"))


ex = load_example()

LAWS = {"power": power_law, "admittance": admittance_law, "current": current_law}
STAR = {"power": ce.CyPowerLoad, "admittance": ce.CyAdmittanceLoad, "current": ce.CyCurrentLoad}
DELTA = {"power": ce.CyDeltaPowerLoad, "admittance": ce.CyDeltaAdmittanceLoad, "current": ce.CyDeltaCurrentLoad}

# Each method with the tolerance it reaches on these systems.
SOLVERS = {
    "newton": (netlist.SOLVERS["newton_optimized"], 1e-10),
    "goldstein": (netlist.SOLVERS["goldstein_armijo"], 1e-10),
    "backward_forward": (netlist.SOLVERS["backward_forward"], 1e-12),
}


class System:
    """A network with its nodes and the parameters of its lines and loads:
    lines[name] = (y, z); loads[name] = (law, delta, values, bus)."""

    def __init__(self):
        self.net, self.lines, self.loads = Netlist(), {}, {}
        self.network = None  # when built outside the Netlist, in the builder's element order

    def engine_network(self):
        return self.network if self.network is not None else self.net.network()


# --- the bundled example ------------------------------------------------------


def example_system():
    """The example's network, with its nodes rebuilt from its wiring."""
    network, named = ex.build()
    system = System()
    system.network = network
    net = system.net
    net.add("src", named["source"], 4)
    net.add("mv_ref", named["mv_reference"], 1)
    net.add("tr", named["transformer"], 7)
    for k, bus in enumerate(named["buses"]):
        net.add(f"b{k}", bus, 4)
    net.add("gnd", named["ground"], 1)
    net.add("lv_ref", named["lv_reference"], 1)
    join = net.nodes.join
    join(("src", 3), ("mv_ref", 0))
    for i in range(3):
        join(("tr", i), ("src", i))
    for i in range(4):
        join(("tr", 3 + i), ("b0", i))
    join(("gnd", 0), ("lv_ref", 0))
    join(("b0", 3), ("gnd", 0))
    for (start, end, length), line in zip(ex.SEGMENTS, named["lines"]):
        name = f"l{start}_{end}"
        net.add(name, line, 9)
        system.lines[name] = (ex.Y_PER_KM * length, ex.Z_PER_KM * length)
        for i in range(4):
            join((name, i), (f"b{start}", i))
            join((name, 4 + i), (f"b{end}", i))
        join((name, 8), ("gnd", 0))
    for delta, table, loads in ((False, ex.STAR_LOADS, named["star_loads"]),
                                (True, ex.DELTA_LOADS, named["delta_loads"])):
        for bus, powers in table.items():
            name, ports = f"{'delta' if delta else 'star'}{bus}", 3 if delta else 4
            net.add(name, loads[bus], ports)
            system.loads[name] = ("power", delta, np.array(powers, complex), f"b{bus}")
            for i in range(ports):
                join((name, i), (f"b{bus}", i))
    net.add("flex", named["flexible"], 4)
    for i in range(4):
        join(("flex", i), (f"b{ex.FLEXIBLE_BUS}", i))
    return system


def check_example(system):
    o = system.net.objects
    close(star_voltages(o["src"].get_potentials(4)), ex.U_MV / math.sqrt(3) * SEQUENCE)
    assert o["src"].get_potentials(4)[3] == 0 and o["b0"].get_potentials(4)[3] == 0
    v1, v2 = o["tr"].get_side_potentials(3, 4)
    expected = three_phase_currents("D", "y", 11, ex.TRANSFORMER_Z2, ex.TRANSFORMER_YM, ex.TRANSFORMER_K, v1, v2)
    for got, want in zip(o["tr"].get_side_currents(3, 4), expected):
        close(got, want)
    v = o[f"b{ex.FLEXIBLE_BUS}"].get_potentials(4)
    dv = v[:3] - v[3]
    powers = np.array([compute_power(Law(*ex.FLEXIBLE_P_CONTROL), Law(*ex.FLEXIBLE_Q_CONTROL),
                                     ex.FLEXIBLE_PROJECTION, ex.FLEXIBLE_LIMITS, abs(u), s)
                       for u, s in zip(dv, ex.FLEXIBLE_POWER)])
    close(o["flex"].get_powers(4), powers)
    close(o["flex"].get_currents(4), star_law(lambda s, u: np.conj(s / u), powers, v))
    # Phase a sags below the control's 225 V and gives up active power.
    assert abs(dv[0]) < 220 and 0.5 * ex.FLEXIBLE_POWER[0].real < powers[0].real < ex.FLEXIBLE_POWER[0].real - 500


# --- a generated feeder -------------------------------------------------------

U = balanced(230)
Z_KM = np.array([[0.25 + 0.31j, 0.06 + 0.21j, 0.06 + 0.18j, 0.06 + 0.20j],
                 [0.06 + 0.21j, 0.25 + 0.30j, 0.06 + 0.21j, 0.06 + 0.19j],
                 [0.06 + 0.18j, 0.06 + 0.21j, 0.25 + 0.31j, 0.06 + 0.20j],
                 [0.06 + 0.20j, 0.06 + 0.19j, 0.06 + 0.20j, 0.27 + 0.33j]])
Y_KM = 1e-5 * np.array([[0.2 + 9.0j, -1.9j, -1.3j, -2.2j], [-1.9j, 0.2 + 9.1j, -1.9j, -1.7j],
                        [-1.3j, -1.9j, 0.2 + 9.0j, -2.2j], [-2.2j, -1.7j, -2.2j, 0.3 + 9.4j]])


def symmetric(rng, scale):
    m = scale * (rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4)))
    return (m + m.T) / 2


def generated_feeder(buses=60, seed=20240611):
    """A random radial four-wire feeder with unbalanced star and delta loads
    of every kind. Elements go in tree order (each line after the one that
    feeds it, each load after its line), the order the sweeps walk."""
    rng = np.random.default_rng(seed)
    system = System()
    net = system.net
    flat = np.append(U, 0)
    net.add("src", ce.CyVoltageSource(4, U), 4)
    net.add("b0", ce.CyBus(4, flat), 4)
    net.add("gnd", ce.CyGround(), 1)
    net.add("pref", ce.CyPotentialRef(), 1)
    for k in range(4):
        net.join("b0", k, "src", k)
    net.join("gnd", 0, "b0", 3)
    net.join("pref", 0, "gnd", 0)
    all4 = [(k, k) for k in range(4)]
    for k in range(1, buses):
        parent, length = int(rng.integers(max(0, k - 6), k)), rng.uniform(0.02, 0.06)
        z = length * (Z_KM + symmetric(rng, 0.01))
        y = length * (Y_KM + 1j * symmetric(rng, 2e-6).real)
        line, bus = f"l{k}", f"b{k}"
        net.add(line, ce.CyShuntLine(4, y.ravel(), z.ravel()), 9)
        net.add(bus, ce.CyBus(4, flat), 4)
        net.join_side(line, 4, True, f"b{parent}", all4)
        net.join_side(line, 4, False, bus, all4)
        net.join("gnd", 0, line, 8)
        system.lines[line] = (y, z)
        for j in range(int(rng.integers(0, 3))):
            law, delta = str(rng.choice(list(LAWS))), bool(rng.integers(0, 2))
            u = 400.0 if delta else 230.0
            s = rng.uniform(0.2e3, 2.5e3, 3) + 1j * rng.uniform(-0.2e3, 0.8e3, 3)
            s[rng.integers(0, 3)] *= 0.1  # unbalanced
            values = {"power": s, "admittance": np.conj(s) / u ** 2, "current": np.conj(s) / u}[law]
            name, ports = f"{law}_{'delta' if delta else 'star'}_{k}_{j}", 3 if delta else 4
            net.add(name, (DELTA if delta else STAR)[law](ports, values.copy()), ports)
            system.loads[name] = (law, delta, values, bus)
            for i in range(ports):
                net.join(bus, i, name, i)
    return system


# --- checks -------------------------------------------------------------------


def check_system(system, *references):
    net, o = system.net, system.net.objects
    currents = net.currents()
    # Absolute, in amperes: the solves end at residuals of 1e-10 A or potential changes of 1e-12 V.
    assert largest(node_sums(currents, net.free_nodes(*references))) < 1e-8
    for name, (y, z) in system.lines.items():
        v1, v2 = o[name].get_side_potentials(4, 4)
        vg = o[name].get_port_potential(8)
        got = (*o[name].get_side_currents(4, 4), o[name].get_port_current(8))
        for g, e in zip(got, shunt_line_currents(y, z, v1, v2, vg)):
            close(g, e)
    for name, (law, delta, values, bus) in system.loads.items():
        if delta:
            ports, phases = delta_law(LAWS[law], values, o[bus].get_potentials(3))
            close(o[name].get_currents(3), ports)
            close(o[name].get_inner_currents(3), phases)
        else:
            close(o[name].get_currents(4), star_law(LAWS[law], values, o[bus].get_potentials(4)))


SYSTEMS = {"example": (example_system, ("mv_ref", 0), ("lv_ref", 0)), "generated": (generated_feeder, ("pref", 0))}


@functools.cache
def solved(system_name, kind):
    """The system solved by one method; kept with its solver, whose arrays the
    elements read."""
    system = SYSTEMS[system_name][0]()
    make, tolerance = SOLVERS[kind]
    solver = make(system.engine_network())
    iterations, error = solver.solve_load_flow(100, tolerance)
    assert 1 <= iterations < 100 and abs(error) <= tolerance
    return system, solver


# The example has a transformer, which the sweeps do not model (its backward
# step refuses): it is solved by the Newton methods only.
CASES = [("example", "newton"), ("example", "goldstein"),
         ("generated", "newton"), ("generated", "goldstein"), ("generated", "backward_forward")]


@pytest.mark.parametrize("system_name,kind", CASES)
def test_solved_system_satisfies_its_equations(system_name, kind):
    system, _ = solved(system_name, kind)
    check_system(system, *SYSTEMS[system_name][1:])
    if system_name == "example":
        check_example(system)
    else:
        close(star_voltages(system.net.objects["src"].get_potentials(4)), U)
        # A loaded feeder: the far voltages sag by several per cent, unevenly across the phases.
        u = np.array([np.abs(star_voltages(system.net.objects[f"b{k}"].get_potentials(4))) for k in range(60)])
        assert 0.85 * 230 < u.min() < 0.97 * 230 and np.ptp(u[-1]) > 1


@pytest.mark.parametrize("system_name", sorted(SYSTEMS))
def test_methods_agree(system_name):
    kinds = [kind for name, kind in CASES if name == system_name]
    potentials = {kind: solved(system_name, kind)[0].net.potentials() for kind in kinds}
    reference = potentials["newton"]
    for kind, values in potentials.items():
        assert largest(values - reference) <= 1e-9 * largest(reference), kind


# --- NaN residuals are never within a tolerance ----------------------------------

NEWTONS = ["newton", "goldstein"]


def assert_error_is_largest_residual(solver, error, tolerance):
    """The final error is the largest absolute residual, NaN when any is NaN."""
    residuals = solver.get_residuals()
    if np.isnan(residuals).any():
        assert math.isnan(error) and not error <= tolerance
    else:
        assert error == np.max(np.abs(residuals))


@pytest.mark.parametrize("kind", NEWTONS)
def test_nan_variable_is_never_reported_converged(kind):
    network, _ = ex.build()
    solver = SOLVERS[kind][0](network)
    x0 = solver.get_variables()
    for k in range(len(x0)):
        x = x0.copy()
        x[k] = math.nan
        solver.set_variables(x)
        iterations, error = solver.solve_load_flow(0, 1e-8)
        # Every variable enters a current law: its NaN reaches a residual.
        assert iterations == 0 and np.isnan(solver.get_residuals()).any(), k
        assert_error_is_largest_residual(solver, error, 1e-8)


@pytest.mark.parametrize("kind", NEWTONS)
@pytest.mark.parametrize("value", [math.nan, math.inf, complex(math.inf, math.inf), complex(0, math.nan)])
def test_non_finite_parameter_is_never_reported_converged(kind, value):
    network, named = ex.build()
    solver = SOLVERS[kind][0](network)
    assert solver.solve_load_flow(30, 1e-8)[1] <= 1e-8
    powers = np.array(ex.STAR_LOADS[4], complex)
    powers[1] = value
    named["star_loads"][4].update_powers(powers)
    iterations, error = solver.solve_load_flow(0, 1e-8)
    assert iterations == 0 and not error <= 1e-8
    assert_error_is_largest_residual(solver, error, 1e-8)
