#include "frame.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "call_state.hpp"
#include "utils/interrupt.hpp"
#include "utils/report.hpp"

namespace vorn::python {

int g_numpy_feature_version = 0;

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------
namespace {

struct RegistryData {
  std::unordered_map<std::uintptr_t, Registry::Entry> live;
  // Element references by the storage they designate, so that reading the
  // same field line of a flock again hands out the same reference instead of
  // a new one each time.
  std::unordered_map<void*, std::uintptr_t> elements;
  // Serials are counter << kSerialShift | kSerialTag. The tag in the low
  // bits keeps small made-up numbers and near neighbours of a live serial
  // from naming an object; the counter is never reset, so no serial is
  // issued twice in a process (2^44 objects would be needed to wrap).
  std::uint64_t issued = 0;
};

constexpr unsigned kSerialShift = 20;
constexpr std::uint64_t kSerialTag = 0x5A5A1;

RegistryData& data() {
  static RegistryData d;
  return d;
}

// Objects created by the method running now, so that they can be released
// again when the call fails after creating them (its handle never reaches
// the caller, and nothing could release them later).
std::vector<std::uintptr_t>* g_created_in_call = nullptr;

}  // namespace

const char* type_name(ObjType t) {
  switch (t) {
    case ObjType::fourier_field: return "fourier_field_t";
    case ObjType::boozer_field: return "boozer_field_t";
    case ObjType::fieldline: return "fieldline_t";
    case ObjType::flock: return "flock_of_fieldlines_t";
    case ObjType::surface_average: return "surface_average_t";
    case ObjType::maxima: return "maxima_t";
  }
  return "unknown";
}

std::string mask_names(TypeMask m) {
  std::string out;
  for (unsigned bit = 1; bit <= mask(ObjType::maxima); bit <<= 1) {
    if (m & bit) {
      if (!out.empty()) out += " or ";
      out += type_name(static_cast<ObjType>(bit));
    }
  }
  return out;
}

std::uintptr_t Registry::insert(Entry e) {
  RegistryData& d = data();
  const auto serial = static_cast<std::uintptr_t>((++d.issued << kSerialShift) | kSerialTag);
  const bool owned = e.owner != nullptr;
  d.live[serial] = std::move(e);
  if (owned && g_created_in_call != nullptr) g_created_in_call->push_back(serial);
  return serial;
}

std::uintptr_t Registry::add_element(void* instance, ObjType type, std::uintptr_t parent) {
  auto& elements = data().elements;
  if (auto it = elements.find(instance); it != elements.end()) {
    const Entry* known = find(it->second);
    if (known != nullptr && known->parent == parent && known->type == type) return it->second;
  }
  Entry e;
  e.type = type;
  e.instance = instance;
  e.parent = parent;
  const std::uintptr_t address = insert(std::move(e));
  elements[instance] = address;
  return address;
}

const Registry::Entry* Registry::find(std::uintptr_t serial) const {
  auto& live = data().live;
  auto it = live.find(serial);
  return it == live.end() ? nullptr : &it->second;
}

void Registry::release_elements(std::uintptr_t parent) {
  auto& live = data().live;
  for (auto it = live.begin(); it != live.end();) {
    if (it->second.parent == parent) {
      data().elements.erase(it->second.instance);
      it = live.erase(it);
    } else {
      ++it;
    }
  }
}

void Registry::release(std::uintptr_t serial) {
  release_elements(serial);
  auto& live = data().live;
  auto it = live.find(serial);
  if (it == live.end()) return;
  // Move the entry out first: the object's destructor must not run while the
  // map is being modified.
  Entry e = std::move(it->second);
  live.erase(it);
}

std::size_t Registry::size() const { return data().live.size(); }

Registry& registry() {
  static Registry r;
  return r;
}

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------
PyObject* new_handle(std::uintptr_t address) {
  const auto a = static_cast<std::uint64_t>(address);
  const std::int32_t words[4] = {static_cast<std::int32_t>(static_cast<std::uint32_t>(a)),
                                 static_cast<std::int32_t>(static_cast<std::uint32_t>(a >> 32)), 0,
                                 0};
  PyObject* list = PyList_New(4);
  if (list == nullptr) return nullptr;
  for (int k = 0; k < 4; ++k) {
    PyObject* w = PyLong_FromLong(words[k]);
    if (w == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, k, w);
  }
  return list;
}

PyObject* none() { Py_RETURN_NONE; }

void f90wrap_abort(std::string_view message) {
  PyGILState_STATE gil = PyGILState_Ensure();
  while (!message.empty() && message.back() == ' ') message.remove_suffix(1);
  PyObject* text = nullptr;
  if (!message.empty()) {
    text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), nullptr);
    if (text == nullptr) PyErr_Clear();
  }
  if (text != nullptr) {
    PyErr_SetObject(PyExc_RuntimeError, text);
    Py_DECREF(text);
  } else {
    PyErr_SetString(PyExc_RuntimeError, "f90wrap_abort called");
  }
  PyGILState_Release(gil);
}

