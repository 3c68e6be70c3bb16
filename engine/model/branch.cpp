/*
 * Splits an element's ports into two sides and reads and writes values side by side. The
 * constructors size the Element's port array through total_ports, then split_sides keeps pointers:
 * the first n1 ports form side 1, the next n2 side 2, and an optional extra last port belongs to
 * neither. Readers take potentials from each port's connection node and currents from the port
 * itself. Writers fill a side from a vector and derive the last port's current when one value is
 * short, and the count checks throw before anything is written.
 */
#include "model/branch.hpp"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace {
// Example: n1 = 2, n2 = 3, extra = 1 gives 6; n1 = -1 gives -1; the sum is taken in long long so
// that two large counts cannot wrap.
int total_ports(int n1, int n2, int extra) {
  // Negative side counts, and totals no port count can hold, fail as a
  // negative port count would.
  const long long total = static_cast<long long>(n1) + n2 + extra;
  if (n1 < 0 || n2 < 0 || total > std::numeric_limits<int>::max()) return -1;
  return static_cast<int>(total);
}

// More values than ports would write past the side.
void check_value_count(Eigen::Index m, size_t k) {
  // m is the number of values given, k the side's port count.
  if (m > static_cast<Eigen::Index>(k))
    throw std::out_of_range(fmt::format("{} currents given for a side of {} ports", m, k));
}

// `what`: the values read, "potentials" or "currents".
void check_read_count(int n, size_t k, const char* what) {
  // A negative count is refused as well as one larger than the side.
  if (n < 0 || static_cast<size_t>(n) > k)
    throw std::out_of_range(fmt::format("{} {} asked of a side of {} ports", n, what, k));
}

void assign_side(const std::vector<Port*>& ports, const Eigen::VectorXcd& values) {
  const Eigen::Index m = values.size();
  // Callers have already checked that m does not exceed the port count.
  for (Eigen::Index i = 0; i < m; ++i) ports[i]->current = values(i);
  // Example: three ports given (1+2i, 3) get 1+2i and 3, and the last port gets -4-2i, so the
  // side's currents sum to zero; with no values the last port gets 0.
  if (m < static_cast<Eigen::Index>(ports.size())) {
    double re = 0.0, im = 0.0;
    for (Eigen::Index i = 0; i < m; ++i) {
      re -= values(i).real();
      im -= values(i).imag();
    }
    ports.back()->current = complex_d(re, im);
  }
}

void assign_side_ad(const std::vector<Port*>& ports, const VectorXad& values) {
  const Eigen::Index m = values.size();
  // Same rule as assign_side, with the sum built from recorded AD operations so the derived
  // current stays differentiable.
  for (Eigen::Index i = 0; i < m; ++i) ports[i]->current_ad = values(i);
  if (m < static_cast<Eigen::Index>(ports.size())) {
    ad_double re(0.0), im(0.0);
    for (Eigen::Index i = 0; i < m; ++i) {
      re = re - values(i).real();
      im = im - values(i).imag();
    }
    ports.back()->current_ad = ad_complex(re, im);
  }
}
}  // namespace

Branch::Branch(int n1, int n2) : Element(total_ports(n1, n2, 0)) { split_sides(n1, n2); }

Branch::Branch(int n1, int n2, WithExtraPort) : Element(total_ports(n1, n2, 1)) { split_sides(n1, n2); }

void Branch::split_sides(int n1, int n2) {
  side1_.reserve(static_cast<size_t>(n1));
  side2_.reserve(static_cast<size_t>(n2));
  // Side 2 starts at index n1; with WithExtraPort, index n1 + n2 is left out of both sides.
  for (int i = 0; i < n1; ++i) side1_.push_back(&ports_[i]);
  for (int i = 0; i < n2; ++i) side2_.push_back(&ports_[n1 + i]);
}

void Branch::connect_side(Element& other, const std::vector<std::pair<int, int>>& pairs, bool beginning) {
  const std::vector<Port*>& side = beginning ? side1_ : side2_;
  // Pairs are applied in the given order; i indexes the chosen side and is not range-checked here.
  for (const auto& [i, j] : pairs) Connection::join(&other.port(j), side[static_cast<size_t>(i)]);
}

void Branch::get_side_potentials(int n1, int n2, complex_d* out1, complex_d* out2) const {
  check_read_count(n1, side1_.size(), "potentials");
  check_read_count(n2, side2_.size(), "potentials");
  // out1 and out2 must hold at least n1 and n2 values; the first n of each side are read.
  for (int i = 0; i < n1; ++i) out1[i] = side1_[i]->connection->get_potential();
  for (int j = 0; j < n2; ++j) out2[j] = side2_[j]->connection->get_potential();
}

void Branch::get_side_currents(int n1, int n2, complex_d* out1, complex_d* out2) const {
  check_read_count(n1, side1_.size(), "currents");
  check_read_count(n2, side2_.size(), "currents");
  for (int i = 0; i < n1; ++i) out1[i] = side1_[i]->current;
  for (int j = 0; j < n2; ++j) out2[j] = side2_[j]->current;
}

Eigen::VectorXcd Branch::get_side_potentials_values(int which) const {
  // which == 1 selects side 1, any other value side 2.
  const auto& s = side(which);
  Eigen::VectorXcd v(static_cast<Eigen::Index>(s.size()));
  for (size_t i = 0; i < s.size(); ++i) v(i) = s[i]->connection->get_potential();
  return v;
}

VectorXad Branch::get_side_potentials_ad(int which) const {
  const auto& s = side(which);
  VectorXad v(static_cast<Eigen::Index>(s.size()));
  for (size_t i = 0; i < s.size(); ++i) v(i) = s[i]->connection->get_potential_ad();
  return v;
}

Eigen::VectorXcd Branch::get_side_currents(int which) const {
  const auto& s = side(which);
  Eigen::VectorXcd v(static_cast<Eigen::Index>(s.size()));
  for (size_t i = 0; i < s.size(); ++i) v(i) = s[i]->current;
  return v;
}

void Branch::read_side_potentials(int which, Eigen::VectorXcd& out) const {
  const auto& s = side(which);
  // Resizing to the same length keeps the existing storage, so a reused buffer is not reallocated.
  out.resize(static_cast<Eigen::Index>(s.size()));
  for (size_t i = 0; i < s.size(); ++i) out(i) = s[i]->connection->get_potential();
}

void Branch::read_side_currents(int which, Eigen::VectorXcd& out) const {
  const auto& s = side(which);
  out.resize(static_cast<Eigen::Index>(s.size()));
  for (size_t i = 0; i < s.size(); ++i) out(i) = s[i]->current;
}

void Branch::set_side_currents_ad(const VectorXad& i1, const VectorXad& i2) {
  // Both sides are checked before either is assigned, so a refusal leaves every current as it was.
  check_value_count(i1.size(), side1_.size());
  check_value_count(i2.size(), side2_.size());
  assign_side_ad(side1_, i1);
  assign_side_ad(side2_, i2);
}

void Branch::set_side_currents(const Eigen::VectorXcd& i1, const Eigen::VectorXcd& i2) {
  check_value_count(i1.size(), side1_.size());
  check_value_count(i2.size(), side2_.size());
  assign_side(side1_, i1);
  assign_side(side2_, i2);
}
