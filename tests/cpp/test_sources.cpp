/*
 * Tests the star and delta voltage sources through their public methods. It covers how variables
 * and parameters are laid out, how port currents follow from the variables, which equation rows
 * reach the tape, and the forward and backward sweep steps. With n ports a source holds n-1
 * voltages, each stored as two doubles. The star form measures every voltage to the last port,
 * while the delta form chains them from port 0. Each test wires the source's nodes to constants, a
 * reference or a load before it reads results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "local_elements.hpp"
#include "model/bus.hpp"
#include "model/voltage_source.hpp"

namespace {
using build::join;

// Hands back either form behind the Element interface, so the table-driven tests can run star and
// delta cases through one loop.
std::unique_ptr<Element> make_source(bool delta, int n, const complex_d* u) {
  if (delta) return std::make_unique<DeltaVoltageSource>(n, u);
  return std::make_unique<VoltageSource>(n, u);
}

// Binds the nodes of `e` to constants holding x (two doubles each).
void bind_nodes(Element& e, Eigen::VectorXd& x, TapeArray& X) {
  // c starts at 0, so the nodes take x in port order, which is how the potentials in
  // EquationsOfBothForms line up with x.
  int c = 0;
  for (Port& p : e.ports()) p.connection->potential.bind(X, x, c);
}
}  // namespace

TEST(VoltageSource, LayoutAndCurrents) {
  const complex_d u[] = {{230, 0}, {-115, -199}, {-115, 199}};
  VoltageSource src(4, u);
  std::vector<double> x0, p0;
  src.append_variable_values(x0);
  src.append_parameter_values(p0);
  EXPECT_EQ(x0, std::vector<double>(6, 0.0));
  EXPECT_EQ(p0, (std::vector<double>{230, 0, -115, -199, -115, 199}));
  build::set_variables(src, {1, 2, 3, 4, 5, -7});
  src.update_port_currents(false);
  EXPECT_EQ(src.ports()[0].current, complex_d(1, 2));
  EXPECT_EQ(src.ports()[2].current, complex_d(5, -7));
  // Variables 1+2j, 3+4j and 5-7j go to ports 0..2, and the last port closes the sum: -(1+3+5) =
  // -9 and -(2+4-7) = 1.
  EXPECT_EQ(src.ports()[3].current, complex_d(-9, 1));
}

TEST(VoltageSource, PortCountsZeroAndOne) {
  const complex_d u[] = {{1, 0}};
  for (int n : {0, -1}) {
    try {
      // A count below one is rejected with std::length_error, and this branch also pins the
      // message.
      VoltageSource bad(n, u);
      FAIL();
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "vector too long");
    }
    EXPECT_THROW(DeltaVoltageSource(n, u), std::length_error);
  }
  // One port gives no voltages, so there are no variables, no parameters and no equation rows, and
  // its single current is forced to zero.
  VoltageSource one(1, u);
  std::vector<double> x0, p0;
  one.append_variable_values(x0);
  one.append_parameter_values(p0);
  EXPECT_TRUE(x0.empty() && p0.empty());
  one.ports()[0].current = {3, 3};
  one.update_port_currents(false);
  EXPECT_EQ(one.ports()[0].current, complex_d(0, 0));
  TapeArray y;
  int index = 0;
  one.append_equations(y, index);
  EXPECT_EQ(index, 0);
}

TEST(VoltageSource, EquationsOfBothForms) {
  // Potentials 10, 4 + 1j, 1 - 2j; voltages (1, 2j).
  const complex_d u[] = {{1, 0}, {0, 2}, {99, 99}};
  Eigen::VectorXd x(6);
  x << 10, 0, 4, 1, 1, -2;
  TapeArray X(x.data(), x.data() + 6);
  struct Case {
    bool delta;
    std::vector<double> rows;
  };
  // star: (V0 - V2) - U0, (V1 - V2) - U1; delta: (V0 - V1) - U0, (V1 - V2) - U1
  for (const Case& c : {Case{false, {8, 2, 3, 1}}, Case{true, {5, -1, 3, 1}}}) {
    const std::unique_ptr<Element> src = make_source(c.delta, 3, u);
    bind_nodes(*src, x, X);
    std::vector<double> p0;
    src->append_parameter_values(p0);
    EXPECT_EQ(p0.size(), 4u);  // the third voltage is never read
    Eigen::VectorXd p = Eigen::Map<Eigen::VectorXd>(p0.data(), 4);
    TapeArray P(p0.begin(), p0.end());
    int ip = 0;
    // Parameters are read from p starting at ip, so the equations use the four values appended
    // just above.
    src->bind_parameters(P, p, ip);
    TapeArray y(4, ad_double(0.0));
    int index = 0;
    src->append_equations(y, index);
    ASSERT_EQ(index, 4);
    // Star rows: (10-1)-1 = 8, (0+2)-0 = 2, (4-1)-0 = 3, (1+2)-2 = 1. Delta rows: (10-4)-1 = 5,
    // (0-1)-0 = -1, (4-1)-0 = 3, (1+2)-2 = 1.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(CppAD::Value(y[k]), c.rows[k]) << "delta " << c.delta << " row " << k;
  }
}

TEST(VoltageSource, ForwardStepFromReferenceNeutral) {
  const complex_d u[] = {{230, 0}, {-115, -199.2}, {-115, 199.2}};
  VoltageSource src(4, u);
  PotentialRef ref;
  // The reference holds the last port at zero, so the step writes each phase node straight to its
  // U_i and reports no change.
  join(ref, 0, src, 3);
  EXPECT_EQ(src.forward_step(), 0.0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(src.ports()[i].connection->get_potential(), u[i]);
}

TEST(DeltaVoltageSource, ForwardStepChainsFromPortZero) {
  const complex_d u[] = {{2, 1}, {-3, 4}};
  DeltaVoltageSource src(3, u);
  src.ports()[0].connection->potential.set_value({10, 0});
  EXPECT_EQ(src.forward_step(), 0.0);
  // Each node is the previous one minus its voltage: 10 - (2+1j) = 8-1j, then 8-1j - (-3+4j) =
  // 11-5j.
  EXPECT_EQ(src.ports()[1].connection->get_potential(), complex_d(8, -1));
  EXPECT_EQ(src.ports()[2].connection->get_potential(), complex_d(11, -5));
}

// Their forward steps report no change, yet the sweep counts how far they
// moved their nodes: the largest change measure of one node's move.
TEST(VoltageSource, SweepCountsTheMovesOfTheWrittenNodes) {
  const complex_d u[] = {{230, 0}, {-115, -199.2}, {-115, 199.2}};
  VoltageSource star(4, u);
  PotentialRef ref;
  join(ref, 0, star, 3);
  star.ports()[1].connection->potential.set_value({-115, -100});
  EXPECT_EQ(star.sweep_forward(), 230.0);
  // The nodes already hold their values, so a second sweep moves nothing.
  EXPECT_EQ(star.sweep_forward(), 0.0);
  const complex_d d[] = {{2, 1}, {-3, 4}};
  DeltaVoltageSource delta(3, d);
  delta.ports()[0].connection->potential.set_value({10, 0});
  EXPECT_EQ(delta.sweep_forward(), 11.0);  // 8 - 1j, then 11 - 5j, from 0
  const complex_d inf[] = {{INFINITY, 0}, {0, 0}};
  delta.update_voltages(inf);
  // An infinite voltage turns the move into NaN, and both the sweep and the plain step report it.
  EXPECT_TRUE(std::isnan(delta.sweep_forward()));
  EXPECT_TRUE(std::isnan(delta.forward_step()));
}

TEST(VoltageSource, BackwardStepsBalanceTheNodes) {
  // A load current J at one node of a three-port source: the star form
  // balances ports 0 .. n-2 and closes on the last, the delta form balances
  // ports 1 .. n-1 and closes on port 0.
  const complex_d u[] = {{1, 0}, {1, 0}};
  const complex_d j(2, -3);
  struct Case {
    bool delta;
    int loaded_port;
    complex_d expected[3];
  };
  for (const Case& c : {Case{false, 0, {-j, 0.0, j}}, Case{true, 2, {j, 0.0, -j}}}) {
    const std::unique_ptr<Element> src = make_source(c.delta, 3, u);
    local::Admittance load(1.0);
    join(*src, c.loaded_port, load, 0);
    // The current is set after joining, so the source meets it only through balancing the shared
    // node.
    load.ports()[0].current = j;
    src->backward_step();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(src->ports()[k].current, c.expected[k]) << c.delta << " port " << k;
  }
}

TEST(VoltageSource, UpdateWritesThroughToBoundSlots) {
  const complex_d u[] = {{1, 2}, {3, 4}};
  VoltageSource src(3, u);
  Eigen::VectorXd p = Eigen::VectorXd::Zero(4);
  TapeArray P(4);
  int ip = 0;
  src.bind_parameters(P, p, ip);
  const complex_d fresh[] = {{5, 6}, {7, 8}};
  // The bound slots in p are written through, so p ends as 5, 6, 7, 8.
  src.update_voltages(fresh);
  EXPECT_EQ(p, (Eigen::VectorXd(4) << 5, 6, 7, 8).finished());
  EXPECT_EQ(src.voltage_count(), 2);
}

TEST(VoltageSource, OneValueUpdateServesSourcesOfAtMostOneVoltage) {
  const complex_d u[] = {{1, 2}, {3, 4}};
  VoltageSource two_ports(2, u);
  // With two ports there is exactly one voltage, and the single value replaces it.
  two_ports.update_voltage({9, -1});
  EXPECT_EQ(two_ports.voltages()[0].get_value(), complex_d(9, -1));
  VoltageSource one_port(1, u);
  // With one port there is no voltage, and the call leaves nothing to set.
  one_port.update_voltage({9, -1});
  EXPECT_TRUE(one_port.voltages().empty());
  VoltageSource three_ports(3, u);
  // With two voltages the single-value call throws and leaves the stored voltages as they were.
  EXPECT_THROW(three_ports.update_voltage({9, -1}), std::invalid_argument);
  EXPECT_EQ(three_ports.voltages()[1].get_value(), complex_d(3, 4));
}