// ---------------------------------------------------------------------------
// Call accessors
// ---------------------------------------------------------------------------
#if VORN_ARGUMENT_KIND_CHECKS
void Call::expect(int i, unsigned accepted, const char* accessor) const {
  if (i >= 0 && static_cast<std::size_t>(i) < method_.args.size() &&
      (kind_bit(method_.args[static_cast<std::size_t>(i)].kind) & accepted) != 0) {
    return;
  }
  report::fatal("error: method ", method_.name, " reads argument ", static_cast<std::int32_t>(i),
                " with the ", accessor, " accessor, which does not match the kind its table entry declares");
}
#endif

double& Call::real(int i) {
  expect(i, kinds(Kind::real, Kind::parse_double), "real");
  Converted& c = args_[i];
  if (c.array) return *static_cast<double*>(PyArray_DATA(c.array));
  return c.real;
}

std::int32_t& Call::integer(int i) {
  expect(i, kinds(Kind::integer, Kind::logical, Kind::parse_int, Kind::parse_bool), "integer");
  Converted& c = args_[i];
  if (c.array) return *static_cast<std::int32_t*>(PyArray_DATA(c.array));
  return c.integer;
}

std::span<double> Call::real_array(int i) {
  expect(i, kinds(Kind::real_in, Kind::real_out), "real array");
  Converted& c = args_[i];
  if (!c.array) return {};
  return {static_cast<double*>(PyArray_DATA(c.array)), static_cast<std::size_t>(PyArray_SIZE(c.array))};
}

std::span<std::int32_t> Call::int_array(int i) {
  expect(i, kinds(Kind::int_in), "integer array");
  Converted& c = args_[i];
  if (!c.array) return {};
  return {static_cast<std::int32_t*>(PyArray_DATA(c.array)),
          static_cast<std::size_t>(PyArray_SIZE(c.array))};
}

void Call::put3(int i, const std::array<double, 3>& v) {
  auto out = real_array(i);
  const std::size_t n = std::min<std::size_t>(3, out.size());
  std::copy_n(v.begin(), n, out.begin());
}

PyObject* Call::array_result(int i) const {
  PyObject* o = args_[i].given;
  Py_INCREF(o);
  return o;
}

