// The layout of a network for the sweeps: its steps in program order, the
// node and port indices they read and write, and what every solve loads.

#include <algorithm>
#include <typeindex>

#include "model/bus.hpp"
#include "model/flexible_load.hpp"
#include "model/line.hpp"
#include "model/load.hpp"
#include "model/load_balancer.hpp"
#include "model/regulator.hpp"
#include "model/switch.hpp"
#include "model/transformer.hpp"
#include "model/voltage_source.hpp"
#include "solvers/sweep_program.hpp"

using namespace sweep_program;

namespace {

// The element kinds with laid-out steps.
enum class Model : std::uint8_t {
  // What model_of returns for any type missing from its table; build gives up on the whole network
  // at the first such element, before it lays out any port.
  unsupported,
  bus,
  ground,
  potential_ref,
  delta_potential_ref,
  closed_switch,
  open_switch,
  simplified_line,
  shunt_line,
  power_load,
  delta_power_load,
  current_load,
  delta_current_load,
  admittance_load,
  delta_admittance_load,
  flexible_load,
  delta_flexible_load,
  load_balancer,
  voltage_source,
  delta_voltage_source,
  single_transformer,
  regulator,
};

// By exact type: a class derived from a model may sweep otherwise.
Model model_of(const Element& e) {
  // Kept in a function-local static, so the table is built once, on the first call; the lookup
  // walks it in order and returns the first entry whose type equals the element's own dynamic
  // type.
  static const std::pair<std::type_index, Model> models[] = {
      {typeid(Bus), Model::bus},
      {typeid(Ground), Model::ground},
      {typeid(PotentialRef), Model::potential_ref},
      {typeid(DeltaPotentialRef), Model::delta_potential_ref},
      {typeid(Switch), Model::closed_switch},
      {typeid(OpenSwitch), Model::open_switch},
      {typeid(SimplifiedLine), Model::simplified_line},
      {typeid(ShuntLine), Model::shunt_line},
      {typeid(PowerLoad), Model::power_load},
      {typeid(DeltaPowerLoad), Model::delta_power_load},
      {typeid(CurrentLoad), Model::current_load},
      {typeid(DeltaCurrentLoad), Model::delta_current_load},
      {typeid(AdmittanceLoad), Model::admittance_load},
      {typeid(DeltaAdmittanceLoad), Model::delta_admittance_load},
      {typeid(FlexibleLoad), Model::flexible_load},
      {typeid(DeltaFlexibleLoad), Model::delta_flexible_load},
      {typeid(LoadBalancer), Model::load_balancer},
      {typeid(VoltageSource), Model::voltage_source},
      {typeid(DeltaVoltageSource), Model::delta_voltage_source},
      {typeid(SingleTransformer), Model::single_transformer},
      {typeid(SingleVoltageRegulator), Model::regulator},
  };
  // A type derived from a listed one matches no entry here and falls through to unsupported.
  const std::type_index t(typeid(e));
  for (const auto& [type, model] : models)
    if (type == t) return model;
  return Model::unsupported;
}

// Buses, grounds, potential references and open switches carry no current
// from their construction on, and nothing but their own steps writes their
// currents: their ports stay at 0 in the sweep, never loaded nor stored.
bool carries_nothing(Model m) {
  return m == Model::bus || m == Model::ground || m == Model::potential_ref || m == Model::open_switch;
}

// Positions of pointers, by open addressing: the layout looks up every port
// and node once or more.
class PointerIndex {
 public:
  // The capacity stays a power of two, so probe can wrap with a mask; it is at least 16 and at
  // least twice `expected`, e.g. 20 expected gives 16, 32, then 64 slots.
  explicit PointerIndex(size_t expected) {
    size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    slots_.assign(capacity, {nullptr, -1});
  }
  // The position stored for `key`, or -1.
  int find(const void* key) const { return slots_[probe(key)].second; }
  // The position stored for `key`; `position` is stored first when there is none.
  int insert(const void* key, int position) {
    // probe stops at the key's slot or at the first empty one, so a non-null key there means the
    // key was already stored.
    const size_t at = probe(key);
    // A repeated key keeps its first position, and the caller sees that position instead of the
    // one it offered: build relies on this to find an element listed twice.
    if (slots_[at].first != nullptr) return slots_[at].second;
    slots_[at] = {key, position};
    // Growing once more than half the slots are taken keeps an empty slot in the table, so a probe
    // for a missing key always ends.
    if (++size_ * 2 > slots_.size()) grow();
    return position;
  }

