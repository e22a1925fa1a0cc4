// The Boozer field: constructor, destructor, components, its six field
// operations, loading from a VMEC file, surface selection and evaluation.
#include "methods_common.hpp"

#include <algorithm>

#include "field/boozer_field.hpp"

namespace vorn::python {

using boozer_field::boozer_field_t;

namespace {

// The Boozer-only operations refuse a handle of another field type.
constexpr TypeMask kBoozer = mask(ObjType::boozer_field);

// Each entry pairs an exported name and doc string with an argument list and a captureless lambda.
// The lambda fetches its arguments by zero-based position, so adding or moving an argument in a
// list means renumbering the indices in the body below it.
std::vector<Method> build() {
  std::vector<Method> t;
  // The constructor entry only default-constructs a boozer_field_t and hands it to the registry.
  // Loading the VMEC data is a separate call on the resulting handle, through boozer_field_init
  // further down.
  t.push_back(constructor<boozer_field_t>("f90wrap_boozer_field__boozer_field_t_initialise",
                                          "Automatically generated constructor for boozer_field_t"));
  t.push_back(destructor<boozer_field_t>("f90wrap_boozer_field__boozer_field_t_finalise",
                                         "Automatically generated destructor for boozer_field_t"));

  // Every add_component call appends two entries, the getter and then the setter. The setter
  // assigns the member and does nothing else, so writing fixed_to_surface or fixed_stor this way
  // does not run fix_to_surface.
  add_component<&boozer_field_t::fixed_to_surface>(
      t, "f90wrap_boozer_field__boozer_field_t__get__fixed_to_surface",
      "f90wrap_boozer_field__boozer_field_t__set__fixed_to_surface", "fixed_to_surface",
      "Module         helper for fixed_to_surface");
  add_component<&boozer_field_t::fixed_stor>(
      t, "f90wrap_boozer_field__boozer_field_t__get__fixed_stor",
      "f90wrap_boozer_field__boozer_field_t__set__fixed_stor", "fixed_stor",
      "Module helper         for fixed_stor");
  add_component<&boozer_field_t::nfp>(t, "f90wrap_boozer_field__boozer_field_t__get__nfp",
                                      "f90wrap_boozer_field__boozer_field_t__set__nfp", "nfp",
                                      "Module helper for nfp");
  add_component<&boozer_field_t::psi_tor_edge>(
      t, "f90wrap_boozer_field__boozer_field_t__get__psi_tor_edge",
      "f90wrap_boozer_field__boozer_field_t__set__psi_tor_edge", "psi_tor_edge",
      "Module helper         for psi_tor_edge");
  add_component<&boozer_field_t::r>(t, "f90wrap_boozer_field__boozer_field_t__get__r",
                                    "f90wrap_boozer_field__boozer_field_t__set__r", "r",
                                    "Module helper for r");

  // These strings fill FieldOperationNames by position. Two swapped names would still compile and
  // would bind each name to the other operation, so keep the order of the struct's members.
  add_field_operations(t, {"f90wrap_boozer_field__compute_b_mod__binding__boozer_field_t",
                           "f90wrap_boozer_field__compute_b_and_db_dx__binding__boozer_95ea",
                           "f90wrap_boozer_field__compute_b_sqrtg_db_dx__binding__booze2b3f",
                           "f90wrap_boozer_field__compute_nabla_s__binding__boozer_field_t",
                           "f90wrap_boozer_field__rel_accuracy_b__binding__boozer_field_t",
                           "f90wrap_boozer_field__get_covariant_components__binding__bo0dee"});

  t.push_back({"f90wrap_boozer_field__boozer_field_init__binding__boozer_fic826",
               "Binding         alias for boozer_field_init",
               {instance("self", kBoozer), string("vmec_file"), integer("radial_spline_order", true),
                integer("angular_spline_order", true), integer("grid_refinement", true)},
               [](Call& c) -> PyObject* {
                 // Positions 2 to 4 are the three optional spline and grid integers. They are
                 // fetched with opt_integer and no default is chosen here, whereas the file name
                 // at position 1 is required.
                 c.object<boozer_field_t>(0).boozer_field_init(c.string(1), c.opt_integer(2),
                                                               c.opt_integer(3), c.opt_integer(4));
                 return none();
               }});
  t.push_back({"f90wrap_boozer_field__fix_to_surface__binding__boozer_field_t",
               "Binding         alias for fix_to_surface",
               {instance("self", kBoozer), real("stor")},
               [](Call& c) -> PyObject* {
                 c.object<boozer_field_t>(0).fix_to_surface(c.real(1));
                 return none();
               }});
  t.push_back({"f90wrap_boozer_field__get_iota__binding__boozer_field_t",
               "Binding alias for         get_iota",
               {instance("self", kBoozer), real("stor")},
               [](Call& c) -> PyObject* {
                 double iota = 0.0;
                 // The result comes back through the second parameter, so the local has to exist
                 // before the call and is converted only afterwards.
                 c.object<boozer_field_t>(0).get_iota(c.real(1), iota);
                 return to_py(iota);
               }});
  t.push_back({"f90wrap_boozer_field__evaluate__binding__boozer_field_t",
               "Binding alias for         evaluate",
               {instance("self", kBoozer), real_in("x"), real_out("bder"), real_out("hcovar"),
                real_out("hctrvr"), real_out("hcurl")},
               [](Call& c) -> PyObject* {
                 // Only the first three elements of x are read; a shorter x
                 // is padded with zeros rather than read beyond its end.
                 std::array<double, 3> x{};
                 auto given = c.real_array(1);
                 // With two given values, min(3, 2) copies two and x[2] stays 0.0; with five, only
                 // the first three are copied. The explicit size_t puts the literal 3 and the size
                 // in one type, which std::min requires.
                 std::copy_n(given.begin(), std::min<std::size_t>(3, given.size()), x.begin());
                 double bmod = 0.0, sqrtg = 0.0;
                 // evaluate fills these local arrays instead of the caller's. If it throws, the
                 // put3 calls below are never reached.
                 std::array<double, 3> bder{}, hcovar{}, hctrvr{}, hcurl{};
                 c.object<boozer_field_t>(0).evaluate(x, bmod, sqrtg, bder, hcovar, hctrvr, hcurl);
                 // The put3 index is the position in the argument list above: 2 is bder, 3 hcovar,
                 // 4 hctrvr and 5 hcurl. These calls have to come before array_result reads the
                 // same positions.
                 c.put3(2, bder);
                 c.put3(3, hcovar);
                 c.put3(4, hctrvr);
                 c.put3(5, hcurl);
                 // The six results start with the two scalars, which have no output argument and
                 // so reach the caller only through this tuple.
                 return tuple(bmod, sqrtg, c.array_result(2), c.array_result(3), c.array_result(4),
                              c.array_result(5));
               }});
  return t;
}

}  // namespace

std::span<const Method> boozer_methods() {
  // The static local is built on the first call and reused afterwards. It is const and lives until
  // the program ends, so the returned span stays valid; a non-static vector would leave it
  // dangling.
  static const std::vector<Method> table = build();
  return table;
}

}  // namespace vorn::python