// ---------------------------------------------------------------------------
// Conversion of one argument
// ---------------------------------------------------------------------------
namespace {

constexpr int kForceFortran = NPY_ARRAY_F_CONTIGUOUS | NPY_ARRAY_FORCECAST;  // 0x12

bool is_ndarray(PyObject* o) { return PyArray_Check(o); }

PyArrayObject* convert_array(PyObject* o, int type_num, bool writeable) {
  int flags = kForceFortran;
  if (writeable) flags |= NPY_ARRAY_WRITEABLE;
  PyArray_Descr* descr = PyArray_DescrFromType(type_num);  // reference stolen by FromAny
  if (descr == nullptr) return nullptr;
  return reinterpret_cast<PyArrayObject*>(PyArray_FromAny(o, descr, 0, 0, flags, nullptr));
}

// Reads the four words of a handle tuple into a serial. Returns false with
// an exception set. The words may be any objects with __index__; their
// Python code runs here, before any handle is resolved.
bool read_words(PyObject* words_tuple, std::uintptr_t& serial) {
  std::uint32_t words[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    long v = PyLong_AsLong(PyTuple_GET_ITEM(words_tuple, k));
    if (v == -1 && PyErr_Occurred()) return false;
    words[k] = static_cast<std::uint32_t>(static_cast<unsigned long>(v));
  }
  serial = static_cast<std::uintptr_t>(static_cast<std::uint64_t>(words[0]) |
                                       (static_cast<std::uint64_t>(words[1]) << 32));
  // Handles the module creates always carry zero in words 3 and 4; anything
  // else designates no object of this process.
  if (words[2] != 0 || words[3] != 0) serial = 0;
  return true;
}

// Looks the serial up in the registry and checks its type. Runs under the
// call lock, after every argument was converted: no Python code runs
// between this check and the end of the call that could release the object.
bool check_live(const char* name, Converted& c, TypeMask types) {
  const Registry::Entry* e = registry().find(c.address);
  if (e == nullptr) {
    PyErr_Format(PyExc_ValueError,
                 "Argument %s is not a handle of a live %s instance (unknown or already destroyed)",
                 name, mask_names(types).c_str());
    return false;
  }
  if ((mask(e->type) & types) == 0) {
    PyErr_Format(PyExc_TypeError, "Argument %s is a handle of a %s instance, expected %s", name,
                 type_name(e->type), mask_names(types).c_str());
    return false;
  }
  c.entry = e;
  return true;
}

// The three ways a handle is taken: an instance argument of a procedure
// method (an object with _handle, or a sequence), the `handle` of an accessor
// (a plain sequence only) and the `value` of element assignment (like an
// instance argument, with the accessor's texts). Only the serial is read
// here; it is resolved after the last conversion.
enum class HandleStyle { instance, accessor, value };

bool convert_handle(const Arg& a, PyObject* o, Converted& c, HandleStyle style) {
  c.handle = true;
  if (style == HandleStyle::accessor && a.optional && (o == nullptr || o == Py_None)) {
    // The array helpers take the handle as optional: none given is the
    // zero serial, which designates no object.
    c.address = 0;
    return true;
  }
  PyObject* words = nullptr;
  // The words are copied into a tuple first: __index__ of one word may
  // change the caller's list while the others are read.
  if (style != HandleStyle::accessor && PyObject_HasAttrString(o, "_handle")) {
    PyObject* attr = PyObject_GetAttrString(o, "_handle");
    if (attr == nullptr) return false;
    words = PySequence_Check(attr) ? PySequence_Tuple(attr) : nullptr;
    Py_DECREF(attr);
    if (words == nullptr) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "Failed to access handle sequence");
      return false;
    }
  } else if (o != nullptr && o != Py_None && (style == HandleStyle::accessor || PySequence_Check(o))) {
    words = PySequence_Tuple(o);
    if (words == nullptr) {
      PyErr_Clear();
      if (style == HandleStyle::accessor) {
        PyErr_SetString(PyExc_TypeError, "Handle must be a sequence");
      } else {
        PyErr_Format(PyExc_TypeError, "Argument %s must be a handle sequence", a.name);
      }
      return false;
    }
  } else {
    if (style == HandleStyle::instance) {
      PyErr_Format(PyExc_TypeError, "Argument %s must be a Fortran derived-type instance", a.name);
    } else if (style == HandleStyle::accessor) {
      PyErr_SetString(PyExc_TypeError, "Handle must be a sequence");
    } else {
      PyErr_SetString(PyExc_TypeError, "Value must be a handle sequence or object with _handle");
    }
    return false;
  }
  if (PyTuple_GET_SIZE(words) != 4) {
    Py_DECREF(words);
    if (style == HandleStyle::instance) {
      PyErr_Format(PyExc_ValueError, "Argument %s has an invalid handle length", a.name);
    } else {
      PyErr_SetString(PyExc_ValueError, "Unexpected handle length");
    }
    return false;
  }
  const bool ok = read_words(words, c.address);
  Py_DECREF(words);
  return ok;
}

bool convert_scalar(const Arg& a, PyObject* o, Converted& c) {
  const bool real_target = a.kind == Kind::real;
  if (is_ndarray(o)) {
    c.array = convert_array(o, real_target ? NPY_DOUBLE : NPY_INT32, a.writes);
    if (c.array == nullptr) return false;
    if (PyArray_SIZE(c.array) != 1) {
      PyErr_Format(PyExc_ValueError, "Argument %s must have exactly one element", a.name);
      return false;
    }
    return true;
  }
  if (PyNumber_Check(o)) {
    if (real_target) {
      c.real = PyFloat_AsDouble(o);
      return !(c.real == -1.0 && PyErr_Occurred());
    }
    if (a.kind == Kind::logical) {
      const int truth = PyObject_IsTrue(o);
      if (truth < 0) return false;
      c.integer = truth;
      return true;
    }
    const long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) return false;
    c.integer = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long>(v)));
    return true;
  }
  PyErr_Format(PyExc_TypeError, "Argument %s must be a scalar number or NumPy array", a.name);
  return false;
}

bool convert_array_arg(const Arg& a, PyObject* o, Converted& c) {
  if (!is_ndarray(o)) {
    PyErr_Format(PyExc_TypeError, "Argument %s must be a NumPy array", a.name);
    return false;
  }
  const int type = a.kind == Kind::int_in ? NPY_INT32 : NPY_DOUBLE;
  c.array = convert_array(o, type, a.kind == Kind::real_out);
  return c.array != nullptr;
}

