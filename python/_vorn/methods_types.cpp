// Constructors, destructors, component getters and setters, array helpers and
// element access of the library's record types.
#include "methods_common.hpp"

#include <tuple>

#include "field/fourier_field.hpp"
#include "fieldline/fieldline_mod.hpp"
#include "fieldline/make_fieldline.hpp"
#include "fieldline/surface_average.hpp"

namespace vorn::python {

using fieldline_mod::fieldline_t;
using fieldline_mod::flock_of_fieldlines_t;
using fourier_field::fourier_field_t;
using make_fieldline::maxima_t;
using surface_average_mod::surface_average_t;

namespace {


// Describes an array by its memory address instead of copying it, so a reader works on the
// object's own storage. The address holds only while that object lives and, for a resizable array,
// until its storage is reallocated.
PyObject* array_description(std::size_t extent, const double* data) {
  // Builds a one-element tuple, so a two-element array gives (2,). The cast to Py_ssize_t matches
  // the "n" format, which reads exactly that type from the variable arguments.
  PyObject* shape = Py_BuildValue("(n)", static_cast<Py_ssize_t>(extent));
  if (shape == nullptr) return nullptr;
  // An empty array is reported with address 0, because data() of an empty vector need not be null
  // and must not be dereferenced.
  const auto address = extent == 0 ? 0ull : static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(data));
  PyObject* addr = PyLong_FromUnsignedLongLong(address);
  return tuple(std::int32_t{1}, std::int32_t{11}, shape, addr);
}

// Array helper of a real array component: the fixed 2-element arrays of a
// field line and the resizable arrays of a maxima list alike.
template <auto Member>
void add_array(std::vector<Method>& t, const char* name, const char* doc) {
  using Class = typename MemberTraits<decltype(Member)>::Class;
  t.push_back({name, doc, {handle(mask(kTypeOf<Class>), true)}, [](Call& c) -> PyObject* {
                 // The reference is essential: a copy would be destroyed on return and the
                 // reported address would point into freed or reused memory. Both the fixed and
                 // the resizable arrays offer size() and data(), so one body serves them.
                 auto& a = c.object<Class>(0).*Member;
                 return array_description(a.size(), a.data());
               }});
}

// Checks of flock element access; reports through the abort bridge.
fieldline_t* element(Call& c, std::int32_t index) {
  // Indices count from 1. With five lines, index 1 gives lines[0] and index 5 gives lines[4],
  // while 0 and 6 are refused.
  auto& lines = c.object<flock_of_fieldlines_t>(0).fieldlines;
  // Tested before the range so that an empty flock gets its own message; otherwise every index
  // would be reported as out of range.
  if (lines.empty()) {
    f90wrap_abort("derived type array not allocated");
    return nullptr;
  }
  // The test for values below 1 comes first and short-circuits. A negative index would otherwise
  // turn into a huge unsigned number in the cast.
  if (index < 1 || static_cast<std::size_t>(index) > lines.size()) {
    f90wrap_abort("array index out of range");
    return nullptr;
  }
  // Points into the flock's own vector, so it stays valid only as long as that vector is neither
  // reallocated nor destroyed.
  return &lines[static_cast<std::size_t>(index) - 1];
}

std::vector<Method> build() {
  std::vector<Method> t;
  constexpr TypeMask kFlock = mask(ObjType::flock);

  // Only three of the five types finalised below get a constructor entry here. Flocks and Fourier
  // fields are created by make_flock_of_fieldlines and fourier_field_init, which also fill them.
  t.push_back(constructor<fieldline_t>("f90wrap_fieldline_mod__fieldline_t_initialise",
                                       "Automatically generated constructor for fieldline_t"));
  t.push_back(constructor<surface_average_t>(
      "f90wrap_surface_average_mod__surface_average_t_initialise",
      "Automatically         generated constructor for surface_average_t"));
  t.push_back(constructor<maxima_t>("f90wrap_make_fieldline__maxima_t_initialise",
                                    "Automatically generated constructor for maxima_t"));

  t.push_back(destructor<fourier_field_t>("f90wrap_fourier_field__fourier_field_t_finalise",
                                          "Automatically generated destructor for fourier_field_t"));
  t.push_back(destructor<flock_of_fieldlines_t>(
      "f90wrap_fieldline_mod__flock_of_fieldlines_t_finalise",
      "Automatically         generated destructor for flock_of_fieldlines_t"));
  // This releases standalone field lines, such as those from the constructor above. An entry with
  // a nonzero parent is refused with a TypeError, because its storage belongs to a flock.
  t.push_back(destructor<fieldline_t>("f90wrap_fieldline_mod__fieldline_t_finalise",
                                      "Automatically generated destructor for fieldline_t"));
  t.push_back(destructor<surface_average_t>(
      "f90wrap_surface_average_mod__surface_average_t_finalise",
      "Automatically         generated destructor for surface_average_t"));
  t.push_back(destructor<maxima_t>("f90wrap_make_fieldline__maxima_t_finalise",
                                   "Automatically generated destructor for maxima_t"));

// Derives both exported names from the member name by joining string literals, so prefix has to be
// a literal. For iota_p the getter name ends in "__get__iota_p" and the setter name in
// "__set__iota_p". The expansion uses the local table t, and renaming a member would change the
// exported names with it.
#define VORN_COMPONENT(prefix, Type, name, doc) \
  add_component<&Type::name>(t, prefix "__get__" #name, prefix "__set__" #name, #name, doc)

  // fourier_field_t
  VORN_COMPONENT("f90wrap_fourier_field__fourier_field_t", fourier_field_t, initialized,
                 "Module         helper for initialized");
  VORN_COMPONENT("f90wrap_fourier_field__fourier_field_t", fourier_field_t, nfp, "Module helper for nfp");
  VORN_COMPONENT("f90wrap_fourier_field__fourier_field_t", fourier_field_t, b_theta_covariant,
                 "Module         helper for b_theta_covariant");
  VORN_COMPONENT("f90wrap_fourier_field__fourier_field_t", fourier_field_t, b_phi_covariant,
                 "Module         helper for b_phi_covariant");
  VORN_COMPONENT("f90wrap_fourier_field__fourier_field_t", fourier_field_t, n_grid,
                 "Module helper for         n_grid");
  VORN_COMPONENT("f90wrap_fourier_field__fourier_field_t", fourier_field_t, mn_max,
                 "Module helper for         mn_max");

  // flock_of_fieldlines_t
  VORN_COMPONENT("f90wrap_fieldline_mod__flock_of_fieldlines_t", flock_of_fieldlines_t, iota,
                 "Module helper         for iota");
  // The flock's setters change the flock's own members only. Its field lines have an iota and an
  // eta_b of their own, which stay as they were.
  VORN_COMPONENT("f90wrap_fieldline_mod__flock_of_fieldlines_t", flock_of_fieldlines_t, m_pol,
                 "Module         helper for m_pol");
  VORN_COMPONENT("f90wrap_fieldline_mod__flock_of_fieldlines_t", flock_of_fieldlines_t, n_tor,
                 "Module         helper for n_tor");
  VORN_COMPONENT("f90wrap_fieldline_mod__flock_of_fieldlines_t", flock_of_fieldlines_t, nfp,
                 "Module helper         for nfp");
  VORN_COMPONENT("f90wrap_fieldline_mod__flock_of_fieldlines_t", flock_of_fieldlines_t, iota_p,
                 "Module         helper for iota_p");
  VORN_COMPONENT("f90wrap_fieldline_mod__flock_of_fieldlines_t", flock_of_fieldlines_t, i_ref,
                 "Module         helper for i_ref");
  VORN_COMPONENT("f90wrap_fieldline_mod__flock_of_fieldlines_t", flock_of_fieldlines_t, eta_b,
                 "Module         helper for eta_b");

  // fieldline_t
  VORN_COMPONENT("f90wrap_fieldline_mod__fieldline_t", fieldline_t, xi_0, "Module helper for xi_0");
  VORN_COMPONENT("f90wrap_fieldline_mod__fieldline_t", fieldline_t, theta_0, "Module helper for theta_0");
  VORN_COMPONENT("f90wrap_fieldline_mod__fieldline_t", fieldline_t, phi_0, "Module helper for phi_0");
  // Belongs to this one field line and is stored separately from the flock's iota, so setting it
  // affects neither the flock nor the other lines.
  VORN_COMPONENT("f90wrap_fieldline_mod__fieldline_t", fieldline_t, iota, "Module helper for iota");
  VORN_COMPONENT("f90wrap_fieldline_mod__fieldline_t", fieldline_t, eta_b, "Module helper for eta_b");
  VORN_COMPONENT("f90wrap_fieldline_mod__fieldline_t", fieldline_t, delta_eta,
                 "Module helper for         delta_eta");
  // Calls add_component directly because the exported names do not end in the member name, which
  // the macro would produce. Getter and setter also end differently, so neither can be derived
  // from the other. The component name passed along remains the full one.
  add_component<&fieldline_t::integral_lambda_b_over_b_squared>(
      t, "f90wrap_fieldline_mod__fieldline_t__get__integral_lambda_b_35fa",
      "f90wrap_fieldline_mod__fieldline_t__set__integral_lambda_b_3ad8",
      "integral_lambda_b_over_b_squared", "Module helper for integral_lambda_b_over_b_squared");
  VORN_COMPONENT("f90wrap_fieldline_mod__fieldline_t", fieldline_t, delta_aspect_ratio,
                 "Module         helper for delta_aspect_ratio");
  add_component<&fieldline_t::integral_one_over_b_squared>(
      t, "f90wrap_fieldline_mod__fieldline_t__get__integral_one_over_a7fb",
      "f90wrap_fieldline_mod__fieldline_t__set__integral_one_over_c570",
      "integral_one_over_b_squared", "Module helper for integral_one_over_b_squared");
  VORN_COMPONENT("f90wrap_fieldline_mod__fieldline_t", fieldline_t, radial_drift,
                 "Module helper         for radial_drift");
  add_component<&fieldline_t::integral_nabla_s_over_b_squared>(
      t, "f90wrap_fieldline_mod__fieldline_t__get__integral_nabla_s_o78e4",
      "f90wrap_fieldline_mod__fieldline_t__set__integral_nabla_s_o728f",
      "integral_nabla_s_over_b_squared", "Module helper for integral_nabla_s_over_b_squared");

  // surface_average_t
  add_component<&surface_average_t::normalization>(
      t, "f90wrap_surface_average_mod__surface_average_t__get__normalb3be",
      "f90wrap_surface_average_mod__surface_average_t__set__normal3fe3", "normalization",
      "Module helper for normalization");
  VORN_COMPONENT("f90wrap_surface_average_mod__surface_average_t", surface_average_t, b_squared,
                 "Module         helper for b_squared");
  VORN_COMPONENT("f90wrap_surface_average_mod__surface_average_t", surface_average_t, lambda_b,
                 "Module         helper for lambda_b");
  VORN_COMPONENT("f90wrap_surface_average_mod__surface_average_t", surface_average_t, nabla_s,
                 "Module         helper for nabla_s");

  // maxima_t
  VORN_COMPONENT("f90wrap_make_fieldline__maxima_t", maxima_t, n, "Module helper for n");
#undef VORN_COMPONENT

  // The template reads the owning class from the member pointer, which also fixes the handle type
  // the entry accepts: a field line here, a maxima list for the four entries at the end of this
  // group.
  add_array<&fieldline_t::phi_max>(t, "f90wrap_fieldline_mod__fieldline_t__array__phi_max",
                                             "Array helper for         phi_max");
  add_array<&fieldline_t::phi_max_error>(
      t, "f90wrap_fieldline_mod__fieldline_t__array__phi_max_error", "Array helper         for phi_max_error");
  add_array<&fieldline_t::b_max>(t, "f90wrap_fieldline_mod__fieldline_t__array__b_max",
                                           "Array helper for b_max");
  // The extent reported for the maxima arrays is the array's own size(), not the component n,
  // which has a setter of its own and can be changed without resizing anything.
  add_array<&maxima_t::phi>(t, "f90wrap_make_fieldline__maxima_t__array__phi", "Array helper for phi");
  add_array<&maxima_t::b>(t, "f90wrap_make_fieldline__maxima_t__array__b", "Array helper for b");
  add_array<&maxima_t::b_error>(t, "f90wrap_make_fieldline__maxima_t__array__b_error",
                                       "Array helper for b_error");
  add_array<&maxima_t::phi_error>(t, "f90wrap_make_fieldline__maxima_t__array__phi_error",
                                         "Array helper for         phi_error");

  // Element access to the field lines of a flock.
  t.push_back({"f90wrap_fieldline_mod__flock_of_fieldlines_t__array_len__fidbe7",
               "Module helper for fieldlines", {handle(kFlock)}, [](Call& c) -> PyObject* {
                 // Reads the size without going through element(), so an empty flock simply gives
                 // 0 and does not trigger the abort.
                 return to_py(static_cast<std::int32_t>(c.object<flock_of_fieldlines_t>(0).fieldlines.size()));
               }});
  t.push_back({"f90wrap_fieldline_mod__flock_of_fieldlines_t__array_getitem1fb5",
               "Module helper for fieldlines", {handle(kFlock), parsed_int("index")},
               [](Call& c) -> PyObject* {
                 fieldline_t* line = element(c, c.integer(1));
                 // The failure has already been reported inside element(), so the null is only
                 // passed on.
                 if (line == nullptr) return nullptr;
                 // Registers a plain pointer with add_element instead of adopting it, since the
                 // flock's vector keeps ownership of the line. The flock's address goes along to
                 // identify the owner.
                 return to_py(Handle{registry().add_element(line, ObjType::fieldline, c.address(0))});
               }});
  t.push_back({"f90wrap_fieldline_mod__flock_of_fieldlines_t__array_setitemca52",
               "Module helper for fieldlines",
               {handle(kFlock), parsed_int("index"), value_handle("value", mask(ObjType::fieldline))},
               [](Call& c) -> PyObject* {
                 // The index is at position 1 and the new value at position 2. The target is
                 // resolved first, so a bad index ends the call before anything is written.
                 fieldline_t* line = element(c, c.integer(1));
                 // Must precede the assignment, which dereferences the pointer. That assignment
                 // overwrites the element in place, so its address does not change and a handle
                 // obtained earlier from the getter sees the new values.
                 if (line == nullptr) return nullptr;
                 *line = c.object<fieldline_t>(2);
                 return none();
               }});
  return t;
}

}  // namespace

std::span<const Method> type_methods() {
  // Being static, the vector outlives the call, which the returned span depends on because it owns
  // no entries itself. Nothing may be appended after build() returns.
  static const std::vector<Method> table = build();
  return table;
}

}  // namespace vorn::python