 private:
  size_t probe(const void* key) const {
    const size_t mask = slots_.size() - 1;
    // The address loses its low four bits, is multiplied by a fixed odd constant and masked to the
    // capacity; collisions then move one slot on, wrapping at the end.
    size_t at = (reinterpret_cast<std::uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ull & mask;
    while (slots_[at].first != nullptr && slots_[at].first != key) at = (at + 1) & mask;
    return at;
  }
  void grow() {
    // Doubles the table and reinserts each entry at its new probe slot; the stored positions do
    // not change.
    std::vector<std::pair<const void*, int>> old(slots_.size() * 2, {nullptr, -1});
    old.swap(slots_);
    for (const auto& entry : old)
      if (entry.first != nullptr) slots_[probe(entry.first)] = entry;
  }
  std::vector<std::pair<const void*, int>> slots_;
  size_t size_ = 0;
};

}  // namespace
class Sweep::Builder {
 public:
  // Both indexes start at the smallest size and are replaced in build once the port count is
  // known.
  explicit Builder(Sweep& s) : s_(s), nodes_(0), others_(0) {}

  bool build(const std::vector<Element*>& elements) {
    Sweep& s = s_;
    s.elements_ = elements;
    models_.reserve(elements.size());
    size_t port_count = 0;
    // Every element's model is found before any port is read, so an unsupported one fails the
    // layout with nothing half built; the port total only sizes the reservations below.
    for (const Element* e : elements) {
      models_.push_back(model_of(*e));
      if (models_.back() == Model::unsupported) return false;
      port_count += static_cast<size_t>(e->port_count());
    }
    // Distinct element pointers each get their own position; a repeated pointer gets the earlier k
    // back from insert, which fails the layout.
    PointerIndex positions(elements.size());
    for (size_t k = 0; k < elements.size(); ++k)
      if (positions.insert(elements[k], static_cast<int>(k)) != static_cast<int>(k)) return false;  // listed twice
    nodes_ = PointerIndex(port_count / 4);  // grows when the nodes are more
    s.ports_.reserve(port_count);
    s.port_node_.reserve(port_count);
    owners_.reserve(port_count);
    s.first_port_.reserve(elements.size());
    // Ports are numbered in element order, each element's ports contiguous from first_port_[k]:
    // elements of 2 and 3 ports give first_port_ {0, 2} and five own ports. Nodes are numbered in
    // the order a port first reaches them.
    for (size_t k = 0; k < elements.size(); ++k) {
      s.first_port_.push_back(static_cast<int>(s.ports_.size()));
      for (int j = 0; j < elements[k]->port_count(); ++j) {
        Port& p = elements[k]->port(j);
        s.ports_.push_back(&p);
        owners_.push_back(static_cast<int>(k));
        s.port_node_.push_back(node_of(p));
      }
    }
    // Ports of other elements that index_of adds later are numbered from here on; own_ports_ is
    // where they begin.
    s.own_ports_ = static_cast<int>(s.ports_.size());
    // The backward program is emitted from the last element to the first, so it runs in reverse
    // network order; the forward one runs in network order.
    for (size_t k = elements.size(); k-- > 0;) emit_backward(static_cast<int>(k));
    for (size_t k = 0; k < elements.size(); ++k) emit_forward(static_cast<int>(k));
    // Must follow the emitting, which marks the balanced nodes; note_refreshes keeps raw pointers
    // into the value arrays, so it must come after they reach their final size.
    list_balanced_nodes();
    note_refreshes();
    s.node_mode_.assign(s.nodes_.size(), plain);
    for (size_t n = 0; n < s.nodes_.size(); ++n) {
      // A reference node stays reference even when a one-conductor shunt line also writes it
      // through the slot.
      if (s.node_is_reference_[n])
        s.node_mode_[n] = reference;
      else if (slot_written_[n])
        s.node_mode_[n] = slot_only;
      if (written_[n]) s.written_nodes_.push_back(static_cast<int>(n));
    }
    // Sized after list_balanced_nodes, so other elements' ports listed at balanced nodes get
    // current slots too.
    s.currents_.assign(s.ports_.size(), complex_d(0.0, 0.0));
    s.potentials_.assign(s.nodes_.size(), complex_d(0.0, 0.0));
    s.written_aside_.assign(s.nodes_.size(), complex_d(0.0, 0.0));
    s.aside_written_.assign(s.nodes_.size(), 0);
    // Scratch holds two vectors per port for a backward step and three for a forward one, e.g. a
    // 4-port transformer's forward step needs 12.
    size_t widest = 0;
    for (const Step& step : s.backward_steps_) widest = std::max(widest, 2 * static_cast<size_t>(step.ports));
    for (const Step& step : s.forward_steps_) widest = std::max(widest, 3 * static_cast<size_t>(step.ports));
    s.scratch_.resize(widest);
    return true;
  }

