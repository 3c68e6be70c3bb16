/*
 * Implements the holders' binding, reads and writes, the flattening of complex values into
 * interleaved doubles, and the release of recorded bindings. A bind points value_ptr at position c
 * of the solver array. When the tape array is non-empty it also copies the tape scalars there into
 * the ad value, and it advances c by the holder's count of doubles. Once bound, get_value reads
 * the array and set_value writes both the stored value and the array. Appending and binding share
 * one layout: real before imaginary, vectors entry by entry, matrices row by row. Appended
 * starting values therefore land in the slots the holders later bind.
 */
#include "model/variables.hpp"

#include <stdexcept>

#include <fmt/format.h>

// An entry is undone only while its holder still points at the noted slot. The list is then
// cleared, so a second call does nothing.
void BindingRecord::release() {
  for (const Entry& e : entries_) {
    if (*e.bound && *e.value_ptr == e.slot) {
      *e.value_ptr = nullptr;
      *e.bound = false;
    }
  }
  entries_.clear();
}

void Variable::append_value(std::vector<double>& out) const {
  out.push_back(value.real());
  out.push_back(value.imag());
}

// A complex holder takes two slots; e.g. c = 4 binds slots 4 and 5 and leaves c at 6.
void Variable::bind(TapeArray& tape, Eigen::VectorXd& array, int& c, BindingRecord* record) {
  if (!tape.empty()) ad = ad_complex(tape[c], tape[c + 1]);
  // Noted first: a holder bound without a note could outlive the arrays.
  if (record != nullptr) record->note(value_ptr, bound, array.data() + c);
  value_ptr = array.data() + c;
  c += 2;
  bound = true;
}

// Once bound, the stored value is not read, so a value the solver writes into its array shows
// here.
complex_d Variable::get_value() const {
  return bound ? complex_d(value_ptr[0], value_ptr[1]) : value;
}

// Keeping the stored value current means that after release the holder reads the last value given
// through set_value.
void Variable::set_value(complex_d v) {
  value = v;
  if (bound) {
    value_ptr[0] = v.real();
    value_ptr[1] = v.imag();
  }
}

void ScalarVariable::append_value(std::vector<double>& out) const { out.push_back(value); }

void ScalarVariable::bind(TapeArray& tape, Eigen::VectorXd& array, int& c, BindingRecord* record) {
  if (!tape.empty()) ad = tape[c];
  if (record != nullptr) record->note(value_ptr, bound, array.data() + c);
  value_ptr = array.data() + c;
  c += 1;
  bound = true;
}

double ScalarVariable::get_value() const { return bound ? *value_ptr : value; }

void ScalarVariable::set_value(double v) {
  value = v;
  if (bound) *value_ptr = v;
}

namespace {
void append_flat(const complex_d* data, Eigen::Index count, std::vector<double>& out) {
  for (Eigen::Index k = 0; k < count; ++k) {
    out.push_back(data[k].real());
    out.push_back(data[k].imag());
  }
}

// dst must have room for 2·count doubles; entry k goes to dst[2k] and dst[2k + 1].
void write_flat(const complex_d* data, Eigen::Index count, double* dst) {
  for (Eigen::Index k = 0; k < count; ++k) {
    dst[2 * k] = data[k].real();
    dst[2 * k + 1] = data[k].imag();
  }
}

// Row by row, without a row-major copy of the matrix.
void write_row_major(const Eigen::MatrixXcd& m, double* dst) {
  for (Eigen::Index i = 0; i < m.rows(); ++i)
    for (Eigen::Index j = 0; j < m.cols(); ++j) {
      *dst++ = m(i, j).real();
      *dst++ = m(i, j).imag();
    }
}

// Grows out once by 2·rows·cols and writes in place; e.g. a 2×3 matrix adds 12 doubles.
void append_row_major(const Eigen::MatrixXcd& m, std::vector<double>& out) {
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(2 * m.size()));
  write_row_major(m, out.data() + at);
}
}  // namespace

void VectorVariable::append_values(std::vector<double>& out) const {
  append_flat(value.data(), value.size(), out);
}

