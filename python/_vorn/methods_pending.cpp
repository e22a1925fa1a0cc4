// Method tables of the modules that are not wired yet.
#include "frame.hpp"

namespace vorn::python {

std::span<const Method> fourier_field_methods() { return {}; }
std::span<const Method> computation_methods() { return {}; }
std::span<const Method> type_methods() { return {}; }
std::span<const Method> boozer_methods() { return {}; }

}  // namespace vorn::python
