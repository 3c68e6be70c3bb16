#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "solver_cases.hpp"
#include "solvers/newton.hpp"
#include "solvers/sparse_jacobian.hpp"

using namespace solver_cases;

namespace {
void expect_same_matrix(const Eigen::SparseMatrix<double>& a, const Eigen::SparseMatrix<double>& b) {
  ASSERT_EQ(a.nonZeros(), b.nonZeros());
  for (Eigen::Index j = 0; j <= a.outerSize(); ++j) EXPECT_EQ(a.outerIndexPtr()[j], b.outerIndexPtr()[j]);
  for (Eigen::Index k = 0; k < a.nonZeros(); ++k) {
    EXPECT_EQ(a.innerIndexPtr()[k], b.innerIndexPtr()[k]);
    EXPECT_EQ(std::memcmp(a.valuePtr() + k, b.valuePtr() + k, sizeof(double)), 0) << k;
  }
}
}  // namespace

TEST(Newton, JacobianMatchesFiniteDifferences) {
  RadialCase radial;
  Newton solver(&radial.net, false);
  // Move off the initial point so that every term matters.
  Eigen::VectorXd x = solver.variables();
  const int n = static_cast<int>(x.size());
  for (int k = 0; k < n; ++k) x[k] += 0.37 * (k + 1);
  solver.set_variables(x.data());
  const Eigen::MatrixXd sparse = Eigen::MatrixXd(solver.compute_jacobian());
  const Eigen::VectorXd dense = solver.get_jacobian();
  ASSERT_EQ(dense.size(), n * n);
  for (int j = 0; j < n; ++j) {
    const double h = 1e-6 * std::max(1.0, std::abs(x[j]));
    Eigen::VectorXd moved = x;
    moved[j] += h;
    solver.set_variables(moved.data());
    const Eigen::VectorXd up = solver.compute_residuals();
    moved[j] -= 2 * h;
    solver.set_variables(moved.data());
    const Eigen::VectorXd down = solver.compute_residuals();
    const Eigen::VectorXd fd = (up - down) / (2 * h);
    for (int i = 0; i < n; ++i) {
      const double scale = std::max(1.0, std::abs(fd[i]));
      EXPECT_NEAR(sparse(i, j), fd[i], 1e-5 * scale) << i << "," << j;
      EXPECT_NEAR(dense[i * n + j], sparse(i, j), 1e-12 * scale);
    }
  }
}

// Once the pattern is fixed, later Jacobians reuse the matrix's structure
// and the colour groups: at the same point they must give the very matrix
// of the first evaluation, in every group, and agree with the dense one.
TEST(Newton, LaterJacobiansEqualTheFirstAtTheSamePoint) {
  HubCase hub;
  Newton solver(hub.net.get(), false);
  Eigen::VectorXd x = solver.variables();
  const int n = static_cast<int>(x.size());
  for (int k = 0; k < n; ++k) x[k] += 0.01 * (k % 7);
  solver.set_variables(x.data());
  LogCapture log;  // a Jacobian on a pattern not yet fixed logs the pattern anew
  const Eigen::SparseMatrix<double> first = solver.compute_jacobian();
  ASSERT_GT(solver.jacobian().colour_count(), 2 * SparseJacobian::group_size);
  log.take();
  ASSERT_LT(solver.solve_load_flow(20, 1e-9).second, 1e-9);
  ASSERT_EQ(log.take().size(), 2u);  // not fixed before the solve
  for (int round = 0; round < 2; ++round) {
    solver.set_variables(x.data());
    expect_same_matrix(solver.compute_jacobian(), first);
  }
  ASSERT_TRUE(log.take().empty());  // fixed by the solve's factorisation
  const Eigen::MatrixXd sparse = Eigen::MatrixXd(solver.compute_jacobian());
  const Eigen::VectorXd dense = solver.get_jacobian();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      EXPECT_NEAR(dense[i * n + j], sparse(i, j), 1e-12 * std::max(1.0, std::abs(sparse(i, j)))) << i << "," << j;
}