 private:
  int node_of(const Port& p) {
    // A connection met for the first time gets the next node index; the returned index equals the
    // node count only then, and the node's per-node flags grow with it.
    const int n = nodes_.insert(p.connection.get(), static_cast<int>(s_.nodes_.size()));
    if (n == static_cast<int>(s_.nodes_.size())) {
      s_.nodes_.push_back(p.connection);
      // The reference flag is taken as it stands now; still_fits compares against this copy.
      s_.node_is_reference_.push_back(p.connection->is_reference ? 1 : 0);
      balanced_.push_back(0);
      written_.push_back(0);
      slot_written_.push_back(0);
    }
    return n;
  }

  // The node of port k of element e, noted as balanced or written.
  int node(int e, int k) { return s_.port_node_[static_cast<size_t>(s_.first_port_[e] + k)]; }
  // Marks the node so that list_balanced_nodes records the ports listed there.
  int balanced(int e, int k) {
    const int n = node(e, k);
    balanced_[n] = 1;
    return n;
  }
  // Marks the node for written_nodes_.
  int written(int e, int k) {
    const int n = node(e, k);
    written_[n] = 1;
    return n;
  }

  // The step records where its index and value entries will start before the caller appends them.
  // The returned reference points into the program and lasts only until the next step is added.
  Step& begin(std::vector<Step>& program, Kind kind, int e, int n, const std::vector<int>& index,
              const std::vector<complex_d>& values) {
    Step step;
    step.kind = kind;
    step.n = n;
    step.element = e;
    step.port = s_.first_port_[e];
    step.ports = s_.elements_[e]->port_count();
    step.index = index.size();
    step.values = values.size();
    program.push_back(step);
    return program.back();
  }

  // Only the eight load models reach this, so the default stands for the delta flexible load
  // alone.
  static Kind load_kind(Model m) {
    switch (m) {
      case Model::power_load: return star_power;
      case Model::current_load: return star_current;
      case Model::admittance_load: return star_admittance;
      case Model::flexible_load: return star_flexible;
      case Model::delta_power_load: return delta_power;
      case Model::delta_current_load: return delta_current;
      case Model::delta_admittance_load: return delta_admittance;
      default: return delta_flexible;
    }
  }

