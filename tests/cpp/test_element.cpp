#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>

#include "model/branch.hpp"
#include "model/element.hpp"

namespace {
struct Probe : Element {
  using Element::Element;
  void update_port_currents(bool) override {}
};

struct TwoSided : Branch {
  using Branch::Branch;
  void update_port_currents(bool) override {}
};

std::vector<Port*> listed(const Port& p) { return {p.connection->ports.begin(), p.connection->ports.end()}; }
}  // namespace

TEST(Element, FreshElementHasOwnNodes) {
  Probe e(3);
  ASSERT_EQ(e.ports().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(listed(e.ports()[i]), std::vector<Port*>{&e.ports()[i]});
    EXPECT_EQ(e.ports()[i].connection->get_potential(), complex_d(0, 0));
    EXPECT_FALSE(e.ports()[i].connection->is_reference);
    EXPECT_EQ(e.ports()[i].element, &e);
  }
  EXPECT_NE(e.ports()[0].connection, e.ports()[1].connection);
}

TEST(Element, CountsZeroAndNegative) {
  EXPECT_TRUE(Probe(0).ports().empty());
  try {
    Probe bad(-1);
    FAIL();
  } catch (const std::length_error& err) {
    EXPECT_STREQ(err.what(), "vector too long");
  }
  EXPECT_THROW(TwoSided(-1, 2), std::length_error);
  EXPECT_THROW(TwoSided(2, -1), std::length_error);
  EXPECT_THROW(TwoSided(1 << 30, 1 << 30), std::length_error);  // total beyond int
}

TEST(Element, PortCountsBeyondTheLimitAllocateNothing) {
  // Each port costs a node too: a count within int can still exhaust memory.
  for (int n : {max_port_count + 1, std::numeric_limits<int>::max()}) {
    try {
      Probe bad(n);
      FAIL() << n;
    } catch (const std::length_error& err) {
      EXPECT_STREQ(err.what(), "vector too long");
    }
  }
  EXPECT_THROW(TwoSided(max_port_count / 2, max_port_count / 2 + 1), std::length_error);
}

TEST(Element, MergeKeepsSurvivorOrderAndPotential) {
  Probe a(2), b(2);
  a.ports()[0].connection->potential.set_value({5, 1});
  b.ports()[0].connection->potential.set_value({7, 7});
  b.ports()[0].connection->merge(&b.ports()[1]);  // b's node: [b0, b1]
  a.ports()[0].connection->merge(&a.ports()[1]);  // a's node: [a0, a1]
  auto survivor = a.ports()[0].connection;
  survivor->merge(&b.ports()[1]);
  EXPECT_EQ(survivor->ports, (std::vector<Port*>{&a.ports()[0], &a.ports()[1], &b.ports()[0], &b.ports()[1]}));
  for (Port* p : survivor->ports) EXPECT_EQ(p->connection, survivor);
  EXPECT_EQ(survivor->get_potential(), complex_d(5, 1));
  // Merging a port already on the survivor changes nothing.
  survivor->merge(&b.ports()[0]);
  EXPECT_EQ(survivor->ports.size(), 4u);
}

TEST(Element, NodeGrowingByOnePortPerJoinKeepsArrivalOrderAndRarelyMoves) {
  // A shared neutral: one port arrives per join, at either end of the join.
  // The ports already there must not move at every join (that made large
  // joins quadratic): the shared node keeps its object, and only the
  // arriving port is re-pointed, whichever node survives.
  constexpr int count = 4096;
  Probe neutral(1), ports(count), arriving(count);
  const Connection* node = neutral.ports()[0].connection.get();
  std::vector<Port*> expected{&neutral.ports()[0]};
  int moves = 0;
  for (int k = 0; k < count; ++k) {
    // The neutral's node survives, then an arriving port's node survives.
    Connection::join(&neutral.ports()[0], &ports.ports()[k]);
    expected.push_back(&ports.ports()[k]);
    Connection::join(&arriving.ports()[k], &neutral.ports()[0]);
    expected.insert(expected.begin(), &arriving.ports()[k]);
    if (neutral.ports()[0].connection.get() != node) ++moves;
    node = neutral.ports()[0].connection.get();
  }
  EXPECT_EQ(neutral.ports()[0].connection->ports, expected);
  EXPECT_EQ(moves, 0);
}

