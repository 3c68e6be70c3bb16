#include "solvers/solver.hpp"

#include <algorithm>
#include <cmath>

#include "util/complex_ad.hpp"
#include "util/errors.hpp"

namespace {
Eigen::VectorXd to_vector(const std::vector<double>& values) {
  return Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

// One pass over the port currents, no allocation: a few comparisons per port
// beside the backward steps that computed them.
bool port_currents_finite(const std::vector<Element*>& elements) {
  for (const Element* element : elements)
    for (const Port& port : element->ports())
      if (!std::isfinite(port.current.real()) || !std::isfinite(port.current.imag())) return false;
  return true;
}

[[noreturn]] void fail_with_nan(int sweep) { throw nan_failure(SolverFamily::backward_forward, sweep); }
}  // namespace

AbstractSolver::AbstractSolver(ElectricalNetwork* net, const StopCheck& stop_check)
    : network_(net), layout_(net->lay_out()), stop_check_(stop_check) {
  auto [x0, p0] = layout_.initial_values();
  variables_ = to_vector(x0);
  parameters_ = to_vector(p0);
}

AbstractSolver::~AbstractSolver() { bindings_.release(); }

void AbstractSolver::set_variables(const double* values) {
  std::copy(values, values + variables_.size(), variables_.data());
}

void AbstractSolver::reset_inputs() { set_variables(initial_variables_.data()); }

void AbstractSolver::bind_network(TapeArray& X, TapeArray& P) {
  layout_.bind(X, variables_, P, parameters_, &bindings_);
}

BackwardForward::BackwardForward(ElectricalNetwork* net, const StopCheck& stop_check)
    : AbstractSolver(net, stop_check) {
  // The sweeps read no tape values: the holders get their slots alone.
  TapeArray none;
  bind_network(none, none);
  initial_variables_ = variables_;
}

BackwardForward::~BackwardForward() = default;

std::pair<int, double> BackwardForward::solve_load_flow(int max_iterations, double tolerance) {
  if (!elements_only_ && load_layout()) return solve_through_layout(max_iterations, tolerance);
  return solve_through_elements(max_iterations, tolerance);
}

bool BackwardForward::fit_layout() {
  if (sweep_ != nullptr && sweep_->fits()) return true;
  sweep_ = Sweep::lay_out(network_->elements);
  elements_only_ = sweep_ == nullptr;
  return !elements_only_;
}

bool BackwardForward::load_layout() {
  while (fit_layout()) {
    if (sweep_->load()) return true;
    sweep_.reset();  // a node became a reference node
  }
  return false;
}

std::pair<int, double> BackwardForward::solve_through_layout(int max_iterations, double tolerance) {
  const PollingScope polling = start_polling();
  // Whatever ends the solve, the elements and nodes get what it computed.
  struct Storing {
    std::unique_ptr<Sweep>& sweep;
    ~Storing() {
      if (sweep != nullptr) sweep->store();
    }
  } storing{sweep_};
  int i = 0;
  double err = 0.0;
  for (;;) {
    if (!sweep_->backward()) fail_with_nan(i + 1);
    poll_stop();
    err = sweep_->forward();
    ++i;
    if (std::isnan(err)) fail_with_nan(i);
    if (!(err > tolerance && i < max_iterations)) break;
    poll_stop();
  }
  return {i, err};
}

std::pair<int, double> BackwardForward::solve_through_elements(int max_iterations, double tolerance) {
  std::vector<Element*>& elements = network_->elements;
  const PollingScope polling = start_polling();
  int i = 0;
  double err = 0.0;
  for (;;) {
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) (*it)->backward_step();
    // An infinite or NaN current would be swept into the potentials, or not
    // at all at reference nodes: the sweep has failed either way.
    if (!port_currents_finite(elements)) fail_with_nan(i + 1);
    poll_stop();
    err = 0.0;
    for (Element* element : elements) err = larger_change(err, element->sweep_forward());
    ++i;
    if (std::isnan(err)) fail_with_nan(i);
    if (!(err > tolerance && i < max_iterations)) break;
    poll_stop();
  }
  return {i, err};
}
