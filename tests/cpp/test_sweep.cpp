/*
 * Checks the backward-forward solver against a hand-written sweep. Each test network is built
 * twice: the solver runs one iteration on one copy, while a reference sweep runs on the twin.
 * After each of six sweeps, every port's potential, current and stored node value must match bit
 * for bit. The reference backward pass walks the element list in reverse and sets port currents by
 * element type. The forward pass then walks it in order, writes downstream potentials and folds
 * each element's change with larger_change. Reads and writes go through the port's connection, so
 * elements joined on one node see each other's writes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <memory>
#include <typeinfo>
#include <vector>

#include "local_elements.hpp"
#include "network_builder.hpp"
#include "model/bus.hpp"
#include "model/flexible_load.hpp"
#include "model/line.hpp"
#include "model/load.hpp"
#include "model/network.hpp"
#include "model/switch.hpp"
#include "model/transformer.hpp"
#include "model/voltage_source.hpp"
#include "solvers/solver.hpp"
#include "util/complex_ad.hpp"

// The backward-forward solver sweeps through its own layout of the network;
// here the same sweeps are evaluated plainly from the model's equations on
// the elements themselves, term by term in the same order, and the two must
// agree to the bit on networks whose nodes list many ports.

namespace {
using cd = complex_d;
using build::attach;
using build::join;

// ---------------------------------------------------------------- the reference sweep

cd read(const Port* p) { return p->connection->get_potential(); }
// Writes the shared node, so every port joined to it reads the new value.
void write(const Port* p, cd v) { p->connection->potential.set_value(v); }


// Row i of m x, summed from 0 over the columns in order.
cd row(const Eigen::MatrixXcd& m, int i, const std::vector<cd>& x) {
  // Real and imaginary parts are summed separately from zero in ascending column order, which
  // fixes every rounding step.
  double re = 0.0, im = 0.0;
  for (int j = 0; j < m.cols(); ++j) {
    const cd p = complex_multiply(m(i, j), x[static_cast<size_t>(j)]);
    re += p.real();
    im += p.imag();
  }
  return {re, im};
}

std::vector<cd> reads(const std::vector<Port*>& side) {
  std::vector<cd> out;
  for (const Port* p : side) out.push_back(read(p));
  return out;
}
std::vector<cd> currents(const std::vector<Port*>& side) {
  std::vector<cd> out;
  for (const Port* p : side) out.push_back(p->current);
  return out;
}

// The largest |new - old| of a side, conductor 0 first, a later one only when larger.
double moved(const std::vector<cd>& fresh, const std::vector<cd>& old) {
  double change = 0.0;
  for (size_t i = 0; i < fresh.size(); ++i) {
    const cd d = fresh[i] - old[i];
    // A NaN move is returned at once, before any later conductor can replace it.
    if (std::isnan(d.real()) || std::isnan(d.imag())) return NAN;
    const double m = std::hypot(d.real(), d.imag());
    // Conductor 0 always sets the start, and a later one replaces it only when strictly larger.
    // For moves 3, 5, 5 the result is 5, taken from conductor 1.
    if (i == 0 || m > change) change = m;
  }
  return change;
}

template <class Law>
void star_load(Element& e, const std::vector<Variable>& values, Law law) {
  const size_t n = e.ports().size();
  std::vector<cd> phase;
  for (size_t i = 0; i + 1 < n; ++i)
    phase.push_back(law(values[i].get_value(), read(&e.ports()[i]) - read(&e.ports()[n - 1])));
  cd neutral(0.0, 0.0);
  for (size_t i = 0; i + 1 < n; ++i) {
    e.ports()[i].current = phase[i];
    // The neutral carries minus the phase currents, subtracted in phase order.
    neutral -= phase[i];
  }
  e.ports()[n - 1].current = neutral;
}

cd conj_ratio(cd s, cd dv) { return std::conj(complex_divide(s, dv)); }

void backward(Element& e) {
  const std::type_info& t = typeid(e);
  // Buses, grounds and references carry no current.
  if (t == typeid(Bus) || t == typeid(Ground) || t == typeid(PotentialRef)) {
    for (Port& p : e.ports()) p.current = 0.0;
  } else if (t == typeid(VoltageSource)) {
    double re = 0.0, im = 0.0;
    // Ports 0..n-2 balance their nodes, and the last port closes with minus their sum, accumulated
    // as separate real and imaginary parts.
    for (size_t k = 0; k + 1 < e.ports().size(); ++k) {
      e.ports()[k].current = balancing_current(e.ports()[k]);
      re -= e.ports()[k].current.real();
      im -= e.ports()[k].current.imag();
    }
    e.ports().back().current = {re, im};
  } else if (t == typeid(Switch) || t == typeid(SimplifiedLine) || t == typeid(ShuntLine)) {
    auto& b = static_cast<Branch&>(e);
    // Side 2 balances its nodes first; its currents feed the side 1 formulas below.
    for (Port* p : b.side(2)) p->current = balancing_current(*p);
    if (t != typeid(ShuntLine)) {
      // A switch or simplified line carries the same current through, so side 1 is the negation of
      // side 2.
      for (size_t i = 0; i < b.side(1).size(); ++i) b.side(1)[i]->current = -b.side(2)[i]->current;
      return;
    }
    // I1 = C V2 - D I2; the ground port closes the sums of both sides.
    auto& line = static_cast<ShuntLine&>(e);
    const std::vector<cd> v2 = reads(line.side(2)), i2 = currents(line.side(2));
    double re1 = 0.0, im1 = 0.0, re2 = 0.0, im2 = 0.0;
    for (int i = 0; i < line.conductor_count(); ++i) {
      const cd i1 = row(line.chain_c(), i, v2) - row(line.chain_d(), i, i2);
      line.side(1)[static_cast<size_t>(i)]->current = i1;
      re1 += i1.real();
      im1 += i1.imag();
      re2 += i2[static_cast<size_t>(i)].real();
      im2 += i2[static_cast<size_t>(i)].imag();
    }
    // The ground port takes minus the sums of both sides, so the line's currents add to zero.
    line.ground_port->current = {-re1 - re2, -im1 - im2};
  } else if (t == typeid(SingleTransformer)) {
    auto& tr = static_cast<SingleTransformer&>(e);
    const cd i2 = balancing_current(*tr.side(2)[0]);
    tr.side(2)[0]->current = i2;
    tr.side(2)[1]->current = -i2;
    const cd u1 = read(tr.side(1)[0]) - read(tr.side(1)[1]);
    // Primary current: I1 = U1 ym - I2 conj(k), applied on the winding's two ports with opposite
    // signs.
    const cd i1 = complex_multiply(u1, tr.ym().get_value()) - complex_multiply(i2, std::conj(tr.k().get_value()));
    tr.side(1)[0]->current = i1;
    tr.side(1)[1]->current = -i1;
  } else if (t == typeid(PowerLoad)) {
    star_load(e, static_cast<PowerLoad&>(e).phase_values(), conj_ratio);
  } else if (t == typeid(AdmittanceLoad)) {
    star_load(e, static_cast<AdmittanceLoad&>(e).phase_values(), [](cd y, cd dv) { return complex_multiply(dv, y); });
  } else if (t == typeid(CurrentLoad)) {
    star_load(e, static_cast<CurrentLoad&>(e).phase_values(), [](cd i, cd dv) {
      const cd r = complex_multiply(i, dv);
      const double m = std::hypot(dv.real(), dv.imag());
      // The current's magnitude is scaled onto the voltage's direction, dividing each part by
      // |dv|.
      return cd(r.real() / m, r.imag() / m);
    });
  } else if (t == typeid(FlexibleLoad)) {
    auto& load = static_cast<FlexibleLoad&>(e);
    size_t phase = 0;
    star_load(e, load.phase_values(), [&](cd s, cd dv) {
      // star_load calls the law once per phase, in order, so the counter hands phase k its own
      // flexible parameter. The power it computes from |dv| then goes through the same conj(S /
      // dv) as a power load.
      return conj_ratio(load.flexible_parameters()[phase++]->compute_power(std::hypot(dv.real(), dv.imag()), s), dv);
    });
  } else {
    // FAIL records the failure and returns from this void function.
    FAIL() << "no reference backward step for " << t.name();
  }
}

double forward(Element& e) {
  const std::type_info& t = typeid(e);
  if (t == typeid(PotentialRef)) {
    const cd v = read(&e.ports()[0]);
    write(&e.ports()[0], 0.0);
    // The reference forces its node to zero and reports how far that moved the node.
    return change_measure(v);
  }
  if (t == typeid(VoltageSource)) {
    // V_i = V_last + U_i; the sweep counts how far each node moved.
    auto& src = static_cast<VoltageSource&>(e);
    double change = 0.0;
    for (size_t i = 0; i < src.voltages().size(); ++i) {
      const cd before = read(&src.ports()[i]);
      // The last port is read again for each phase and is not written by this loop, so every phase
      // uses the same neutral.
      write(&src.ports()[i], read(&src.ports().back()) + src.voltages()[i].get_value());
      change = std::max(change, change_measure(read(&src.ports()[i]) - before));
    }
    return change;
  }
  if (t == typeid(Switch)) {
    auto& sw = static_cast<Switch&>(e);
    // A closed switch copies side 1 potentials onto side 2 and counts no move.
    for (size_t i = 0; i < sw.side(1).size(); ++i) write(sw.side(2)[i], read(sw.side(1)[i]));
    return 0.0;
  }
  if (t == typeid(SimplifiedLine) || t == typeid(ShuntLine)) {
    auto& b = static_cast<Branch&>(e);
    const std::vector<cd> v1 = reads(b.side(1)), i1 = currents(b.side(1)), old = reads(b.side(2));
    std::vector<cd> fresh;
    if (t == typeid(SimplifiedLine)) {
      // V2 = V1 - Z' I1, Z' the inverse of the held admittance.
      const Eigen::MatrixXcd z = static_cast<SimplifiedLine&>(e).admittance().get_value().partialPivLu().inverse();
      for (size_t i = 0; i < v1.size(); ++i) fresh.push_back(v1[i] - row(z, static_cast<int>(i), i1));
    } else {
      // V2 = A V1 - B I1
      const auto& line = static_cast<ShuntLine&>(e);
      for (size_t i = 0; i < v1.size(); ++i)
        fresh.push_back(row(line.chain_a(), static_cast<int>(i), v1) - row(line.chain_b(), static_cast<int>(i), i1));
    }
    // The move is measured against the old side 2 values before they are overwritten.
    const double change = moved(fresh, old);
    for (size_t i = 0; i < fresh.size(); ++i) write(b.side(2)[i], fresh[i]);
    return change;
  }
  if (t == typeid(SingleTransformer)) {
    auto& tr = static_cast<SingleTransformer&>(e);
    const cd u1 = read(tr.side(1)[0]) - read(tr.side(1)[1]);
    const cd before = read(tr.side(2)[0]);
    // V2a = V2b + (z2 I2 + k U1), where I2 is the current set by the backward pass.
    const cd after = read(tr.side(2)[1]) + (complex_multiply(tr.z2().get_value(), tr.side(2)[0]->current) +
                                          complex_multiply(tr.k().get_value(), u1));
    write(tr.side(2)[0], after);
    return change_measure(after - before);
  }
  // Buses, grounds and loads write no potentials.
  return 0.0;  // buses, grounds, loads
}

double reference_sweep(const std::vector<Element*>& elements) {
  // Currents are set from the far end backward, and potentials are then pushed forward, so each
  // element reads the nodes its predecessors in the list have just written.
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) backward(**it);
  double change = 0.0;
  for (Element* e : elements) change = larger_change(change, forward(*e));
  return change;
}

// ---------------------------------------------------------------- networks

// Elements, and the flexible parameters they use, alive with their network.
struct Net : build::Netlist {
  // Owned here because the flexible loads are given plain pointers to these parameters.
  std::vector<std::unique_ptr<FlexibleParameter>> parameters;
  std::unique_ptr<ElectricalNetwork> network;
  // Call this only after every element is made and joined, because the network is built from the
  // finished element list.
  void done() { network = build::Netlist::network(); }
};

const std::array<cd, 3> u3 = build::balanced(230.0);
const std::array<cd, 4> start4 = build::with_neutral(u3);

std::vector<cd> impedance(int n, double r) {
  std::vector<cd> z;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) z.push_back(i == j ? cd(r, 0.4 * r) : cd(0.2 * r, 0.1 * r + 0.001 * (i - j)));
  return z;
}

// Four-wire lines into a neutral that is a reference node shared by every
// load: the last line's neutral current balances all of them.
void shared_reference(Net& n) {
  auto& src = n.make<VoltageSource>(4, u3.data());
  auto& ref = n.make<PotentialRef>();
  auto& head = n.make<Bus>(4, start4.data());
  join(head, src, 4);
  join(head, 3, ref, 0);
  Bus* previous = &head;
  for (int b = 0; b < 3; ++b) {
    const std::vector<cd> z = impedance(4, 0.05 + 0.01 * b);
    auto& line = n.make<SimplifiedLine>(4, z.data());
    auto& bus = n.make<Bus>(4, start4.data());
    attach(line, 1, *previous);
    attach(line, 2, bus);
    previous = &bus;
  }
  join(head, 3, *previous, 3);  // the far neutral is the reference node too
  const cd y[3] = {{0.004, 0.001}, {0.002, 0}, {0.003, 0.002}}, i[3] = {{1.5, 0.2}, {0.5, 0}, {2, -0.4}};
  for (int k = 0; k < 30; ++k) {
    const cd s[3] = {{300.0 + 10 * k, 40}, {150, 20.0 + k}, {500, 90}};
    // The loads cycle power, admittance, current by k % 3, and the powers grow with k, so no two
    // power loads are equal.
    Element& load = k % 3 == 0   ? static_cast<Element&>(n.make<PowerLoad>(4, s))
                    : k % 3 == 1 ? static_cast<Element&>(n.make<AdmittanceLoad>(4, y))
                                 : static_cast<Element&>(n.make<CurrentLoad>(4, i));
    join(*previous, load, 3);
    join(head, 3, load, 3);
  }
}

// A hub bus with many four-wire pi-section lines, each to a bus with a load.
void many_lines(Net& n) {
  auto& src = n.make<VoltageSource>(4, u3.data());
  auto& ground = n.make<Ground>();
  auto& ref = n.make<PotentialRef>();
  auto& hub = n.make<Bus>(4, start4.data());
  join(hub, src, 4);
  join(hub, 3, ground, 0);
  join(ground, 0, ref, 0);
  for (int k = 0; k < 24; ++k) {
    const std::vector<cd> z = impedance(4, 0.03 * (1 + 0.1 * k)), y = impedance(4, 1e-5);
    auto& line = n.make<ShuntLine>(4, y.data(), z.data());
    auto& bus = n.make<Bus>(4, start4.data());
    attach(line, 1, hub);
    attach(line, 2, bus);
    // Port 8 comes after the four ports of each side and is joined to the common ground.
    join(ground, 0, line, 8);
    const cd s[3] = {{800.0 + 20 * k, 100}, {400, 30.0 * k}, {1200, 300}};
    join(bus, n.make<PowerLoad>(4, s), 4);
  }
}

// A two-wire chain through a switch, a single-phase transformer and a
// pi-section line, ending at a bus with a flexible load and a power load.
void switches_and_transformers(Net& n) {
  const cd u(230.0, 0.0), start[2] = {u, 0.0}, low[2] = {{115.0, 0.0}, 0.0};
  // With two ports the source has a single voltage, given as one value.
  auto& src = n.make<VoltageSource>(2, &u);
  auto& ref = n.make<PotentialRef>();
  auto& a = n.make<Bus>(2, start);
  auto& b = n.make<Bus>(2, start);
  auto& c = n.make<Bus>(2, low);
  auto& d = n.make<Bus>(2, low);
  join(a, src, 2);
  join(a, 1, ref, 0);
  auto& sw = n.make<Switch>(2);
  attach(sw, 1, a);
  attach(sw, 2, b);
  auto& tr = n.make<SingleTransformer>(cd(0.02, 0.04), cd(1e-5, -2e-5), cd(0.5, 0.01));
  attach(tr, 1, b);
  attach(tr, 2, c);
  join(a, 1, c, 1);  // one neutral for both windings
  const std::vector<cd> z = impedance(2, 0.04), y = impedance(2, 2e-5);
  auto& line = n.make<ShuntLine>(2, y.data(), z.data());
  attach(line, 1, c);
  attach(line, 2, d);
  // Port 4 comes after both two-wire sides and is joined to the shared neutral.
  join(a, 1, line, 4);
  const Control p_law("p_max_u_consumption", 95, 100, 0, 0, 1000, 1e-6), q_law("constant", 0, 0, 0, 0, 1, 1);
  // The new parameter is owned by n.parameters, so the pointer passed to the flexible load stays
  // valid.
  n.parameters.push_back(std::make_unique<FlexibleParameter>(p_law, q_law, Projection("euclidean", 100, 1e-4), 3000,
                                                             -1000, 1000));
  const cd s_flexible(1500, 300), s_fixed(700, -100);
  auto& flexible = n.make<FlexibleLoad>(2, &s_flexible, std::vector<FlexibleParameter*>{n.parameters.back().get()});
  auto& fixed = n.make<PowerLoad>(2, &s_fixed);
  for (int p = 0; p < 2; ++p) {
    // Both loads share both conductors of the far bus.
    join(d, p, flexible, p);
    join(d, p, fixed, p);
  }
}

std::vector<std::uint64_t> bits(const Net& n) {
  std::vector<std::uint64_t> out;
  auto put = [&](double x) {
    std::uint64_t b;
    // Raw bit patterns are compared, so a sign of zero or a NaN payload difference also counts.
    std::memcpy(&b, &x, sizeof b);
    out.push_back(b);
  };
  for (const Element* e : n.elements())
    for (const Port& p : e->ports()) {
      const cd v = p.connection->get_potential();
      // For each port, in element then port order: the node's potential, the port current, and the
      // node's stored value.
      for (const double x : {v.real(), v.imag(), p.current.real(), p.current.imag(),
                             p.connection->potential.value.real(), p.connection->potential.value.imag()})
        put(x);
    }
  return out;
}

}  // namespace

struct Case {
  const char* name;
  void (*build)(Net&);
};
// Names each case in gtest output.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SweepAgainstReference : public ::testing::TestWithParam<Case> {};

// One sweep per solve (a negative tolerance is never met), against one
// reference sweep on a twin network, for a few sweeps in a row; halfway, a
// port of an element outside the network, carrying a current, joins the
// node of the last element's first port.
TEST_P(SweepAgainstReference, SameBitsSweepBySweep) {
  Net solved, twin;
  GetParam().build(solved);
  GetParam().build(twin);
  // Both networks are built only after both netlists are complete.
  solved.done();
  twin.done();
  BackwardForward solver(solved.network.get());
  BackwardForward holder(twin.network.get());  // binds the twin's holders as a solver does
  local::Admittance outside_solved(1.0), outside_twin(1.0);
  for (int sweep = 1; sweep <= 6; ++sweep) {
    if (sweep == 4) {
      for (auto [net, outside] : {std::pair{&solved, &outside_solved}, std::pair{&twin, &outside_twin}}) {
        // The outside element belongs to neither network, so neither sweep sets its current, and
        // both sides see the same fixed 3-1j.
        join(*net->elements().back(), 0, *outside, 0);
        outside->ports()[0].current = {3.0, -1.0};
      }
    }
    const auto [iterations, error] = solver.solve_load_flow(1, -1.0);
    const double expected = reference_sweep(twin.elements());
    ASSERT_EQ(iterations, 1);
    // The errors are compared bitwise, so a NaN or a zero's sign must also agree.
    EXPECT_EQ(std::memcmp(&error, &expected, sizeof error), 0) << "sweep " << sweep << ": " << error << " " << expected;
    ASSERT_EQ(bits(solved), bits(twin)) << "sweep " << sweep;
  }
  // After all sweeps the solver's variables equal what the twin's bound holders hold.
  EXPECT_EQ(std::vector<double>(solver.variables().data(), solver.variables().data() + solver.variables().size()),
            std::vector<double>(holder.variables().data(), holder.variables().data() + holder.variables().size()));
}

INSTANTIATE_TEST_SUITE_P(Networks, SweepAgainstReference,
                         ::testing::Values(Case{"shared_reference", shared_reference}, Case{"many_lines", many_lines},
                                           Case{"switches_and_transformers", switches_and_transformers}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
