#include "solvers/newton.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <spdlog/spdlog.h>
#include <stdexcept>

#include "solvers/error_handler.hpp"
#include "solvers/tape_lock.hpp"
#include "util/errors.hpp"

namespace {
// Largest absolute residual, 0 for an empty vector; NaN entries are caught
// by the explicit scan of the convergence test, not here.
double largest_abs(const Eigen::VectorXd& r) { return r.size() == 0 ? 0.0 : r.cwiseAbs().maxCoeff(); }

bool has_nan(const Eigen::VectorXd& r) {
  for (Eigen::Index k = 0; k < r.size(); ++k)
    if (std::isnan(r[k])) return true;
  return false;
}

bool all_finite(const Eigen::SparseMatrix<double>& J) {
  const double* values = J.valuePtr();
  for (Eigen::Index k = 0; k < J.nonZeros(); ++k)
    if (!std::isfinite(values[k])) return false;
  return true;
}
}  // namespace

int TaylorMemoryPool::users = 0;

TaylorMemoryPool::TaylorMemoryPool() {
  tape_lock::acquire();
  if (users++ == 0) CppAD::thread_alloc::hold_memory(true);
}

// The lock is held: taken by a construction that failed, or by teardown().
TaylorMemoryPool::~TaylorMemoryPool() {
  if (--users == 0) {
    CppAD::thread_alloc::hold_memory(false);
    release_idle();
  }
  tape_lock::release();
}

void TaylorMemoryPool::release_idle() { CppAD::thread_alloc::free_available(CppAD::thread_alloc::thread_num()); }

void TaylorMemoryPool::construction_done() { tape_lock::release(); }

void TaylorMemoryPool::teardown() { tape_lock::acquire(tape_lock::uninterruptible); }

AbstractNewton::AbstractNewton(ElectricalNetwork* net, bool optimize_tape, const StopCheck& stop_check)
    : AbstractSolver(net, stop_check) {
  const ErrorHandlerScope handler;
  TapeArray ax(variables_.data(), variables_.data() + variables_.size());
  TapeArray ap(parameters_.data(), parameters_.data() + parameters_.size());
  if (ax.empty()) {
    // The library cannot record a function of no variables: there is no
    // equation either, so the holders are bound to constants and the tape
    // stays empty.
    bind_network(ax, ap);
  } else {
    CppAD::Independent(ax, ap);
    try {
      bind_network(ax, ap);
      TapeArray y(ax.size(), ad_double(0.0));
      layout_.record_equations(y);
      tape_.Dependent(ax, y);
    } catch (...) {
      // Free the process's one recording slot for the next solver.
      ad_double::abort_recording();
      throw;
    }
  }
  spdlog::debug("----- Tape evaluation -----");
  spdlog::debug("Number of tape operators: {0:d}", tape_.size_op());
  if (optimize_tape) {
    if (!ax.empty()) tape_.optimize("");
    spdlog::debug("----- Tape optimization -----");
    spdlog::debug("Number of tape operators: {0:d}", tape_.size_op());
  }
  initial_variables_ = variables_;
  taylor_memory_.construction_done();
}

AbstractNewton::~AbstractNewton() { taylor_memory_.teardown(); }

Eigen::VectorXd AbstractNewton::compute_residuals() {
  if (variables_.size() == 0) return {};
  const tape_lock::Hold hold;
  Eigen::VectorXd r = tape_.Forward(0, variables_);
  note_zero_order_sweep();
  return r;
}

Eigen::SparseMatrix<double> AbstractNewton::compute_jacobian() { return evaluate_jacobian(); }

bool AbstractNewton::zero_order_at_variables() const {
  return tape_.size_order() > 0 && zero_order_point_.size() == variables_.size() &&
         std::memcmp(zero_order_point_.data(), variables_.data(), sizeof(double) * variables_.size()) == 0;
}

// The Jacobian's sweeps start from the zero-order sweep that the residuals
// have just made at the same point (the tape drops it when parameters are
// loaded), and make their own only when the variables have moved since.
// One stretch of the tape lock: a thread other than the main one keeps it
// through the polls, the main thread gives it up at those that ask for its
// signals.
const Eigen::SparseMatrix<double>& AbstractNewton::evaluate_jacobian() {
  const tape_lock::Hold hold;
  if (!jacobian_.pattern_fixed()) {
    jacobian_.compute_pattern(tape_, static_cast<int>(variables_.size()));
    settle_taylor_memory();
  }
  const bool at_variables = zero_order_at_variables();
  const Eigen::SparseMatrix<double>& J = jacobian_.evaluate(tape_, variables_, at_variables, [this] { poll_stop(); });
  if (!at_variables) note_zero_order_sweep();
  return J;
}

// The recording leaves the residuals a Taylor storage of one order, which
// the first switch to the Jacobian's directions would free and the next
// residuals would not take again (they keep two orders from then on). Given
// its final form now, the old storage goes back with the pattern's sets, and
// whatever the pool holds from then on is what the evaluations take again.
void AbstractNewton::settle_taylor_memory() {
  if (variables_.size() > 0 && tape_.size_direction() <= 1) tape_.capacity_order(2, 1);
  TaylorMemoryPool::release_idle();
}

