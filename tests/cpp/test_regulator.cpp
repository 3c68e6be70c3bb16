/*
 * Checks the smooth tap clip and the single voltage regulator element against formulas recomputed
 * here, independently of the element. clip_tap is compared in plain and taped form with
 * smooth_clip and a softplus law. The regulator is then tested for its tap law, shared neutral
 * node, initial tap, port currents and equation row on a Rig tape, parameter updates and one
 * sweep. Potentials are set through ports before values are read or sweeps run, and the forward
 * step is checked against currents the backward step set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "branch_rig.hpp"
#include "network_builder.hpp"
#include "model/regulator.hpp"

namespace {
// Default settings shared by make and the expected-value helpers, so a test can change one field
// and keep the element and the reference formulas in step.
struct Params {
  complex_d z2{0.2, 0.5};
  complex_d ym{1e-4, -5e-4};
  double u_ref = 230, u_range = 0.1, alpha = 100, phi = 0.05;
};

SingleVoltageRegulator make(const Params& q = {}) {
  return SingleVoltageRegulator(q.z2, q.ym, q.u_ref, q.u_range, q.alpha, q.phi);
}

// Transformer relations of the regulator for a clipped tap ts.
struct Flow {
  complex_d i1, i2;
};
// Expected currents from the differences across each side: kt = ts·e^{jφ}, i2 = (dv2 − kt·dv1)/z2,
// i1 = ym·dv1 − conj(kt)·i2; for dv2 = kt·dv1 the output current is zero and i1 reduces to ym·dv1.
Flow flow(const Params& q, double ts, complex_d dv1, complex_d dv2) {
  const complex_d kt = std::polar(ts, q.phi);
  const complex_d i2 = (dv2 - kt * dv1) / q.z2;
  return {q.ym * dv1 - std::conj(kt) * i2, i2};
}

// Writes the potential on the port's node, so every port sharing that connection sees the same
// value.
void set(Port* port, complex_d v) { port->connection->potential.set_value(v); }
}  // namespace

// The clip saturates near 1 ± a: a large k leaves 1.05 within 1e-15, while k = 100 pulls it about
// 7e-5 towards 1; infinite inputs give NaN, not a bound.
TEST(ClipTap, ListedValues) {
  EXPECT_EQ(clip_tap(1.0, 0.1, 100), 1.0);
  EXPECT_DOUBLE_EQ(clip_tap(2.0, 0.1, 100), 1.1);
  EXPECT_DOUBLE_EQ(clip_tap(0.0, 0.1, 100), 0.9);
  EXPECT_NEAR(clip_tap(1.05, 0.1, 1000), 1.05, 1e-15);
  EXPECT_NEAR(clip_tap(1.05, 0.1, 100), 1.04993, 5e-6);
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(clip_tap(inf, 0.1, 100)));
  EXPECT_TRUE(std::isnan(clip_tap(-inf, 0.1, 100)));
}

TEST(ClipTap, PlainAndTapeFormsMatchTheSoftplusLaw) {
  const double ts[] = {0.0, 0.5, 0.85, 0.9, 0.95, 0.999, 1.0, 1.05, 1.1, 1.15, 2.0};
  struct Shape {
    double a, k;
  };
  for (const Shape s : {Shape{0.1, 100}, Shape{0.1, 1000}, Shape{0.05, 50}, Shape{0.2, 10}}) {
    TapeArray t(1, ad_double(1.0));
    CppAD::Independent(t);
    // Recorded at t = 1 but evaluated below by zero-order forward sweeps at each v, so the
    // recorded operations are checked, not just the recording value.
    TapeArray y = {clip_tap(t[0], s.a, s.k), softplus(t[0] - 1.0, s.k)};
    CppAD::ADFun<double> f(t, y);
    for (double v : ts) {
      SCOPED_TRACE(testing::Message() << "t=" << v << " a=" << s.a << " k=" << s.k);
      const double want = smooth_clip(v, s.a, s.k);
      EXPECT_NEAR(clip_tap(v, s.a, s.k), want, 1e-14);
      const std::vector<double> got = f.Forward(0, std::vector<double>{v});
      EXPECT_NEAR(got[0], want, 1e-14);
      // The reference softplus is computed in long double.
      EXPECT_NEAR(got[1], static_cast<double>(std::log1p(std::exp(s.k * (v - 1.0L))) / s.k), 1e-14);
    }
  }
}

TEST(SingleVoltageRegulator, TapLawOverInputVoltages) {
  const Params q;
  const auto reg = make(q);
  for (double u_in : {150.0, 200.0, 209.0, 215.0, 230.0, 245.0, 253.0, 260.0, 400.0}) {
    SCOPED_TRACE(u_in);
    // For example u_in = 209 gives a ratio of about 1.1005, which the clip holds just under the
    // 1.1 bound.
    EXPECT_NEAR(reg.compute_tap(u_in), smooth_clip(q.u_ref / u_in, q.u_range, q.alpha), 1e-14);
  }
  // A zero input makes the ratio infinite, which the clip turns into NaN.
  EXPECT_TRUE(std::isnan(reg.compute_tap(0.0)));
  EXPECT_EQ(reg.get_tap(), clip_tap(1.0, q.u_range, q.alpha));
}

TEST(SingleVoltageRegulator, SharesTheNeutralNode) {
  auto reg = make();
  // Ports 1 and 3 share one connection holding exactly those two ports; ports 0 and 2 stay on
  // separate nodes.
  EXPECT_EQ(reg.ports()[3].connection, reg.ports()[1].connection);
  EXPECT_EQ(reg.ports()[1].connection->ports, (std::vector<Port*>{&reg.ports()[1], &reg.ports()[3]}));
  EXPECT_NE(reg.ports()[2].connection, reg.ports()[0].connection);
}

TEST(SingleVoltageRegulator, InitialTapIsTheClampedNoLoadRatio) {
  struct Case {
    double d, want;
  };
  // d = 0 keeps the preset 1.07; d = 200 gives 1.15, clamped to 1.1; d = 300 gives about 0.77,
  // clamped to 0.9.
  for (const Case c : {Case{0.0, 1.07}, Case{230.0, 1.0}, Case{240.0, 230.0 / 240.0}, Case{200.0, 1.1},
                       Case{300.0, 0.9}}) {
    SCOPED_TRACE(c.d);
    auto reg = make();
    build::set_variables(reg, {1.07});
    set(reg.side(1)[1], {3, -1});
    set(reg.side(1)[0], complex_d(3, -1) + std::polar(c.d, 0.4));
    std::vector<double> x0;
    reg.append_variable_values(x0);
    ASSERT_EQ(x0.size(), 1u);
    EXPECT_NEAR(x0[0], c.want, 1e-15);
    // Only the exported start value is clamped; the stored tap keeps 1.07.
    EXPECT_EQ(reg.tap().value, 1.07);
  }
}

TEST(SingleVoltageRegulator, CurrentsAndEquationInBothModes) {
  Params q;
  auto reg = make(q);
  Rig rig({&reg});
  // p0 holds z2 and ym as real and imaginary parts, then u_ref.
  ASSERT_EQ(rig.x0.size(), 6u + 1u);  // three nodes, the tap
  EXPECT_EQ(rig.p0, (std::vector<double>{0.2, 0.5, 1e-4, -5e-4, 230}));
  const complex_d v1b(1, 0.5), dv1 = std::polar(228.0, 0.0), dv2 = std::polar(226.0, 0.03);
  set(reg.side(1)[1], v1b);
  set(reg.side(1)[0], v1b + dv1);
  set(reg.side(2)[0], v1b + dv2);
  const double t = 1.03;
  rig.x[6] = t;

  auto check = [&](double tap) {
    const double ts = smooth_clip(tap, q.u_range, q.alpha);
    const complex_d d2 = reg.side(2)[0]->connection->get_potential() - v1b;
    const Flow want = flow(q, ts, dv1, d2);
    // Order is input, input neutral carrying the return of both sides, output, output neutral with
    // no current.
    const complex_d currents[] = {want.i1, -(want.i1 + want.i2), want.i2, 0.0};
    reg.update_port_currents(false);
    const Rig::Taped taped = rig.evaluate();
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      expect_close(reg.ports()[k].current, currents[k], 1e-10);
      expect_close(taped.currents[k], currents[k], 1e-10);
    }
    ASSERT_EQ(taped.rows.size(), 1u);
    // The row is zero when the tap times the output magnitude over u_ref equals the smoothed tap.
    EXPECT_NEAR(taped.rows[0], tap * std::abs(d2) / q.u_ref - ts, 1e-12);
  };
  check(t);

  // New parameters reach the tape through the parameter array; with a live
  // input the tap is re-clamped and the output re-seeded at no load.
  q.z2 = {0.3, 0.4};
  q.ym = {2e-4, -1e-4};
  q.u_ref = 240;
  reg.update_parameters(q.z2, q.ym, q.u_ref);
  EXPECT_EQ(rig.p0.size(), 5u);
  EXPECT_EQ(rig.p(4), 240.0);
  // 240/228 ≈ 1.0526 lies inside 0.9–1.1, so the clamp leaves it as is.
  EXPECT_DOUBLE_EQ(rig.x[6], 240.0 / 228.0);
  const double ts = smooth_clip(rig.x[6], q.u_range, q.alpha);
  expect_close({rig.x[4], rig.x[5]}, v1b + ts * dv1, 1e-13);  // the output node's slot
  check(rig.x[6]);
}

TEST(SingleVoltageRegulator, UpdateWithoutInputChangesOnlyParameters) {
  auto reg = make();
  set(reg.side(2)[0], {5, 5});
  build::set_variables(reg, {1.02});
  reg.update_parameters({1, 1}, {2, 2}, 100);
  EXPECT_EQ(reg.z2().value, complex_d(1, 1));
  EXPECT_EQ(reg.ym().value, complex_d(2, 2));
  EXPECT_EQ(reg.u_ref().value, 100.0);
  // With no input potential the tap and output potential keep their values.
  EXPECT_EQ(reg.tap().value, 1.02);
  EXPECT_EQ(reg.side(2)[0]->connection->potential.value, complex_d(5, 5));
}

TEST(SingleVoltageRegulator, SweepsMoveTheTapTowardsTheReference) {
  const Params q;
  auto reg = make(q);
  FixedCurrents load(1);
  build::join(reg, 2, load, 0);
  Rig rig({&reg, &load});
  const complex_d v1b(0.5, -0.2), dv1 = std::polar(212.0, -0.1), j_load(40, -15);
  set(reg.side(1)[1], v1b);
  set(reg.side(1)[0], v1b + dv1);
  set(reg.side(2)[0], v1b + dv1);
  build::set_variables(reg, {1.04});
  load.ports()[0].current = j_load;

  // The backward step sets the output current to the negated load current.
  reg.backward_step();
  const double ts = smooth_clip(1.04, q.u_range, q.alpha);
  const complex_d kt = std::polar(ts, q.phi), i2 = -j_load;
  const complex_d i1 = q.ym * dv1 - std::conj(kt) * i2;
  EXPECT_EQ(reg.side(2)[0]->current, i2);
  expect_close(reg.side(1)[0]->current, i1, 1e-12);
  expect_close(reg.side(1)[1]->current, -(i1 + i2), 1e-12);
  EXPECT_EQ(reg.side(2)[1]->current, complex_d(0, 0));

  const complex_d v2_old = reg.side(2)[0]->connection->get_potential();
  const double change = reg.forward_step();
  // The smoothed tap is scaled by u_ref over the magnitude the output would reach with the current
  // load.
  const double new_tap = ts * q.u_ref / std::abs(q.z2 * i2 + kt * dv1);
  EXPECT_NEAR(reg.tap().get_value(), new_tap, 1e-13);
  EXPECT_EQ(reg.tap().value, reg.tap().get_value());
  const complex_d v2 = std::polar(smooth_clip(new_tap, q.u_range, q.alpha), q.phi) * dv1 + q.z2 * i2 + v1b;
  const Connection& out = *reg.side(2)[0]->connection;
  expect_close(out.get_potential(), v2, 1e-12);
  EXPECT_EQ(out.potential.value, out.get_potential());
  const complex_d delta = v2 - v2_old;
  // The reported change is the larger of the real and imaginary shifts of the output potential.
  EXPECT_NEAR(change, std::max(std::fabs(delta.real()), std::fabs(delta.imag())), 1e-10);
  // The swept output potential carries exactly the load's current.
  reg.update_port_currents(false);
  expect_close(reg.side(2)[0]->current, i2, 1e-9);
}
