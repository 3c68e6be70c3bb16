/*
 * Closed switches hold one current variable per conductor and add two real equations forcing equal
 * potentials on both sides. In a sweep they pass side-2 balancing currents back to side 1 and copy
 * side-1 potentials forward. Open switches set every port current to zero.
 */
#include "model/switch.hpp"

#include "util/complex_ad.hpp"

Switch::Switch(int n) : ElementImpl(n, n) {
  reserve_exactly(currents_, n);
  for (int i = 0; i < n; ++i) currents_.emplace_back(complex_d(0.0, 0.0));
}

void Switch::variable_holders(HolderVisitor& visitor) { visitor.visit(currents_); }

void Switch::append_equations(TapeArray& y, int& index) {
  for (size_t i = 0; i < side1_.size(); ++i) {
    const ad_complex v1 = side1_[i]->connection->get_potential_ad();
    const ad_complex v2 = side2_[i]->connection->get_potential_ad();
    // There is one equation for the real part and one for the imaginary part of each conductor, so
    // index advances by twice the conductor count.
    y[index] = v1.real() - v2.real();
    y[index + 1] = v1.imag() - v2.imag();
    index += 2;
  }
}

void Switch::backward_step() {
  for (Port* p : side2_) p->current = balancing_current(*p);
  for (size_t i = 0; i < side1_.size(); ++i) {
    const complex_d c = side2_[i]->current;
    side1_[i]->current = complex_d(-c.real(), -c.imag());
  }
}

// No change of its own to report, but a NaN it passes on fails the sweep.
double Switch::forward_step() {
  bool nan_written = false;
  for (size_t i = 0; i < side1_.size(); ++i) {
    const complex_d v = side1_[i]->connection->get_potential();
    // Every potential is still copied; a NaN only changes the return value.
    nan_written = nan_written || has_nan(v);
    side2_[i]->connection->potential.set_value(v);
  }
  return nan_written ? std::numeric_limits<double>::quiet_NaN() : 0.0;
}

OpenSwitch::OpenSwitch(int n) : ElementImpl(n, n) {}

void OpenSwitch::backward_step() {
  for (Port* p : side2_) p->current = complex_d(0.0, 0.0);
  for (Port* p : side1_) p->current = complex_d(0.0, 0.0);
}
