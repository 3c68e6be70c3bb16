"""What the binding refuses before the engine runs: calls with arguments it
cannot take, each raising its exception, with its message and the traceback
entry of the refusing method; and pickling or copying any object."""

import copy
import pickle

import numpy as np
import pytest

import load_flow_engine.cy_engine as ce
from netlist import make_solver, network_of

MODULE = "load_flow_engine.cy_engine"
Z2 = np.array([[1 + 1j, 0.2 + 0.1j], [0.3 - 0.1j, 2 + 0.5j]])  # not symmetric
Y2 = np.array([[0.1j, -0.02j], [-0.02j, 0.12j]])
U3 = np.array([230, -115 - 199j, -115 + 199j, 777], dtype=complex)  # the fourth entry is never read

# (call, error, message, entry the binding adds; None: the argument matcher
# refuses, before the method's own entry exists)
REFUSALS = [
    # buses and references
    (lambda: ce.CyDeltaPotentialRef(-1), RuntimeError, "vector too long", "CyDeltaPotentialRef.__cinit__"),
    (lambda: ce.CyDeltaPotentialRef(2**20 + 1), RuntimeError, "vector too long", "CyDeltaPotentialRef.__cinit__"),
    (lambda: ce.CyDeltaPotentialRef(2**31 - 1), RuntimeError, "vector too long", "CyDeltaPotentialRef.__cinit__"),
    (lambda: ce.CyBus(2**20 + 1, np.zeros(2**20 + 1, complex)), RuntimeError, "vector too long",
     "CyBus.__cinit__"),
    (lambda: ce.CyDeltaPotentialRef(), TypeError, "__cinit__() takes exactly 1 positional argument (0 given)",
     "CyDeltaPotentialRef.__cinit__"),
    (lambda: ce.CyDeltaPotentialRef(0).get_current(), IndexError,
     "port index 0 out of range for an element of 0 ports", "CyDeltaPotentialRef.get_current"),
    (lambda: ce.CyBus(3, np.ones(3, complex)).initialize_potentials(np.zeros(2, complex)), ValueError,
     "Argument 'potentials' holds 2 items, but 3 are read", "CyBus.initialize_potentials"),
    (lambda: ce.CyBus(1, np.ones(1, complex)).initialize_potentials(None), TypeError,
     "Argument 'potentials' is None, but 1 items are read", "CyBus.initialize_potentials"),
    (lambda: ce.CyBus(1, np.ones(1, complex)).initialize_potentials(np.zeros(1)), ValueError,
     "Buffer dtype mismatch, expected 'double complex' but got 'double'", "CyBus.initialize_potentials"),
    (lambda: ce.CyElement.get_potentials(ce.CyPotentialRef(), 2), ValueError,
     "Argument 'n' is too large: 2 exceeds 1", "CyElement.get_potentials"),
    (lambda: ce.CyPotentialRef().get_current(1), TypeError,
     "get_current() takes exactly 0 positional arguments (1 given)", None),
    # switches and lines
    *[(lambda t=t: t(-1), RuntimeError, "vector too long", t.__name__ + ".__cinit__") for t in
      (ce.CySwitch, ce.CyOpenSwitch)],
    (lambda: ce.CySimplifiedLine(-1, None), RuntimeError, "vector too long", "CySimplifiedLine.__cinit__"),
    (lambda: ce.CyShuntLine(-2, None, None), RuntimeError, "vector too long", "CyShuntLine.__cinit__"),
    (lambda: ce.CySimplifiedLine(2, np.ones(3, complex)), ValueError, "Argument 'z_line' holds 3 items, but 4 are read",
     "CySimplifiedLine.__cinit__"),
    (lambda: ce.CySimplifiedLine(1, None), TypeError, "Argument 'z_line' is None, but 1 items are read",
     "CySimplifiedLine.__cinit__"),
    # n by n counted without overflow of the 32-bit count.
    (lambda: ce.CySimplifiedLine(50000, np.ones(1, complex)), ValueError,
     "Argument 'z_line' holds 1 items, but 2500000000 are read", "CySimplifiedLine.__cinit__"),
    # y_shunt is checked before z_line.
    (lambda: ce.CyShuntLine(2, np.ones(3, complex), None), ValueError,
     "Argument 'y_shunt' holds 3 items, but 4 are read", "CyShuntLine.__cinit__"),
    (lambda: ce.CyShuntLine(2, np.ones(4, complex), np.ones(2, complex)), ValueError,
     "Argument 'z_line' holds 2 items, but 4 are read", "CyShuntLine.__cinit__"),
    (lambda: ce.CyShuntLine(1, np.ones(1), np.ones(1, complex)), ValueError,
     "Buffer dtype mismatch, expected 'double complex' but got 'double'", "CyShuntLine.__cinit__"),
    (lambda: ce.CySimplifiedLine(2, Z2.ravel()).update_line_parameters(np.ones(3, complex)), ValueError,
     "Argument 'z_line' holds 3 items, but 4 are read", "CySimplifiedLine.update_line_parameters"),
    (lambda: ce.CyShuntLine(2, Y2.ravel(), Z2.ravel()).update_line_parameters(None, Z2.ravel()), TypeError,
     "Argument 'y_shunt' is None, but 4 items are read", "CyShuntLine.update_line_parameters"),
    (lambda: ce.CySimplifiedLine(2, Z2.ravel()).update_single_line_parameters(1j), ValueError,
     "a one-value line update needs a line of one conductor, this line has 2",
     "CySimplifiedLine.update_single_line_parameters"),
    (lambda: ce.CyShuntLine(2, Y2.ravel(), Z2.ravel()).update_single_line_parameters(1j, 1), ValueError,
     "a one-value line update needs a line of one conductor, this line has 2",
     "CyShuntLine.update_single_line_parameters"),
    (lambda: ce.CySimplifiedLine(1, np.ones(1, complex)).update_single_line_parameters("z"), TypeError,
     "must be real number, not str",
     "CySimplifiedLine.update_single_line_parameters"),
    # sources
    (lambda: ce.CyVoltageSource(0, U3), RuntimeError, "vector too long", "CyVoltageSource.__cinit__"),
    (lambda: ce.CyDeltaVoltageSource(0, None), RuntimeError, "vector too long", "CyDeltaVoltageSource.__cinit__"),
    (lambda: ce.CyVoltageSource(-2, None), RuntimeError, "vector too long", "CyVoltageSource.__cinit__"),
    (lambda: ce.CyVoltageSource(4, U3[:2].copy()), ValueError, "Argument 'voltages' holds 2 items, but 3 are read",
     "CyVoltageSource.__cinit__"),
    (lambda: ce.CyDeltaVoltageSource(2, None), TypeError, "Argument 'voltages' is None, but 1 items are read",
     "CyDeltaVoltageSource.__cinit__"),
    (lambda: ce.CyVoltageSource(3, [1, 2]), TypeError, "a bytes-like object is required, not 'list'",
     "CyVoltageSource.__cinit__"),
    (lambda: ce.CyVoltageSource(3, U3).update_voltages(np.zeros(1, complex)), ValueError,
     "Argument 'voltages' holds 1 items, but 2 are read", "CyVoltageSource.update_voltages"),
    (lambda: ce.CyDeltaVoltageSource(3, U3).update_voltages(None), TypeError,
     "Argument 'voltages' is None, but 2 items are read", "CyDeltaVoltageSource.update_voltages"),
    (lambda: ce.CyVoltageSource(3, U3).update_voltage(1j), ValueError,
     "a one-value voltage update needs a source of at most one voltage, this source has 2",
     "CyVoltageSource.update_voltage"),
    (lambda: ce.CyVoltageSource(2, U3).update_voltage(None), TypeError,
     "must be real number, not NoneType", "CyVoltageSource.update_voltage"),
]


