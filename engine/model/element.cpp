/*
 * Implements the port, the node and the element base. Each port starts on a node of its own,
 * created by its constructor and listed there; join and merge then move whole port lists between
 * nodes, and every change to a list or reference flag advances the shared generation counter.
 * Nodes are owned by shared pointers held by their ports and by outside holders, which join counts
 * to decide whether a node object may be dropped. An element's ports sit in an array reserved
 * once, so the port addresses that node lists store stay valid until the element's destructor
 * unlists them.
 */
#include "model/element.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

Port::Port(complex_d initial_current, complex_d potential, Element* owner)
    : connection(), element(owner), current_ad(ad_double(0.0), ad_double(0.0)), current(initial_current) {
  // The node is created once the port's other members exist: its constructor lists this port,
  // which writes the port's list links.
  connection = std::make_shared<Connection>(potential, this);
}

Connection::Connection(complex_d initial_potential, Port* first) : potential(initial_potential) {
  ports.push_back(first);
}

bool operator==(const PortList& list, const std::vector<Port*>& ports) {
  return list.size() == ports.size() && std::equal(ports.begin(), ports.end(), list.begin());
}

void PortList::push_back(Port* port) {
  port->previous_listed_ = last_;
  port->next_listed_ = nullptr;
  port->listed_ = true;
  (last_ != nullptr ? last_->next_listed_ : first_) = port;
  last_ = port;
  ++size_;
}

void PortList::remove(Port* port) {
  if (!port->listed_) return;
  (port->previous_listed_ != nullptr ? port->previous_listed_->next_listed_ : first_) = port->next_listed_;
  (port->next_listed_ != nullptr ? port->next_listed_->previous_listed_ : last_) = port->previous_listed_;
  port->previous_listed_ = port->next_listed_ = nullptr;
  port->listed_ = false;
  --size_;
}

void PortList::splice_back(PortList& other) {
  if (other.empty()) return;
  if (empty()) {
    first_ = other.first_;
  } else {
    last_->next_listed_ = other.first_;
    other.first_->previous_listed_ = last_;
  }
  last_ = other.last_;
  size_ += other.size_;
  other.first_ = other.last_ = nullptr;
  other.size_ = 0;
}

// Appends this list to the back of `other`, then swaps the two lists' contents. For example, this
// [a, b] and other [c] give other [c, a, b] and this empty; the swap then leaves this list holding
// [c, a, b] and `other` empty.
void PortList::splice_front(PortList& other) {
  other.splice_back(*this);
  std::swap(first_, other.first_);
  std::swap(last_, other.last_);
  std::swap(size_, other.size_);
}

std::atomic<std::uint64_t> Connection::generation_{0};

void Connection::merge(Port* other) {
  // Hold the absorbed node until the loop ends: re-pointing its last port
  // would otherwise destroy the list being walked.
  const std::shared_ptr<Connection> absorbed = other->connection;
  if (absorbed.get() == this) return;
  next_generation();
  // The merged node is a reference node when either node was one.
  is_reference = is_reference || absorbed->is_reference;
  const std::shared_ptr<Connection> self = shared_from_this();
  // The walk follows the absorbed list's links, which stay unchanged until the splice below.
  for (Port* port : absorbed->ports) port->connection = self;
  // Every listed port moves here; a stale list would let a later merge
  // through a disconnected port list them at two nodes.
  ports.splice_back(absorbed->ports);
}

void Connection::join(Port* survivor, Port* other) {
  Connection& kept = *survivor->connection;
  Connection& absorbed = *other->connection;
  if (&kept == &absorbed) return;
  // A node held elsewhere (by a network, a disconnected port, a caller) is
  // seen there as the object it is, and a bound potential is known to a
  // solver by its address: those nodes keep their objects.
  if (kept.ports.size() < absorbed.ports.size() && kept.held_by_listed_ports_only() &&
      absorbed.held_by_listed_ports_only() && !kept.potential.bound && !absorbed.potential.bound) {
    absorbed.take_over(kept);
  } else {
    kept.merge(other);
  }
}

void Connection::take_over(Connection& survivor) {
  const std::shared_ptr<Connection> self = shared_from_this();
  // The survivor goes when its last port is re-pointed; hold it to the end.
  const std::shared_ptr<Connection> old = survivor.shared_from_this();
  next_generation();
  std::swap(potential, survivor.potential);
  is_reference = is_reference || survivor.is_reference;
  for (Port* port : survivor.ports) port->connection = self;
  ports.splice_front(survivor.ports);
}

