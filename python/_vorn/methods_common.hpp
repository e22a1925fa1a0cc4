// Entries shared by several method tables.
#pragma once

#include <memory>
#include <type_traits>
#include <vector>

#include "frame.hpp"

#include "field/boozer_field.hpp"
#include "field/fourier_field.hpp"
#include "fieldline/fieldline_mod.hpp"
#include "fieldline/make_fieldline.hpp"
#include "fieldline/surface_average.hpp"

namespace vorn::python {

// Full method names of the six field operations of one field type, in the
// order compute_b_mod, compute_b_and_db_dx, compute_b_sqrtg_db_dx,
// compute_nabla_s, rel_accuracy_b, get_covariant_components.
struct FieldOperationNames {
  const char* compute_b_mod;
  const char* compute_b_and_db_dx;
  const char* compute_b_sqrtg_db_dx;
  const char* compute_nabla_s;
  const char* rel_accuracy_b;
  const char* get_covariant_components;
};

// Appends the six binding aliases. `self` accepts either field type: the
// operation runs for the dynamic type of the instance.
void add_field_operations(std::vector<Method>& table, const FieldOperationNames& names);

// The object type of each record type.
template <class T>
constexpr ObjType kTypeOf = T::no_object_type_for_this_class;
template <>
constexpr ObjType kTypeOf<fourier_field::fourier_field_t> = ObjType::fourier_field;
template <>
constexpr ObjType kTypeOf<boozer_field::boozer_field_t> = ObjType::boozer_field;
template <>
constexpr ObjType kTypeOf<fieldline_mod::fieldline_t> = ObjType::fieldline;
template <>
constexpr ObjType kTypeOf<fieldline_mod::flock_of_fieldlines_t> = ObjType::flock;
template <>
constexpr ObjType kTypeOf<surface_average_mod::surface_average_t> = ObjType::surface_average;
template <>
constexpr ObjType kTypeOf<make_fieldline::maxima_t> = ObjType::maxima;

template <class M>
struct MemberTraits;
template <class C, class V>
struct MemberTraits<V C::*> {
  using Class = C;
  using Value = V;
};

// Getter and setter of one scalar component; the setter's value is parsed
// by the interpreter ("d", "i" or "p") and stored without any check.
template <auto Member>
void add_component(std::vector<Method>& t, const char* getter, const char* setter,
                   const char* component, const char* doc) {
  using Class = typename MemberTraits<decltype(Member)>::Class;
  using Value = typename MemberTraits<decltype(Member)>::Value;
  constexpr TypeMask types = mask(kTypeOf<Class>);
  t.push_back({getter, doc, {handle(types)}, [](Call& c) -> PyObject* {
                 return to_py(static_cast<Value>(c.object<Class>(0).*Member));
               }});
  Arg value = std::is_same_v<Value, double>         ? parsed_double(component)
              : std::is_same_v<Value, std::int32_t> ? parsed_int(component)
                                                    : parsed_bool(component);
  t.push_back({setter, doc, {handle(types), value}, [](Call& c) -> PyObject* {
                 if constexpr (std::is_same_v<Value, double>) {
                   c.object<Class>(0).*Member = c.real(1);
                 } else if constexpr (std::is_same_v<Value, std::int32_t>) {
                   c.object<Class>(0).*Member = c.integer(1);
                 } else {
                   c.object<Class>(0).*Member = c.integer(1) != 0;
                 }
                 return none();
               }});
}

template <class T>
Method constructor(const char* name, const char* doc) {
  return {name, doc, {}, [](Call&) -> PyObject* {
            return to_py(Handle{registry().adopt(std::make_unique<T>(), kTypeOf<T>)});
          },
          true};
}

template <class T>
Method destructor(const char* name, const char* doc) {
  return {name, doc, {instance("this", mask(kTypeOf<T>))}, [](Call& c) -> PyObject* {
            if (c.entry(0).parent != 0) {
              PyErr_SetString(PyExc_TypeError,
                              "Argument this is a field line of a flock; it is released together "
                              "with its flock");
              return nullptr;
            }
            registry().release(c.address(0));
            return none();
          }};
}


}  // namespace vorn::python
