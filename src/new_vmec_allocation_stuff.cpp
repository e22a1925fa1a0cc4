#include "new_vmec_allocation_stuff.hpp"

#include <netcdf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nctools_module.hpp"
#include "utils/report.hpp"

namespace vorn {

namespace {

using new_vmec_stuff_mod::EquilibriumStore;

// The path of the VMEC file: the setting without trailing blanks, or
// "wout.nc" when that is empty. The path is kept whole.
std::string vmec_file_path(const EquilibriumStore& store) {
  const auto end = store.netcdffile.find_last_not_of(' ');
  if (end == std::string::npos) return "wout.nc";
  return store.netcdffile.substr(0, end + 1);
}

std::string_view trim_right(std::string_view text) {
  const auto end = text.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// VMEC stores lambda on the half grid: entry j >= 1 belongs to the flux value
// between surfaces j-1 and j, entry 0 carries no data. Averaging neighbours
// puts it on the surfaces; the axis value is zero and the boundary value is
// extrapolated linearly from the last two half-grid points.
void lambda_half_to_full(const std::vector<double>& w, std::vector<double>& alm,
                         std::size_t nstrm, std::size_t kpar) {
  for (std::size_t l = 0; l < nstrm; ++l) alm[l] = 0.0;
  for (std::size_t j = 1; j + 1 <= kpar; ++j) {
    for (std::size_t l = 0; l < nstrm; ++l) {
      alm[l + nstrm * j] = 0.5 * (w[l + nstrm * (j + 1)] + w[l + nstrm * j]);
    }
  }
  if (kpar >= 1) {
    for (std::size_t l = 0; l < nstrm; ++l) {
      const double last = w[l + nstrm * kpar];
      const double before = w[l + nstrm * (kpar - 1)];
      alm[l + nstrm * kpar] = last + 0.5 * (last - before);
    }
  }
}

}  // namespace

namespace vmec_alloc_sub {

void new_allocate_vmec_stuff(EquilibriumStore& store) {
  const std::string path = vmec_file_path(store);

  int ncid = 0;
  const int status = ::nc_open(path.c_str(), NC_NOWRITE, &ncid);
  if (status != NC_NOERR) {
    report::write("new_allocate_vmec_stuff: could not find VMEC NetCDF file");
    report::write(trim_right(::nc_strerror(status)));
    report::write(trim_right(path));
    report::error_stop();
  }
  nctools_module::nf90_check(nctools_module::nc_check_complete(ncid));

  std::array<std::int32_t, 2> lengths{};
  nctools_module::nc_inq_dim_2(ncid, "lmns", lengths);
  store.nstrm = lengths[0];
  store.nsurfm = lengths[1];
  // An empty mode or surface dimension leaves nothing to read (and no axis
  // or boundary surface to index).
  if (store.nstrm < 1 || store.nsurfm < 1) nctools_module::nf90_check(NC_EDIMSIZE);

  nctools_module::nc_get_int_0(ncid, "nfp", store.nper);
  nctools_module::nc_get_double_0(ncid, "Rmajor_p", store.rmajor);
  store.kpar = store.nsurfm - 1;
  store.rmajor *= store.vmec_rz_scale;
  nctools_module::nc_close(ncid);

  const auto nstrm = static_cast<std::size_t>(store.nstrm);
  const auto nsurf = static_cast<std::size_t>(store.nsurfm);
  store.axm.assign(nstrm, 0.0);
  store.axn.assign(nstrm, 0.0);
  store.aiota.assign(nsurf, 0.0);
  store.sps.assign(nsurf, 0.0);
  store.phi.assign(nsurf, 0.0);
  store.s.assign(nsurf, 0.0);
  for (auto* a : {&store.rmnc, &store.zmnc, &store.almnc, &store.rmns, &store.zmns,
                  &store.almns}) {
    a->assign(nstrm * nsurf, 0.0);
  }
}

void new_deallocate_vmec_stuff(EquilibriumStore& store) {
  for (auto* a : {&store.axm, &store.axn, &store.aiota, &store.phi, &store.s, &store.sps,
                  &store.rmnc, &store.zmnc, &store.almnc, &store.rmns, &store.zmns,
                  &store.almns}) {
    std::vector<double>().swap(*a);
  }
}

}  // namespace vmec_alloc_sub

namespace vmecin_sub {

void vmecin(EquilibriumStore& store) {
  const auto nstrm = static_cast<std::size_t>(store.nstrm);
  const auto kpar = static_cast<std::size_t>(store.kpar);
  const auto nsurf = kpar + 1;

  for (std::size_t j = 0; j < nsurf; ++j) store.sps[j] = static_cast<double>(j);
  const double length_scale = 100.0 * store.vmec_rz_scale;  // m -> cm
  const double field_scale = 1.0e4 * store.vmec_b_scale;    // T -> G

  int ncid = 0;
  nctools_module::nc_open(vmec_file_path(store), ncid);

  std::int32_t lasym = 0;
  nctools_module::nc_get_int_0(ncid, "lasym__logical__", lasym);
  nctools_module::nc_get_double_1(ncid, "phi", store.phi);

  // Toroidal flux: VMEC's phi in Wb, here divided by -2 pi (with the
  // 15-digit value of 2 pi used throughout the VMEC input) and converted to
  // G cm^2.
  const double flux_scale = field_scale * length_scale * length_scale;
  for (auto& p : store.phi) p = -p / 6.28318530717958;
  store.torflux = store.phi[kpar] * flux_scale;
  for (std::size_t j = 0; j < nsurf; ++j) {
    store.phi[j] *= flux_scale;
    store.s[j] = store.phi[j] / store.torflux;
  }

  nctools_module::nc_get_double_1(ncid, "xm", store.axm);
  nctools_module::nc_get_double_1(ncid, "xn", store.axn);
  nctools_module::nc_get_double_1(ncid, "iotaf", store.aiota);
  const auto n_store = static_cast<std::int32_t>(store.nstrm);
  const auto n_surf = static_cast<std::int32_t>(nsurf);
  nctools_module::nc_get_double_2(ncid, "rmnc", store.rmnc, n_store, n_surf);
  nctools_module::nc_get_double_2(ncid, "zmns", store.zmns, n_store, n_surf);
  std::vector<double> w_s(nstrm * nsurf, 0.0);
  std::vector<double> w_c(nstrm * nsurf, 0.0);
  nctools_module::nc_get_double_2(ncid, "lmns", w_s, n_store, n_surf);
  if (lasym == 1) {
    nctools_module::nc_get_double_2(ncid, "rmns", store.rmns, n_store, n_surf);
    nctools_module::nc_get_double_2(ncid, "zmnc", store.zmnc, n_store, n_surf);
    nctools_module::nc_get_double_2(ncid, "lmnc", w_c, n_store, n_surf);
  } else {
    std::fill(store.rmns.begin(), store.rmns.end(), 0.0);
    std::fill(store.zmnc.begin(), store.zmnc.end(), 0.0);
  }

  lambda_half_to_full(w_s, store.almns, nstrm, kpar);
  lambda_half_to_full(w_c, store.almnc, nstrm, kpar);

  // A file without the major radius: take the (0,0) mode of R on the axis,
  // still in metres.
  if (std::abs(store.rmajor) < 1e-10) store.rmajor = store.rmnc[0];

  for (auto* a : {&store.rmnc, &store.zmnc, &store.rmns, &store.zmns}) {
    for (auto& x : *a) x *= length_scale;
  }

  nctools_module::nc_close(ncid);
}

}  // namespace vmecin_sub

}  // namespace vorn
