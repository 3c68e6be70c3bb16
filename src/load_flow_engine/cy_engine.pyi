"""Load flow of unbalanced, multi-conductor distribution networks.

Units are volts, amperes, volt-amperes, ohms and siemens; a port current is
positive when it flows from the node into the element. The conventions, the
stages of a study and the error messages are described in docs/reference.md
of the source distribution.
"""

from collections.abc import Iterable
from typing import Any, NoReturn, TypeAlias

from typing_extensions import Self, disjoint_base

import numpy as _np
import numpy.typing as _npt

np = _np
__test__: dict[str, Any]

# Array arguments: one-dimensional, C-contiguous and writable, of exactly
# this dtype (any object exporting such a buffer is accepted as well). None
# stands for an empty array: valid only where no entry is read.
_ComplexBuffer: TypeAlias = _npt.NDArray[_np.complex128] | None
_RealBuffer: TypeAlias = _npt.NDArray[_np.float64] | None
_IndexBuffer: TypeAlias = _npt.NDArray[_np.int32] | None
_ObjectBuffer: TypeAlias = _npt.NDArray[_np.object_] | None
# Results: new arrays.
_ComplexArray: TypeAlias = _npt.NDArray[_np.complex128]
_RealArray: TypeAlias = _npt.NDArray[_np.float64]
# Port index pairs (i, j): a list of tuples, a generator, a (k, 2) integer array...
_Pairs: TypeAlias = Iterable[Iterable[int]]
# Names: str (taken as UTF-8), bytes or bytearray.
_Text: TypeAlias = str | bytes | bytearray

def cy_set_logging_config(severity: str) -> None:
    """Line pattern and level of the engine's log, written to file descriptor 1.

    severity: "trace", "debug", "info", "warning", "error", "critical" or "off".
    """

@disjoint_base
class CyElement:
    """Base of every element: ports numbered from 0, the neutral last."""

    def connect(self, cy_element: CyElement, connections: _Pairs) -> None:
        """Joins port i of this element with port j of `cy_element` for each
        pair (i, j); the joined node keeps this element's potential."""
    def connect_ports(self, ports: _IndexBuffer) -> None:
        """Joins the listed ports of this element; the first one's node stays."""
    def disconnect(self) -> None: ...
    def get_potentials(self, n: int) -> _ComplexArray:
        """Potentials (V) of the nodes of ports 0 to n - 1."""
    def get_currents(self, n: int) -> _ComplexArray:
        """Currents (A) of ports 0 to n - 1, positive into the element."""
    def get_port_potential(self, index: int) -> complex: ...
    def get_port_current(self, index: int) -> complex: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object) -> NoReturn: ...

class CyBranch(CyElement):
    """Base of two-sided elements: side 1 is ports 0 to n1 - 1, side 2 the next n2."""

    def connect_side(self, element: CyElement, connections: _Pairs, beginning: bool) -> None:
        """Joins side port i (side 1 when `beginning`, else side 2) with port j
        of `element` for each pair (i, j); the joined node keeps the potential
        of `element`'s node."""
    def get_side_potentials(self, n1: int, n2: int) -> tuple[_ComplexArray, _ComplexArray]: ...
    def get_side_currents(self, n1: int, n2: int) -> tuple[_ComplexArray, _ComplexArray]: ...

class CySwitch(CyBranch):
    """Closed switch of n conductors: 2n ports."""

    def __new__(cls, n: int) -> Self: ...

class CyOpenSwitch(CyBranch):
    """Open switch of n conductors: 2n ports, no current."""

    def __new__(cls, n: int) -> Self: ...

class CySimplifiedLine(CyBranch):
    """Series-impedance line of n conductors: 2n ports. z_line: the n x n
    impedance matrix (ohms), flattened row by row."""

    def __new__(cls, n: int, z_line: _ComplexBuffer) -> Self: ...
    def update_line_parameters(self, z_line: _ComplexBuffer) -> None: ...
    def update_single_line_parameters(self, z_line: complex) -> None: ...

class CyShuntLine(CyBranch):
    """Pi-section line of n conductors: 2n ports, then the ground port 2n.
    y_shunt (siemens) and z_line (ohms): n x n matrices flattened row by row."""

    def __new__(cls, n: int, y_shunt: _ComplexBuffer, z_line: _ComplexBuffer) -> Self: ...
    def update_line_parameters(self, y_shunt: _ComplexBuffer, z_line: _ComplexBuffer) -> None: ...
    def update_single_line_parameters(self, y_shunt: complex, z_line: complex) -> None: ...

class CyBus(CyElement):
    """Bus of n conductors; potentials: the initial node potentials (V)."""

    def __new__(cls, n: int, potentials: _ComplexBuffer) -> Self: ...
    def initialize_potentials(self, potentials: _ComplexBuffer) -> None: ...