// The slot count comes from the stored value's size, so the vector must have its final length
// before binding. Entry k takes slots c + 2k and c + 2k + 1.
void VectorVariable::bind(TapeArray& tape, Eigen::VectorXd& array, int& c, BindingRecord* record) {
  const Eigen::Index n = value.size();
  if (!tape.empty()) {
    ad.resize(n);
    for (Eigen::Index k = 0; k < n; ++k) ad(k) = ad_complex(tape[c + 2 * k], tape[c + 2 * k + 1]);
  }
  if (record != nullptr) record->note(value_ptr, bound, array.data() + c);
  value_ptr = array.data() + c;
  c += static_cast<int>(2 * n);
  bound = true;
}

Eigen::VectorXcd VectorVariable::get_value() const {
  if (!bound) return value;
  Eigen::VectorXcd out(value.size());
  for (Eigen::Index k = 0; k < out.size(); ++k) out(k) = complex_d(value_ptr[2 * k], value_ptr[2 * k + 1]);
  return out;
}

void VectorVariable::set_value(const Eigen::VectorXcd& v) {
  value = v;
  if (bound) write_flat(value.data(), value.size(), value_ptr);
}

void MatrixVariable::append_values(std::vector<double>& out) const {
  append_row_major(value, out);
}

// Element (i, j) sits at c + 2(i·cols + j); e.g. a 2×3 matrix bound at c = 0 puts (1, 0) at slots
// 6 and 7.
void MatrixVariable::bind(TapeArray& tape, Eigen::VectorXd& array, int& c, BindingRecord* record) {
  const Eigen::Index rows = value.rows(), cols = value.cols();
  if (!tape.empty()) {
    ad.resize(rows, cols);
    for (Eigen::Index i = 0; i < rows; ++i)
      for (Eigen::Index j = 0; j < cols; ++j) {
        const Eigen::Index k = c + 2 * (i * cols + j);
        ad(i, j) = ad_complex(tape[k], tape[k + 1]);
      }
  }
  if (record != nullptr) record->note(value_ptr, bound, array.data() + c);
  value_ptr = array.data() + c;
  c += static_cast<int>(2 * rows * cols);
  bound = true;
}

// The shape comes from the stored value, not from the array.
Eigen::MatrixXcd MatrixVariable::get_value() const {
  if (!bound) return value;
  const Eigen::Index rows = value.rows(), cols = value.cols();
  Eigen::MatrixXcd out(rows, cols);
  for (Eigen::Index i = 0; i < rows; ++i)
    for (Eigen::Index j = 0; j < cols; ++j) {
      const double* p = value_ptr + 2 * (i * cols + j);
      out(i, j) = complex_d(p[0], p[1]);
    }
  return out;
}

void MatrixVariable::read_value(Eigen::MatrixXcd& out) const {
  if (!bound) {
    out = value;
    return;
  }
  const Eigen::Index rows = value.rows(), cols = value.cols();
  out.resize(rows, cols);
  for (Eigen::Index i = 0; i < rows; ++i)
    for (Eigen::Index j = 0; j < cols; ++j) {
      const double* p = value_ptr + 2 * (i * cols + j);
      out(i, j) = complex_d(p[0], p[1]);
    }
}

void MatrixVariable::set_value(const Eigen::MatrixXcd& v) {
  value = v;
  if (bound) {
    write_row_major(value, value_ptr);
  }
}

// Reserves exactly once, in the same row-major layout that bound matrices use.
std::vector<double> flatten_matrix(const Eigen::MatrixXcd& m) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(2 * m.size()));
  append_row_major(m, out);
  return out;
}

std::vector<double> flatten_vector(const Eigen::VectorXcd& v) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(2 * v.size()));
  append_flat(v.data(), v.size(), out);
  return out;
}

void append_values(const std::vector<Variable>& vars, std::vector<double>& out) {
  for (const Variable& v : vars) v.append_value(out);
}

// No record is passed, so these bindings are not noted in any BindingRecord.
void bind_values(std::vector<Variable>& vars, TapeArray& tape, Eigen::VectorXd& array, int& c) {
  for (Variable& v : vars) v.bind(tape, array, c);
}

void update_variable_values(std::vector<Variable>& vars, const complex_d* values) {
  for (size_t i = 0; i < vars.size(); ++i) vars[i].set_value(values[i]);
}

// E.g. one holder takes value, and three holders throw with 3 in the message.
void update_single_value(std::vector<Variable>& vars, complex_d value) {
  if (vars.size() > 1)
    throw std::invalid_argument(
        fmt::format("a one-value update sets at most one value, this element holds {}", vars.size()));
  update_variable_values(vars, &value);
}