bool AbstractNewton::factorize_jacobian(const Eigen::SparseMatrix<double>& J) {
  if (!jacobian_.pattern_fixed()) {
    sparse_lu_.analyzePattern(J);
    jacobian_.fix_pattern();
    poll_stop();
  }
  sparse_lu_.factorize(J);
  return sparse_lu_.info() == Eigen::Success;
}

void AbstractNewton::load_parameters() {
  if (variables_.size() == 0) return;
  const tape_lock::Hold hold;
  tape_.new_dynamic(parameters_);
}

std::pair<int, double> AbstractNewton::solve_load_flow(int max_iterations, double tolerance) {
  const ErrorHandlerScope handler;
  load_parameters();
  const PollingScope polling = start_polling();
  Eigen::VectorXd r = compute_residuals();
  int i = 0;
  for (;;) {
    // An empty system has no step to take.
    if (r.size() == 0) break;
    if (!(largest_abs(r) > tolerance) && !has_nan(r)) break;
    if (i >= max_iterations) break;
    poll_stop();
    const Eigen::SparseMatrix<double>& J = evaluate_jacobian();
    if (!all_finite(J)) throw nan_failure(SolverFamily::newton, i);
    if (!factorize_jacobian(J)) throw singular_failure(i);
    solve_factorized(r, step_);
    apply_step(J, step_, r);
    ++i;
  }
  for (Element* element : network_->elements) element->update_port_currents(false);
  // The largest absolute residual, NaN when any is NaN: the reductions alone
  // may skip a NaN, and the caller must not read the result as converged.
  // Exact zero residuals report +0.0, not the -0.0 of a negated zero.
  const double e = has_nan(r) ? std::numeric_limits<double>::quiet_NaN()
                   : r.size() == 0 ? 0.0
                                   : std::max(r.maxCoeff(), -r.minCoeff());
  return {i, e};
}

Newton::Newton(ElectricalNetwork* net, bool optimize_tape, const StopCheck& stop_check)
    : AbstractNewton(net, optimize_tape, stop_check) {}

void Newton::apply_step(const Eigen::SparseMatrix<double>&, const Eigen::VectorXd& dx, Eigen::VectorXd& r) {
  variables_ -= dx;
  r = compute_residuals();
}

NewtonGoldstein::NewtonGoldstein(ElectricalNetwork* net, bool optimize_tape, double m1_, double m2_,
                                 bool weighted, const StopCheck& stop_check)
    : AbstractNewton(net, optimize_tape, stop_check), m1(m1_), m2(m2_), weighted_merit(weighted) {}

void NewtonGoldstein::update_params(double new_m1, double new_m2, bool new_weighted_merit) {
  m1 = new_m1;
  m2 = new_m2;
  weighted_merit = new_weighted_merit;
}

Eigen::VectorXd NewtonGoldstein::compute_row_weights(const Eigen::SparseMatrix<double>& J) {
  Eigen::VectorXd weights;
  fill_row_weights(J, weights);
  return weights;
}

void NewtonGoldstein::fill_row_weights(const Eigen::SparseMatrix<double>& J, Eigen::VectorXd& largest) {
  largest.setOnes(J.rows());
  for (int j = 0; j < J.outerSize(); ++j)
    for (Eigen::SparseMatrix<double>::InnerIterator it(J, j); it; ++it) {
      const double a = std::fabs(it.value());
      if (a > largest[it.row()]) largest[it.row()] = a;
    }
  largest = largest.cwiseInverse();
}

double NewtonGoldstein::merit(const Eigen::VectorXd& r, const Eigen::VectorXd& weights) const {
  if (!weighted_merit) return r.squaredNorm();
  if (weights.size() != r.size()) throw std::invalid_argument("merit: one row weight per residual is needed");
  return r.cwiseProduct(weights).squaredNorm();
}

void NewtonGoldstein::apply_step(const Eigen::SparseMatrix<double>& J, const Eigen::VectorXd& dx,
                                 Eigen::VectorXd& r) {
  if (weighted_merit) fill_row_weights(J, weights_);
  const double f0 = merit(r, weights_);
  const double u = -f0;
  start_ = variables_;
  double step = 1.0, hi = 0.0, lo = 0.0;
  for (int trial = 0; trial < 10; ++trial) {
    // In place: the value holders point into `variables`.
    variables_.noalias() = start_ - step * dx;
    r = compute_residuals();
    const double t = (0.5 * merit(r, weights_) - 0.5 * f0) / step;
    if (t >= u * m2 && t <= u * m1) return;
    poll_stop();
    if (t > u * m1)
      hi = step;
    else
      lo = step;
    step = hi == 0.0 ? 2.0 * step : (hi + lo) * 0.5;
  }
}
