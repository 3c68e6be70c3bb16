/*
 * Runs a backward/forward sweep over flat copies of the network's state. load copies node
 * potentials, port currents, regulator taps, holder values and per-step element values into
 * arrays. backward computes each element's port currents from the present potentials; forward
 * walks the forward steps, writing node potentials from those currents and returning the largest
 * change; store writes the results back to the model. All steps find their operands at the offsets
 * a Step carries and share currents_, potentials_ and scratch_. load must succeed first, since it
 * resets the counters store relies on, and each node's mode decides where a write lands.
 */
#include "solvers/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "model/flexible_load.hpp"
#include "model/line.hpp"
#include "model/load.hpp"
#include "model/load_balancer.hpp"
#include "model/regulator.hpp"
#include "model/transformer.hpp"
#include "model/voltage_source.hpp"
#include "solvers/sweep_program.hpp"
#include "util/complex_ad.hpp"

using namespace sweep_program;

namespace {

// Returned as a change measure to signal that a non-finite value was written or met.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

bool finite(complex_d v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

complex_d negated(complex_d v) { return {-v.real(), -v.imag()}; }

// to + alpha (re, im), alpha = (sign, +0), by the complex product.
inline complex_d scaled_sum(double re, double im, double sign, complex_d to) {
  // The terms multiplied by 0.0 are kept: an infinite or NaN part makes them NaN, just as the full
  // complex product would, instead of being dropped.
  return {(re * sign - im * 0.0) + to.real(), (re * 0.0 + im * sign) + to.imag()};
}

// Columns j0 .. j1 - 1 of rows 0 .. rows - 1; fixed sizes unroll.
template <int Fixed>
inline void add_columns(complex_d* res, const complex_d* m, const complex_d* x, int rows, int j0, int j1, double sign) {
  // With a fixed size the whole square is summed and j0, j1 are ignored; otherwise rows is the
  // matrix order and only the given column range is summed.
  const int n = Fixed > 0 ? Fixed : rows;
  const int first = Fixed > 0 ? 0 : j0, last = Fixed > 0 ? Fixed : j1;
  for (int i = 0; i < n; ++i) {
    double re = 0.0, im = 0.0;
    for (int j = first; j < last; ++j) {
      // Column-major: element (i, j) sits at j * n + i, with n the full order even when only a
      // block of columns is summed.
      const complex_d p = complex_multiply(m[static_cast<size_t>(j) * n + i], x[j]);
      // The running sum is added on the right, keeping the product's order of additions.
      re = p.real() + re;
      im = p.imag() + im;
    }
    // Each call adds its own partial row sums to res, so a blocked product adds one scaled partial
    // sum per block.
    res[i] = scaled_sum(re, im, sign, res[i]);
  }
}

// res += alpha m x, m an n x n column-major matrix and alpha = (sign, +0),
// as the linear-algebra library's matrix-vector product computes it (and
// so the elements' steps): each row a sum from +0 over the columns in order
// (in blocks of columns past 127), scaled by alpha and added to res; a
// single row is one product, scaled and added, without the sum.
void add_product(complex_d* res, const complex_d* m, const complex_d* x, int n, double sign) {
  // Orders 1 to 4 take the unrolled paths; larger orders fall through to the blocked loop.
  switch (n) {
    case 1: {
      const complex_d p = complex_multiply(m[0], x[0]);
      res[0] = scaled_sum(p.real(), p.imag(), sign, res[0]);
      return;
    }
    case 2: return add_columns<2>(res, m, x, 2, 0, 2, sign);
    case 3: return add_columns<3>(res, m, x, 3, 0, 3, sign);
    case 4: return add_columns<4>(res, m, x, 4, 0, 4, sign);
    default: break;
  }
  // Below 128 columns the whole row is one block; past that, blocks are 16 columns when n times
  // the element size stays under 32000 bytes, else 4.
  const int block = n < 128 ? n : (n * static_cast<int>(sizeof(complex_d)) < 32000 ? 16 : 4);
  // Blocks run in column order and each adds its scaled partial sums to res, so the result is a
  // sum of per-block contributions.
  for (int j0 = 0; j0 < n; j0 += block) add_columns<0>(res, m, x, n, j0, std::min(j0 + block, n), sign);
}

// The largest |fresh_i - old_i| (hypot), conductor 0 first and a later one
// only when strictly larger; NaN as soon as a difference has a NaN part.
double largest_change(const complex_d* fresh, const complex_d* old, int n) {
  // With n = 0 no conductor is seen and the change stays 0.
  double change = 0.0;
  for (int i = 0; i < n; ++i) {
    const complex_d d = fresh[i] - old[i];
    // The first difference with a NaN part ends the scan, whatever later conductors hold.
    if (has_nan(d)) return nan_value;
    const double m = modulus(d);
    // Conductor 0 sets the value even when it is 0; ties with a later conductor keep the earlier
    // value.
    if (i == 0 || m > change) change = m;
  }
  return change;
}

// Copies every coefficient in the matrix's storage order; the destination must hold rows times
// columns elements.
void copy_matrix(complex_d* to, const Eigen::MatrixXcd& m) { std::copy(m.data(), m.data() + m.size(), to); }

}  // namespace

// ---------------------------------------------------------------- load and store

void Sweep::refresh(Step& s, bool backward) {
  // The step's kind decides which element type the element is cast to below.
  Element& element = *elements_[s.element];
  // The step's own slice of the backward or forward value array, which this refresh overwrites.
  complex_d* v = (backward ? backward_values_ : forward_values_).data() + s.values;
  switch (s.kind) {
    case shunt_back:
    case shunt_forward: {
      const auto& line = static_cast<ShuntLine&>(element);
      // The fast flag selects the single-conductor paths of backward_step and forward_step.
      s.fast = backward ? line.single_conductor_backward() : line.single_conductor_forward();
      break;
    }
    case simplified_forward: {
      // The inverse of the held admittance, taken again only when its bits change.
      const auto& line = static_cast<SimplifiedLine&>(element);
      // admittance_ is a reusable buffer, so each read overwrites the previous element's matrix.
      Eigen::MatrixXcd& y = admittance_;
      line.admittance().read_value(y);
      const size_t nn = static_cast<size_t>(y.size());
      // For this kind the stamp indexes the held copy of the admittance last inverted.
      std::vector<complex_d>& held = held_admittances_[s.stamp];
      // Bitwise comparison: any bit change, including a sign of zero or a NaN payload, forces a
      // new LU; identical bits keep the inverse already in v.
      if (held.size() != nn || std::memcmp(held.data(), y.data(), sizeof(complex_d) * nn) != 0) {
        Eigen::PartialPivLU<Eigen::MatrixXcd> lu(y);
        // The inverse lands in the step's values, where forward_step uses it as Z'.
        copy_matrix(v, lu.inverse());
        held.assign(y.data(), y.data() + nn);
      }
      break;
    }
    case balancer_back: {
      const auto& balancer = static_cast<LoadBalancer&>(element);
      // Layout: the 3 x 3 admittance fills v[0..8] column-major, then the 12 incidence numbers are
      // packed two per complex into v[9..14].
      balancer.admittance().read_value(admittance_);
      copy_matrix(v, admittance_);
      const double* c = balancer.incidence().data();  // column-major 3 x 4, in pairs
      for (int k = 0; k < 6; ++k) v[9 + k] = {c[2 * k], c[2 * k + 1]};
      break;
    }
    case regulator_back:
    case regulator_forward: {
      // backward: ym, (u_range, alpha), (cos phi, sin phi);
      // forward: z2, (u_ref, 0), (u_range, alpha), (cos phi, sin phi)
      const auto& r = static_cast<SingleVoltageRegulator&>(element);
      *v++ = backward ? r.ym().get_value() : r.z2().get_value();
      // Only the forward layout carries the reference voltage, so its range pair and rotation sit
      // one slot later than in the backward layout.
      if (!backward) *v++ = {r.u_ref().get_value(), 0.0};
      *v++ = {r.u_range, r.alpha};
      *v = {std::cos(r.phi), std::sin(r.phi)};
      break;
    }
    default:
      break;
  }
}

// Fails when a node's reference flag no longer matches the one recorded for it; potentials of the
// nodes before it have already been overwritten, and nothing else is loaded.
bool Sweep::load() {
  for (size_t n = 0; n < nodes_.size(); ++n) {
    const Connection& node = *nodes_[n];
    if ((node.is_reference ? 1 : 0) != node_is_reference_[n]) return false;
    potentials_[n] = node.get_potential();
  }
  // Aside flags are cleared so store only writes aside values produced after this load.
  std::fill(aside_written_.begin(), aside_written_.end(), 0);
  // Only the listed ports take their current from the model; the others keep what the sweeps
  // wrote.
  for (const int k : loaded_ports_) currents_[k] = ports_[k]->current;
  for (size_t t = 0; t < taps_.size(); ++t)
    taps_[t] = static_cast<SingleVoltageRegulator*>(tap_owners_[t])->tap().get_value();
  for (const HolderRefresh& r : holder_refreshes_) *r.to = r.holder->get_value();
  for (const auto& [backward, k] : element_refreshes_) refresh((backward ? backward_steps_ : forward_steps_)[k], backward);
  // The chain matrices of the shunt lines that changed since they were copied.
  if (!chains_copied_ || chains_seen_ != ShuntLine::chain_changes()) {
    chains_seen_ = ShuntLine::chain_changes();
    for (const auto& [backward, k] : chain_steps_) {
      Step& step = (backward ? backward_steps_ : forward_steps_)[k];
      const auto& line = static_cast<const ShuntLine&>(*elements_[step.element]);
      // The stamp holds the copied revision plus one; a match means this step already holds the
      // line's present matrices.
      if (step.stamp == line.chain_revision() + 1) continue;
      complex_d* v = (backward ? backward_values_ : forward_values_).data() + step.values;
      // Backward steps take C then D, forward steps A then B, each n x n and stored one after the
      // other.
      copy_matrix(v, backward ? line.chain_c() : line.chain_a());
      copy_matrix(v + static_cast<size_t>(step.n) * step.n, backward ? line.chain_d() : line.chain_b());
      step.stamp = line.chain_revision() + 1;
    }
    chains_copied_ = true;
  }
  // store reads these counters, so the sweeps after this load decide what is written back.
  backward_done_ = 0;
  forward_done_ = 0;
  return true;
}

void Sweep::store() {
  // The currents of the elements whose backward steps ran, in sweep order.
  const size_t steps = std::min(backward_done_, backward_steps_.size());
  for (size_t b = 0; b < steps; ++b) {
    const int e = backward_steps_[b].element;
    Element& element = *elements_[e];
    // first_port_ gives the element's first port in currents_; its ports follow contiguously.
    const complex_d* c = currents_.data() + first_port_[e];
    for (int j = 0; j < element.port_count(); ++j) element.port(j).current = c[j];
  }
  // Potentials and taps are written back only after at least one forward sweep.
  if (forward_done_ > 0) {
    for (const int n : written_nodes_) {
      Variable& potential = nodes_[n]->potential;
      switch (node_mode_[n]) {
        case plain:
          potential.set_value(potentials_[n]);
          break;
        case slot_only:
          // A slot-only node gives the model's value the aside copy, while its bound slot pair
          // receives the solver's own potential.
          if (aside_written_[n]) potential.value = written_aside_[n];
          if (potential.bound) {
            potential.value_ptr[0] = potentials_[n].real();
            potential.value_ptr[1] = potentials_[n].imag();
          }
          break;
        case reference:
          // A reference node's solver potential is never written back; only an aside value, when
          // one was written.
          if (aside_written_[n]) potential.set_value(written_aside_[n]);
          break;
      }
    }
    for (size_t t = 0; t < taps_.size(); ++t) static_cast<SingleVoltageRegulator*>(tap_owners_[t])->tap_.set_value(taps_[t]);
  }
  // With both counters zeroed, a second store without new sweeps writes nothing.
  backward_done_ = 0;
  forward_done_ = 0;
}

// ---------------------------------------------------------------- the steps

inline void Sweep::write(int node, complex_d v) {
  // plain nodes keep only the solver potential, slot-only nodes keep it and an aside copy, and
  // reference nodes get only the aside copy so their solver potential never moves.
  switch (node_mode_[node]) {
    case plain:
      potentials_[node] = v;
      return;
    case slot_only:
      potentials_[node] = v;
      written_aside_[node] = v;
      aside_written_[node] = 1;
      return;
    case reference:
      written_aside_[node] = v;
      aside_written_[node] = 1;
      return;
  }
}

// Writes v to the node: how far its potential moved (a change measure), or
// NaN for a value that is not finite.
inline double Sweep::move(int node, complex_d v) {
  // For a reference node the potential is unchanged, so a finite write reports a change of 0.
  const complex_d before = potentials_[node];
  write(node, v);
  // A non-finite value reports NaN even when the node's potential itself is left unchanged.
  if (!finite(v)) return nan_value;
  const complex_d after = potentials_[node];
  return change_measure({after.real() - before.real(), after.imag() - before.imag()});
}

// The negated sum of the currents of every other port listed at the node,
// each part from 0 in list order.
inline complex_d Sweep::balance(int node, int port) const {
  // Kirchhoff balance at the node: with other ports carrying 1+2i and 3-1i the result is -4+1i.
  // Every list entry equal to port is skipped.
  double re = 0.0, im = 0.0;
  const int* q = lists_.data() + list_begin_[node];
  const int* end = lists_.data() + list_begin_[node + 1];
  for (; q != end; ++q) {
    if (*q == port) continue;
    re += currents_[*q].real();
    im += currents_[*q].imag();
  }
  return {-re, -im};
}

namespace {

complex_d power_current(complex_d s, complex_d dv) {
  // The conjugate of s / dv: the current drawing power s across the voltage dv.
  const complex_d q = complex_divide(s, dv);
  return {q.real(), -q.imag()};
}

complex_d current_current(complex_d i, complex_d dv) {
  // Rotates i by dv's phase and divides by |dv|; a zero dv gives a non-finite current, which
  // backward's check reports.
  const complex_d rotated = complex_multiply(i, dv);
  const double m = modulus(dv);
  return {rotated.real() / m, rotated.imag() / m};
}

template <class Law>
void phase_currents(Law law, const complex_d* pot, const int* node, int n, bool delta, complex_d* out) {
  // Star: n - 1 phases from node i to the last node; delta: n phases from node i to node i + 1,
  // wrapping, so n = 3 gives 0-1, 1-2, 2-0.
  const int phases = delta ? n : n - 1;
  for (int i = 0; i < phases; ++i) {
    const int end = delta ? (i + 1) % n : n - 1;
    out[i] = law(i, pot[node[i]] - pot[node[end]]);
  }
}

// Star: port i the phase current, the neutral their negated sum from 0;
// delta: port k the phase starting there minus the phase ending there.
void load_port_currents(const complex_d* phase, int n, bool delta, complex_d* port) {
  if (delta) {
    // For n = 3, port 0 carries phase 0 minus phase 2.
    for (int k = 0; k < n; ++k) port[k] = phase[k] - phase[(k + n - 1) % n];
    return;
  }
  // The neutral is the last port and carries the negated sum of the phase currents, so the ports
  // sum to zero.
  complex_d neutral(0.0, 0.0);
  for (int i = 0; i + 1 < n; ++i) {
    port[i] = phase[i];
    neutral -= phase[i];
  }
  port[n - 1] = neutral;
}

}  // namespace

// Writes the element's port currents from s.port on, using the present potentials and the step's
// values.
void Sweep::backward_step(const Step& s) {
  const int* idx = backward_index_.data() + s.index;
  const complex_d* v = backward_values_.data() + s.values;
  complex_d* cur = currents_.data() + s.port;
  const complex_d* pot = potentials_.data();
  const int n = s.n;
  switch (s.kind) {
    case zero_currents:
      for (int k = 0; k < n; ++k) cur[k] = complex_d(0.0, 0.0);
      return;
    case pass_through:
      // The second group of n ports takes its currents by balance at its nodes; the first group
      // carries their negation.
      for (int i = 0; i < n; ++i) cur[n + i] = balance(idx[i], s.port + n + i);
      for (int i = 0; i < n; ++i) cur[i] = negated(cur[n + i]);
      return;
    case shunt_back: {
      // One conductor: the second port's current by balance at its node, I1 = v0 V - v1 I2, and
      // the third port closes the sum.
      if (s.fast) {
        double re = 0.0, im = 0.0;
        const int self = s.port + 1;
        for (int q = list_begin_[idx[0]]; q < list_begin_[idx[0] + 1]; ++q) {
          if (lists_[q] == self) continue;
          re -= currents_[lists_[q]].real();
          im -= currents_[lists_[q]].imag();
        }
        const complex_d i2(re, im);
        cur[1] = i2;
        const complex_d i1 = complex_multiply(v[0], pot[idx[0]]) - complex_multiply(v[1], i2);
        cur[0] = i1;
        cur[2] = {-i1.real() - i2.real(), -i1.imag() - i2.imag()};
        return;
      }
      // General case: I2 by balance at each output node, then I1 = C V2 - D I2 in scratch, then
      // port 2n closes the sum of all 2n ports.
      for (int i = 0; i < n; ++i) cur[n + i] = balance(idx[i], s.port + n + i);
      // scratch_ holds V2 then I1, n values each.
      complex_d* v2 = scratch_.data();
      complex_d* i1 = v2 + n;
      for (int i = 0; i < n; ++i) {
        v2[i] = pot[idx[i]];
        i1[i] = complex_d(0.0, 0.0);
      }
      const size_t nn = static_cast<size_t>(n) * n;
      add_product(i1, v, v2, n, 1.0);
      add_product(i1, v + nn, cur + n, n, -1.0);
      double re1 = 0.0, im1 = 0.0, re2 = 0.0, im2 = 0.0;
      for (int i = 0; i < n; ++i) {
        cur[i] = i1[i];
        re1 += i1[i].real();
        im1 += i1[i].imag();
        re2 += cur[n + i].real();
        im2 += cur[n + i].imag();
      }
      cur[2 * n] = {-re1 - re2, -im1 - im2};
      return;
    }
    case star_power:
    case delta_power:
    case star_current:
    case delta_current:
    case star_admittance:
    case delta_admittance: {
      const bool delta = s.kind == delta_power || s.kind == delta_current || s.kind == delta_admittance;
      complex_d* phase = scratch_.data();
      // Constant power uses conj(S / dv), constant current rotates by dv's phase, and admittance
      // uses dv times y.
      if (s.kind == star_power || s.kind == delta_power)
        phase_currents([v](int i, complex_d dv) { return power_current(v[i], dv); }, pot, idx, n, delta, phase);
      else if (s.kind == star_current || s.kind == delta_current)
        phase_currents([v](int i, complex_d dv) { return current_current(v[i], dv); }, pot, idx, n, delta, phase);
      else
        phase_currents([v](int i, complex_d dv) { return complex_multiply(dv, v[i]); }, pot, idx, n, delta, phase);
      load_port_currents(phase, n, delta, cur);
      return;
    }
    case star_flexible:
    case delta_flexible: {
      const bool delta = s.kind == delta_flexible;
      const std::vector<FlexibleParameter*>& parameters = elements_[s.element]->flexible_parameters();
      complex_d* phase = scratch_.data();
      // Every phase first: a law that fails leaves the port currents as they were.
      phase_currents(
          [&](int i, complex_d dv) {
            // Each phase's power comes from its parameter, given the phase voltage's modulus and
            // that phase's value.
            return power_current(parameters[static_cast<size_t>(i)]->compute_power(modulus(dv), v[i]), dv);
          },
          pot, idx, n, delta, phase);
      load_port_currents(phase, n, delta, cur);
      return;
    }
    case balancer_back: {
      complex_d u[3], phase[3];
      const complex_d* c = v + 9;  // column-major coefficients of port k for phase j: c[(3k + j) / 2]
      auto coefficient = [c](int j, int k) {
        const int at = 3 * k + j;
        return at % 2 == 0 ? c[at / 2].real() : c[at / 2].imag();
      };
      // Three phase voltages from four node potentials, u[j] = sum over k of c(j, k) V_k, added as
      // (0 + 1) + (2 + 3).
      for (int j = 0; j < 3; ++j) {
        complex_d part[4];
        for (int k = 0; k < 4; ++k) {
          const complex_d p = pot[idx[k]];
          part[k] = {p.real() * coefficient(j, k), p.imag() * coefficient(j, k)};
        }
        u[j] = (part[0] + part[1]) + (part[2] + part[3]);
      }
      // Phase currents are the admittance times u, with Y(j, m) read column-major at v[3m + j].
      for (int j = 0; j < 3; ++j)
        phase[j] = (complex_multiply(v[j], u[0]) + complex_multiply(v[3 + j], u[1])) + complex_multiply(v[6 + j], u[2]);
      // Four star ports: ports 0 to 2 carry the phase currents and port 3 their negated sum.
      load_port_currents(phase, 4, false, cur);
      return;
    }
    case star_source_back:
    case delta_source_back: {
      // The star form balances ports 0 .. n-2 and closes on the last, the
      // delta form balances 1 .. n-1 and closes on port 0.
      const bool star = s.kind == star_source_back;
      // For n = 3 the star form balances ports 0 and 1 at nodes idx[0], idx[1] and closes on port
      // 2; the delta form balances ports 1 and 2 at the same nodes and closes on port 0.
      const int first = star ? 0 : 1, closing = star ? n - 1 : 0;
      double re = 0.0, im = 0.0;
      for (int k = first; k < first + n - 1; ++k) {
        const complex_d c = balance(idx[k - first], s.port + k);
        cur[k] = c;
        re -= c.real();
        im -= c.imag();
      }
      cur[closing] = {re, im};
      return;
    }
    case transformer_back: {
      // The output current by balance at its node, port 3 its return; the input current is v[0]
      // times U1 minus conj(k) times I2, port 1 its return.
      const complex_d i2 = balance(idx[0], s.port + 2);
      cur[2] = i2;
      cur[3] = -i2;
      const complex_d u1 = pot[idx[1]] - pot[idx[2]];
      const complex_d k = v[1];
      const complex_d i1 = complex_multiply(u1, v[0]) - complex_multiply(i2, std::conj(k));
      cur[0] = i1;
      cur[1] = -i1;
      return;
    }
    case regulator_back: {
      const complex_d i2 = balance(idx[0], s.port + 2);
      cur[2] = i2;
      // The clipped tap comes from the shared taps_ array, which forward steps update between
      // sweeps.
      const double ts = clip_tap(taps_[static_cast<size_t>(idx[3])], v[1].real(), v[1].imag());
      // kt is the rotation (cos phi, sin phi) scaled by the clipped tap.
      const complex_d kt(v[2].real() * ts, v[2].imag() * ts);
      const complex_d a = pot[idx[1]], b = pot[idx[2]];
      const complex_d dv1(a.real() - b.real(), a.imag() - b.imag());
      const complex_d i1 = complex_multiply(v[0], dv1) - complex_multiply(std::conj(kt), i2);
      cur[0] = i1;
      // Port 1 returns both currents and port 3 carries none.
      cur[1] = -(i1 + i2);
      cur[3] = complex_d(0.0, 0.0);
      return;
    }
    default:
      return;
  }
}

// Writes potentials from the present currents and returns a change measure for the convergence
// test, NaN for non-finite values.
double Sweep::forward_step(const Step& s) {
  const int* idx = forward_index_.data() + s.index;
  const complex_d* v = forward_values_.data() + s.values;
  const complex_d* cur = currents_.data() + s.port;
  const int n = s.n;
  switch (s.kind) {
    case copy_forward: {
      // No change of its own to report, but a NaN it passes on.
      bool nan_written = false;
      // Copies the first n nodes' potentials onto the next n nodes.
      for (int i = 0; i < n; ++i) {
        const complex_d v1 = potentials_[idx[i]];
        nan_written = nan_written || has_nan(v1);
        write(idx[n + i], v1);
      }
      return nan_written ? nan_value : 0.0;
    }
    case simplified_forward:
    case shunt_forward: {
      // The single-conductor path bypasses write, so no aside copy is made for the node.
      if (s.fast) {
        const complex_d v1 = potentials_[idx[0]], old = potentials_[idx[1]];
        const complex_d fresh = complex_multiply(v[0], v1) - complex_multiply(v[1], cur[0]);
        potentials_[idx[1]] = fresh;  // the solver slot alone
        return change_measure(fresh - old);
      }
      complex_d* v1 = scratch_.data();
      complex_d* fresh = v1 + n;
      complex_d* old = fresh + n;
      for (int i = 0; i < n; ++i) v1[i] = potentials_[idx[i]];
      if (s.kind == simplified_forward) {
        // V2 = V1 - Z' I1, Z' the inverse of the held admittance.
        std::copy(v1, v1 + n, fresh);
        add_product(fresh, v, cur, n, -1.0);
      } else {
        // V2 = A V1 - B I1
        std::fill(fresh, fresh + n, complex_d(0.0, 0.0));
        add_product(fresh, v, v1, n, 1.0);
        add_product(fresh, v + static_cast<size_t>(n) * n, cur, n, -1.0);
      }
      // Old values are read before any write, so the change compares against the potentials this
      // step replaces.
      for (int i = 0; i < n; ++i) old[i] = potentials_[idx[n + i]];
      // This measure is the modulus of each difference, not change_measure.
      const double change = largest_change(fresh, old, n);
      // Writes go through the node modes, so a reference node keeps its potential although its
      // difference was counted.
      for (int i = 0; i < n; ++i) write(idx[n + i], fresh[i]);
      return change;
    }
    case star_source_forward: {
      // V_i := V_last + U_i, V_last read afresh each time.
      double moved = 0.0;
      // The base is read each time: if a phase node is also the last node, later phases add to the
      // moved value.
      for (int i = 0; i + 1 < n; ++i) {
        const complex_d base = potentials_[idx[n - 1]];
        moved = larger_change(moved, move(idx[i], {base.real() + v[i].real(), base.imag() + v[i].imag()}));
      }
      return moved;
    }
    case delta_source_forward: {
      // V_(i+1) := V_i - U_i from port 0's node on.
      double moved = 0.0;
      // Each written node is the next step's start, so node 2 ends at V0 - U0 - U1.
      for (int i = 0; i + 1 < n; ++i) {
        const complex_d at = potentials_[idx[i]];
        moved = larger_change(moved, move(idx[i + 1], {at.real() - v[i].real(), at.imag() - v[i].imag()}));
      }
      return moved;
    }
    case reference_forward: {
      const complex_d was = potentials_[idx[0]];
      // On a reference-mode node only the aside copy takes the zero; the returned change is the
      // measure of the old potential.
      write(idx[0], complex_d(0.0, 0.0));
      return change_measure(was);
    }
    case delta_reference_forward: {
      double re = 0.0, im = 0.0;
      for (int k = 0; k < n; ++k) {
        re += potentials_[idx[k]].real();
        im += potentials_[idx[k]].imag();
      }
      const double count = static_cast<double>(n);
      // Subtracting the mean makes the potentials sum to zero: 3, 0, 0 become 2, -1, -1.
      const complex_d mean(re / count, im / count);
      // Read again at each port: a node shared by two ports is shifted twice.
      bool nan_written = false;
      for (int k = 0; k < n; ++k) {
        const complex_d p = potentials_[idx[k]];
        const complex_d shifted(p.real() - mean.real(), p.imag() - mean.imag());
        nan_written = nan_written || has_nan(shifted);
        write(idx[k], shifted);
      }
      // The change reported is the measure of the sum before the shift, 3 in the example, not of
      // the mean.
      return nan_written ? nan_value : change_measure({re, im});
    }
    case transformer_forward: {
      const complex_d u1 = potentials_[idx[0]] - potentials_[idx[1]];
      const complex_d v2b = potentials_[idx[3]];
      const complex_d before = potentials_[idx[2]];
      // V2a = V2b + v[0] times the output current + v[1] times U1.
      const complex_d after = v2b + (complex_multiply(v[0], cur[2]) + complex_multiply(v[1], u1));
      write(idx[2], after);
      return change_measure(after - before);
    }
    case regulator_forward: {
      const double cos_phi = v[3].real(), sin_phi = v[3].imag();
      const double u_range = v[2].real(), alpha = v[2].imag();
      const complex_d a = potentials_[idx[0]], b = potentials_[idx[1]];
      const complex_d dv1(a.real() - b.real(), a.imag() - b.imag());
      const complex_d v2b = potentials_[idx[3]];
      const complex_d z2_i2 = complex_multiply(v[0], cur[2]);
      // The tap is updated in place, so the next backward sweep's regulator step uses the new
      // value.
      double& tap = taps_[static_cast<size_t>(idx[4])];
      const double ts = clip_tap(tap, u_range, alpha);
      // The output voltage the present tap gives: dV2 = z2 I2 + kt dV1.
      const double w_re = z2_i2.real() + (dv1.real() * (cos_phi * ts) - dv1.imag() * (sin_phi * ts));
      const double w_im = (dv1.real() * (sin_phi * ts) + dv1.imag() * (cos_phi * ts)) + z2_i2.imag();
      // Scales the tap so the output voltage modulus meets the reference: ts = 1, reference 1 and
      // |w| = 1.05 give about 0.952 before clipping.
      tap = (ts * v[1].real()) / std::hypot(w_re, w_im);
      const double ts_new = clip_tap(tap, u_range, alpha);
      const double c = cos_phi * ts_new, sn = sin_phi * ts_new;
      // The new output voltage uses the newly clipped tap: V2a = kt' dV1 + z2 I2 + V2b.
      const complex_d fresh(((c * dv1.real() - sn * dv1.imag()) + z2_i2.real()) + v2b.real(),
                            ((c * dv1.imag() + sn * dv1.real()) + z2_i2.imag()) + v2b.imag());
      const complex_d old = potentials_[idx[2]];
      write(idx[2], fresh);
      return change_measure(fresh - old);
    }
    default:
      return 0.0;
  }
}

bool Sweep::backward() {
  // A non-finite current turns the sum into NaN: one multiply-add per part.
  double check = 0.0;
  for (const Step& s : backward_steps_) {
    backward_step(s);
    ++backward_done_;
    const complex_d* cur = currents_.data() + s.port;
    // A finite part times 0.0 adds 0, an infinite or NaN part adds NaN, so check is NaN exactly
    // when some current is non-finite. All steps still run.
    for (int k = 0; k < s.ports; ++k) check += cur[k].real() * 0.0 + cur[k].imag() * 0.0;
  }
  return !std::isnan(check);
}

double Sweep::forward() {
  double change = 0.0;
  // Every forward step runs; the result is the largest change by larger_change.
  for (const Step& s : forward_steps_) change = larger_change(change, forward_step(s));
  // One count per whole sweep, telling store that potentials and taps must be written back.
  ++forward_done_;
  return change;
}
