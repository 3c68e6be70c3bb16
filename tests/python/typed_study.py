"""A study as a user writes it: the bundled example built, solved and read,
then the readers of the element types the example lacks. Type-checked with
mypy --strict, whose assert_type pins every result's static type, and run,
which checks the same results at run time."""

from typing import Any

import numpy as np
import numpy.typing as npt
from typing_extensions import assert_type

from load_flow_engine import cy_engine as cy
from substation_feeder import MAX_ITERATIONS, TOLERANCE, build

Complex = npt.NDArray[np.complex128]
Real = npt.NDArray[np.float64]


def of_dtype(value: npt.NDArray[Any], dtype: type[np.generic], shape: tuple[int, ...]) -> None:
    assert type(value) is np.ndarray and value.dtype == dtype and value.shape == shape, (value, dtype, shape)


def pair_of(value: tuple[Any, ...], kind: type) -> None:
    assert type(value) is tuple and len(value) == 2 and all(type(v) is kind for v in value), value


network, named = build()
solver = cy.CyNewtonGoldstein(network, True, 1e-4, 0.9, True)
result = assert_type(solver.solve_load_flow(MAX_ITERATIONS, TOLERANCE), tuple[int, float])
assert type(result) is tuple and type(result[0]) is int and type(result[1]) is float
iterations, error = result
assert error <= TOLERANCE, result

bus = named["buses"][5]
of_dtype(assert_type(bus.get_potentials(4), Complex), np.complex128, (4,))
of_dtype(assert_type(bus.get_currents(4), Complex), np.complex128, (4,))
assert type(assert_type(bus.get_port_potential(0), complex)) is complex
assert type(assert_type(bus.get_port_current(3), complex)) is complex

hv, lv = assert_type(named["transformer"].get_side_currents(3, 4), tuple[Complex, Complex])
of_dtype(hv, np.complex128, (3,))
of_dtype(lv, np.complex128, (4,))
side1, side2 = assert_type(named["lines"][0].get_side_potentials(4, 4), tuple[Complex, Complex])
of_dtype(side2, np.complex128, (4,))
of_dtype(assert_type(named["star_loads"][1].get_inner_currents(3), Complex), np.complex128, (3,))
of_dtype(assert_type(named["flexible"].get_powers(4), Complex), np.complex128, (3,))
assert type(assert_type(named["parameter"].compute_power(230.0, 1e3 + 0j), complex)) is complex
assert type(assert_type(named["lv_reference"].get_current(), complex)) is complex

n = len(solver.get_variables())
of_dtype(assert_type(solver.get_variables(), Real), np.float64, (n,))
of_dtype(assert_type(solver.get_residuals(), Real), np.float64, (n,))
of_dtype(assert_type(solver.get_jacobian(), Real), np.float64, (n, n))
empty_columns, bad_rows = assert_type(solver.analyse_jacobian(), tuple[list[int], list[int]])
assert empty_columns == [] and bad_rows == []
solver.set_variables(solver.get_variables())

# The tests overwrite the transformer's node potentials: they come last.
pair_of(assert_type(named["transformer"].compute_open_circuit_parameters(20e3, 400.0, 630e3), tuple[float, float]),
        float)
pair_of(assert_type(named["transformer"].compute_short_circuit_parameters(20e3, 400.0, 630e3), tuple[float, float]),
        float)

# Readers of the types the example does without.
regulator = cy.CySingleVoltageRegulator(0.01 + 0.02j, 0j, 230.0, 0.1, 100.0, 0.0)
assert type(assert_type(regulator.get_tap(), float)) is float
assert type(assert_type(regulator.compute_tap(225.0), float)) is float
assert type(assert_type(cy.CyDeltaPotentialRef(3).get_current(), complex)) is complex
parameter = named["parameter"]
delta = cy.CyDeltaFlexibleLoad(3, np.ones(3, dtype=np.complex128), np.array([parameter] * 3, dtype=object))
of_dtype(assert_type(delta.get_powers(3), Complex), np.complex128, (3,))
