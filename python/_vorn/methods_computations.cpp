// Computations on a flock: construction, surface averages, the Shaing-Callen
// coefficient and its remainder, the deviation from omnigeneity and the
// bootstrap coefficients.
#include "frame.hpp"

#include "fieldline/make_fieldline.hpp"
#include "fieldline/surface_average.hpp"
#include "offset/coefficients.hpp"
#include "offset/deviation.hpp"
#include "shaing_callen/shaing_callen.hpp"

namespace vorn::python {

using fieldline_mod::flock_of_fieldlines_t;
using surface_average_mod::surface_average_t;

namespace {

// Used for every flock argument below, so a handle of another object type does not match.
constexpr TypeMask kFlock = mask(ObjType::flock);

std::vector<Method> build() {
  std::vector<Method> t;
  t.push_back(
      {"f90wrap_make_fieldline__make_flock_of_fieldlines",
       "Build a flock of field lines spanning the region between neighbouring\nmaxima         "
       "contours centered around the minima contours through the field origin.\n\n",
       {integer("max_n_fieldlines"), real("iota"), instance("field", kAnyField), real("m_pol"),
        real("n_tor"), real("nfp"), integer_out("split_maxima", true)},
       [](Call& c) -> PyObject* {
         std::int32_t local = 0;
         // The conditional yields an lvalue, so split refers either to the caller's argument slot
         // or to the zero local. In both cases make_flock_of_fieldlines gets a valid pointer, and
         // its write lands in the slot when the argument was given.
         std::int32_t& split = c.present(6) ? c.integer(6) : local;
         // The unique_ptr owns the flock until the registry adopts it, so an exception during the
         // build frees it and leaves no handle behind.
         auto flock = std::make_unique<flock_of_fieldlines_t>();
         // Position 2 is the field, between iota at 1 and m_pol at 3. The flock is filled in place
         // through the reference.
         make_fieldline::make_flock_of_fieldlines(*flock, c.integer(0), c.real(1), c.field(2),
                                                  c.real(3), c.real(4), c.real(5), &split);
         // Read only after the build, because the call can change split through the pointer. The
         // caller therefore gets the final value in the tuple even when split_maxima was omitted.
         const std::int32_t result = split;
         return tuple(Handle{registry().adopt(std::move(flock), ObjType::flock)}, result);
       }});
  t.push_back({"f90wrap_surface_average_mod__calc_surface_averages",
               "Compute bounce-averaged surface quantities from a flock of field lines.\n\n",
               {instance("flock", kFlock)},
               [](Call& c) -> PyObject* {
                 // The averages are returned by value and moved to the heap, because the registry
                 // takes ownership through a unique_ptr. The result is an object of its own, with
                 // its own handle, and is finalised separately from the flock.
                 auto avg = std::make_unique<surface_average_t>(
                     surface_average_mod::calc_surface_averages(c.object<flock_of_fieldlines_t>(0)));
                 return to_py(Handle{registry().adopt(std::move(avg), ObjType::surface_average)});
               }});
  t.push_back({"f90wrap_shaing_callen_mod__calc_lambda_lc",
               "Shaing-Callen lambda_LC: computed from the trapped particle fraction\n\n",
               {instance("flock", kFlock), instance("field", kAnyField), integer("n_eta"),
                real("dr_datheta")},
               [](Call& c) -> PyObject* {
                 // The flock and the field are both passed, at positions 0 and 1. Nothing here
                 // checks that the flock was built from that same field; the pairing is up to the
                 // caller.
                 return to_py(shaing_callen_mod::calc_lambda_lc(
                     c.object<flock_of_fieldlines_t>(0), c.field(1), c.integer(2), c.real(3)));
               }});
  t.push_back({"f90wrap_shaing_callen_mod__get_non_omnigenous_remainder",
               "Preliminary proxy         to estimate the deviation of Lambda_LC from the\ntrue "
               "Shaing-Callen coefficient due to non-omnigeneity.\n\n",
               {instance("flock", kFlock), instance("field", kAnyField), integer("n_eta"),
                real("dr_datheta")},
               [](Call& c) -> PyObject* {
                 // Takes the same four arguments in the same order as calc_lambda_lc, so the two
                 // can be called with identical inputs and their results compared.
                 return to_py(shaing_callen_mod::get_non_omnigenous_remainder(
                     c.object<flock_of_fieldlines_t>(0), c.field(1), c.integer(2), c.real(3)));
               }});
  t.push_back({"f90wrap_coefficients__calc_nu_star_crit",
               "Critical collisionality marking the lower limit of validity for the\nasymptotic "
               "model.         Collisionality is defined by major radius R.\n\n",
               {instance("flock", kFlock), real("r")},
               [](Call& c) -> PyObject* {
                 // Here r sits at position 1, directly after the flock, since this computation
                 // takes no field.
                 return to_py(coefficients::calc_nu_star_crit(c.object<flock_of_fieldlines_t>(0),
                                                              c.real(1)));
               }});
  t.push_back({"f90wrap_coefficients__calc_offset_coefficients",
               "Compute offset coefficients Lambda_A and Lambda_B.\n\n",
               {instance("flock", kFlock), real("r"), real("dr_datheta")},
               [](Call& c) -> PyObject* {
                 // The two coefficients come back through reference parameters. The tuple order,
                 // lambda_a then lambda_b, is what callers unpack.
                 double lambda_a = 0.0, lambda_b = 0.0;
                 coefficients::calc_offset_coefficients(c.object<flock_of_fieldlines_t>(0), c.real(1),
                                                        c.real(2), lambda_a, lambda_b);
                 return tuple(lambda_a, lambda_b);
               }});
  t.push_back({"f90wrap_coefficients__calc_gradient_scaling_factor_r_eff",
               "Scaling factor         dr/dA_theta for choice of effective radius\n\n",
               {instance("flock", kFlock), real("psi_tor_edge"), integer("sign_sqrtg")},
               [](Call& c) -> PyObject* {
                 // Position 1 is read as a real and position 2 as an integer. The accessor has to
                 // match the kind declared in the argument list, so change both together.
                 return to_py(coefficients::calc_gradient_scaling_factor_r_eff(
                     c.object<flock_of_fieldlines_t>(0), c.real(1), c.integer(2)));
               }});
  t.push_back({"f90wrap_coefficients__calc_finite_boundary_layer_correction",
               "Finite boundary         layer correction Lambda_S to the bootstrap current.\n\n",
               {instance("flock", kFlock), instance("field", kAnyField), real("r"),
                real("dr_datheta")},
               [](Call& c) -> PyObject* {
                 // The field at position 1 moves r to 2 and dr_datheta to 3, while
                 // calc_offset_coefficients above reads the same two quantities at 1 and 2.
                 return to_py(coefficients::calc_finite_boundary_layer_correction(
                     c.object<flock_of_fieldlines_t>(0), c.field(1), c.real(2), c.real(3)));
               }});
  t.push_back({"f90wrap_deviation__calc_deviation", "Wrapper         for calc_deviation",
               {instance("flock", kFlock)},
               [](Call& c) -> PyObject* {
                 // Both outputs are filled by one call and returned in parameter order. The flock
                 // is the only input.
                 double a = 0.0, b = 0.0;
                 deviation::calc_deviation(c.object<flock_of_fieldlines_t>(0), a, b);
                 return tuple(a, b);
               }});
  return t;
}

}  // namespace

std::span<const Method> computation_methods() {
  // Built by the first call and kept for the life of the program, so that the span handed out
  // keeps pointing at live entries.
  static const std::vector<Method> table = build();
  return table;
}

}  // namespace vorn::python
