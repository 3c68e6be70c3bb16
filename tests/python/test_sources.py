"""The voltage source types."""

import numpy as np
import pytest

import load_flow_engine.cy_engine as ce
from netcheck import delta_voltages, largest, star_voltages
from netlist import make_solver, network_of

def test_delta_source_has_no_single_value_update():
    assert not hasattr(ce.CyDeltaVoltageSource, "update_voltage")


U3 = np.array([230, -115 - 199j, -115 + 199j, 777], dtype=complex)  # the fourth entry is never read


def grounded(source, last):
    """The source with port `last` on a potential reference; returns the
    Newton solver of the two."""
    ref = ce.CyPotentialRef()
    source.connect(ref, [(last, 0)])
    return ce.CyNewton(network_of(source, ref), False)


# (source, ports, imposed voltages, port put on the reference)
@pytest.mark.parametrize("make,ports,voltages,last", [
    (lambda: ce.CyVoltageSource(4, U3), 4, 3, 3),
    (lambda: ce.CyVoltageSource(n=2, voltages=U3), 2, 1, 1),
    (lambda: ce.CyVoltageSource(1, None), 1, 0, 0),
    (lambda: ce.CyDeltaVoltageSource(3, U3), 3, 2, 2),
    (lambda: ce.CyDeltaVoltageSource(n=3, voltages=U3[:2].copy()), 3, 2, 2),
])
def test_layout_and_imposed_voltages(make, ports, voltages, last):
    source = make()
    assert source.get_potentials(ports).shape == (ports,)
    solver = grounded(source, last)
    # One free node per port but the grounded one, then one current per voltage.
    assert len(solver.get_variables()) == 2 * (ports - 1) + 2 * voltages
    solver.solve_load_flow(5, 1e-12)
    v = source.get_potentials(ports)
    imposed = delta_voltages(v) if isinstance(source, ce.CyDeltaVoltageSource) else star_voltages(v)
    assert largest(imposed - U3[:voltages]) < 1e-12
    assert list(source.get_currents(ports)) == [0] * ports  # nothing else is connected


@pytest.mark.parametrize("kind", ["newton_optimized", "goldstein_unweighted", "backward_forward"])
def test_updates_reach_the_next_solve(kind):
    star, delta = ce.CyVoltageSource(4, U3), ce.CyDeltaVoltageSource(3, U3)
    ref = ce.CyPotentialRef()
    star.connect(ref, [(3, 0)])
    delta.connect(star, [(0, 0)])  # the delta source hangs off the star's port 0
    star.update_voltages(2 * U3)  # before any solver: the values the solver starts from
    net = network_of(star, delta, ref)
    solver = make_solver(kind, net)
    for u_star, u_delta in [(2 * U3, U3), (U3 * 1j, np.array([5, 6j, 7]))]:
        delta.update_voltages(u_delta)
        solver.solve_load_flow(10, 1e-12)
        assert largest(star_voltages(star.get_potentials(4)) - u_star[:3]) < 1e-9
        assert largest(delta_voltages(delta.get_potentials(3)) - u_delta[:2]) < 1e-9
        star.update_voltages(U3 * 1j)


def test_single_value_update_on_two_and_one_port_sources():
    two = ce.CyVoltageSource(2, np.array([1 + 1j]))
    solver = grounded(two, 1)
    two.update_voltage(7 - 2j)
    solver.solve_load_flow(5, 1e-12)
    assert two.get_port_potential(0) == pytest.approx(7 - 2j, abs=1e-12)
    one = ce.CyVoltageSource(1, None)
    assert one.update_voltage(3j) is None and one.update_voltages(None) is None


def load_at_the_source_bus(load, start):
    """A 230 V two-wire source whose bus starts at `start` V, with the load
    at that bus and the neutral on a reference; (source, network)."""
    src, bus, ref = ce.CyVoltageSource(2, np.array([230 + 0j])), ce.CyBus(2, np.array([start, 0j])), ce.CyPotentialRef()
    bus.connect(src, [(0, 0), (1, 1)])  # the bus's nodes survive, with their potentials
    bus.connect(load, [(0, 0), (1, 1)])
    bus.connect(ref, [(1, 0)])
    return src, network_of(src, bus, load, ref)


# Only the source's own node moves: the sweep must see that move, so that the
# load draws the current of the source voltage, after an update as well.
@pytest.mark.parametrize("make_load,start,current", [
    (lambda: ce.CyAdmittanceLoad(2, np.array([0.01 + 0j])), 0, lambda u: 0.01 * u),
    (lambda: ce.CyPowerLoad(2, np.array([1000 + 200j])), 100, lambda u: np.conj((1000 + 200j) / u)),
], ids=["admittance", "power"])
@pytest.mark.parametrize("kind", ["newton", "backward_forward"])
def test_a_load_at_the_source_bus_draws_the_current_of_the_source_voltage(make_load, start, current, kind):
    load = make_load()
    src, net = load_at_the_source_bus(load, start)
    solver = ce.CyNewton(net, False) if kind == "newton" else ce.CyBackwardForward(net)
    for u in (230, 240):
        src.update_voltage(u)
        iterations, error = solver.solve_load_flow(20, 1e-9)
        assert error <= 1e-9
        assert load.get_port_current(0) == pytest.approx(current(u), abs=1e-9)
        assert src.get_port_potential(0) == u


@pytest.mark.parametrize("max_iterations", [1, 20])
def test_an_infinite_source_voltage_fails_the_sweep(max_iterations):
    src, net = load_at_the_source_bus(ce.CyAdmittanceLoad(2, np.array([0.01 + 0j])), 0)
    solver = ce.CyBackwardForward(net)
    src.update_voltage(complex(np.inf, 0))
    with pytest.raises(RuntimeError, match=r"^2 NaN value encountered at iteration 1\. $"):
        solver.solve_load_flow(max_iterations, 1e-9)