bool convert_string(const Arg& a, PyObject* o, Converted& c) {
  if (o == Py_None) {
    PyErr_Format(PyExc_TypeError, "Argument %s cannot be None", a.name);
    return false;
  }
  if (PyBytes_Check(o)) {
    c.text.assign(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    return true;
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) return false;
    c.text.assign(s, static_cast<std::size_t>(n));
    return true;
  }
  if (is_ndarray(o)) {
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_TYPE(arr) != NPY_STRING) {
      PyErr_Format(PyExc_TypeError, "Argument %s must be a string array", a.name);
      return false;
    }
    // The item size sits at a different place of the descriptor in NumPy 1
    // and NumPy 2; the accessor follows the running version.
    const npy_intp itemsize = PyArray_ITEMSIZE(arr);
    if (PyArray_SIZE(arr) < 1 || PyArray_DATA(arr) == nullptr) {
      c.text.clear();
    } else {
      c.text.assign(static_cast<const char*>(PyArray_DATA(arr)), static_cast<std::size_t>(itemsize));
    }
    return true;
  }
  PyErr_Format(PyExc_TypeError, "Argument %s must be str, bytes, or numpy array", a.name);
  return false;
}

bool convert(const Arg& a, PyObject* o, Converted& c) {
  // The caller's object is kept alive until the call returns, whatever the
  // Python code run by later conversions does.
  Py_XINCREF(o);
  c.given = o;
  switch (a.kind) {
    case Kind::instance:
      c.present = true;
      return convert_handle(a, o, c, HandleStyle::instance);
    case Kind::handle:
      c.present = true;
      return convert_handle(a, o, c, HandleStyle::accessor);
    case Kind::value_handle:
      c.present = true;
      return convert_handle(a, o, c, HandleStyle::value);
    case Kind::real:
    case Kind::integer:
    case Kind::logical:
      if (o == nullptr || o == Py_None) {
        if (a.optional) return true;
        PyErr_Format(PyExc_TypeError, "Argument %s must be a scalar number or NumPy array", a.name);
        return false;
      }
      c.present = true;
      return convert_scalar(a, o, c);
    case Kind::real_in:
    case Kind::real_out:
    case Kind::int_in:
      if (o == nullptr || (a.optional && o == Py_None)) {
        if (a.optional) return true;
        PyErr_Format(PyExc_TypeError, "Argument %s must be a NumPy array", a.name);
        return false;
      }
      c.present = true;
      return convert_array_arg(a, o, c);
    case Kind::string:
      c.present = true;
      return convert_string(a, o ? o : Py_None, c);
    case Kind::parse_double:
    case Kind::parse_int:
    case Kind::parse_bool:
    case Kind::unused:
      return true;
  }
  return true;
}

// Writes converted copies back into the caller's arrays.
bool copy_back(const Method& m, std::vector<Converted>& args) {
  for (std::size_t k = 0; k < m.args.size(); ++k) {
    Converted& c = args[k];
    const Kind kind = m.args[k].kind;
    const bool scalar = kind == Kind::real || kind == Kind::integer || kind == Kind::logical;
    if (!c.array || !(scalar || kind == Kind::real_out)) continue;
    auto* given = reinterpret_cast<PyArrayObject*>(c.given);
    if (PyArray_DATA(given) == PyArray_DATA(c.array) && PyArray_TYPE(given) == PyArray_TYPE(c.array)) {
      continue;
    }
    if (PyArray_CopyInto(given, c.array) < 0) return false;
  }
  return true;
}

