/*
 * Checks a three-phase load balancer element against a closed-form inverse of its impedance
 * matrix, built from z2, ym and k. The expected admittance is compared entry by entry with the
 * element's own matrix. It then predicts the port currents for given phase and neutral potentials,
 * which must match in plain evaluation, tape evaluation and a backward step. Other tests cover the
 * 18-value parameter layout, and check that degenerate parameters give non-finite admittance
 * entries and non-finite currents.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "element_harness.hpp"
#include "model/load_balancer.hpp"

namespace {

// Zlb = alpha I + beta (J - I) has the inverse with diagonal
// (alpha + beta) / ((alpha - beta)(alpha + 2 beta)) and off-diagonal
// -beta / ((alpha - beta)(alpha + 2 beta)).
struct ClosedForm {
  complex_d diagonal, off;
};

// alpha is the diagonal of Zlb and beta its off-diagonal. For z2 = 1, ym = 1, k = 1: alpha = 1 + 2
// = 3, beta = -1, det = 4 * 1 = 4, so the diagonal is 2 / 4 = 0.5 and the off-diagonal is 1 / 4 =
// 0.25, as UnitParametersExample expects.
ClosedForm closed_form(complex_d z2, complex_d ym, double k) {
  const complex_d alpha = z2 + (1.0 + 1.0 / (k * k)) / ym;
  const complex_d beta = -1.0 / (k * ym);
  const complex_d det = (alpha - beta) * (alpha + 2.0 * beta);
  return {(alpha + beta) / det, -beta / det};
}

struct Case {
  complex_d z2, ym;
  double k;
};

const Case cases[] = {
    {{1.0, 0.0}, {1.0, 0.0}, 1.0},
    {{0.02, 0.05}, {1e-3, -4e-3}, 2.0},
    {{0.5, 0.1}, {0.2, -0.7}, 0.5},
    {{0.0, 0.1}, {0.0, -1.0}, -1.5},
};

// Lets gtest print a Case by its fields in failure messages.
void PrintTo(const Case& c, std::ostream* os) { *os << "z2 " << c.z2 << " ym " << c.ym << " k " << c.k; }

class LoadBalancerCases : public testing::TestWithParam<Case> {};

TEST_P(LoadBalancerCases, AdmittanceAndCurrents) {
  const Case c = GetParam();
  LoadBalancer lb(c.z2, c.ym, c.k);
  const ClosedForm y = closed_form(c.z2, c.ym, c.k);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) expect_close(lb.admittance().value(i, j), i == j ? y.diagonal : y.off, 1e-11);

  ElementHarness h(lb);
  const std::vector<complex_d> v = {{231.0, 3.0}, {-114.0, -200.0}, {-118.0, 197.0}, {1.5, -0.5}};
  h.set_potentials(v);
  std::vector<complex_d> expected(4, 0.0);
  // Each phase current is row i of Y applied to the voltages against the neutral v[3]. The neutral
  // takes the negated sum, so all four currents add up to zero.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) expected[i] += (i == j ? y.diagonal : y.off) * (v[j] - v[3]);
    expected[3] -= expected[i];
  }
  expect_all_close(h.plain_currents(), expected, 1e-11);
  expect_all_close(h.tape_currents(), expected, 1e-11);

  // Inner currents are the stored phase-port currents.
  std::vector<complex_d> inner(4, complex_d(9.0, 9.0));
  lb.get_inner_currents(inner.data());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inner[i], lb.ports()[i].current);
  // The sentinel left in slot 3 shows that only the three phase entries are written.
  EXPECT_EQ(inner[3], complex_d(9.0, 9.0));

  // The port currents are zeroed first, so the values after backward_step can only come from that
  // step, neutral included.
  for (Port& port : lb.ports()) port.current = 0.0;
  lb.backward_step();
  for (int i = 0; i < 4; ++i) expect_close(lb.ports()[i].current, expected[i], 1e-11);
}

INSTANTIATE_TEST_SUITE_P(Parameters, LoadBalancerCases, testing::ValuesIn(cases));

TEST(LoadBalancer, UnitParametersExample) {
  LoadBalancer lb(1.0, 1.0, 1.0);
  EXPECT_EQ(lb.phase_count(), 3);
  ElementHarness h(lb);
  h.set_potentials({1.0, 0.0, 0.0, 0.0});
  expect_all_close(h.plain_currents(), {0.5, 0.25, 0.25, -1.0});
  expect_all_close(h.tape_currents(), {0.5, 0.25, 0.25, -1.0});
  // Equal phase and neutral potentials draw nothing.
  h.set_potentials({{7.0, 1.0}, {7.0, 1.0}, {7.0, 1.0}, {7.0, 1.0}});
  expect_all_close(h.plain_currents(), {0.0, 0.0, 0.0, 0.0});
}

TEST(LoadBalancer, EighteenParametersRowMajor) {
  LoadBalancer lb({0.1, 0.2}, {0.3, -0.4}, 2.0);
  std::vector<double> p0;
  lb.append_parameter_values(p0);
  // Nine complex entries are stored as real and imaginary pairs in row-major order: entry (0,1)
  // starts at index 2, and entry (1,0) has its imaginary part at 2 * 3 + 1 = 7.
  ASSERT_EQ(p0.size(), 18u);
  EXPECT_EQ(p0[2], lb.admittance().value(0, 1).real());
  EXPECT_EQ(p0[7], lb.admittance().value(1, 0).imag());
  TapeArray P(p0.begin(), p0.end());
  Eigen::VectorXd p = Eigen::Map<Eigen::VectorXd>(p0.data(), 18);
  int index = 0;
  lb.bind_parameters(P, p, index);
  EXPECT_EQ(index, 18);
}

TEST(LoadBalancer, DegenerateParametersGiveNonFiniteCurrents) {
  // k = 0 or ym = 0 puts a division by zero into alpha and beta, so the test requires a non-finite
  // admittance entry and a non-finite current at port 0.
  for (const Case& c : {Case{{1.0, 0.0}, {1.0, 0.0}, 0.0}, Case{{1.0, 0.0}, {0.0, 0.0}, 1.0}}) {
    LoadBalancer lb(c.z2, c.ym, c.k);
    bool finite = true;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) finite = finite && std::isfinite(std::abs(lb.admittance().value(i, j)));
    EXPECT_FALSE(finite);
    lb.ports()[0].connection->potential.set_value(1.0);
    lb.update_port_currents(false);
    EXPECT_FALSE(std::isfinite(std::abs(lb.ports()[0].current)));
  }
}

}  // namespace
