#pragma once
// The call machinery behind binding.hpp: argument holders, result
// conversion and the thunks that run a declared callable at the boundary of
// a call. Included by binding.hpp only.

namespace cy::detail {

template <class T>
using value_t = std::remove_cv_t<std::remove_reference_t<T>>;

template <class F>
struct signature_of : signature_of<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct signature_of<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct signature_of<R (C::*)(A...)> : signature_of<R (C::*)(A...) const> {};
template <class R, class... A>
struct signature_of<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};

// How an argument takes part in the order of checks: converted (phase 2),
// type-tested (phase 3), and prepared at the start of the body, still
// attached to the interpreter (false with a Python exception set; the
// engine checks raise DeferredError).
struct ArgBase {
  static constexpr int phase = 2;
  bool prepare(PyObject*, const std::string&) { return true; }
  // Whether a failed conversion was the argument-type rule's (no traceback entry).
  bool failed_type_rule() const { return false; }
  // Appends the binding objects a constructed engine object will point into.
  void retain(std::vector<PyObject*>&) const {}
  // Whether retain() may append anything.
  static constexpr bool retains = false;
  // Appends the lock groups of the objects the call uses through it.
  void add_groups(std::vector<Group*>&) const {}
};

// The scalar kinds: the declared type in signature texts, and the conversion.
template <class T>
struct ScalarKind {
  const char* declared;
  bool (*convert)(PyObject*, T&);
};
constexpr ScalarKind<double> kind_of(double*) { return {"double", convert_double}; }
constexpr ScalarKind<std::complex<double>> kind_of(std::complex<double>*) {
  return {"double complex", convert_complex};
}
constexpr ScalarKind<bool> kind_of(bool*) { return {"bool", convert_bool}; }
constexpr ScalarKind<std::string> kind_of(std::string*) { return {"string", convert_string}; }

// A scalar argument; the other kinds of argument specialise Arg.
template <class T>
struct Arg : ArgBase {
  static constexpr ScalarKind<T> kind = kind_of(static_cast<T*>(nullptr));
  static std::string declared() { return kind.declared; }
  T value{};
  bool convert(PyObject* o, const std::string&) { return kind.convert(o, value); }
  const T& get() const { return value; }
};

template <>
struct Arg<Int> : ArgBase {
  static std::string declared() { return "int"; }
  Int value;
  bool convert(PyObject* o, const std::string& name) {
    int v;
    if (!convert_int(o, v)) return false;
    value = Int(v, &name);
    return true;
  }
  const Int& get() const { return value; }
};

template <>
struct Arg<ExactStr> : ArgBase {
  static std::string declared() { return "str"; }
  ExactStr value;
  bool wrong_type = false;
  bool convert(PyObject* o, const std::string& name) {
    wrong_type = Py_TYPE(o) != &PyUnicode_Type;
    return convert_exact_str(o, name, value.bytes);
  }
  bool failed_type_rule() const { return wrong_type; }
  const ExactStr& get() const { return value; }
};

// The item of each kind of buffer argument.
constexpr const ItemSpec& item_of(int*) { return items::int32; }
constexpr const ItemSpec& item_of(double*) { return items::real; }
constexpr const ItemSpec& item_of(std::complex<double>*) { return items::complex; }

// A buffer argument's declared type: its item, one dimension, contiguous.
inline std::string declared_buffer(const ItemSpec& item) { return std::string(item.name) + "[::1]"; }

// Acquires a buffer argument into its holder.
struct BufferArg : ArgBase {
  static bool acquire(HeldBuffer& holder, PyObject* o, const ItemSpec& item, const std::string& name) {
    holder.name_ = &name;
    return acquire_argument_buffer(o, item, holder.view_, holder.held_);
  }
};

template <class T>
struct Arg<Buffer<T>> : BufferArg {
  static constexpr const ItemSpec& item = item_of(static_cast<T*>(nullptr));
  static std::string declared() { return declared_buffer(item); }
  Buffer<T> value;
  bool convert(PyObject* o, const std::string& name) { return acquire(value, o, item, name); }
  const Buffer<T>& get() const { return value; }
};

