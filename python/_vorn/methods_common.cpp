/*
 * Appends one table entry for each of the six magnetic field operations, so that several field
 * types can share the same bodies and differ only in their exported names. In each body,
 * c.field(0) yields the field behind self, the angles are read by position where the operation
 * takes them, and the result is converted to a Python object. Scalars pass through locals that the
 * operation fills. A gradient also goes through put3 to its output argument before array_result
 * places it in the returned tuple.
 */
#include "methods_common.hpp"

#include "field/field_base.hpp"

namespace vorn::python {

void add_field_operations(std::vector<Method>& table, const FieldOperationNames& names) {
  table.push_back({names.compute_b_mod, "Binding         alias for compute_b_mod",
                   {instance("self", kAnyField), real("theta"), real("phi")},
                   [](Call& c) -> PyObject* {
                     // The operation returns its value through the last parameter, so a local
                     // receives it. Position 0 is self, which puts theta at 1 and phi at 2.
                     double b = 0.0;
                     c.field(0).compute_b_mod(c.real(1), c.real(2), b);
                     return to_py(b);
                   }});
  table.push_back({names.compute_b_and_db_dx, "Binding         alias for compute_b_and_db_dx",
                   {instance("self", kAnyField), real("theta"), real("phi"), real_out("db_dx")},
                   [](Call& c) -> PyObject* {
                     double b = 0.0;
                     std::array<double, 3> db_dx{};
                     c.field(0).compute_b_and_db_dx(c.real(1), c.real(2), b, db_dx);
                     // Position 3 is the db_dx output argument. It must be filled before
                     // array_result(3) builds the tuple element from it.
                     c.put3(3, db_dx);
                     return tuple(b, c.array_result(3));
                   }});
  table.push_back({names.compute_b_sqrtg_db_dx, "Binding         alias for compute_b_sqrtg_db_dx",
                   {instance("self", kAnyField), real("theta"), real("phi"), real_out("db_dx")},
                   [](Call& c) -> PyObject* {
                     double b = 0.0, sqrtg = 0.0;
                     std::array<double, 3> db_dx{};
                     c.field(0).compute_b_sqrtg_db_dx(c.real(1), c.real(2), b, sqrtg, db_dx);
                     c.put3(3, db_dx);
                     return tuple(b, sqrtg, c.array_result(3));
                   }});
  table.push_back({names.compute_nabla_s, "Binding         alias for compute_nabla_s",
                   {instance("self", kAnyField), real("theta"), real("phi")},
                   [](Call& c) -> PyObject* {
                     double nabla_s = 0.0;
                     c.field(0).compute_nabla_s(c.real(1), c.real(2), nabla_s);
                     return to_py(nabla_s);
                   }});
  // This is the one operation of the six that returns its value directly, so it needs no local.
  table.push_back({names.rel_accuracy_b, "Binding         alias for rel_accuracy_b",
                   {instance("self", kAnyField)},
                   [](Call& c) -> PyObject* { return to_py(c.field(0).rel_accuracy_b()); }});
  table.push_back({names.get_covariant_components,
                   "Binding         alias for get_covariant_components",
                   {instance("self", kAnyField)},
                   [](Call& c) -> PyObject* {
                     // Both components are filled by a single call and returned in the order
                     // b_theta, b_phi; neither depends on an angle argument.
                     double b_theta = 0.0, b_phi = 0.0;
                     c.field(0).get_covariant_components(b_theta, b_phi);
                     return tuple(b_theta, b_phi);
                   }});
}

}  // namespace vorn::python
