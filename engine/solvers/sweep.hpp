#pragma once
// The backward-forward sweeps of a network laid out for streaming: the
// element steps become a compact program (backward in reverse network
// order, forward in network order) over contiguous arrays of node potentials
// and port currents, with each step's data stored where the sweep reads it.
//
// The values themselves stay the elements' and nodes': a solve loads them
// into the arrays at its start and stores them back at its end. Every step
// computes what the element's own backward or forward step computes,
// operation for operation, so the results are the same to the bit; the
// elements' steps remain the reference, and a network holding an element
// without a laid-out step is swept through them instead.
//
// The layout holds for as long as the nodes do not change: a join or a
// removal anywhere makes the next solve check it, and lay it out anew when
// it no longer fits.

#include <cstdint>
#include <memory>
#include <vector>

#include "model/element.hpp"

class Sweep {
 public:
  // The layout of `elements` as their ports and nodes stand now; null when
  // some element has no laid-out step or is listed twice.
  static std::unique_ptr<Sweep> lay_out(const std::vector<Element*>& elements);
  ~Sweep();
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  // True while every port of the elements sits on the node it sat on when
  // laid out, every node keeps its reference flag, and every node whose
  // currents a step balances lists the same ports in the same order:
  // at once when no node has changed anywhere since (Connection::generation).
  bool fits();

  // Takes the present potentials, the currents read before they are
  // computed, taps and parameters from the elements and nodes; false, with
  // nothing taken, when a node's reference flag was set since the layout.
  bool load();
  // Gives the elements and nodes what the sweeps since load() computed.
  void store();

  // One backward sweep: false when a port current is not finite.
  bool backward();
  // One forward sweep: its change, the largest of the steps' changes (NaN
  // once a step reports NaN).
  double forward();

  struct Step;  // one element's step, its data in the program's arrays

 private:
  Sweep() = default;
  class Builder;

  // Per node: how a step's write reaches it.
  enum NodeMode : std::uint8_t {
    plain,      // ordinary node: the write rule, nothing else
    slot_only,  // ordinary node that a one-conductor shunt line may write through its solver slot alone
    reference,  // reads stay 0; writes reach the stored value (and a slot)
  };

  bool still_fits() const;
  void write(int node, complex_d v);
  double move(int node, complex_d v);
  complex_d balance(int node, int port) const;
  void backward_step(const Step& s);
  double forward_step(const Step& s);
  void refresh(Step& s, bool backward);

  // What the layout was made from, and the node generation it fits.
  std::uint64_t generation_ = 0;
  std::vector<Element*> elements_;
  std::vector<int> first_port_;  // per element: its first port's index
  std::vector<Port*> ports_;     // the elements' ports, then ports of others listed at their nodes
  int own_ports_ = 0;
  std::vector<int> port_node_;  // per own port
  // Held, so that a node a join leaves behind during a solve stays a
  // valid place to store to.
  std::vector<std::shared_ptr<Connection>> nodes_;
  std::vector<std::uint8_t> node_is_reference_;
  std::vector<std::uint8_t> node_mode_;
  std::vector<int> written_nodes_;
  // The ports listed at each node whose currents a step balances, by port
  // index in list order; list_begin_[n] .. list_begin_[n + 1] (empty for the others).
  std::vector<int> list_begin_;
  std::vector<int> lists_;
  // Ports whose current a step reads before this sweep's steps compute it.
  std::vector<int> loaded_ports_;

  // The programs and their data, in the order the sweeps read them.
  std::vector<Step> backward_steps_, forward_steps_;
  std::vector<int> backward_index_, forward_index_;
  std::vector<complex_d> backward_values_, forward_values_;

  // The sweep's state.
  std::vector<complex_d> currents_;
  std::vector<complex_d> potentials_;
  std::vector<complex_d> written_aside_;     // last value written by the write rule, per slot_only or reference node
  std::vector<std::uint8_t> aside_written_;  // per node: written_aside_ holds a write since load()
  std::vector<double> taps_;
  std::vector<Element*> tap_owners_;
  // What load() takes afresh: phase values and the like straight from their
  // holders, the steps that read more of their element, and the shunt lines'
  // chain matrices when some line's have changed.
  struct HolderRefresh {
    const Variable* holder;
    complex_d* to;
  };
  std::vector<HolderRefresh> holder_refreshes_;
  std::vector<std::pair<bool, size_t>> element_refreshes_, chain_steps_;  // (backward, step)
  bool chains_copied_ = false;
  std::uint64_t chains_seen_ = 0;
  // The admittance each simplified line's inverse was taken from.
  std::vector<std::vector<complex_d>> held_admittances_;
  Eigen::MatrixXcd admittance_;
  std::vector<complex_d> scratch_;  // a step's vectors of conductors
  // Since load(): backward steps run (more than one sweep's means all), forward sweeps run.
  size_t backward_done_ = 0;
  long forward_done_ = 0;
};
