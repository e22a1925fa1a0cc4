// Entries shared by several method tables.
#pragma once

#include <vector>

#include "frame.hpp"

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

}  // namespace vorn::python
