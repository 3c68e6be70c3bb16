#pragma once
// The sparse Jacobian of a recorded residual tape, by forward
// differentiation over colour groups. The columns are coloured once, as the
// differentiation library's "cppad" method colours them (greedy, in column
// order, no two columns of one colour sharing a row), and every evaluation
// seeds one direction per colour. The colours are swept in equal groups of
// at most group_size directions, so that every sweep uses one Taylor layout
// of the tape; each direction's arithmetic is the library's, so every value
// is the one the library's own sparse Jacobian gives. The matrix keeps its
// structure from one evaluation to the next, only its values being written.

#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Sparse>

#include "util/ad_types.hpp"

class SparseJacobian {
 public:
  using IndexVector = std::vector<int>;
  // Most directions per forward sweep.
  static constexpr size_t group_size = 30;

  // The pattern of the tape's Jacobian over n variables, anew; logs the two
  // pattern lines. The tape's sparsity sets are released at once.
  void compute_pattern(CppAD::ADFun<double>& tape, int n);
  // Set once a factorisation has analysed the pattern: from then on it is
  // not computed again.
  bool pattern_fixed() const { return pattern_fixed_; }
  void fix_pattern() { pattern_fixed_ = true; }

  const CppAD::sparse_rc<IndexVector>& pattern() const { return pattern_; }
  // The entries of the last evaluation, in the pattern's order.
  const CppAD::sparse_rcv<IndexVector, Eigen::VectorXd>& values() const { return values_; }
  // The colour of each column and the entries in colour order, as the
  // library's work object holds them.
  const CppAD::vector<size_t>& column_colours() const { return work_.color; }
  const CppAD::vector<size_t>& entry_order() const { return work_.order; }

  // J at x on the present pattern. `at_x` tells that the tape's zero-order
  // coefficients are those of x with its present parameters, so that no
  // zero-order sweep is needed. `poll` is called before, between and after
  // the sweeps. The matrix is held here and overwritten by the next
  // evaluation.
  const Eigen::SparseMatrix<double>& evaluate(CppAD::ADFun<double>& tape, const Eigen::VectorXd& x, bool at_x,
                                              const std::function<void()>& poll);

  // One forward sweep: the colours first .. first + colours - 1, seeded as
  // directions 0 .. colours - 1 of `directions` (the rest left zero).
  struct Sweep {
    size_t first;
    size_t colours;
    size_t directions;
  };
  // The sweeps of an evaluation (none before the first one).
  const std::vector<Sweep>& sweeps() const { return sweeps_; }
  size_t colour_count() const { return colours_; }
  size_t group_count() const { return sweeps_.size(); }

  // The library's colouring of the columns of an nr x nc pattern whose
  // entries are all to be computed, into work.color (nc for a column
  // without entries) and work.order (the entries sorted by the colour of
  // their column, as the library sorts them). Empty when there is no entry.
  static void colour_columns(size_t nr, size_t nc, const IndexVector& rows, const IndexVector& cols,
                             CppAD::sparse_jac_work& work);

 private:
  CppAD::sparse_rc<IndexVector> pattern_;
  CppAD::sparse_rcv<IndexVector, Eigen::VectorXd> values_;
  CppAD::sparse_jac_work work_;
  bool pattern_fixed_ = false;

  // The Jacobian's storage and, for each entry of `values`, the position of
  // its value there; no positions while a structure is to be built (or when
  // entries share a position and must be summed).
  Eigen::SparseMatrix<double> matrix_;
  std::vector<Eigen::Index> value_slots_;
  bool structure_current_ = false;

  // The entries of the sweeps in sweep order, each with its place among its
  // sweep's results; sweep q's end before entry_end_[q].
  struct SweepEntry {
    std::uint32_t entry;
    std::uint32_t result;
  };
  size_t colours_ = 0;
  std::vector<Sweep> sweeps_;
  std::vector<size_t> entry_end_;
  std::vector<SweepEntry> entries_;
  Eigen::VectorXd seeds_;
  size_t seeded_sweep_ = static_cast<size_t>(-1);  // whose seeds seeds_ holds

  void plan_sweeps();
  void sweep_colour_groups(CppAD::ADFun<double>& tape, const std::function<void()>& poll);
  void seed(size_t sweep);
  void build_structure(int n);
};