namespace {
void expect_same_values(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  ASSERT_EQ(a.size(), b.size());
  for (Eigen::Index k = 0; k < a.size(); ++k) EXPECT_EQ(std::memcmp(a.data() + k, b.data() + k, sizeof(double)), 0) << k;
}

// The library's own sparse Jacobian of the tape at x, on a pattern, with
// the library's colouring.
struct LibraryJacobian {
  CppAD::sparse_rcv<SparseJacobian::IndexVector, Eigen::VectorXd> values;
  CppAD::sparse_jac_work work;
  LibraryJacobian(const CppAD::ADFun<double>& tape, const CppAD::sparse_rc<SparseJacobian::IndexVector>& pattern,
                  const Eigen::VectorXd& x)
      : values(pattern) {
    CppAD::ADFun<double> copy;
    copy = tape;
    if (x.size() > 0) copy.sparse_jac_for(SparseJacobian::group_size, x, values, pattern, "cppad", work);
  }
};

// Unknowns x_0 .. x_(n-1) of its own, parameters a and b, and the equations
//   y_0 = a (x_0^2 + ... + x_(n-1)^2),   y_k = b / x_k - x_(k-1)  (k > 0).
// Row 0 holds every column, so each column takes a colour of its own.
struct AllInOneRow : Element {
  std::vector<ScalarVariable> x;
  ScalarVariable a{1.5}, b;
  AllInOneRow(int n, double b_) : Element(0), b(b_) {
    for (int k = 0; k < n; ++k) x.emplace_back(1.0 + 0.25 * k);
  }
  void variable_holders(HolderVisitor& visitor) override {
    for (ScalarVariable& v : x) visitor.visit(v);
  }
  void parameter_holders(HolderVisitor& visitor) override {
    visitor.visit(a);
    visitor.visit(b);
  }
  void update_port_currents(bool) override {}
  void append_equations(TapeArray& y, int& i) override {
    ad_double sum = 0.0;
    for (ScalarVariable& v : x) sum += v.ad * v.ad;
    y[i] = a.ad * sum;
    for (size_t k = 1; k < x.size(); ++k) y[i + static_cast<int>(k)] = b.ad / x[k].ad - x[k - 1].ad;
    i += static_cast<int>(x.size());
  }
};

struct RowNetwork {
  AllInOneRow row;
  ElectricalNetwork net{std::vector<Element*>{&row}};
  RowNetwork(int n, double b) : row(n, b) {}
};

// The radial feeder with a bus that nothing joins: its columns have no entry.
struct LoneBusNetwork {
  RadialCase radial;
  const complex_d lone_start[2] = {{1, 2}, {3, 4}};
  Bus lone{2, lone_start};
  ElectricalNetwork net{with_lone()};
  std::vector<Element*> with_lone() {
    std::vector<Element*> elements = radial.net.elements;
    elements.push_back(&lone);
    return elements;
  }
};

struct TestNetwork {
  std::string name;
  std::shared_ptr<void> owner;
  ElectricalNetwork* net;
};

template <class T, class... Args>
TestNetwork make(const std::string& name, ElectricalNetwork* (*net)(T&), Args... args) {
  auto owner = std::make_shared<T>(args...);
  return {name, owner, net(*owner)};
}

// A feeder, a node with many lines, columns without entries, one unknown,
// none, and colour counts that fill equal groups, that do not, and that
// leave one colour over after full groups.
std::vector<TestNetwork> test_networks() {
  auto tree = [](TreeFeeder& t) { return t.network.get(); };
  auto hub = [](HubCase& h) { return h.net.get(); };
  auto lone = [](LoneBusNetwork& l) { return &l.net; };
  auto row = [](RowNetwork& r) { return &r.net; };
  return {make<TreeFeeder>("feeder", +tree, 40),
          make<HubCase>("hub", +hub, 0.05),
          make<LoneBusNetwork>("lone bus", +lone),
          make<RowNetwork>("one unknown", +row, 1, 0.5),
          make<RowNetwork>("no unknown", +row, 0, 0.5),
          make<RowNetwork>("60 colours", +row, 60, 0.5),
          make<RowNetwork>("47 colours", +row, 47, 0.5),
          make<RowNetwork>("31 colours", +row, 31, 0.0)};
}

// The entries with their values at the same places.
void expect_library_values(const SparseJacobian& ours, const LibraryJacobian& library) {
  EXPECT_EQ(ours.values().row(), library.values.row());
  EXPECT_EQ(ours.values().col(), library.values.col());
  expect_same_values(ours.values().val(), library.values.val());
}
}  // namespace