@pytest.mark.parametrize("call,error,message,entry", REFUSALS)
def test_refusals(call, error, message, entry, binding_entries):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message
    assert binding_entries(info.value) == ([] if entry is None else [entry])


def lone_bus():
    return network_of(ce.CyBus(1, np.ones(1, complex)))


def flexible_parameter():
    control = ce.CyControl("constant", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    return ce.CyFlexibleParameter(control, control, ce.CyProjection("keep_q", 1.0, 1.0), 1, 0, 0)


# Objects of every type, in the forms the tests build them.
PICKLED = [
    lambda: ce.CyBus(3, np.array([1, 2, 3], dtype=complex)), lambda: ce.CyBus(0, None), lambda: ce.CyGround(1, x=2),
    lambda: ce.CyPotentialRef("any"), lambda: ce.CyDeltaPotentialRef(3), lambda: ce.CyDeltaPotentialRef(n=1),
    lambda: ce.CyDeltaPotentialRef(0),
    lambda: ce.CySwitch(1), lambda: ce.CySwitch(3), lambda: ce.CySwitch(0), lambda: ce.CyOpenSwitch(1),
    lambda: ce.CySimplifiedLine(2, np.append(Z2.ravel(), 99)), lambda: ce.CySimplifiedLine(n=1, z_line=np.array([1j])),
    lambda: ce.CyShuntLine(3, np.eye(3, dtype=complex).ravel(), np.eye(3, dtype=complex).ravel()),
    lambda: ce.CyShuntLine(z_line=Z2.ravel(), n=2, y_shunt=Y2.ravel()),
    *[lambda kind=kind: kind(2, np.ones(2, complex)) for kind in (
        ce.CyPowerLoad, ce.CyAdmittanceLoad, ce.CyCurrentLoad, ce.CyDeltaPowerLoad, ce.CyDeltaAdmittanceLoad,
        ce.CyDeltaCurrentLoad)],
    lambda: ce.CyLoadBalancer(1, 1, 1),
    lambda: ce.CyControl("constant", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0), lambda: ce.CyProjection("keep_q", 1.0, 1.0),
    flexible_parameter, lambda: ce.CyFlexibleLoad(2, np.zeros(1, complex), np.array([flexible_parameter()], object)),
    lambda: ce.CyDeltaFlexibleLoad(0, None, None),
    lambda: ce.CyVoltageSource(4, U3), lambda: ce.CyVoltageSource(n=2, voltages=U3), lambda: ce.CyVoltageSource(1, None),
    lambda: ce.CyDeltaVoltageSource(3, U3), lambda: ce.CyDeltaVoltageSource(n=3, voltages=U3[:2].copy()),
    lambda: ce.CyThreePhaseTransformer(3, 3, "D", "d", 1, 0, 1, 0), lambda: ce.CySingleTransformer(1, 0, 1),
    lambda: ce.CyCenterTransformer(1, 0, 1), lambda: ce.CySingleVoltageRegulator(1, 0, 1, 0, 1, 0),
    lone_bus, *[lambda kind=kind: make_solver(kind, lone_bus()) for kind in (
        "newton", "newton_optimized", "goldstein", "backward_forward")],
    # The abstract types own no engine object.
    lambda: ce.CyElement(), lambda: ce.CyBranch(), lambda: ce.CyLoad(), lambda: ce.CyLoad(1, 2, size=3),
    lambda: ce.CyTransformer(), lambda: ce.CyTransformer("anything", k=1), lambda: ce.CyAbstractSolver(),
    lambda: ce.CyAbstractNewton(),
]


@pytest.mark.parametrize("make", PICKLED, ids=[type(make()).__name__ for make in PICKLED])
def test_pickling_and_copying_are_refused(make, entry_names, binding_entries):
    obj = make()
    name = type(obj).__name__
    message = ("self.element cannot be converted to a Python object for pickling"
               if name in {"CyElement", "CyBranch", "CyLoad", "CyTransformer"} else
               "self.solver cannot be converted to a Python object for pickling"
               if name in {"CyAbstractSolver", "CyAbstractNewton"} else
               "no default __reduce__ due to non-trivial __cinit__")
    for attempt in (lambda: pickle.dumps(obj), lambda: pickle.dumps(obj, 0), lambda: pickle.dumps(obj, 5),
                    lambda: copy.copy(obj), lambda: copy.deepcopy(obj), obj.__reduce__,
                    lambda: obj.__setstate__({})):
        with pytest.raises(TypeError) as info:
            attempt()
        assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        obj.__reduce__()
    assert entry_names(info.value)[-1] == f"{MODULE}.{name}.__reduce__"
    with pytest.raises(TypeError) as info:
        obj.__setstate__({})
    assert binding_entries(info.value) == [f"{name}.__setstate__"]
