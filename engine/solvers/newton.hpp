#pragma once
// The Newton solvers: the residual tape recorded once with the element
// parameters as dynamic parameters, its sparse Jacobian, the LU solve of each
// step, the full step and the Goldstein line search, and the diagnostics.
//
// With r(x) the recorded residuals y of the network and J = dr/dx:
//   J(x_k) dx = r(x_k),   x_(k+1) = x_k - s dx,
// s = 1 for Newton. Goldstein tries s = 1 first, doubles s until a step is
// too long (t > m1 (-f)), then bisects between the last too long and the
// last too short step (0 at first); at most ten trials, keeping the first s
// with
//   m2 (-f(x_k)) <= t <= m1 (-f(x_k)),  t = (f(x_k - s dx) - f(x_k)) / (2 s),
//   f(x) = sum_i (w_i r_i(x))^2, w_i = 1 / max(1, max_j |J_ij|) when
//   weighted, else 1; after ten it keeps the last trial.
// The iteration stops when max_i |r_i| <= tolerance and no r_i is NaN, or
// after max_iterations steps, and reports (steps, max_i |r_i|). A Jacobian
// with a non-finite entry, or one the LU cannot factorise, is a "1 ..."
// failure of util/errors.hpp.

#include <string>
#include <utility>
#include <vector>

#include <Eigen/Sparse>
#include <Eigen/SparseLU>

#include "solvers/solver.hpp"
#include "solvers/sparse_jacobian.hpp"

// While a Newton solver lives, the differentiation library keeps the blocks
// it frees for reuse: each residual evaluation and each Jacobian switches
// the tape's Taylor storage between one direction and the Jacobian's
// directions, and reusing the two blocks spares fresh pages from the system
// at every iteration. The last solver to go empties the pool.
//
// The first member of a solver, it also holds the tape lock
// (solvers/tape_lock.hpp) while the solver's library objects are made and
// while they go: from its construction to construction_done(), and from
// teardown() to its destruction, which comes after theirs.
class TaylorMemoryPool {
 public:
  TaylorMemoryPool();
  ~TaylorMemoryPool();
  TaylorMemoryPool(const TaylorMemoryPool&) = delete;
  TaylorMemoryPool& operator=(const TaylorMemoryPool&) = delete;

  void construction_done();
  void teardown();

  // Hands the pool's idle blocks back to the system, whoever freed them.
  static void release_idle();

 private:
  static int users;  // under the tape lock
};

class AbstractNewton : public AbstractSolver {
 private:
  // First, so that it is emptied after the tape has returned its storage.
  TaylorMemoryPool taylor_memory_;

  CppAD::ADFun<double> tape_;
  // The tape's sparse Jacobian: pattern, values and colouring.
  SparseJacobian jacobian_;
  Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> sparse_lu_;

 public:
  AbstractNewton(ElectricalNetwork* network, bool optimize_tape, const StopCheck& stop_check);
  ~AbstractNewton() override;

  // The recorded residuals, with the parameters last loaded into them.
  const CppAD::ADFun<double>& tape() const { return tape_; }
  const SparseJacobian& jacobian() const { return jacobian_; }

  std::pair<int, double> solve_load_flow(int max_iterations, double tolerance) override;

  // Loads the parameter array into the tape, as every solve does first.
  void load_parameters();

  // Residuals and sparse Jacobian at `variables`, with the parameters last
  // loaded into the tape (at construction or at the start of the last solve).
  Eigen::VectorXd compute_residuals();
  Eigen::SparseMatrix<double> compute_jacobian();
  // The same Jacobian, held by the solver and overwritten by the next
  // evaluation: once the pattern is fixed, only its values are written.
  const Eigen::SparseMatrix<double>& evaluate_jacobian();
  // Factorises J, analysing its pattern at the first call of the solver's
  // life; true on success.
  bool factorize_jacobian(const Eigen::SparseMatrix<double>& J);
  // dx with J dx = r, J the Jacobian last factorised.
  void solve_factorized(const Eigen::VectorXd& r, Eigen::VectorXd& dx) const { dx = sparse_lu_.solve(r); }

  // Diagnostics; none changes variables, parameters or element values.
  Eigen::VectorXd get_residuals();
  // The dense n x n Jacobian, row-major (entry (i, j) at i * n + j).
  Eigen::VectorXd get_jacobian();
  // (elements behind variables no residual depends on, elements behind rows
  // holding NaN or infinite values).
  std::pair<std::vector<int>, std::vector<int>> analyse_jacobian();
  // The Jacobian to prefix + ".mtx", the residuals to prefix + "_b.mtx";
  // a file that cannot be opened is skipped.
  void save_matrix(const std::string& prefix);

  // Moves from the current variables along the Newton step dx (J dx = r)
  // and leaves in r the residuals at the new variables.
  virtual void apply_step(const Eigen::SparseMatrix<double>& J, const Eigen::VectorXd& dx, Eigen::VectorXd& r) = 0;

 private:
  Eigen::VectorXd step_;
  // The variables of the tape's last zero-order sweep made here; its
  // coefficients still hold them while the tape keeps an order (a parameter
  // load drops it).
  Eigen::VectorXd zero_order_point_;

  void note_zero_order_sweep() { zero_order_point_ = variables_; }
  bool zero_order_at_variables() const;
  // Gives the residuals' Taylor layout its final form before the first
  // Jacobian sweeps and hands back what the pattern left idle.
  void settle_taylor_memory();
};

class Newton : public AbstractNewton {
 public:
  Newton(ElectricalNetwork* network, bool optimize_tape, const StopCheck& stop_check = {});

  void apply_step(const Eigen::SparseMatrix<double>& J, const Eigen::VectorXd& dx, Eigen::VectorXd& r) override;
};

class NewtonGoldstein : public AbstractNewton {
 public:
  double m1;
  double m2;
  bool weighted_merit;

  NewtonGoldstein(ElectricalNetwork* network, bool optimize_tape, double m1, double m2, bool weighted_merit,
                  const StopCheck& stop_check = {});

  // The line-search settings; read afresh at every step.
  void update_params(double new_m1, double new_m2, bool new_weighted_merit);

  // 1 / max(1, largest absolute entry) of each row.
  static Eigen::VectorXd compute_row_weights(const Eigen::SparseMatrix<double>& J);
  // Sum of squared residuals, each scaled by its row weight when weighted.
  double merit(const Eigen::VectorXd& r, const Eigen::VectorXd& weights) const;

  void apply_step(const Eigen::SparseMatrix<double>& J, const Eigen::VectorXd& dx, Eigen::VectorXd& r) override;

 private:
  // Work of the line search, kept between iterations.
  Eigen::VectorXd weights_;
  Eigen::VectorXd start_;
  static void fill_row_weights(const Eigen::SparseMatrix<double>& J, Eigen::VectorXd& out);
};