  void emit_backward(int e) {
    Element& element = *s_.elements_[e];
    std::vector<int>& index = s_.backward_index_;
    std::vector<complex_d>& values = s_.backward_values_;
    const int ports = element.port_count();
    auto add = [&](Kind kind, int n) -> Step& { return begin(s_.backward_steps_, kind, e, n, index, values); };
    switch (const Model m = models_[static_cast<size_t>(e)]) {
      case Model::closed_switch:
      case Model::simplified_line: {
        // Ports 0..n-1 form side 1 and n..2n-1 side 2; only the side-2 nodes are balanced.
        const int n = static_cast<const Branch&>(element).side_size(1);
        add(pass_through, n);
        for (int i = 0; i < n; ++i) index.push_back(balanced(e, n + i));
        break;
      }
      case Model::shunt_line: {
        const int n = static_cast<ShuntLine&>(element).conductor_count();
        add(shunt_back, n);
        for (int i = 0; i < n; ++i) index.push_back(balanced(e, n + i));
        // Two n-by-n matrices of values: 18 for three conductors.
        values.resize(values.size() + 2 * static_cast<size_t>(n) * n);
        break;
      }
      case Model::power_load:
      case Model::current_load:
      case Model::admittance_load:
      case Model::flexible_load:
      case Model::delta_power_load:
      case Model::delta_current_load:
      case Model::delta_admittance_load:
      case Model::delta_flexible_load: {
        const Kind kind = load_kind(m);
        const bool delta = kind == delta_power || kind == delta_current || kind == delta_admittance ||
                           kind == delta_flexible;
        add(kind, ports);
        for (int k = 0; k < ports; ++k) index.push_back(node(e, k));
        // A delta load holds one value per port and a star load one fewer: four star ports give 3
        // values.
        values.resize(values.size() + static_cast<size_t>(delta ? ports : ports - 1));
        break;
      }
      case Model::load_balancer:
        add(balancer_back, 4);
        for (int k = 0; k < 4; ++k) index.push_back(node(e, k));
        values.resize(values.size() + 9 + 6);  // Y, then the incidence coefficients in pairs
        break;
      case Model::voltage_source:
        add(star_source_back, ports);
        // A star source balances every port but the last, a delta source every port but the first.
        for (int k = 0; k + 1 < ports; ++k) index.push_back(balanced(e, k));
        break;
      case Model::delta_voltage_source:
        add(delta_source_back, ports);
        for (int k = 1; k < ports; ++k) index.push_back(balanced(e, k));
        break;
      case Model::single_transformer:
        add(transformer_back, 4);
        // Port 2's node is the one balanced; the nodes of ports 0 and 1 are only read.
        index.insert(index.end(), {balanced(e, 2), node(e, 0), node(e, 1)});
        values.resize(values.size() + 2);  // ym, k
        break;
      case Model::regulator:
        add(regulator_back, 4);
        // The tap index follows the three nodes; tap_of hands the backward and forward steps of
        // one regulator the same tap.
        index.insert(index.end(), {balanced(e, 2), node(e, 0), node(e, 1), tap_of(e)});
        values.resize(values.size() + 3);  // ym, (u_range, alpha), (cos phi, sin phi)
        break;
      case Model::delta_potential_ref:
        add(zero_currents, ports);
        break;
      // Buses, grounds, potential references and open switches get no backward step.
      default:
        break;  // carries nothing
    }
  }

