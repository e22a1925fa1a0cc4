// The frame shared by every method of the extension module: argument kinds
// and their conversion, handles and the registry of live library objects,
// copy-back of converted arrays and building of results. A method is one
// declarative entry (name, docstring, keyword arguments with their kinds, and
// the library call); everything else is written once, here.
#pragma once

#include "numpy_api.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vorn::field_base {
class field_t;
}

namespace vorn::python {

// ---------------------------------------------------------------------------
// Library object types reachable through handles.
// ---------------------------------------------------------------------------
enum class ObjType : unsigned {
  fourier_field = 1u << 0,
  boozer_field = 1u << 1,
  fieldline = 1u << 2,
  flock = 1u << 3,
  surface_average = 1u << 4,
  maxima = 1u << 5,
};
using TypeMask = unsigned;
constexpr TypeMask mask(ObjType t) { return static_cast<TypeMask>(t); }
constexpr TypeMask kAnyField = mask(ObjType::fourier_field) | mask(ObjType::boozer_field);
const char* type_name(ObjType t);
std::string mask_names(TypeMask m);

// Registry of every object the module created and has not released. A
// handle carries a serial number, not an address: serials are drawn from a
// 64-bit counter and never issued twice, so a released handle stays
// released even when a new object happens to take the memory of the old
// one. A handle is honoured only when its serial is a key of this registry
// with an expected type, so a made-up, stale or mistyped handle is refused
// before any memory is touched. Every access happens under the call lock.
class Registry {
 public:
  struct Entry {
    ObjType type;
    void* instance = nullptr;                // the library object
    field_base::field_t* field = nullptr;     // the same object as a field, for field types
    std::shared_ptr<void> owner;              // null for flock elements
    std::uintptr_t parent = 0;                // flock of an element handle
  };

  // Takes ownership of a new object and returns the serial its handle holds.
  template <class T>
  std::uintptr_t adopt(std::unique_ptr<T> object, ObjType type) {
    Entry e;
    e.type = type;
    e.instance = object.get();
    if constexpr (std::is_base_of_v<field_base::field_t, T>) {
      e.field = object.get();
    }
    e.owner = std::shared_ptr<void>(std::move(object));
    return insert(std::move(e));
  }
  // A reference to storage owned by another object (a field line of a flock).
  std::uintptr_t add_element(void* instance, ObjType type, std::uintptr_t parent);

  const Entry* find(std::uintptr_t serial) const;
  // Releases the object (and the element references into it).
  void release(std::uintptr_t serial);
  // Drops every element reference into the given parent.
  void release_elements(std::uintptr_t parent);
  std::size_t size() const;

 private:
  std::uintptr_t insert(Entry e);
};

Registry& registry();

// ---------------------------------------------------------------------------
// Argument kinds.
// ---------------------------------------------------------------------------
enum class Kind {
  instance,        // object with _handle, or a handle sequence
  real,            // real scalar (number or one-element array, used in place)
  integer,         // integer scalar
  logical,         // logical scalar (truth value of a number)
  real_in,         // input real array
  real_out,        // output real array (3 elements written)
  int_in,          // input integer array
  string,          // str, bytes or byte-string array
  handle,          // accessor handle: plain four-int sequence
  value_handle,    // setitem value: object with _handle or a sequence
  parse_double,    // interpreter-parsed float ("d")
  parse_int,       // interpreter-parsed int ("i")
  parse_bool,      // interpreter-parsed truth value ("p")
  unused,          // parsed and ignored
};

struct Arg {
  const char* name;
  Kind kind;
  bool optional = false;
  TypeMask types = 0;  // accepted object types of instance and handle arguments
  bool writes = false;  // the library writes into it (output scalars)
};

class Call;
using Body = PyObject* (*)(Call&);

struct Method {
  const char* name;
  const char* doc;
  std::vector<Arg> args;
  Body body;
  bool ignores_arguments = false;  // constructors and argument-less methods
};

// Argument helpers for the tables.
inline Arg instance(const char* name, TypeMask types) { return {name, Kind::instance, false, types}; }
inline Arg real(const char* name, bool opt = false) { return {name, Kind::real, opt, 0}; }
inline Arg integer(const char* name, bool opt = false) { return {name, Kind::integer, opt, 0}; }
inline Arg integer_out(const char* name, bool opt = false) { return {name, Kind::integer, opt, 0, true}; }
inline Arg logical(const char* name) { return {name, Kind::logical, false, 0}; }
inline Arg real_in(const char* name, bool opt = false) { return {name, Kind::real_in, opt, 0}; }
inline Arg real_out(const char* name) { return {name, Kind::real_out, false, 0}; }
inline Arg int_in(const char* name, bool opt = false) { return {name, Kind::int_in, opt, 0}; }
inline Arg string(const char* name) { return {name, Kind::string, false, 0}; }
inline Arg handle(TypeMask types, bool opt = false) { return {"handle", Kind::handle, opt, types}; }
inline Arg value_handle(const char* name, TypeMask types) { return {name, Kind::value_handle, false, types}; }
inline Arg parsed_double(const char* name) { return {name, Kind::parse_double, false, 0}; }
inline Arg parsed_int(const char* name) { return {name, Kind::parse_int, false, 0}; }
inline Arg parsed_bool(const char* name) { return {name, Kind::parse_bool, false, 0}; }
inline Arg unused(const char* name) { return {name, Kind::unused, true, 0}; }

// ---------------------------------------------------------------------------
// The converted arguments of one call.
// ---------------------------------------------------------------------------
struct Converted {
  PyObject* given = nullptr;          // the caller's object (a reference held for the call)
  PyArrayObject* array = nullptr;     // converted array (owned), for scalars and arrays
  bool present = false;
  double real = 0.0;                  // local copy for scalars given as numbers
  std::int32_t integer = 0;
  std::uintptr_t address = 0;         // decoded handle serial
  bool handle = false;                // a handle to resolve after the last conversion
  const Registry::Entry* entry = nullptr;
  std::string text;                   // string argument
};

// Builds that check argument kinds (debug and sanitizer builds) verify that
// every method body reads each argument with the accessor of the kind its
// table entry declares; a mismatch ends the process with an explanation, so
// it fails a test instead of reading the wrong bytes for a user.
#if !defined(NDEBUG) || defined(VORN_CHECK_ARGUMENT_KINDS)
#define VORN_ARGUMENT_KIND_CHECKS 1
#else
#define VORN_ARGUMENT_KIND_CHECKS 0
#endif

constexpr unsigned kind_bit(Kind k) { return 1u << static_cast<unsigned>(k); }
template <class... K>
constexpr unsigned kinds(K... k) {
  return (kind_bit(k) | ...);
}

class Call {
 public:
  Call(const Method& m, std::vector<Converted>& args) : method_(m), args_(args) {}

