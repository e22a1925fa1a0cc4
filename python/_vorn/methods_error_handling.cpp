// The switch and the counter of the physics sanity checks.
#include "frame.hpp"
#include "utils/error_handling.hpp"

namespace vorn::python {

namespace eh = vorn::error_handling;

std::span<const Method> error_handling_methods() {
  // The entries are written out directly, so a static array is enough and no build step is needed.
  // Entries with an empty argument list carry a trailing true, just as constructor<T>() sets it.
  static const Method table[] = {
      {"f90wrap_error_handling__set_unsafe_mode", "Toggle unsafe mode for sanity checks.\n\n",
       {logical("value")},
       [](Call& c) -> PyObject* {
         // The logical argument arrives as an integer, and any nonzero value counts as true: 2
         // switches the mode on just as 1 does.
         eh::set_unsafe_mode(c.integer(0) != 0);
         return none();
       }},
      {"f90wrap_error_handling__reset_failed_check_counter",
       "Reset the failed sanity check counter to zero.\n\n",
       {},
       [](Call&) -> PyObject* {
         eh::reset_failed_check_counter();
         return none();
       },
       true},
      {"f90wrap_error_handling__did_fail_any_sanity_check",
       "Return .true. if any sanity check has failed since the last reset.\n\n",
       {},
       [](Call&) -> PyObject* { return to_py(eh::did_fail_any_sanity_check()); },
       true},
  };
  return table;
}

}  // namespace vorn::python
