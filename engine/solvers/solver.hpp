#pragma once
// Solver base and the backward-forward sweep solver.
//
// Threads: one thread at a time per network and the solvers and elements it
// reaches; the Newton solvers take the tape lock (solvers/tape_lock.hpp)
// themselves. The whole picture: binding/threads.hpp.

#include <memory>
#include <utility>

#include <Eigen/Dense>

#include "model/network.hpp"
#include "solvers/stop_check.hpp"
#include "solvers/sweep.hpp"

class AbstractSolver {
 public:
  // Unbinds the holders this solver bound that still point into its arrays,
  // so that none is left pointing into freed arrays.
  virtual ~AbstractSolver();

  // (iterations performed, final error).
  virtual std::pair<int, double> solve_load_flow(int max_iterations, double tolerance) = 0;

  // variables[i] := values[i] for every i < n, in place: the bound holders
  // point into the array. Nothing is re-evaluated.
  void set_variables(const double* values);
  // variables := initial_variables, in place.
  void reset_inputs();

  // Where this solver's values sit: laid out when the solver is made, from
  // the reference flags of that moment, whatever later solvers find.
  const Layout& layout() const { return layout_; }
  // The arrays the network's holders are bound to.
  const Eigen::VectorXd& variables() const { return variables_; }
  const Eigen::VectorXd& initial_variables() const { return initial_variables_; }
  const Eigen::VectorXd& parameters() const { return parameters_; }
  // Asked while a solve runs; a solve it stops throws SolveStopped.
  const StopCheck& stop_check() const { return stop_check_; }

  AbstractSolver(const AbstractSolver&) = delete;
  AbstractSolver& operator=(const AbstractSolver&) = delete;

 protected:
  // Loads the network's initial variables and parameters; binds nothing.
  AbstractSolver(ElectricalNetwork* network, const StopCheck& stop_check);

  ElectricalNetwork* const network_;
  const Layout layout_;
  Eigen::VectorXd variables_;
  Eigen::VectorXd initial_variables_;
  Eigen::VectorXd parameters_;

  // Binds every holder of the network to this solver's arrays, with the
  // given tape values.
  void bind_network(TapeArray& X, TapeArray& P);

  // A solve, and a diagnostic, polls from its start to its end at every step
  // that may take a while; outside such a scope poll_stop() does nothing.
  class PollingScope {
   public:
    explicit PollingScope(AbstractSolver& solver) : solver_(solver), outer_(solver.stop_poller) {
      solver_.stop_poller = StopPoller(solver_.stop_check_);
    }
    // A solve run by the check itself (a signal handler) hands back the outer one's.
    ~PollingScope() { solver_.stop_poller = outer_; }
    PollingScope(const PollingScope&) = delete;
    PollingScope& operator=(const PollingScope&) = delete;

   private:
    AbstractSolver& solver_;
    StopPoller outer_;
  };
  [[nodiscard]] PollingScope start_polling() { return PollingScope(*this); }
  void poll_stop() { stop_poller.poll(); }

 private:
  const StopCheck stop_check_;
  StopPoller stop_poller{StopCheck{}};
  BindingRecord bindings_;
};

// Sweeps through the network laid out for streaming (solvers/sweep.hpp),
// laid out at the first solve and again whenever joins have changed the
// nodes since; through the elements' own steps when some element has no
// laid-out step. While a laid-out solve runs, its values are its own: code
// that the caller's stop check runs meanwhile (a signal handler) finds the
// elements and nodes as they were when the solve began, and what it
// changes there reaches the next solve (where the solve writes potentials
// and currents, its own end writes over it).
class BackwardForward : public AbstractSolver {
 public:
  explicit BackwardForward(ElectricalNetwork* network, const StopCheck& stop_check = {});
  ~BackwardForward() override;

  std::pair<int, double> solve_load_flow(int max_iterations, double tolerance) override;

 private:
  std::pair<int, double> solve_through_layout(int max_iterations, double tolerance);
  std::pair<int, double> solve_through_elements(int max_iterations, double tolerance);
  // The layout, laid out anew when the nodes no longer fit it; false when
  // the network cannot be laid out.
  bool fit_layout();
  // fit_layout(), then the values loaded into it.
  bool load_layout();

  std::unique_ptr<Sweep> sweep_;
  bool elements_only_ = false;
};