// The columns take the library's colours and the entries its order, and
// the first evaluation gives the library's values bit for bit.
TEST(SparseJacobian, ColouringAndFirstValuesAreTheLibrarys) {
  for (const TestNetwork& network : test_networks()) {
    SCOPED_TRACE(network.name);
    Newton solver(network.net, false);
    Eigen::VectorXd x = solver.variables();
    for (Eigen::Index k = 0; k < x.size(); ++k) x[k] += 0.01 * static_cast<double>(k % 7);
    const int n = static_cast<int>(x.size());
    CppAD::ADFun<double> tape;
    tape = solver.tape();
    SparseJacobian ours;
    ours.compute_pattern(tape, n);
    const Eigen::SparseMatrix<double> J = ours.evaluate(tape, x, false, [] {});
    const LibraryJacobian library(tape, ours.pattern(), x);
    EXPECT_EQ(ours.column_colours(), library.work.color);
    EXPECT_EQ(ours.entry_order(), library.work.order);
    expect_library_values(ours, library);
    ASSERT_EQ(J.nonZeros(), static_cast<Eigen::Index>(library.values.nnz()));
    for (size_t k = 0; k < library.values.nnz(); ++k)
      EXPECT_EQ(J.coeff(library.values.row()[k], library.values.col()[k]),
                library.values.val()[static_cast<Eigen::Index>(k)]);
  }
}

// Equal sweeps of at most 30 directions, the last padded; one colour left
// over after full groups is swept alone, as the library sweeps it.
TEST(SparseJacobian, ColoursAreSweptInEqualGroups) {
  using Sweeps = std::vector<std::array<size_t, 3>>;  // first colour, colours, directions
  const std::vector<std::pair<int, Sweeps>> table = {
      {1, {{0, 1, 1}}},
      {30, {{0, 30, 30}}},
      {31, {{0, 30, 30}, {30, 1, 1}}},
      {47, {{0, 24, 24}, {24, 23, 24}}},
      {48, {{0, 24, 24}, {24, 24, 24}}},
      {61, {{0, 30, 30}, {30, 30, 30}, {60, 1, 1}}},
      {62, {{0, 21, 21}, {21, 21, 21}, {42, 20, 21}}},
  };
  for (const auto& [colours, expected] : table) {
    SCOPED_TRACE(colours);
    RowNetwork network(colours, 0.5);
    Newton solver(&network.net, false);
    solver.compute_jacobian();
    EXPECT_EQ(solver.jacobian().colour_count(), static_cast<size_t>(colours));
    Sweeps sweeps;
    for (const SparseJacobian::Sweep& s : solver.jacobian().sweeps()) sweeps.push_back({s.first, s.colours, s.directions});
    EXPECT_EQ(sweeps, expected);
  }
}

// Later evaluations sweep the same groups: at the point of the tape's last
// zero-order sweep they make none of their own, elsewhere they make it; the
// values are the library's bit for bit either way. Before, between and
// after the sweeps they poll, so a long evaluation can be stopped.
TEST(SparseJacobian, LaterEvaluationsGiveTheLibrarysValues) {
  for (const TestNetwork& network : test_networks()) {
    SCOPED_TRACE(network.name);
    Newton solver(network.net, false);
    const int n = static_cast<int>(solver.variables().size());
    const Eigen::VectorXd x = solver.variables();
    Eigen::VectorXd y = x;
    for (int k = 0; k < n; ++k) y[k] += 0.3 * (k % 5) - 0.4;
    CppAD::ADFun<double> tape;
    tape = solver.tape();
    SparseJacobian ours;
    ours.compute_pattern(tape, n);
    ours.evaluate(tape, x, false, [] {});

    if (n > 0) tape.Forward(0, y);
    int polls = 0;
    ours.evaluate(tape, y, true, [&polls] { ++polls; });
    expect_library_values(ours, LibraryJacobian(tape, ours.pattern(), y));
    EXPECT_EQ(polls, n > 0 ? 2 + static_cast<int>(ours.group_count()) : 0);

    ours.evaluate(tape, x, false, [] {});  // the tape's point is y
    expect_library_values(ours, LibraryJacobian(tape, ours.pattern(), x));
  }
}

