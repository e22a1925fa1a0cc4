// The Fourier field's constructor and its six field operations.
#include "methods_common.hpp"

#include "field/fourier_field.hpp"

namespace vorn::python {

using fourier_field::fourier_field_t;

namespace {

std::vector<Method> build() {
  std::vector<Method> t;
  t.push_back(
      {"f90wrap_fourier_field__fourier_field_init",
       "Initialise magnetic field from flat Fourier mode lists and\nevaluated via 2D spline         "
       "interpolation.\n\n",
       // All are optional for the parser, since the three leading (ignored)
       // integers are; the body insists on the required ones.
       {integer("f90wrap_n0", true), integer("f90wrap_n1", true), integer("f90wrap_n2", true),
        int_in("m", true), int_in("n", true), real_in("b_mn", true), real("b_theta_covariant", true),
        real("b_phi_covariant", true), integer("nfp", true), integer("n_grid", true)},
       [](Call& c) -> PyObject* {
         // Positions 3 to 7 are m, n, b_mn and the two covariant components. They are checked in
         // ascending order and the first gap is reported, so a call lacking both n and b_mn names
         // n. Moving an argument in the list means updating these numbers.
         for (int k : {3, 4, 5, 6, 7}) {
           if (!c.present(k)) {
             PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", c.method().name,
                          c.method().args[k].name);
             // The TypeError is already set, and a null result tells the interpreter to raise it.
             // Returning here also keeps the body from reading an absent argument.
             return nullptr;
           }
         }
         // Created only after the argument check and owned locally until adoption, so a failing
         // initialisation releases it.
         auto field = std::make_unique<fourier_field_t>();
         // nfp and n_grid at positions 8 and 9 may be absent and go through opt_integer. Positions
         // 0 to 2 are never read.
         fourier_field::fourier_field_init(*field, c.int_array(3), c.int_array(4), c.real_array(5),
                                           c.real(6), c.real(7), c.opt_integer(8),
                                           c.opt_integer(9));
         return to_py(Handle{registry().adopt(std::move(field), ObjType::fourier_field)});
       }});
  // The order must follow the members of FieldOperationNames, since the strings are matched by
  // position.
  add_field_operations(t, {"f90wrap_fourier_field__compute_b_mod__binding__fourier_field_t",
                           "f90wrap_fourier_field__compute_b_and_db_dx__binding__fourie42a9",
                           "f90wrap_fourier_field__compute_b_sqrtg_db_dx__binding__four1e51",
                           "f90wrap_fourier_field__compute_nabla_s__binding__fourier_fi8d29",
                           "f90wrap_fourier_field__rel_accuracy_b__binding__fourier_field_t",
                           "f90wrap_fourier_field__get_covariant_components__binding__f0a87"});
  return t;
}

}  // namespace

std::span<const Method> fourier_field_methods() {
  // Filled on first use; later calls return a span over the same vector.
  static const std::vector<Method> table = build();
  return table;
}

}  // namespace vorn::python
