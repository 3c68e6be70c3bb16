#pragma once
// How the tests and the benchmarks put networks together: ports joined by
// the engine's own joins (which node survives is each helper's contract),
// elements kept alive with the network they make, the balanced three-phase
// set, and the solvers the tests run.

#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "model/branch.hpp"
#include "model/element.hpp"
#include "model/network.hpp"
#include "solvers/newton.hpp"
#include "solvers/solver.hpp"

namespace build {

// Port pa of `a` with port pb of `b`; a's node survives.
inline void join(Element& a, int pa, Element& b, int pb) { a.connect(b, {{pa, pb}}); }

// Ports 0 .. n - 1 of `a` with the same ports of `b`, in order; a's nodes survive.
inline void join(Element& a, Element& b, int n) {
  std::vector<std::pair<int, int>> pairs;
  for (int k = 0; k < n; ++k) pairs.emplace_back(k, k);
  a.connect(b, pairs);
}

// Every port of side 1 or 2 of `branch` with the same port of `other`, in
// order; the other element's nodes survive.
inline void attach(Branch& branch, int side, Element& other) {
  std::vector<std::pair<int, int>> pairs;
  for (int k = 0; k < static_cast<int>(branch.side(side).size()); ++k) pairs.emplace_back(k, k);
  branch.connect_side(other, pairs, side == 1);
}

// Phases a, b, c of the given modulus, a at `angle`, b lagging it by a third
// of a turn and c leading it.
inline std::array<complex_d, 3> balanced(double modulus, double angle = 0.0) {
  const double third = 2 * 3.14159265358979323846 / 3;
  return {std::polar(modulus, angle), std::polar(modulus, angle - third), std::polar(modulus, angle + third)};
}

// The same phases and a neutral at 0: the potentials of a four-wire bus.
inline std::array<complex_d, 4> with_neutral(const std::array<complex_d, 3>& phases) {
  return {phases[0], phases[1], phases[2], 0.0};
}

// Writes `values` to the element's own variables in their layout order, a
// complex variable taking two entries (re, im) and a scalar one: the
// starting point a test gives before any solver binds them.
inline void set_variables(Element& element, const std::vector<double>& values) {
  class Write final : public HolderVisitor {
   public:
    explicit Write(const std::vector<double>& v) : v_(v) {}
    size_t used = 0;

   private:
    void on_complex(Variable& h) override {
      h.set_value({v_.at(used), v_.at(used + 1)});
      used += 2;
    }
    void on_scalar(ScalarVariable& h, const std::function<double()>*) override { h.set_value(v_.at(used++)); }
    void on_vector(VectorVariable&) override { throw std::logic_error("no vector variables"); }
    void on_matrix(MatrixVariable&) override { throw std::logic_error("no matrix variables"); }
    const std::vector<double>& v_;
  } write(values);
  element.variable_holders(write);
  if (write.used != values.size()) throw std::logic_error("more values than variables");
}

// Elements made for one network, in network order, alive as long as this is.
class Netlist {
 public:
  template <class T, class... Args>
  T& make(Args&&... args) {
    owned_.push_back(std::make_unique<T>(std::forward<Args>(args)...));
    list_.push_back(owned_.back().get());
    return static_cast<T&>(*owned_.back());
  }
  const std::vector<Element*>& elements() const { return list_; }
  std::unique_ptr<ElectricalNetwork> network() const { return std::make_unique<ElectricalNetwork>(list_); }

 private:
  std::vector<std::unique_ptr<Element>> owned_;
  std::vector<Element*> list_;
};

// The solvers the tests run: Newton with and without tape optimisation, the
// Goldstein line search (m1 = 0.1, m2 = 0.9, weighted merit) and the sweeps.
enum class Method { newton, newton_optimized, goldstein, backward_forward };

inline std::unique_ptr<AbstractSolver> make_solver(Method method, ElectricalNetwork& network,
                                                   const StopCheck& stop_check = {}) {
  switch (method) {
    case Method::newton:
      return std::make_unique<Newton>(&network, false, stop_check);
    case Method::newton_optimized:
      return std::make_unique<Newton>(&network, true, stop_check);
    case Method::goldstein:
      return std::make_unique<NewtonGoldstein>(&network, false, 0.1, 0.9, true, stop_check);
    case Method::backward_forward:
      break;
  }
  return std::make_unique<BackwardForward>(&network, stop_check);
}

inline const char* name(Method method) {
  switch (method) {
    case Method::newton:
      return "Newton";
    case Method::newton_optimized:
      return "Newton on an optimised tape";
    case Method::goldstein:
      return "Newton with line search";
    case Method::backward_forward:
      break;
  }
  return "backward-forward";
}

}  // namespace build