  bool present(int i) const { return args_[i].present; }
  double& real(int i);
  std::int32_t& integer(int i);
  std::optional<std::int32_t> opt_integer(int i) { return present(i) ? std::optional(integer(i)) : std::nullopt; }
  std::optional<double> opt_real(int i) { return present(i) ? std::optional(real(i)) : std::nullopt; }
  std::span<double> real_array(int i);
  std::span<std::int32_t> int_array(int i);
  const std::string& string(int i) const {
    expect(i, kinds(Kind::string), "string");
    return args_[i].text;
  }
  PyObject* given(int i) const { return args_[i].given; }
  std::uintptr_t address(int i) const {
    expect(i, kObjectKinds, "address");
    return args_[i].address;
  }
  const Registry::Entry& entry(int i) const {
    expect(i, kObjectKinds, "entry");
    return *args_[i].entry;
  }
  field_base::field_t& field(int i) const {
    expect(i, kObjectKinds, "field");
    return *args_[i].entry->field;
  }
  template <class T>
  T& object(int i) const {
    expect(i, kObjectKinds, "object");
    return *static_cast<T*>(args_[i].entry->instance);
  }
  // Writes up to three reals into an output array (never beyond its size).
  void put3(int i, const std::array<double, 3>& v);
  // The caller's own array object, as an element of a result (new reference).
  PyObject* array_result(int i) const;
  const Method& method() const { return method_; }

  static constexpr unsigned kObjectKinds = kinds(Kind::instance, Kind::handle, Kind::value_handle);

 private:
#if VORN_ARGUMENT_KIND_CHECKS
  void expect(int i, unsigned accepted, const char* accessor) const;
#else
  void expect(int, unsigned, const char*) const {}
#endif
  const Method& method_;
  std::vector<Converted>& args_;
};

// ---------------------------------------------------------------------------
// Results.
// ---------------------------------------------------------------------------
struct Handle {
  std::uintptr_t address;
};
PyObject* new_handle(std::uintptr_t address);
inline PyObject* to_py(double x) { return PyFloat_FromDouble(x); }
inline PyObject* to_py(std::int32_t i) { return PyLong_FromLong(i); }
inline PyObject* to_py(bool b) { return PyBool_FromLong(b ? 1 : 0); }
inline PyObject* to_py(Handle h) { return new_handle(h.address); }
inline PyObject* to_py(PyObject* owned) { return owned; }
PyObject* none();

// A tuple of results (each converted by to_py); NULL if one failed.
template <class... T>
PyObject* tuple(T... values) {
  PyObject* items[] = {to_py(values)...};
  PyObject* t = PyTuple_New(sizeof...(T));
  bool ok = t != nullptr;
  for (std::size_t k = 0; k < sizeof...(T); ++k) {
    if (items[k] == nullptr) ok = false;
  }
  if (!ok) {
    for (PyObject* o : items) Py_XDECREF(o);
    Py_XDECREF(t);
    return nullptr;
  }
  for (std::size_t k = 0; k < sizeof...(T); ++k) PyTuple_SET_ITEM(t, k, items[k]);
  return t;
}

// Reports a recoverable library error to Python (RuntimeError); the method
// returns normally and the frame finds the pending exception.
void f90wrap_abort(std::string_view message);

// ---------------------------------------------------------------------------
// Method tables. Each file of methods contributes one table; the module
// collects them in a fixed order.
// ---------------------------------------------------------------------------
std::span<const Method> error_handling_methods();
std::span<const Method> fourier_field_methods();
std::span<const Method> computation_methods();
std::span<const Method> type_methods();
std::span<const Method> boozer_methods();

// Runs one method: parse, convert, call, copy back, build the result.
PyObject* dispatch(const Method& m, PyObject* args, PyObject* kwargs);

// The NumPy C-API feature version found at import.
extern int g_numpy_feature_version;

}  // namespace vorn::python