template <class Engine, TypeId Id>
struct Arg<Items<Engine, Id>> : BufferArg {
  static std::string declared() { return declared_buffer(items::objects(row(Id).name)); }
  Items<Engine, Id> value;
  bool convert(PyObject* o, const std::string& name) {
    return acquire(value, o, items::objects(row(Id).name), name);
  }
  // Every item is referenced before anything can run Python code (the
  // buffer may be emptied then), and examined.
  bool prepare(PyObject*, const std::string& name) {
    if (!value.held_) return true;
    value.items_ = hold_items(value.view_.buf, value.size());
    for (size_t i = 0; i < value.items_.size(); ++i) {
      PyObject* item = value.items_[i];
      std::string refusal = item_refusal(item, Id, static_cast<Py_ssize_t>(i), name);
      if (!refusal.empty()) {
        value.first_refused_ = static_cast<Py_ssize_t>(i);
        value.refusal_ = std::move(refusal);
        break;
      }
      value.engines_.push_back(engine_slot(item));
    }
    return true;
  }
  const Items<Engine, Id>& get() const { return value; }
  static constexpr bool retains = true;
  void retain(std::vector<PyObject*>& out) const {
    out.insert(out.end(), value.items_.begin(), value.items_.begin() + value.taken_);
  }
  void add_groups(std::vector<Group*>& out) const {
    for (size_t i = 0; i < value.engines_.size(); ++i) out.push_back(group_slot(value.items_[i]));
  }
};

template <class Engine, TypeId Id>
struct Arg<Ref<Engine, Id>> : ArgBase {
  static constexpr int phase = 3;
  static std::string declared() { return row(Id).name; }
  bool failed_type_rule() const { return true; }
  Ref<Engine, Id> value;
  bool convert(PyObject* o, const std::string& name) { return check_argument_type(o, type_object(Id), name); }
  bool prepare(PyObject* o, const std::string& name) {
    value.engine_ = static_cast<Engine*>(argument_engine(o, name));
    value.object_ = o;
    return true;
  }
  const Ref<Engine, Id>& get() const { return value; }
  static constexpr bool retains = true;
  void retain(std::vector<PyObject*>& out) const { out.push_back(value.object_); }
  void add_groups(std::vector<Group*>& out) const {
    if (family_locked(row(Id).family)) out.push_back(group_slot(value.object_));
  }
};

template <>
struct Arg<Pairs> : ArgBase {
  static constexpr int phase = 4;  // converted by the body, after the type tests
  static std::string declared() { return ""; }
  Pairs value;
  bool convert(PyObject*, const std::string&) { return true; }
  bool prepare(PyObject* o, const std::string& name) {
    value.name_ = &name;
    return convert_pairs(o, value.pairs_);
  }
  const Pairs& get() const { return value; }
};

template <class A>
std::string declared() {
  return Arg<value_t<A>>::declared();
}

template <class... A>
constexpr bool any_retains() {
  return (false || ... || Arg<value_t<A>>::retains);
}

// --- the detached part of a call ---------------------------------------

// Runs `work(locks)` away from the interpreter with `groups` locked, and
// returns what it threw. The thread attaches again outside the try block
// (threads.hpp).
template <class Work>
std::exception_ptr run_detached(const std::vector<Group*>& groups, Work&& work) {
  Detached call;
  std::exception_ptr error;
  try {
    GroupLocks locks(groups, call);
    work(locks);
  } catch (...) {
    error = std::current_exception();
  }
  call.reattach();
  return error;
}

// Sets the Python exception for what a detached part threw (unless one is
// pending: a signal handler's).
void raise_caught(const std::exception_ptr& error);

// --- results -------------------------------------------------------------
// Made attached once the engine part is done; an array is filled by its
// `fill` in a second detached part, under the call's groups again.

