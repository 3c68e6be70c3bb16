/*
 * Lays each holder's entries into the solver arrays by first counting every element's variable and
 * parameter entries with a visitor that reads no values. The constructor fixes the spans.
 * initial_values, bind and record_equations then walk the free nodes, the elements and the
 * flexible parameters in that same order, so each walk lands on the positions the constructor
 * gave. element_at and node_at turn a position back into its owner, and elements_of_indices builds
 * on them.
 */
#include "model/layout.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "model/flexible_parameter.hpp"

namespace {
// Counts the entries a walk over holders takes, without reading any value.
class CountEntries final : public HolderVisitor {
 public:
  // Kept in 64 bits so that a huge count reaches next_span's range check instead of wrapping.
  long long count = 0;

 private:
  // A complex value takes two entries, its real and imaginary parts; vectors and matrices count
  // two per complex entry.
  void on_complex(Variable&) override { count += 2; }
  void on_scalar(ScalarVariable&, const std::function<double()>*) override { count += 1; }
  void on_vector(VectorVariable& h) override { count += 2 * static_cast<long long>(h.value.size()); }
  void on_matrix(MatrixVariable& h) override { count += 2 * static_cast<long long>(h.value.size()); }
};

// The next span of `size` entries after `end`; arrays are indexed by int.
Span next_span(int& end, long long size) {
  // Compared by subtraction so that the test itself cannot overflow: with end = INT_MAX - 3, a
  // size of 4 throws while 3 fits.
  if (size > std::numeric_limits<int>::max() - static_cast<long long>(end))
    throw std::length_error("the network has more values than a solver array can hold");
  const Span span{end, end + static_cast<int>(size)};
  end = span.end;
  return span;
}
}  // namespace

Layout::Layout(const std::vector<std::shared_ptr<Connection>>& nodes, std::vector<Element*> elements,
               std::vector<FlexibleParameter*> flexible_parameters)
    : elements_(std::move(elements)), flexible_(std::move(flexible_parameters)) {
  for (const auto& node : nodes)
    if (!node->is_reference) free_nodes_.push_back(node.get());
  int x_end = 0, p_end = 0;
  // The node block comes first, two entries per free node, so the first element's variables begin
  // at node_entries().
  next_span(x_end, 2 * static_cast<long long>(free_nodes_.size()));
  variables_.reserve(elements_.size());
  parameters_.reserve(elements_.size());
  for (Element* element : elements_) {
    CountEntries variables, parameters;
    element->variable_holders(variables);
    element->parameter_holders(parameters);
    variables_.push_back(next_span(x_end, variables.count));
    parameters_.push_back(next_span(p_end, parameters.count));
  }
  // Three entries per flexible parameter, after every element's parameters, matching the three
  // visits in FlexibleParameter::holders.
  next_span(p_end, 3 * static_cast<long long>(flexible_.size()));
  variable_count_ = x_end;
  parameter_count_ = p_end;
}

std::pair<std::vector<double>, std::vector<double>> Layout::initial_values() const {
  std::vector<double> x0, p0;
  x0.reserve(static_cast<size_t>(variable_count_));
  p0.reserve(static_cast<size_t>(parameter_count_));
  // Appended in the constructor's order; any other order would put values at another holder's
  // positions.
  for (const Connection* node : free_nodes_) node->potential.append_value(x0);
  for (Element* element : elements_) {
    element->append_variable_values(x0);
    element->append_parameter_values(p0);
  }
  AppendValues to_p0(p0);
  for (FlexibleParameter* parameter : flexible_) parameter->holders(to_p0);
  return {std::move(x0), std::move(p0)};
}

void Layout::bind(TapeArray& X, Eigen::VectorXd& x, TapeArray& P, Eigen::VectorXd& p,
                  BindingRecord* record) const {
  int ix = 0, ip = 0;
  for (Connection* node : free_nodes_) node->potential.bind(X, x, ix, record);
  for (Element* element : elements_) {
    element->bind_variables(X, x, ix, record);
    element->bind_parameters(P, p, ip, record);
  }
  BindValues to_p(P, p, ip, record);
  for (FlexibleParameter* parameter : flexible_) parameter->holders(to_p);
}

void Layout::record_equations(TapeArray& y) const {
  // Records the port currents first, because the node rows below sum each port's current_ad.
  for (Element* element : elements_) element->update_port_currents(true);
  int index = 0;
  for (const Connection* node : free_nodes_) {
    // A node without ports gets a zero row.
    ad_double re(0.0), im(0.0);
    for (const Port* port : node->ports) {
      re = re + port->current_ad.real();
      im = im + port->current_ad.imag();
    }
    y[index] = re;
    y[index + 1] = im;
    index += 2;
  }
  for (Element* element : elements_) element->append_equations(y, index);
}

std::vector<int> Layout::elements_of_indices(const std::vector<int>& indices) const {
  std::set<int> found;
  std::unordered_map<const Element*, int> positions;
  // The position map is built on first use only, so indices that fall only in element blocks never
  // build it.
  auto contribute = [&](const Element* element) {
    if (positions.empty()) {
      for (size_t k = 0; k < elements_.size(); ++k) positions.emplace(elements_[k], static_cast<int>(k));
    }
    const auto it = positions.find(element);
    if (it != positions.end()) found.insert(it->second);
  };
  for (const int index : indices) {
    const int element = element_at(index);
    if (element >= 0) {
      found.insert(element);
      continue;
    }
    const Connection* node = node_at(index);
    if (node == nullptr) continue;  // past the layout: nothing to attribute
    bool any_nan = false;
    for (const Port* port : node->ports) {
      // Reads the plain value behind each tape current; x != x is true only for NaN.
      const double re = CppAD::Value(CppAD::Var2Par(port->current_ad.real()));
      const double im = CppAD::Value(CppAD::Var2Par(port->current_ad.imag()));
      if (re != re || im != im) {
        any_nan = true;
        contribute(port->element);
      }
    }
    // A node without listed ports has no element to name.
    if (!any_nan && !node->ports.empty()) contribute(node->ports.front()->element);
  }
  return {found.begin(), found.end()};
}

const Connection* Layout::node_at(long long index) const {
  if (index < 0 || index >= node_entries()) return nullptr;
  // Two entries per node: index 5 gives free node 2.
  return free_nodes_[static_cast<size_t>(index / 2)];
}

int Layout::element_at(long long index) const {
  // With spans [4,6), [6,6), [6,9), index 6 passes [4,6) and the empty [6,6) and lands in element
  // 2.
  if (index < node_entries() || index >= variable_count_) return -1;
  // The first block ending past the index holds it: blocks are contiguous,
  // and an empty block ends where it begins.
  const auto it = std::upper_bound(variables_.begin(), variables_.end(), index,
                                   [](long long i, const Span& s) { return i < s.end; });
  return it == variables_.end() ? -1 : static_cast<int>(it - variables_.begin());
}