TEST(Element, MergeSpreadsReferenceFlagBothWays) {
  for (bool survivor_is_reference : {true, false}) {
    Probe a(1), b(1);
    (survivor_is_reference ? a : b).ports()[0].connection->is_reference = true;
    a.ports()[0].connection->merge(&b.ports()[0]);
    EXPECT_TRUE(a.ports()[0].connection->is_reference);
    EXPECT_EQ(a.ports()[0].connection->get_potential(), complex_d(0, 0));
  }
}

TEST(Element, ConnectPortsFirstListedSurvives) {
  Probe e(3);
  Connection* node2 = e.ports()[2].connection.get();
  const int idx[] = {2, 0, 1};
  e.connect_ports(idx, 3);
  EXPECT_EQ(e.ports()[0].connection.get(), node2);
  EXPECT_EQ(node2->ports, (std::vector<Port*>{&e.ports()[2], &e.ports()[0], &e.ports()[1]}));
  const int one[] = {1};
  e.connect_ports(one, 1);  // nothing to join
  EXPECT_EQ(node2->ports.size(), 3u);
}

// Which node survives each join: its potential is the one the joined ports
// read, and its own ports come first in the list.
TEST(Element, JoinsKeepTheirSurvivor) {
  const complex_d a_start[] = {{1, 1}, {2, 2}}, b_start[] = {{3, 3}, {4, 4}, {5, 5}};
  struct Pattern : Element {
    explicit Pattern(int n, const complex_d* v) : Element(n, v) {}
    void update_port_currents(bool) override {}
  };
  struct Side : Branch {
    Side() : Branch(1, 2) {}
    void update_port_currents(bool) override {}
  };
  {
    Pattern a(2, a_start), b(3, b_start);
    a.connect(b, {{0, 2}, {1, 0}, {0, 1}});
    EXPECT_EQ(listed(a.ports()[0]), (std::vector<Port*>{&a.ports()[0], &b.ports()[2], &b.ports()[1]}));
    EXPECT_EQ(listed(a.ports()[1]), (std::vector<Port*>{&a.ports()[1], &b.ports()[0]}));
    for (const Port* p : {&b.ports()[1], &b.ports()[2]}) EXPECT_EQ(p->connection->get_potential(), a_start[0]);
    EXPECT_EQ(b.ports()[0].connection->get_potential(), a_start[1]);
  }
  {
    Pattern b(3, b_start);
    Side s;  // side 1: port 0; side 2: ports 1 and 2
    s.connect_side(b, {{1, 0}, {0, 2}}, false);
    s.connect_side(b, {{0, 1}}, true);
    EXPECT_EQ(listed(b.ports()[0]), (std::vector<Port*>{&b.ports()[0], &s.ports()[2]}));
    EXPECT_EQ(listed(b.ports()[2]), (std::vector<Port*>{&b.ports()[2], &s.ports()[1]}));
    EXPECT_EQ(listed(b.ports()[1]), (std::vector<Port*>{&b.ports()[1], &s.ports()[0]}));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(s.ports()[k].connection->get_potential(), b_start[(k + 1) % 3]);
  }
}

TEST(Element, DisconnectAndLaterMerges) {
  Probe a(1), b(1), c(1);
  a.ports()[0].connection->merge(&b.ports()[0]);  // node N = [a0, b0]
  auto node = a.ports()[0].connection;
  node->potential.set_value({3, 4});
  b.disconnect();
  EXPECT_EQ(node->ports, std::vector<Port*>{&a.ports()[0]});
  EXPECT_EQ(b.ports()[0].connection, node);  // still reads the node
  EXPECT_EQ(b.ports()[0].connection->get_potential(), complex_d(3, 4));
  // Joining another element at the node does not list b again.
  node->merge(&c.ports()[0]);
  EXPECT_EQ(node->ports, (std::vector<Port*>{&a.ports()[0], &c.ports()[0]}));
  // Merging through the disconnected port moves its node's members and leaves it.
  Probe d(1);
  d.ports()[0].connection->merge(&b.ports()[0]);
  EXPECT_EQ(d.ports()[0].connection->ports, (std::vector<Port*>{&d.ports()[0], &a.ports()[0], &c.ports()[0]}));
  EXPECT_EQ(b.ports()[0].connection, node);
  // No port is listed at two nodes afterwards.
  EXPECT_TRUE(node->ports.empty());
  b.disconnect();  // a second disconnect removes nothing
  a.disconnect();
  c.disconnect();
  EXPECT_EQ(d.ports()[0].connection->ports, std::vector<Port*>{&d.ports()[0]});
}