inline PyObject* to_python(const std::complex<double>& v, const std::vector<Group*>&) {
  return PyComplex_FromDoubles(v.real(), v.imag());
}
inline PyObject* to_python(double v, const std::vector<Group*>&) { return PyFloat_FromDouble(v); }
inline PyObject* to_python(int v, const std::vector<Group*>&) { return PyLong_FromLong(v); }
inline PyObject* to_python(const std::vector<int>& values, const std::vector<Group*>&) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromLong(values[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

inline PyObject* tuple_of(PyObject* first, PyObject* second) {
  PyObject* tuple = first != nullptr && second != nullptr ? PyTuple_Pack(2, first, second) : nullptr;
  Py_XDECREF(first);
  Py_XDECREF(second);
  return tuple;
}

template <class A, class B>
PyObject* to_python(const std::pair<A, B>& pair, const std::vector<Group*>& groups) {
  PyObject* first = to_python(pair.first, groups);
  PyObject* second = first != nullptr ? to_python(pair.second, groups) : nullptr;
  return tuple_of(first, second);
}

template <class T>
constexpr ResultDtype dtype_of = std::is_same_v<T, double> ? ResultDtype::float64 : ResultDtype::complex128;

// Runs an array's fill detached under the groups; false with the exception set.
template <class Fill>
bool fill_detached(const std::vector<Group*>& groups, Fill&& fill) {
  const std::exception_ptr error = run_detached(groups, [&](GroupLocks&) { fill(); });
  if (error) raise_caught(error);
  return !error;
}

template <class T, class Fill>
PyObject* to_python(const ArrayResult<T, Fill>& r, const std::vector<Group*>& groups) {
  ResultArray array;
  if (!array.make(r.size, dtype_of<T>, r.written)) return nullptr;
  T* data = static_cast<T*>(array.data());
  if (!fill_detached(groups, [&] { r.fill(data); })) return nullptr;
  return array.release();
}

template <class T, class Fill>
PyObject* to_python(const ArrayPairResult<T, Fill>& r, const std::vector<Group*>& groups) {
  ResultArray first, second;
  if (!first.make(r.size1, dtype_of<T>, r.size1) || !second.make(r.size2, dtype_of<T>, r.size2)) return nullptr;
  T* data1 = static_cast<T*>(first.data());
  T* data2 = static_cast<T*>(second.data());
  if (!fill_detached(groups, [&] { r.fill(data1, data2); })) return nullptr;
  PyObject* a = first.release();
  return tuple_of(a, second.release());
}

template <class Fill>
PyObject* to_python(const SquareResult<Fill>& r, const std::vector<Group*>& groups) {
  if (!check_square_size(r.n)) return nullptr;
  ResultArray array;
  if (!array.make(r.n * r.n, ResultDtype::float64, r.n * r.n)) return nullptr;
  double* data = static_cast<double*>(array.data());
  if (!fill_detached(groups, [&] { r.fill(data); })) return nullptr;
  return reshape_square(array.release(), r.n);
}

// --- thunks --------------------------------------------------------------

enum class Failure { conversion, argument_type, body };

template <class... A>
struct Pack {
  std::tuple<Arg<value_t<A>>...> args;

  template <int Phase, std::size_t I>
  bool step(PyObject* const* slots, const FunctionDef& def, Failure& failure) {
    auto& arg = std::get<I>(args);
    using ArgT = std::remove_reference_t<decltype(arg)>;
    if constexpr (ArgT::phase != Phase) {
      return true;
    } else {
      if (arg.convert(slots[I], def.params[I])) return true;
      failure = arg.failed_type_rule() ? Failure::argument_type : Failure::conversion;
      return false;
    }
  }
  // Conversions in declared order, then the type tests in declared order.
  template <std::size_t... I>
  bool convert([[maybe_unused]] PyObject* const* slots, [[maybe_unused]] const FunctionDef& def,
               [[maybe_unused]] Failure& failure, std::index_sequence<I...>) {
    return (step<2, I>(slots, def, failure) && ...) && (step<3, I>(slots, def, failure) && ...);
  }
  template <std::size_t... I>
  bool prepare([[maybe_unused]] PyObject* const* slots, [[maybe_unused]] const FunctionDef& def,
               std::index_sequence<I...>) {
    return (std::get<I>(args).prepare(slots[I], def.params[I]) && ...);
  }
  void add_groups(std::vector<Group*>& out) const {
    std::apply([&](const auto&... arg) { (arg.add_groups(out), ...); }, args);
  }
  void retain(std::vector<PyObject*>& out) const {
    std::apply([&](const auto&... arg) { (arg.retain(out), ...); }, args);
  }
  template <class F, class... Lead>
  decltype(auto) call(const F& f, Lead&... lead) {
    return std::apply([&](auto&... arg) -> decltype(auto) { return f(lead..., arg.get()...); }, args);
  }
};

// What the engine part of a call returned, kept for the attached part.
template <class R>
struct Outcome {
  std::optional<R> value;
  template <class Make>
  void make(Make&& make) {
    value.emplace(make());
  }
  PyObject* to_python(const std::vector<Group*>& groups) const { return detail::to_python(*value, groups); }
};
template <>
struct Outcome<void> {
  template <class Make>
  void make(Make&& make) {
    make();
  }
  PyObject* to_python(const std::vector<Group*>&) const { Py_RETURN_NONE; }
};

// The boundary of one call: matches and converts the arguments in the
// order of checks, runs `check()` and prepares the arguments (all attached),
// then `engine(pack, locks)` detached with the groups of `self_group` and of
// the arguments locked, then `finish(pack, groups)` attached, which reports
// success. Exceptions are translated; every failure but the argument-type
// rule's (and the argument failures of a callable without parameters) adds
// the definition's traceback entry. Python code that the attached parts run
// may end the thread (a finalising interpreter unwinds it): they catch only
// the exceptions they expect.
template <class... A, class Check, class Engine, class Finish>
bool at_boundary(const FunctionDef& def, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 Check&& check, Engine&& engine, Finish&& finish) {
  constexpr std::size_t n = sizeof...(A);
  PyObject* slots[n > 0 ? n : 1];
  if (!match_arguments(def, args, nargs, kwnames, slots)) {
    if (n > 0) add_traceback(def);
    return false;
  }
  prepare_thread();
  Pack<A...> pack;
  Failure failure = Failure::body;
  std::vector<Group*> groups;
  bool ok = false;
  try {
    if (pack.convert(slots, def, failure, std::index_sequence_for<A...>{})) {
      failure = Failure::body;
      Group* self_group = check();
      if (self_group != nullptr) groups.push_back(self_group);
      ok = pack.prepare(slots, def, std::index_sequence_for<A...>{});
      if (ok) pack.add_groups(groups);
    }
  } catch (const DeferredError& e) {
    PyErr_SetString(e.type, e.message.c_str());
    failure = Failure::body;
  } catch (const std::bad_alloc& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
    failure = Failure::body;
  }
  if (!ok) {
    if (failure != Failure::argument_type) add_traceback(def);
    return false;
  }
  const std::exception_ptr error = run_detached(groups, [&](GroupLocks& locks) { engine(pack, locks); });
  if (error) raise_caught(error);
  ok = !error && finish(pack, groups);
  if (!ok) add_traceback(def);
  return ok;
}

// The engine object as the defining type's class, null when it is of another
// class: a Python class deriving from two binding types passes the
// function object's instance test for both, but its engine object was made
// by one of them only.
template <class Engine, class Base>
Engine* engine_of_class(Base* base) {
  if constexpr (std::is_same_v<Engine, Base>) {
    return base;
  } else {
    static_assert(std::is_polymorphic_v<Base>, "a family with several engine classes tells them apart");
    return dynamic_cast<Engine*>(base);
  }
}

// A method: `self` is an instance of the defining type (checked by the
// function object); its engine object must exist and be of the type's class.
// A method given other objects of locked families (a join) merges their
// groups with its own.
template <class Engine, class Base, class Self, class F, class... A>
PyObject* call_method(const FunctionDef& def, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  const F& f = *static_cast<const F*>(def.payload);
  Self* engine = nullptr;
  using R = decltype(std::declval<Pack<A...>&>().call(f, *engine));
  Outcome<R> outcome;
  PyObject* result = nullptr;
  at_boundary<A...>(
      def, args, nargs, kwnames,
      [&]() -> Group* {
        Base* base = static_cast<Base*>(engine_slot(self));
        if (base == nullptr) raise_no_engine(self);
        Engine* typed = engine_of_class<Engine>(base);
        if (typed == nullptr) raise_other_engine(self, def);
        engine = static_cast<Self*>(typed);
        return group_slot(self);
      },
      [&](Pack<A...>& pack, GroupLocks& locks) {
        locks.merge();
        outcome.make([&]() -> R { return pack.call(f, *engine); });
      },
      [&](Pack<A...>&, const std::vector<Group*>& groups) {
        result = outcome.to_python(groups);
        return result != nullptr;
      });
  return result;
}

template <class F, class... A>
PyObject* call_function(const FunctionDef& def, PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  const F& f = *static_cast<const F*>(def.payload);
  using R = decltype(std::declval<Pack<A...>&>().call(f));
  Outcome<R> outcome;
  PyObject* result = nullptr;
  at_boundary<A...>(
      def, args, nargs, kwnames, []() -> Group* { return nullptr; },
      [&](Pack<A...>& pack, GroupLocks&) { outcome.make([&]() -> R { return pack.call(f); }); },
      [&](Pack<A...>&, const std::vector<Group*>& groups) {
        result = outcome.to_python(groups);
        return result != nullptr;
      });
  return result;
}

// A new tuple of the objects, null when there are none or with an exception set.
PyObject* retained_tuple(const std::vector<PyObject*>& objects);
template <class P>
PyObject* retained_tuple(const P& pack) {
  try {
    std::vector<PyObject*> kept;
    pack.retain(kept);
    return retained_tuple(kept);
  } catch (const std::bad_alloc& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
    return nullptr;
  }
}

// Deletes an engine object made by a constructor that then failed, under its
// group, and gives up the group reference.
void discard_constructed(void* engine, Deleter deleter, Group* group);

// The engine object `make` builds, which takes `own` as its group
// reference (given up if the building fails).
template <class Make>
auto built_in(Group* own, Group** group, Make&& make) {
  try {
    auto* engine = make();
    *group = own;
    return engine;
  } catch (...) {
    release_group(own);
    throw;
  }
}

// A constructor: the new engine object joins the groups of the objects it is
// built from, merged into one (a group of its own when there are none).
template <class Base, class F, class... A>
void* construct(const FunctionDef& def, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** retained, Group** group) {
  const F& f = *static_cast<const F*>(def.payload);
  Base* engine = nullptr;
  at_boundary<A...>(
      def, args, nargs, kwnames, []() -> Group* { return nullptr; },
      [&](Pack<A...>& pack, GroupLocks& locks) {
        Group* joined = locks.merge();
        engine = built_in(joined != nullptr ? share_group(joined) : new_group(), group, [&] { return pack.call(f); });
      },
      [&](Pack<A...>& pack, const std::vector<Group*>&) {
        *retained = retained_tuple(pack);
        if (*retained != nullptr || !PyErr_Occurred()) return true;
        discard_constructed(engine, [](void* e) { delete static_cast<Base*>(e); }, *group);
        engine = nullptr;
        *group = nullptr;
        return false;
      });
  return static_cast<void*>(engine);
}

template <class Base, class F>
void* construct_ignoring(const FunctionDef& def, PyObject* const*, Py_ssize_t, PyObject*, PyObject**,
                         Group** group) {
  const F& f = *static_cast<const F*>(def.payload);
  prepare_thread();
  Base* engine = nullptr;
  const std::exception_ptr error = run_detached({}, [&](GroupLocks&) {
    engine = built_in(new_group(), group, f);
  });
  if (!error) return static_cast<void*>(engine);
  raise_caught(error);
  add_traceback(def);
  return nullptr;
}

template <std::size_t N, class F, class... A>
int add_module_function(const char* name, std::vector<std::string> params, F f, int line, const char* file,
                        std::tuple<A...>*) {
  static_assert(N == sizeof...(A), "one name per parameter");
  FunctionDef* def = new_function_def(-1, name, params, {declared<A>()...}, file, line);
  def->call = &call_function<F, A...>;
  def->payload = new F(std::move(f));
  module_functions().push_back(def);
  return static_cast<int>(module_functions().size());
}

}  // namespace cy::detail
