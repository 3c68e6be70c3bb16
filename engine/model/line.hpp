#pragma once
// Lines: the series-impedance line and the pi-section line with a ground port.

#include <atomic>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "model/branch.hpp"

// What the two lines share: n conductors, side-1 port i and side-2 port i
// being the two ends of conductor i.
template <class T>
class Line : public ElementImpl<T, Branch> {
 public:
  using ElementImpl<T, Branch>::ElementImpl;

  // Values of an n by n matrix argument (row-major), in 64 bits; none for a
  // negative n, which the constructors refuse as a length error.
  static long long matrix_entries(int n) { return n > 0 ? static_cast<long long>(n) * n : 0; }

  int conductor_count() const { return static_cast<int>(this->side1_.size()); }
};

class SimplifiedLine : public Line<SimplifiedLine> {
 public:
  // z_line: n * n values, row-major.
  SimplifiedLine(int n, const complex_d* z_line);

  // Y = Z^-1; a dynamic parameter, so a new impedance needs no new tape.
  const MatrixVariable& admittance() const { return admittance_; }

  // Replaces the impedance (n * n values, row-major); writes through to a
  // bound parameter array.
  void update_line_parameters(const complex_d* z_line);
  // The one-value form; throws std::invalid_argument unless the line has
  // exactly one conductor.
  void update_single_line_parameters(complex_d z_line);

  void parameter_holders(HolderVisitor& visitor) override;
  // I1 = Y (V1 - V2), I2 = -I1.
  template <class C>
  void compute_currents();
  void backward_step() override;
  double forward_step() override;

 private:
  MatrixVariable admittance_;
  // Work of the forward step, sized at its first call. The impedance is
  // inverted again only when the admittance it came from has changed.
  struct SweepWork {
    Eigen::VectorXcd v1, current, v2, old;
    Eigen::MatrixXcd y, y_inverted, z;
    Eigen::PartialPivLU<Eigen::MatrixXcd> lu;
    bool inverted = false;
  };
  SweepWork sweep_;
};

class ShuntLine : public Line<ShuntLine> {
 public:
  // The seven coefficient blocks that give the port currents from the side
  // potentials and the ground-port potential, in holder order.
  struct Coefficients {
    Eigen::MatrixXcd y11, y12, y21, y22, y_ground, y2_ground, y1_ground;
  };

  Port* ground_port;

  // y_shunt and z_line: n * n values each, row-major.
  ShuntLine(int n, const complex_d* y_shunt, const complex_d* z_line);

  // Sets the chain matrices and returns the coefficient blocks.
  Coefficients compute_matrices(int n, const complex_d* y_shunt, const complex_d* z_line);
  void update_line_parameters(const complex_d* y_shunt, const complex_d* z_line);
  // The one-value form; throws std::invalid_argument unless the line has
  // exactly one conductor.
  void update_single_line_parameters(complex_d y_shunt, complex_d z_line);

  // Chain matrices: V2 = A V1 - B I1 and I1 = C V2 - D I2; plain values
  // driving the sweeps.
  const Eigen::MatrixXcd& chain_a() const { return chain_a_; }
  const Eigen::MatrixXcd& chain_b() const { return chain_b_; }
  const Eigen::MatrixXcd& chain_c() const { return chain_c_; }
  const Eigen::MatrixXcd& chain_d() const { return chain_d_; }
  // Their one-conductor entries, kept for the one-conductor sweeps.
  complex_d chain_a00() const { return chain_a00_; }
  complex_d chain_b00() const { return chain_b00_; }
  complex_d chain_c00() const { return chain_c00_; }
  complex_d chain_d00() const { return chain_d00_; }
  // Counts the changes of the chain matrices (compute_matrices sets them),
  // so that a copy of them can tell whether it is still current; and those
  // of every line, process-wide.
  std::uint64_t chain_revision() const { return chain_revision_; }
  static std::uint64_t chain_changes() { return chain_changes_.load(std::memory_order_relaxed); }

  // The coefficient blocks as dynamic parameters, in holder order.
  const MatrixVariable& y11() const { return y11_; }
  const MatrixVariable& y12() const { return y12_; }
  const MatrixVariable& y21() const { return y21_; }
  const MatrixVariable& y22() const { return y22_; }
  const VectorVariable& y_ground() const { return y_ground_; }
  const MatrixVariable& y2_ground() const { return y2_ground_; }  // n x 1
  const MatrixVariable& y1_ground() const { return y1_ground_; }  // n x 1

  void parameter_holders(HolderVisitor& visitor) override;
  // Has no variable: caches the end ports' currents.
  void after_binding() override;
  // I1 = y11 V1 + y12 V2 + y1_ground Vg, I2 = y21 V1 + y22 V2 + y2_ground Vg,
  // and the ground port the sum over k of y_ground(k) (V1(k) + V2(k) - 2 Vg).
  template <class C>
  void compute_currents();
  void backward_step() override;
  double forward_step() override;
  // Whether a one-conductor line's sweeps run through its end nodes' solver
  // slots now, the backward step with the currents cached at binding.
  bool single_conductor_backward() const;
  bool single_conductor_forward() const;

 private:
  MatrixVariable y11_;
  MatrixVariable y12_;
  MatrixVariable y21_;
  MatrixVariable y22_;
  VectorVariable y_ground_;
  MatrixVariable y2_ground_;
  MatrixVariable y1_ground_;
  Eigen::MatrixXcd chain_a_, chain_b_, chain_c_, chain_d_;
  complex_d chain_a00_, chain_b00_, chain_c00_, chain_d00_;
  std::uint64_t chain_revision_ = 0;
  // Filled by after_binding for the one-conductor sweeps, which read the
  // end nodes' solver slots through the nodes at each step: a slot kept
  // here could outlive the solver that owns it.
  std::vector<complex_d*> other_side2_currents_;
  complex_d* side1_current_ = nullptr;
  complex_d* side2_current_ = nullptr;
  complex_d* ground_current_ = nullptr;

  bool side2_list_unchanged() const;
  static std::atomic<std::uint64_t> chain_changes_;

  // Work of the general sweeps, sized at their first call.
  struct SweepWork {
    Eigen::VectorXcd a, b, c, d;
  };
  SweepWork sweep_;
};