  void emit_forward(int e) {
    Element& element = *s_.elements_[e];
    std::vector<int>& index = s_.forward_index_;
    std::vector<complex_d>& values = s_.forward_values_;
    const int ports = element.port_count();
    auto add = [&](Kind kind, int n) -> Step& { return begin(s_.forward_steps_, kind, e, n, index, values); };
    // A step's first n indices are the side-1 nodes it reads, the next n the side-2 nodes it
    // writes.
    auto sides = [&](int n) {
      for (int i = 0; i < n; ++i) index.push_back(node(e, i));
      for (int i = 0; i < n; ++i) index.push_back(written(e, n + i));
    };
    switch (models_[static_cast<size_t>(e)]) {
      case Model::closed_switch: {
        const int n = static_cast<const Branch&>(element).side_size(1);
        // A switch with no conductors gets no forward step at all.
        if (n == 0) return;
        add(copy_forward, n);
        sides(n);
        break;
      }
      case Model::simplified_line: {
        const int n = static_cast<SimplifiedLine&>(element).conductor_count();
        if (n == 0) return;
        // The stamp is set through the fresh reference before anything else is added, and an empty
        // admittance entry is reserved for the line.
        add(simplified_forward, n).stamp = s_.held_admittances_.size();
        s_.held_admittances_.emplace_back();
        sides(n);
        values.resize(values.size() + static_cast<size_t>(n) * n);
        break;
      }
      case Model::shunt_line: {
        const int n = static_cast<ShuntLine&>(element).conductor_count();
        if (n == 0) return;
        add(shunt_forward, n);
        sides(n);
        // A one-conductor line may write its side-2 node through the slot alone.
        if (n == 1) slot_written_[static_cast<size_t>(node(e, 1))] = 1;
        values.resize(values.size() + 2 * static_cast<size_t>(n) * n);
        break;
      }
      case Model::voltage_source:
      case Model::delta_voltage_source: {
        // A source of fewer than two ports gets no forward step; with two or more, its targets
        // mirror the nodes its backward step balances.
        if (ports < 2) return;
        const bool star = models_[static_cast<size_t>(e)] == Model::voltage_source;
        add(star ? star_source_forward : delta_source_forward, ports);
        for (int k = 0; k < ports; ++k) {
          const bool target = star ? k + 1 < ports : k > 0;
          index.push_back(target ? written(e, k) : node(e, k));
        }
        values.resize(values.size() + static_cast<size_t>(ports - 1));
        break;
      }
      case Model::potential_ref:
        // The step writes the node of the reference's single port.
        add(reference_forward, 1);
        index.push_back(written(e, 0));
        break;
      case Model::delta_potential_ref:
        if (ports == 0) return;
        add(delta_reference_forward, ports);
        for (int k = 0; k < ports; ++k) index.push_back(written(e, k));
        break;
      case Model::single_transformer:
        add(transformer_forward, 4);
        // Reads the nodes of ports 0, 1 and 3, and writes only port 2's node.
        index.insert(index.end(), {node(e, 0), node(e, 1), written(e, 2), node(e, 3)});
        values.resize(values.size() + 2);  // z2, k
        break;
      case Model::regulator:
        add(regulator_forward, 4);
        index.insert(index.end(), {node(e, 0), node(e, 1), written(e, 2), node(e, 3), tap_of(e)});
        values.resize(values.size() + 4);  // z2, (u_ref, 0), (u_range, alpha), (cos phi, sin phi)
        break;
      // Switches that are open, buses, grounds, loads and the load balancer add no forward step.
      default:
        break;  // reports no change and writes nothing
    }
  }

  // A linear search over the regulators seen so far; a new owner gets the next tap slot, starting
  // at 0.
  int tap_of(int e) {
    Element* owner = s_.elements_[e];
    const auto it = std::find(s_.tap_owners_.begin(), s_.tap_owners_.end(), owner);
    if (it != s_.tap_owners_.end()) return static_cast<int>(it - s_.tap_owners_.begin());
    s_.tap_owners_.push_back(owner);
    s_.taps_.push_back(0.0);
    return static_cast<int>(s_.taps_.size() - 1);
  }

  // The index of a port listed at node n: one of the elements' own ports
  // on that node (`own`, sorted by address when long), or one more port of
  // another element.
  int index_of(Port* p, const int* own, int count, bool sorted) {
    const std::vector<Port*>& ports = s_.ports_;
    if (sorted) {
      // Binary search by address works only because list_balanced_nodes sorts `own` by port
      // pointer whenever it passes sorted.
      const int* at = std::lower_bound(own, own + count, p, [&](int k, const Port* q) { return ports[k] < q; });
      if (at != own + count && ports[*at] == p) return *at;
    } else {
      for (int i = 0; i < count; ++i)
        if (ports[own[i]] == p) return own[i];
    }
    // A port of another element gets one index however many nodes list it; a new one is appended
    // with owner -1.
    const int k = others_.insert(p, static_cast<int>(s_.ports_.size()));
    if (k == static_cast<int>(s_.ports_.size())) {
      s_.ports_.push_back(p);
      owners_.push_back(-1);
    }
    return k;
  }