// A solver's Jacobian skips the zero-order sweep only while the tape holds
// the one made at its variables with its parameters: anything that moves
// the variables or loads parameters in between makes it sweep again.
TEST(Newton, JacobianSweepsAgainAfterTheVariablesOrParametersChange) {
  using Action = std::function<void(Newton&, ElectricalNetwork&, const Eigen::VectorXd& elsewhere)>;
  // Every load's powers scaled through to the solver, then loaded into its tape.
  auto scale_loads = [](Newton& s, ElectricalNetwork& network, const Eigen::VectorXd&) {
    for (Element* element : network.elements)
      if (auto* load = dynamic_cast<PowerLoad*>(element)) {
        std::vector<complex_d> powers;
        for (const Variable& power : load->phase_values()) powers.push_back(1.1 * power.get_value());
        load->update_phase_values(powers.data());
      }
    s.load_parameters();
  };
  struct Case {
    std::string name;
    Action action;
    bool moves;  // the Jacobian is then another one
  };
  // A diagnostic evaluated elsewhere, the variables then set back.
  auto there_and_back = [](void (*diagnostic)(Newton&)) -> Action {
    return [diagnostic](Newton& s, ElectricalNetwork&, const Eigen::VectorXd& y) {
      const Eigen::VectorXd x = s.variables();
      s.set_variables(y.data());
      diagnostic(s);
      s.set_variables(x.data());
    };
  };
  const std::vector<Case> cases = {
      {"parameters loaded", scale_loads, true},
      {"variables set", [](Newton& s, ElectricalNetwork&, const Eigen::VectorXd& y) { s.set_variables(y.data()); }, true},
      {"inputs reset", [](Newton& s, ElectricalNetwork&, const Eigen::VectorXd&) { s.reset_inputs(); }, true},
      {"dense Jacobian elsewhere", there_and_back([](Newton& s) { s.get_jacobian(); }), false},
      {"residuals elsewhere", there_and_back([](Newton& s) { s.get_residuals(); }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFeeder feeder(40);
    Newton solver(feeder.network.get(), false);
    ASSERT_EQ(solver.solve_load_flow(1, 1e-9).first, 1);  // away from the start, pattern fixed
    const Eigen::VectorXd elsewhere = solver.initial_variables() * 0.9;
    solver.compute_residuals();
    const Eigen::VectorXd before = solver.compute_jacobian().coeffs();
    c.action(solver, *feeder.network, elsewhere);
    const Eigen::VectorXd after = solver.compute_jacobian().coeffs();
    EXPECT_EQ(after != before, c.moves);
    expect_library_values(solver.jacobian(), LibraryJacobian(solver.tape(), solver.jacobian().pattern(), solver.variables()));
  }
}

TEST(SparseJacobian, EmptySystem) {
  ElectricalNetwork net({});
  Newton solver(&net, false);
  CppAD::ADFun<double> tape;
  tape = solver.tape();
  SparseJacobian jacobian;
  jacobian.compute_pattern(tape, 0);
  int polls = 0;
  const Eigen::SparseMatrix<double>& J = jacobian.evaluate(tape, Eigen::VectorXd(), true, [&polls] { ++polls; });
  EXPECT_EQ(J.rows(), 0);
  EXPECT_EQ(J.nonZeros(), 0);
  EXPECT_EQ(polls, 0);
  EXPECT_EQ(jacobian.group_count(), 0u);
}