TEST(Element, DestroyedElementLeavesNoStaleEntries) {
  Probe a(1);
  {
    Probe b(2);
    a.connect(b, {{0, 0}, {0, 1}});
    EXPECT_EQ(a.ports()[0].connection->ports.size(), 3u);
  }
  EXPECT_EQ(a.ports()[0].connection->ports, std::vector<Port*>{&a.ports()[0]});
}

// The list rule, modelled on its own: a node is a list of port names; a join
// appends the absorbed node's list to the survivor's (whose potential and,
// OR-ed, reference flag stay) and moves the listed ports to the survivor,
// while an unlisted port keeps its node; a removal takes one port out. Random
// joins of every kind, in both directions and between lists of very
// different sizes, mixed with disconnects, destructions and nodes held from
// outside, must leave every node's list exactly as the model's.
TEST(Element, JoinsAndRemovalsFollowTheListRule) {
  struct Model {
    std::vector<std::vector<int>> lists;  // node -> listed ports, in order
    std::vector<complex_d> potential;
    std::vector<bool> reference;
    std::vector<int> node_of;             // port -> node it names
    void join(int survivor, int other) {
      const int s = node_of[survivor], o = node_of[other];
      if (s == o) return;
      for (int p : lists[o]) node_of[p] = s;
      lists[s].insert(lists[s].end(), lists[o].begin(), lists[o].end());
      lists[o].clear();
      reference[s] = reference[s] || reference[o];
    }
    void remove(int port) {
      std::vector<int>& list = lists[node_of[port]];
      list.erase(std::remove(list.begin(), list.end(), port), list.end());
    }
  };
  struct Pattern : Element {
    Pattern(int n, const complex_d* v) : Element(n, v) {}
    void update_port_currents(bool) override {}
  };
  struct Side : Branch {
    Side() : Branch(1, 1) {}
    void update_port_currents(bool) override {}
  };
  int taken_over = 0;
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    auto below = [&rng](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
    Model model;
    std::vector<std::unique_ptr<Element>> elements;  // a destroyed element leaves a null
    std::vector<Port*> port_of;                     // model port -> engine port
    std::vector<size_t> element_of;
    std::vector<std::shared_ptr<Connection>> held;
    auto add = [&](std::unique_ptr<Element> e) {
      for (Port& port : e->ports()) {
        const int id = static_cast<int>(port_of.size());
        port_of.push_back(&port);
        element_of.push_back(elements.size());
        model.node_of.push_back(static_cast<int>(model.lists.size()));
        model.lists.push_back({id});
        model.potential.push_back(port.connection->get_potential());
        model.reference.push_back(false);
      }
      elements.push_back(std::move(e));
    };
    auto live_port = [&]() {
      for (;;) {
        const size_t p = below(port_of.size());
        if (elements[element_of[p]]) return static_cast<int>(p);
      }
    };
    for (int k = 0; k < 60; ++k) {
      const int n = 1 + static_cast<int>(below(3));
      std::vector<complex_d> v;
      for (int i = 0; i < n; ++i) v.emplace_back(k, i);
      if (k % 7 == 0)
        add(std::make_unique<Side>());
      else
        add(std::make_unique<Pattern>(n, v.data()));
    }
    // A few references: their flags spread with the joins.
    for (int k = 0; k < 3; ++k) {
      const int p = live_port();
      port_of[p]->connection->is_reference = true;
      model.reference[model.node_of[p]] = true;
    }
    // Four hubs gather most ports, so that joins meet lists of very different sizes.
    const int hubs[] = {live_port(), live_port(), live_port(), live_port()};
    for (int step = 0; step < 400; ++step) {
      const int a = below(3) == 0 ? hubs[below(4)] : live_port(), b = live_port();
      if (!elements[element_of[a]]) continue;
      Element& ea = *elements[element_of[a]];
      const int ia = static_cast<int>(port_of[a] - ea.ports().data());
      Element& eb = *elements[element_of[b]];
      const int ib = static_cast<int>(port_of[b] - eb.ports().data());
      switch (below(8)) {
        case 0:
        case 1: {  // a survives
          const Connection* before = port_of[a]->connection.get();
          const bool apart = before != port_of[b]->connection.get();
          ea.connect(eb, {{ia, ib}});
          model.join(a, b);
          // The survivor's state went over to the absorbed node's object.
          if (apart && port_of[a]->connection.get() != before) ++taken_over;
          break;
        }
        case 2:  // b survives
          eb.connect(ea, {{ib, ia}});
          model.join(b, a);
          break;
        case 3: {  // connect_side: the other element's node survives
          if (auto* side = dynamic_cast<Side*>(&ea)) {
            side->connect_side(eb, {{0, ib}}, ia == 0);
            model.join(b, a);
          }
          break;
        }
        case 4: {  // connect_ports: the first listed port's node survives
          const size_t count = ea.ports().size();
          std::vector<int> indices{ia};
          for (size_t i = 0; i < count; ++i) indices.push_back(static_cast<int>(below(count)));
          ea.connect_ports(indices.data(), static_cast<int>(indices.size()));
          for (size_t i = 1; i < indices.size(); ++i) model.join(a, a - ia + indices[i]);
          break;
        }
        case 5:  // disconnect
          ea.disconnect();
          for (int i = 0; i < static_cast<int>(ea.ports().size()); ++i) model.remove(a - ia + i);
          break;
        case 6:  // destruction, never of a hub's element
          if (std::find_if(std::begin(hubs), std::end(hubs), [&](int h) { return element_of[h] == element_of[a]; }) ==
              std::end(hubs)) {
            for (int i = 0; i < static_cast<int>(ea.ports().size()); ++i) model.remove(a - ia + i);
            elements[element_of[a]].reset();
          }
          break;
        default:  // the node is held from outside, as a network holds it
          held.push_back(port_of[a]->connection);
          if (held.size() > 4) held.erase(held.begin());
          break;
      }
      // Every live port: its node's list, potential and flag are the model's,
      // and two ports share a node exactly when the model says so.
      for (size_t p = 0; p < port_of.size(); ++p) {
        if (!elements[element_of[p]]) continue;
        const int node = model.node_of[p];
        std::vector<Port*> expected;
        for (int q : model.lists[node]) expected.push_back(port_of[q]);
        const Connection& got = *port_of[p]->connection;
        ASSERT_EQ(got.ports, expected) << "seed " << seed << " step " << step << " port " << p;
        ASSERT_EQ(got.is_reference, model.reference[node]);
        ASSERT_EQ(got.get_potential(), model.reference[node] ? complex_d(0, 0) : model.potential[node]);
        for (size_t q = 0; q < p; ++q) {
          if (!elements[element_of[q]]) continue;
          ASSERT_EQ(port_of[q]->connection == port_of[p]->connection, model.node_of[q] == node);
        }
      }
    }
  }
  EXPECT_GT(taken_over, 10);  // both ways of joining were met
}