  // Sets list_begin_, lists_ and loaded_ports_ from the balanced flags marked while emitting.
  void list_balanced_nodes() {
    Sweep& s = s_;
    // The elements' own ports grouped by node, in index order.
    const size_t node_count = s.nodes_.size();
    std::vector<int> own_begin(node_count + 1, 0), own(static_cast<size_t>(s.own_ports_));
    // A counting sort: node counts stored one place up, then summed into starts. Ports on nodes
    // {0, 1, 0} give counts [0, 2, 1], starts [0, 2, 3] and own = [0, 2, 1].
    for (int k = 0; k < s.own_ports_; ++k) ++own_begin[static_cast<size_t>(s.port_node_[k]) + 1];
    for (size_t n = 0; n < node_count; ++n) own_begin[n + 1] += own_begin[n];
    {
      // The starts are copied as cursors, so own_begin keeps each node's range.
      std::vector<int> at(own_begin.begin(), own_begin.end() - 1);
      for (int k = 0; k < s.own_ports_; ++k) own[static_cast<size_t>(at[s.port_node_[k]]++)] = k;
    }
    s.list_begin_.assign(node_count + 1, 0);
    for (size_t n = 0; n < node_count; ++n) {
      // Set for every node, so a node nobody balances gets an empty range.
      s.list_begin_[n] = static_cast<int>(s.lists_.size());
      if (!balanced_[n]) continue;
      int* first = own.data() + own_begin[n];
      const int count = own_begin[n + 1] - own_begin[n];
      // Short groups are searched linearly; beyond 16 ports the group is sorted once for binary
      // search.
      const bool sorted = count > 16;
      if (sorted) std::sort(first, first + count, [&](int a, int b) { return s.ports_[a] < s.ports_[b]; });
      // The list follows the node's own port order, the order still_fits later demands.
      for (Port* p : s.nodes_[n]->ports) s.lists_.push_back(index_of(p, first, count, sorted));
    }
    s.list_begin_[s.nodes_.size()] = static_cast<int>(s.lists_.size());
    // A balancing step reads a current before its own sweep computes it when
    // the port is another element's, or of an element at or before its own
    // position (the backward sweep runs in reverse order): those are loaded.
    std::vector<std::uint8_t> loaded(s.ports_.size(), 0);
    auto note = [&](int node, int reader) {
      for (int q = s.list_begin_[node]; q < s.list_begin_[node + 1]; ++q) {
        const int k = s.lists_[q];
        const int owner = owners_[static_cast<size_t>(k)];
        // Backward runs from the last element down: a reader at position 5 finds the current of
        // element 3's port not yet computed this sweep, so it is loaded, but element 7's already
        // is. Ports of elements that carry nothing stay 0 and are never loaded.
        if (owner < 0 || (owner <= reader && !carries_nothing(models_[static_cast<size_t>(owner)]))) loaded[k] = 1;
      }
    };
    for (const Step& step : s.backward_steps_) {
      const int* idx = s.backward_index_.data() + step.index;
      switch (step.kind) {
        // Each case reads exactly the index entries emit_backward marked balanced for that kind.
        case pass_through:
        case shunt_back:
          for (int i = 0; i < step.n; ++i) note(idx[i], step.element);
          break;
        case star_source_back:
        case delta_source_back:
          for (int i = 0; i + 1 < step.n; ++i) note(idx[i], step.element);
          break;
        case transformer_back:
        case regulator_back:
          note(idx[0], step.element);
          break;
        default:
          break;
      }
    }
    // loaded_ports_ ends up in ascending port order.
    for (size_t k = 0; k < loaded.size(); ++k)
      if (loaded[k]) s.loaded_ports_.push_back(static_cast<int>(k));
  }