bool Connection::held_by_listed_ports_only() const {
  // Each listed port owns one reference to its node, so any extra owner raises the count above the
  // list size.
  return weak_from_this().use_count() == static_cast<long>(ports.size());
}

void Connection::remove_port(Port* port) {
  // A port that now points elsewhere is left alone. The port keeps its shared pointer, so the node
  // outlives the removal.
  if (port->connection.get() != this) return;
  next_generation();
  ports.remove(port);
}

// For example, with two other ports carrying 1+2i and 3-1i, the sums are 4 and 1, and the result
// is -4-1i.
complex_d balancing_current(const Port& port) {
  double re = 0.0, im = 0.0;
  for (const Port* other : port.connection->ports) {
    if (other == &port) continue;
    re += other->current.real();
    im += other->current.imag();
  }
  return {-re, -im};
}

namespace {
void reserve_ports(std::vector<Port>& ports, int n) {
  // The count is checked before reserving, so an oversized request allocates nothing.
  if (n > max_port_count) throw vector_too_long();
  // The array is reserved once: nodes store port addresses, so the array must never reallocate.
  reserve_exactly(ports, n);
}
}  // namespace

Element::Element(int n) {
  reserve_ports(ports_, n);
  for (int i = 0; i < n; ++i) ports_.emplace_back(complex_d(0.0, 0.0), complex_d(0.0, 0.0), this);
}

Element::Element(int n, const complex_d* potentials) {
  reserve_ports(ports_, n);
  for (int i = 0; i < n; ++i) ports_.emplace_back(complex_d(0.0, 0.0), potentials[i], this);
}

Element::~Element() {
  // No node may keep listing a destroyed port.
  for (Port& port : ports_) port.connection->remove_port(&port);
}

void Element::variable_holders(HolderVisitor&) {}
void Element::parameter_holders(HolderVisitor&) {}
void Element::after_binding() {}

void Element::append_variable_values(std::vector<double>& x0) {
  AppendValues append(x0);
  variable_holders(append);
}

void Element::append_parameter_values(std::vector<double>& p0) {
  AppendValues append(p0);
  parameter_holders(append);
}

void Element::bind_variables(TapeArray& X, Eigen::VectorXd& x, int& index, BindingRecord* record) {
  BindValues bind(X, x, index, record);
  variable_holders(bind);
  // Runs after every holder is bound, so the element sees its final bindings.
  after_binding();
}

void Element::bind_parameters(TapeArray& P, Eigen::VectorXd& p, int& index, BindingRecord* record) {
  BindValues bind(P, p, index, record);
  parameter_holders(bind);
}

const std::vector<FlexibleParameter*>& Element::flexible_parameters() const {
  static const std::vector<FlexibleParameter*> none;
  return none;
}

void Element::append_equations(TapeArray&, int&) {}

void Element::backward_step() {
  throw no_backward_step("this element");
}

double Element::forward_step() { return 0.0; }

double Element::sweep_forward() { return forward_step(); }

void Element::connect(Element& other, const std::vector<std::pair<int, int>>& pairs) {
  // Each join takes this element's port as the survivor, so its node keeps its potential. Later
  // pairs see the joins made by earlier ones.
  for (const auto& [i, j] : pairs) Connection::join(&ports_[static_cast<size_t>(i)], &other.port(j));
}

void Element::connect_ports(const int* port_indices, int count) {
  // Fewer than two ports leave nothing to join.
  if (count < 2) return;
  Port* survivor = &ports_[static_cast<size_t>(port_indices[0])];
  for (int i = 1; i < count; ++i) Connection::join(survivor, &ports_[static_cast<size_t>(port_indices[i])]);
}

void Element::disconnect() {
  for (Port& port : ports_) port.connection->remove_port(&port);
}

void Element::get_potentials(int n, complex_d* out) const {
  for (int i = 0; i < n; ++i) out[i] = ports_[i].connection->get_potential();
}

void Element::get_currents(int n, complex_d* out) const {
  for (int i = 0; i < n; ++i) out[i] = ports_[i].current;
}

void Element::check_port_index(int index) const {
  if (index < 0 || index >= port_count())
    throw std::out_of_range("port index " + std::to_string(index) + " out of range for an element of " +
                            std::to_string(port_count()) + " ports");
}