TEST(Element, ReadRules) {
  Probe e(2);
  Connection& ref = *e.ports()[0].connection;
  ref.is_reference = true;
  ref.potential.set_value({9, 9});
  EXPECT_EQ(ref.get_potential(), complex_d(0, 0));
  const ad_complex tape_ref = ref.get_potential_ad();
  EXPECT_EQ(CppAD::Value(tape_ref.real()), 0.0);
  EXPECT_TRUE(CppAD::Constant(tape_ref.real()));

  Connection& node = *e.ports()[1].connection;
  node.potential.set_value({1, 2});
  TapeArray X{ad_double(0.0), ad_double(0.0)};
  Eigen::VectorXd x(2);
  x << 10, 20;
  int c = 0;
  node.potential.bind(X, x, c);
  EXPECT_EQ(node.get_potential(), complex_d(10, 20));
  complex_d out[2];
  e.get_potentials(2, out);
  EXPECT_EQ(out[0], complex_d(0, 0));
  EXPECT_EQ(out[1], complex_d(10, 20));
}

TEST(Element, DefaultOperations) {
  Probe e(1);
  try {
    e.backward_step();
    FAIL();
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "2 No backward-forward method has been defined for this element");
  }
  EXPECT_EQ(e.forward_step(), 0.0);
  std::vector<double> v;
  e.append_variable_values(v);
  e.append_parameter_values(v);
  EXPECT_TRUE(v.empty());
  EXPECT_THROW(e.check_port_index(1), std::out_of_range);
  EXPECT_THROW(e.check_port_index(-1), std::out_of_range);
  EXPECT_NO_THROW(e.check_port_index(0));
}