  // What load() takes afresh at every solve, by step.
  void note_refreshes() {
    Sweep& s = s_;
    // One refresh per phase value: the i-th holder feeds the i-th value slot of the step.
    auto holders = [&](const std::vector<Variable>& phase, complex_d* to) {
      for (size_t i = 0; i < phase.size(); ++i) s.holder_refreshes_.push_back({&phase[i], to + i});
    };
    for (const bool backward : {true, false}) {
      const std::vector<Step>& program = backward ? s.backward_steps_ : s.forward_steps_;
      for (size_t k = 0; k < program.size(); ++k) {
        const Step& step = program[k];
        Element& e = *s.elements_[step.element];
        complex_d* v = (backward ? s.backward_values_ : s.forward_values_).data() + step.values;
        switch (step.kind) {
          case star_power: holders(static_cast<PowerLoad&>(e).phase_values(), v); break;
          case delta_power: holders(static_cast<DeltaPowerLoad&>(e).phase_values(), v); break;
          case star_current: holders(static_cast<CurrentLoad&>(e).phase_values(), v); break;
          case delta_current: holders(static_cast<DeltaCurrentLoad&>(e).phase_values(), v); break;
          case star_admittance: holders(static_cast<AdmittanceLoad&>(e).phase_values(), v); break;
          case delta_admittance: holders(static_cast<DeltaAdmittanceLoad&>(e).phase_values(), v); break;
          case star_flexible: holders(static_cast<FlexibleLoad&>(e).phase_values(), v); break;
          case delta_flexible: holders(static_cast<DeltaFlexibleLoad&>(e).phase_values(), v); break;
          case star_source_forward: holders(static_cast<VoltageSource&>(e).voltages(), v); break;
          case delta_source_forward: holders(static_cast<DeltaVoltageSource&>(e).voltages(), v); break;
          case transformer_back:
          case transformer_forward: {
            auto& t = static_cast<SingleTransformer&>(e);
            // A transformer's backward step takes ym and its forward step z2 into its first value,
            // and both take k into the second.
            s.holder_refreshes_.push_back({backward ? &t.ym() : &t.z2(), v});
            s.holder_refreshes_.push_back({&t.k(), v + 1});
            break;
          }
          case shunt_back:
          case shunt_forward:
            // Every shunt step is noted for the chain copy; a one-conductor line's step is also
            // refreshed from its element.
            s.chain_steps_.push_back({backward, k});
            if (step.n == 1) s.element_refreshes_.push_back({backward, k});
            break;
          case regulator_back:
          case balancer_back:
          case regulator_forward:
          case simplified_forward:
            s.element_refreshes_.push_back({backward, k});
            break;
          default:
            break;
        }
      }
    }
  }

  Sweep& s_;
  std::vector<Model> models_;
  std::vector<int> owners_;  // per port index: its element's position, -1 for another element's port
  PointerIndex nodes_, others_;
  std::vector<std::uint8_t> balanced_, written_, slot_written_;
};

std::unique_ptr<Sweep> Sweep::lay_out(const std::vector<Element*>& elements) {
  std::unique_ptr<Sweep> sweep(new Sweep());
  // The generation is noted first; the layout fits the nodes as they stood then. On failure the
  // unfinished Sweep is freed by its unique_ptr.
  sweep->generation_ = Connection::generation();
  if (!Builder(*sweep).build(elements)) return nullptr;
  return sweep;
}

Sweep::~Sweep() = default;

bool Sweep::fits() {
  // With no node change anywhere since the last check, the layout is taken as fitting with no
  // further check.
  if (generation_ == Connection::generation()) return true;
  // Read before the check, so a change while checking leaves the stored generation behind and
  // forces another check next time.
  const std::uint64_t now = Connection::generation();
  if (!still_fits()) return false;
  // Only a passing check moves the generation on; after a failure every call checks again.
  generation_ = now;
  return true;
}

bool Sweep::still_fits() const {
  for (int k = 0; k < own_ports_; ++k)
    if (ports_[k]->connection != nodes_[port_node_[k]]) return false;
  for (size_t n = 0; n < nodes_.size(); ++n) {
    const Connection& node = *nodes_[n];
    if ((node.is_reference ? 1 : 0) != node_is_reference_[n]) return false;
    int q = list_begin_[n];
    const int end = list_begin_[n + 1];
    // Nodes no step balances have their membership checked only through their ports above.
    if (q == end) continue;
    for (const Port* p : node.ports)
      if (q == end || p != ports_[lists_[q++]]) return false;
    if (q != end) return false;
  }
  return true;
}