void release(std::vector<Converted>& args) {
  for (Converted& c : args) {
    Py_CLEAR(c.array);
    Py_CLEAR(c.given);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------
PyObject* dispatch(const Method& m, PyObject* args, PyObject* kwargs) {
  std::vector<Converted> converted(m.args.size());
  if (!m.ignores_arguments) {
    // Build the parsing format and keyword list of this method.
    std::string format;
    std::vector<char*> keywords;
    bool optional_started = false;
    for (const Arg& a : m.args) {
      if (a.optional && !optional_started) {
        format += '|';
        optional_started = true;
      }
      switch (a.kind) {
        case Kind::parse_double: format += 'd'; break;
        case Kind::parse_int: format += 'i'; break;
        case Kind::parse_bool: format += 'p'; break;
        default: format += 'O'; break;
      }
      keywords.push_back(const_cast<char*>(a.name));
    }
    format += ':';
    format += m.name;
    keywords.push_back(nullptr);

    union Slot {
      PyObject* object;
      double real;
      int integer;
    };
    constexpr std::size_t kMaxArgs = 12;
    std::array<Slot, kMaxArgs> slots{};
    std::array<void*, kMaxArgs> targets{};
    for (std::size_t k = 0; k < kMaxArgs; ++k) {
      slots[k].object = nullptr;
      targets[k] = &slots[k];
    }
    if (m.args.size() > kMaxArgs) {
      PyErr_SetString(PyExc_SystemError, "too many arguments in method table");
      return nullptr;
    }
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), keywords.data(), targets[0],
                                     targets[1], targets[2], targets[3], targets[4], targets[5],
                                     targets[6], targets[7], targets[8], targets[9], targets[10],
                                     targets[11])) {
      return nullptr;
    }
    for (std::size_t k = 0; k < m.args.size(); ++k) {
      const Arg& a = m.args[k];
      Converted& c = converted[k];
      switch (a.kind) {
        case Kind::parse_double:
          c.real = slots[k].real;
          c.present = true;
          continue;
        case Kind::parse_int:
          c.integer = slots[k].integer;
          c.present = true;
          continue;
        case Kind::parse_bool:
          c.integer = slots[k].integer;
          c.present = true;
          continue;
        default: break;
      }
      PyObject* o = slots[k].object;
      if (o == nullptr && a.optional && a.kind != Kind::handle) {
        c.given = nullptr;
        continue;
      }
      if (o == nullptr && !a.optional) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", m.name, a.name);
        release(converted);
        return nullptr;
      }
      if (!convert(a, o, c)) {
        release(converted);
        return nullptr;
      }
    }
  }

  // Every argument is converted: no Python code of the caller runs from here
  // on except through the flush hook and signal handlers, and those cannot
  // enter the library again (the call lock refuses them).
  CallLock lock;
  if (!lock.acquire()) {
    release(converted);
    return nullptr;
  }
  for (std::size_t k = 0; k < m.args.size(); ++k) {
    Converted& c = converted[k];
    if (c.handle && !check_live(m.args[k].name, c, m.args[k].types)) {
      lock.unlock();
      release(converted);
      return nullptr;
    }
  }

  Call call(m, converted);
  PyObject* result = nullptr;
  std::vector<std::uintptr_t> created;
  std::vector<std::uintptr_t>* const outer = std::exchange(g_created_in_call, &created);
  // A failure after the call (building the result, copying back a scalar
  // into a read-only caller array, an interrupt) loses the result; the
  // objects the call created are released instead of being left unreachable.
  // The references to the caller's objects are dropped after the lock is
  // released: dropping the last one may run Python code.
  auto fail = [&]() -> PyObject* {
    for (std::uintptr_t serial : created) registry().release(serial);
    lock.unlock();
    release(converted);
    return nullptr;
  };
  bool interrupted = false;
  {
    // The sanity-check mode and counter the library sees during the call
    // are those of the calling thread.
    SanityScope sanity;
    interrupt::CallScope interrupt_scope;
    // A C++ exception must not unwind through the interpreter's C frames.
    // The library reports its own errors by stopping; an exception can only
    // come from an interrupt (Ctrl-C, which unwinds cleanly from a safe
    // point of a long loop) or from the runtime (storage for a grid or
    // flock far beyond the memory, or a size beyond what a container can
    // hold, from absurd sizes given by the caller). After a runtime
    // exception the library state may be half updated, so it ends the
    // process the same way as its own errors: an explanation, then the
    // error stop. The forced unwinding of a thread that the interpreter
    // ends at shutdown passes through.
    try {
      result = m.body(call);
    } catch (const interrupt::Interrupted&) {
      interrupted = true;
    } catch (abi::__forced_unwind&) {
      g_created_in_call = outer;
      throw;
    } catch (const std::bad_alloc&) {
      report::fatal("error: out of memory in ", m.name);
    } catch (const std::exception& e) {
      report::fatal("error: ", e.what(), " in ", m.name);
    } catch (...) {
      report::fatal("error: unexpected exception in ", m.name);
    }
    // An interrupt seen after the last safe point (by the flush hook) ends
    // the call as well.
    if (interrupt::requested() || g_pending_interrupt.type != nullptr) interrupted = true;
    interrupt::clear();
  }
  g_created_in_call = outer;
  if (interrupted) {
    Py_XDECREF(result);
    PyErr_Clear();
    g_pending_interrupt.restore_or_keyboard_interrupt();
    return fail();
  }
  if (PyErr_Occurred()) {
    Py_XDECREF(result);
    return fail();
  }
  if (result == nullptr) return fail();
  if (!copy_back(m, converted)) {
    Py_DECREF(result);
    return fail();
  }
  lock.unlock();
  release(converted);
  return result;
}

}  // namespace vorn::python