TEST(Element, BalancingCurrentSkipsOwnPort) {
  Probe a(1), b(1), c(1);
  a.connect(b, {{0, 0}});
  a.connect(c, {{0, 0}});
  a.ports()[0].current = {100, 100};
  b.ports()[0].current = {1, 2};
  c.ports()[0].current = {3, -5};
  EXPECT_EQ(balancing_current(a.ports()[0]), complex_d(-4, 3));
  Probe lone(1);
  EXPECT_EQ(balancing_current(lone.ports()[0]), complex_d(0, 0));
}

TEST(Branch, SidesAndExtraPort) {
  TwoSided b(2, 3);
  ASSERT_EQ(b.ports().size(), 5u);
  EXPECT_EQ(b.side(1), (std::vector<Port*>{&b.ports()[0], &b.ports()[1]}));
  EXPECT_EQ(b.side(2), (std::vector<Port*>{&b.ports()[2], &b.ports()[3], &b.ports()[4]}));
  TwoSided s(2, 3, Branch::WithExtraPort{});
  ASSERT_EQ(s.ports().size(), 6u);
  EXPECT_EQ(s.side(2).back(), &s.ports()[4]);
  for (int sel : {0, 2, -7}) EXPECT_EQ(&b.side(sel), &b.side(2));
  EXPECT_EQ(&b.side(1), &b.side(1));
}

TEST(Branch, SideRule) {
  TwoSided b(1, 3);
  Eigen::VectorXcd none(0), two(2), three(3);
  two << complex_d(1, 2), complex_d(3, -1);
  three << complex_d(1, 0), complex_d(2, 0), complex_d(3, 0);
  b.ports()[0].current = {9, 9};
  b.set_side_currents(none, two);
  EXPECT_EQ(b.ports()[0].current, complex_d(0, 0));  // one-port side, no values
  EXPECT_EQ(b.ports()[1].current, complex_d(1, 2));
  EXPECT_EQ(b.ports()[2].current, complex_d(3, -1));
  EXPECT_EQ(b.ports()[3].current, complex_d(-4, -1));
  b.set_side_currents(none, three);
  EXPECT_EQ(b.ports()[3].current, complex_d(3, 0));

  VectorXad ad_two(2), ad_none(0);
  ad_two << ad_complex(1.0, 2.0), ad_complex(3.0, -1.0);
  b.set_side_currents_ad(ad_none, ad_two);
  EXPECT_EQ(CppAD::Value(b.ports()[3].current_ad.real()), -4.0);
  EXPECT_EQ(CppAD::Value(b.ports()[3].current_ad.imag()), -1.0);
  EXPECT_EQ(CppAD::Value(b.ports()[0].current_ad.real()), 0.0);
}

TEST(Branch, SideReadsSeeReferenceAsZero) {
  TwoSided b(2, 1);
  b.ports()[0].connection->potential.set_value({1, 1});
  b.ports()[0].connection->is_reference = true;
  b.ports()[1].connection->potential.set_value({2, 0});
  b.ports()[2].connection->potential.set_value({0, 3});
  complex_d s1[2], s2[1];
  b.get_side_potentials(2, 1, s1, s2);
  EXPECT_EQ(s1[0], complex_d(0, 0));
  EXPECT_EQ(s1[1], complex_d(2, 0));
  EXPECT_EQ(s2[0], complex_d(0, 3));
  EXPECT_EQ(b.get_side_potentials_values(1)(1), complex_d(2, 0));
  EXPECT_EQ(CppAD::Value(b.get_side_potentials_ad(1)(0).real()), 0.0);
  b.ports()[2].current = {4, 5};
  EXPECT_EQ(b.get_side_currents(2)(0), complex_d(4, 5));
}
