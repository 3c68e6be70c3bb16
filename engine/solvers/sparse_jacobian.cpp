#include "solvers/sparse_jacobian.hpp"

#include <algorithm>
#include <limits>
#include <spdlog/spdlog.h>
#include <stdexcept>

void SparseJacobian::compute_pattern(CppAD::ADFun<double>& tape, int n) {
  CppAD::sparse_rc<IndexVector> identity(n, n, n);
  for (int k = 0; k < n; ++k) identity.set(k, k, k);
  const bool transpose = false, dependency = false, internal_bool = false;
  if (n > 0) {
    tape.for_jac_sparsity(identity, transpose, dependency, internal_bool, pattern_);
    // The tape keeps the sets for second-order patterns, which nothing here
    // asks for.
    tape.size_forward_set(0);
    tape.size_forward_bool(0);
  }
  values_ = CppAD::sparse_rcv<IndexVector, Eigen::VectorXd>(pattern_);
  structure_current_ = false;
  spdlog::debug("----- Sparse pattern initialisation -----");
  spdlog::debug("n: {0:d} nnz: {1:d}", n, values_.nnz());
}

// Column j takes the smallest colour that no column before it sharing a row
// with it has taken; a column without entries gets colour nc. The entries
// are then put in colour order by the library's own sort (not a stable
// one), so that the order is the library's to the last tie.
void SparseJacobian::colour_columns(size_t nr, size_t nc, const IndexVector& rows, const IndexVector& cols,
                                    CppAD::sparse_jac_work& work) {
  work.clear();
  const size_t nnz = rows.size();
  if (nnz == 0) return;

  // The pattern by column and by row.
  std::vector<size_t> col_start(nc + 1, 0), row_start(nr + 1, 0);
  for (size_t k = 0; k < nnz; ++k) {
    ++col_start[static_cast<size_t>(cols[k]) + 1];
    ++row_start[static_cast<size_t>(rows[k]) + 1];
  }
  for (size_t j = 0; j < nc; ++j) col_start[j + 1] += col_start[j];
  for (size_t i = 0; i < nr; ++i) row_start[i + 1] += row_start[i];
  std::vector<int> rows_of(nnz), cols_of(nnz);
  {
    std::vector<size_t> col_next(col_start.begin(), col_start.end() - 1);
    std::vector<size_t> row_next(row_start.begin(), row_start.end() - 1);
    for (size_t k = 0; k < nnz; ++k) {
      rows_of[col_next[static_cast<size_t>(cols[k])]++] = rows[k];
      cols_of[row_next[static_cast<size_t>(rows[k])]++] = cols[k];
    }
  }

  CppAD::vector<size_t>& colour = work.color;
  colour.resize(nc);
  // forbidden[c] == j: colour c is taken by a column before j sharing a row.
  std::vector<size_t> forbidden(nc, nc);
  for (size_t j = 0; j < nc; ++j) {
    if (col_start[j] == col_start[j + 1]) {
      colour[j] = nc;
      continue;
    }
    for (size_t p = col_start[j]; p < col_start[j + 1]; ++p) {
      const auto i = static_cast<size_t>(rows_of[p]);
      for (size_t q = row_start[i]; q < row_start[i + 1]; ++q) {
        const auto other = static_cast<size_t>(cols_of[q]);
        if (other < j) forbidden[colour[other]] = j;
      }
    }
    size_t c = 0;
    while (forbidden[c] == j) ++c;
    colour[j] = c;
  }

  // Only the keys decide the sort's steps, so items half the library's size
  // (its keys are the pattern's int indices) give the same permutation.
  struct Keyed {
    std::uint32_t key;
    std::uint32_t index;
    bool operator<(const Keyed& other) const { return key < other.key; }
  };
  if (nnz > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("The Jacobian has too many entries.");
  std::vector<Keyed> keyed(nnz);
  for (size_t k = 0; k < nnz; ++k)
    keyed[k] = {static_cast<std::uint32_t>(colour[static_cast<size_t>(cols[k])]), static_cast<std::uint32_t>(k)};
  std::sort(keyed.begin(), keyed.end());
  work.order.resize(nnz);
  for (size_t k = 0; k < nnz; ++k) work.order[k] = keyed[k].index;
}

// Equal groups of at most group_size colours, the last one padded with
// empty directions. A single colour left over after full groups is swept
// alone, as the library sweeps it: its one-direction sweep differs from a
// sweep of several directions in the sign of some zeros.
void SparseJacobian::plan_sweeps() {
  const size_t n = work_.color.size();
  colours_ = 0;
  for (size_t j = 0; j < n; ++j)
    if (work_.color[j] < n) colours_ = std::max(colours_, work_.color[j] + 1);
  sweeps_.clear();
  entry_end_.clear();
  entries_.clear();
  seeded_sweep_ = static_cast<size_t>(-1);
  if (colours_ == 0) return;

  const size_t lone = colours_ > 1 && colours_ % group_size == 1 ? 1 : 0;
  const size_t grouped = colours_ - lone;
  const size_t groups = (grouped + group_size - 1) / group_size;
  const size_t width = (grouped + groups - 1) / groups;
  for (size_t first = 0; first < grouped; first += width) sweeps_.push_back({first, std::min(width, grouped - first), width});
  if (lone) sweeps_.push_back({grouped, 1, 1});

  const size_t nnz = values_.nnz();
  if (values_.nr() > std::numeric_limits<std::uint32_t>::max() / width)
    throw std::length_error("The Jacobian is too large for its colour groups.");
  // Each sweep's entries in their listing order, row by row, so that the
  // results and the values are read and written in order.
  const IndexVector& rows = values_.row();
  const IndexVector& cols = values_.col();
  std::vector<size_t> sweep_of_colour(colours_);
  for (size_t q = 0; q < sweeps_.size(); ++q)
    for (size_t c = 0; c < sweeps_[q].colours; ++c) sweep_of_colour[sweeps_[q].first + c] = q;
  entry_end_.assign(sweeps_.size(), 0);
  for (size_t k = 0; k < nnz; ++k) ++entry_end_[sweep_of_colour[work_.color[static_cast<size_t>(cols[k])]]];
  for (size_t q = 1; q < sweeps_.size(); ++q) entry_end_[q] += entry_end_[q - 1];
  std::vector<size_t> next(sweeps_.size(), 0);
  std::copy(entry_end_.begin(), entry_end_.end() - 1, next.begin() + 1);
  entries_.resize(nnz);
  for (size_t k = 0; k < nnz; ++k) {
    const size_t colour = work_.color[static_cast<size_t>(cols[k])];
    const size_t q = sweep_of_colour[colour];
    const Sweep& s = sweeps_[q];
    entries_[next[q]++] = {static_cast<std::uint32_t>(k),
                           static_cast<std::uint32_t>(static_cast<size_t>(rows[k]) * s.directions + colour - s.first)};
  }
}

const Eigen::SparseMatrix<double>& SparseJacobian::evaluate(CppAD::ADFun<double>& tape, const Eigen::VectorXd& x,
                                                            bool at_x, const std::function<void()>& poll) {
  const int n = static_cast<int>(x.size());
  if (n > 0) {
    poll();
    if (work_.color.size() != static_cast<size_t>(n) && values_.nnz() > 0) {
      colour_columns(values_.nr(), values_.nc(), values_.row(), values_.col(), work_);
      plan_sweeps();
    }
    if (!at_x) tape.Forward(0, x);
    sweep_colour_groups(tape, poll);
    poll();
  }

  if (!structure_current_ || matrix_.rows() != n || value_slots_.size() != values_.nnz()) {
    build_structure(n);
  } else {
    const Eigen::VectorXd& vals = values_.val();
    double* out = matrix_.valuePtr();
    for (size_t k = 0; k < value_slots_.size(); ++k) out[value_slots_[k]] = vals[static_cast<Eigen::Index>(k)];
  }
  return matrix_;
}

// Per sweep the seeds of its colours and one forward sweep of its
// directions at the tape's zero-order point, as the library makes them.
void SparseJacobian::sweep_colour_groups(CppAD::ADFun<double>& tape, const std::function<void()>& poll) {
  size_t p = 0;
  for (size_t q = 0; q < sweeps_.size(); ++q) {
    poll();  // a large system's sweeps take long
    const Sweep& s = sweeps_[q];
    seed(q);
    const Eigen::VectorXd dy = s.directions == 1 ? tape.Forward(1, seeds_) : tape.Forward(1, s.directions, seeds_);
    for (; p < entry_end_[q]; ++p) {
      const SweepEntry& e = entries_[p];
      values_.set(e.entry, dy[static_cast<Eigen::Index>(e.result)]);
    }
  }
}

// Seeds of equal sweeps differ only in their ones, so only those are
// rewritten; a single sweep's seeds stay from one evaluation to the next.
void SparseJacobian::seed(size_t q) {
  if (seeded_sweep_ == q) return;
  const size_t n = work_.color.size();
  const CppAD::vector<size_t>& colour = work_.color;
  const Sweep& s = sweeps_[q];
  auto set_ones = [&](const Sweep& at, double one) {
    for (size_t j = 0; j < n; ++j)
      if (colour[j] >= at.first && colour[j] < at.first + at.colours)
        seeds_[static_cast<Eigen::Index>(j * at.directions + colour[j] - at.first)] = one;
  };
  if (seeded_sweep_ < sweeps_.size() && sweeps_[seeded_sweep_].directions == s.directions)
    set_ones(sweeps_[seeded_sweep_], 0.0);
  else
    seeds_.setZero(static_cast<Eigen::Index>(n * s.directions));
  set_ones(s, 1.0);
  seeded_sweep_ = q;
}

// The entries go column by column in the order they are listed, which for
// a pattern listed row by row (as the library lists it) puts every column's
// rows in increasing order; any other listing goes through triplets.
void SparseJacobian::build_structure(int n) {
  const size_t nnz = values_.nnz();
  const IndexVector& rows = values_.row();
  const IndexVector& cols = values_.col();
  const Eigen::VectorXd& vals = values_.val();
  structure_current_ = true;
  value_slots_.clear();

  std::vector<int> outer(static_cast<size_t>(n) + 1, 0);
  for (size_t k = 0; k < nnz; ++k) ++outer[static_cast<size_t>(cols[k]) + 1];
  for (size_t j = 0; j < static_cast<size_t>(n); ++j) outer[j + 1] += outer[j];
  std::vector<int> next(outer.begin(), outer.end() - 1);
  std::vector<Eigen::Index> slots(nnz);
  std::vector<int> inner(nnz);
  bool increasing = true;
  for (size_t k = 0; k < nnz && increasing; ++k) {
    const auto j = static_cast<size_t>(cols[k]);
    const int slot = next[j]++;
    increasing = slot == outer[j] || inner[static_cast<size_t>(slot) - 1] < rows[k];
    inner[static_cast<size_t>(slot)] = rows[k];
    slots[k] = slot;
  }
  if (increasing) {
    matrix_ = Eigen::SparseMatrix<double>(n, n);
    matrix_.resizeNonZeros(static_cast<Eigen::Index>(nnz));
    std::copy(outer.begin(), outer.end(), matrix_.outerIndexPtr());
    std::copy(inner.begin(), inner.end(), matrix_.innerIndexPtr());
    for (size_t k = 0; k < nnz; ++k) matrix_.valuePtr()[slots[k]] = vals[static_cast<Eigen::Index>(k)];
    value_slots_ = std::move(slots);
    return;
  }

  // Entries summed into one value cannot be written one by one: no slots.
  std::vector<Eigen::Triplet<double>> triplets;
  triplets.reserve(nnz);
  for (size_t k = 0; k < nnz; ++k) triplets.emplace_back(rows[k], cols[k], vals[static_cast<Eigen::Index>(k)]);
  matrix_ = Eigen::SparseMatrix<double>(n, n);
  matrix_.setFromTriplets(triplets.begin(), triplets.end());
}
