// The Boozer field: constructor, destructor, components, initialisation from
// a VMEC file, surface selection and evaluation.
#include "frame.hpp"

namespace vorn::python {

std::span<const Method> boozer_methods() { return {}; }

}  // namespace vorn::python