class CyLoad(CyElement):
    """Base of the loads."""

    def get_inner_currents(self, size: int) -> _ComplexArray:
        """Phase currents (A); `size` is at least the number of phases."""

class CyPowerLoad(CyLoad):
    """Star load of n conductors: phase i (VA) between port i and the last port."""

    def __new__(cls, n: int, powers: _ComplexBuffer) -> Self: ...
    def update_powers(self, powers: _ComplexBuffer) -> None: ...
    def update_power(self, power: complex) -> None: ...

class CyDeltaPowerLoad(CyLoad):
    """Delta load of n conductors: phase i (VA) between port i and port (i + 1) mod n."""

    def __new__(cls, n: int, powers: _ComplexBuffer) -> Self: ...
    def update_powers(self, powers: _ComplexBuffer) -> None: ...

class CyAdmittanceLoad(CyLoad):
    """Star load of n conductors: phase i (S) between port i and the last port."""

    def __new__(cls, n: int, admittances: _ComplexBuffer) -> Self: ...
    def update_admittances(self, admittances: _ComplexBuffer) -> None: ...
    def update_admittance(self, admittance: complex) -> None: ...

class CyDeltaAdmittanceLoad(CyLoad):
    """Delta load of n conductors: phase i (S) between port i and port (i + 1) mod n."""

    def __new__(cls, n: int, admittances: _ComplexBuffer) -> Self: ...
    def update_admittances(self, admittances: _ComplexBuffer) -> None: ...

class CyCurrentLoad(CyLoad):
    """Star load of n conductors: phase i (A, angle relative to the phase
    voltage) between port i and the last port."""

    def __new__(cls, n: int, currents: _ComplexBuffer) -> Self: ...
    def update_currents(self, currents: _ComplexBuffer) -> None: ...
    def update_current(self, current: complex) -> None: ...

class CyDeltaCurrentLoad(CyLoad):
    """Delta load of n conductors: phase i (A, angle relative to the phase
    voltage) between port i and port (i + 1) mod n."""

    def __new__(cls, n: int, currents: _ComplexBuffer) -> Self: ...
    def update_currents(self, currents: _ComplexBuffer) -> None: ...

class CyLoadBalancer(CyLoad):
    """Four conductors: three phases, then the neutral."""

    def __new__(cls, z2: complex, ym: complex, k: float) -> Self: ...

@disjoint_base
class CyControl:
    """Voltage law of a flexible load's active or reactive power: t is
    "constant", "q_u", "p_max_u_production" or "p_max_u_consumption";
    voltages in V."""

    def __new__(
        cls, t: _Text, u_min: float, u_down: float, u_up: float, u_max: float, alpha: float, epsilon: float
    ) -> Self: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object) -> NoReturn: ...

@disjoint_base
class CyProjection:
    """How a flexible load's power is brought within s_max: t is "euclidean",
    "keep_p" or "keep_q"."""

    def __new__(cls, t: _Text, alpha: float, epsilon: float) -> Self: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object) -> NoReturn: ...

@disjoint_base
class CyFlexibleParameter:
    """One phase's setting of a flexible load; s_max, q_min, q_max in VA."""

    def __new__(
        cls, control_p: CyControl, control_q: CyControl, projection: CyProjection, s_max: float, q_min: float, q_max: float
    ) -> Self: ...
    def compute_power(self, x: float, s_th: complex) -> complex:
        """The power (VA) drawn at phase-voltage magnitude x (V) for the theoretical power s_th (VA)."""
    def update_parameters(self, s_max: float, q_min: float, q_max: float) -> None: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object) -> NoReturn: ...

class CyFlexibleLoad(CyLoad):
    """Star flexible load of n conductors: n - 1 theoretical powers (VA) and
    parameters (an object array of CyFlexibleParameter)."""

    def __new__(cls, n: int, powers: _ComplexBuffer, parameters: _ObjectBuffer) -> Self: ...
    def update_powers(self, powers: _ComplexBuffer) -> None: ...
    def update_power(self, power: complex) -> None: ...
    def get_powers(self, n: int) -> _ComplexArray:
        """The n - 1 phase powers (VA) drawn at the present voltages; n is the port count."""

class CyDeltaFlexibleLoad(CyLoad):
    """Delta flexible load of n conductors: n theoretical powers (VA) and
    parameters (an object array of CyFlexibleParameter)."""

    def __new__(cls, n: int, powers: _ComplexBuffer, parameters: _ObjectBuffer) -> Self: ...
    def update_powers(self, powers: _ComplexBuffer) -> None: ...
    def get_powers(self, n: int) -> _ComplexArray:
        """The n phase powers (VA) drawn at the present voltages; n is the port count."""

class CyGround(CyElement):
    """One port; its node stays an ordinary node."""

    def __new__(cls) -> Self: ...

class CyPotentialRef(CyElement):
    """One port; its node's potential is 0."""

    def __new__(cls) -> Self: ...
    def get_current(self) -> complex: ...

class CyDeltaPotentialRef(CyElement):
    """n ports whose potentials sum to 0."""

    def __new__(cls, n: int) -> Self: ...
    def get_current(self) -> complex: ...

class CyVoltageSource(CyElement):
    """Star source of n conductors: voltage i (V) between port i and the last port."""

    def __new__(cls, n: int, voltages: _ComplexBuffer) -> Self: ...
    def update_voltages(self, voltages: _ComplexBuffer) -> None: ...
    def update_voltage(self, voltage: complex) -> None: ...

class CyDeltaVoltageSource(CyElement):
    """Delta source of n conductors: voltage i (V) between port i and port i + 1, i < n - 1."""

    def __new__(cls, n: int, voltages: _ComplexBuffer) -> Self: ...
    def update_voltages(self, voltages: _ComplexBuffer) -> None: ...

class CyTransformer(CyBranch):
    """Base of the transformers: side 1 the primary, side 2 the secondary;
    z2 (ohms) referred to side 2, ym (siemens) seen from side 1."""

    def update_transformer_parameters(self, z2: complex, ym: complex, k: complex) -> None: ...
    def compute_open_circuit_parameters(self, uhv: float, ulv: float, sn: float) -> tuple[float, float]:
        """(no-load loss in W, no-load current per unit); overwrites the transformer's node potentials."""
    def compute_short_circuit_parameters(self, uhv: float, ulv: float, sn: float) -> tuple[float, float]:
        """(load loss in W, short-circuit voltage per unit); overwrites the transformer's node potentials."""

class CyThreePhaseTransformer(CyTransformer):
    """whv "D" or "Y", wlv "d", "y" or "z"; n1, n2: 3 for delta, 4 for star
    or zigzag (neutral last); k real; clock: the vector group's clock number
    (the secondary lags the primary by clock x 30 degrees)."""

    def __new__(
        cls, n1: int, n2: int, whv: _Text, wlv: _Text, z2: complex, ym: complex, k: float, clock: int
    ) -> Self: ...

class CySingleTransformer(CyTransformer):
    """Single-phase: 2 + 2 ports; complex ratio k."""

    def __new__(cls, z2: complex, ym: complex, k: complex) -> Self: ...

class CyCenterTransformer(CyTransformer):
    """Centre-tapped: 2 + 3 ports, the secondary's centre tap last; real ratio k."""

    def __new__(cls, z2: complex, ym: complex, k: float) -> Self: ...

class CySingleVoltageRegulator(CyBranch):
    """Ports: input phase, input neutral, output phase, output neutral (joined
    to the input neutral); u_ref in V, phi in radians."""

    def __new__(cls, z2: complex, ym: complex, u_ref: float, u_range: float, alpha: float, phi: float) -> Self: ...
    def update_parameters(self, z2: complex, ym: complex, u_ref: float) -> None: ...
    def get_tap(self) -> float: ...
    def compute_tap(self, u_in: float) -> float: ...

@disjoint_base
class CyElectricalNetwork:
    """The first nb_elements of `elements` (an object array), joined beforehand."""

    def __new__(cls, elements: _ObjectBuffer, nb_elements: int) -> Self: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object) -> NoReturn: ...

@disjoint_base
class CyAbstractSolver:
    def solve_load_flow(self, max_iterations: int, tolerance: float) -> tuple[int, float]:
        """(iterations, final error); converged when error <= tolerance."""
    def reset_inputs(self) -> None: ...
    def get_variables(self) -> _RealArray: ...
    def set_variables(self, variables: _RealBuffer) -> None: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object) -> NoReturn: ...

class CyAbstractNewton(CyAbstractSolver):
    def save_matrix(self, prefix: _Text) -> None: ...
    def get_jacobian(self) -> _RealArray:
        """The n x n Jacobian: row i residual, column j variable."""
    def get_residuals(self) -> _RealArray: ...
    def analyse_jacobian(self) -> tuple[list[int], list[int]]:
        """Network positions of the elements behind empty Jacobian columns,
        then behind rows holding NaN or infinite values."""

class CyNewton(CyAbstractNewton):
    def __new__(cls, network: CyElectricalNetwork, optimize_tape: bool) -> Self: ...

class CyNewtonGoldstein(CyAbstractNewton):
    def __new__(
        cls, network: CyElectricalNetwork, optimize_tape: bool, m1: float, m2: float, weighted_merit: bool
    ) -> Self: ...
    def update_params(self, m1: float, m2: float, weighted_merit: bool) -> None: ...

class CyBackwardForward(CyAbstractSolver):
    def __new__(cls, network: CyElectricalNetwork) -> Self: ...
