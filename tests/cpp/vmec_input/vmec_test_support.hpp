// Helpers of the VMEC input tests: reading variables straight from a file
// with the netCDF C API, writing small VMEC-like files, temporary
// directories and a guard for the working directory.
#pragma once

#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"

namespace vmec_test {

inline std::string shared_file(const std::string& name) {
  return vorn_test::data_path("vmec/" + name);
}

inline void nc_ok(int status) {
  if (status != NC_NOERR) throw std::runtime_error(nc_strerror(status));
}

// A whole variable in file order (slowest dimension first).
inline std::vector<double> read_var(const std::string& path, const char* name) {
  int ncid = 0, varid = 0, ndims = 0;
  nc_ok(nc_open(path.c_str(), NC_NOWRITE, &ncid));
  nc_ok(nc_inq_varid(ncid, name, &varid));
  nc_ok(nc_inq_varndims(ncid, varid, &ndims));
  std::vector<int> dims(static_cast<std::size_t>(ndims));
  nc_ok(nc_inq_vardimid(ncid, varid, dims.data()));
  std::size_t count = 1;
  for (int d : dims) {
    std::size_t len = 0;
    nc_ok(nc_inq_dimlen(ncid, d, &len));
    count *= len;
  }
  std::vector<double> values(count);
  nc_ok(nc_get_var_double(ncid, varid, values.data()));
  nc_ok(nc_close(ncid));
  return values;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn_vmec_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Changes the working directory and restores it at the end of the scope.
class CwdGuard {
 public:
  explicit CwdGuard(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::filesystem::path saved_;
};

// Contents of a small VMEC-like file: two modes (m, n) = (0, 0), (1, nfp),
// ns surfaces with a flux that grows linearly from 0 to phi_edge.
struct SmallWout {
  int ns = 8;
  int nfp = 2;
  double rmajor = 1.5;
  double phi_edge = 0.25;  // Wb
  int lasym = 0;
  std::string omit;          // a variable left out of the file
  bool rmnc_one_mode_short = false;  // "rmnc" with one mode fewer than "lmns"
  bool xm_as_text = false;           // "xm" stored as characters
  int format = 0;  // extra nc_create mode: NC_64BIT_OFFSET, NC_64BIT_DATA, NC_NETCDF4
  // Length of a text attribute of "rmnc" (none when 0): a long one puts the
  // header's later entries many kilobytes into the file.
  std::size_t note_length = 0;

  static constexpr int mnmax = 2;
  double xm(int l) const { return l == 0 ? 0.0 : 1.0; }
  double xn(int l) const { return l == 0 ? 0.0 : static_cast<double>(nfp); }
  double phi(int j) const { return phi_edge * j / (ns - 1); }
  double iotaf(int j) const { return 0.4 + 0.05 * j; }
  double rmnc(int j, int l) const { return l == 0 ? 1.4 + 0.001 * j : 0.1 * std::sqrt(double(j) / (ns - 1)); }
  double zmns(int j, int l) const { return l == 0 ? 0.0 : 0.12 * std::sqrt(double(j) / (ns - 1)); }
  // Entry 0 of a half-grid quantity carries no data in VMEC; 99 marks it.
  double lmns(int j, int l) const { return j == 0 ? 99.0 : 0.01 * j * (l + 1); }
  double rmns(int j, int l) const { return 0.002 * j * (l + 1); }
  double zmnc(int j, int l) const { return -0.003 * j * (l + 1); }
  double lmnc(int j, int l) const { return j == 0 ? -99.0 : 0.004 * j * j * (l + 1); }
};

inline void write_small_wout(const std::string& path, const SmallWout& w) {
  int ncid = 0;
  nc_ok(nc_create(path.c_str(), NC_CLOBBER | w.format, &ncid));
  int d_rad = 0, d_mn = 0, d_mn_short = 0;
  nc_ok(nc_def_dim(ncid, "radius", static_cast<std::size_t>(w.ns), &d_rad));
  nc_ok(nc_def_dim(ncid, "mn_mode", SmallWout::mnmax, &d_mn));
  nc_ok(nc_def_dim(ncid, "mn_short", SmallWout::mnmax - 1, &d_mn_short));

  struct Var {
    const char* name;
    nc_type type;
    std::vector<int> dims;
    std::vector<double> values;
  };
  std::vector<Var> vars;
  auto surf_mode = [&](auto f, int nmodes) {
    std::vector<double> v;
    for (int j = 0; j < w.ns; ++j)
      for (int l = 0; l < nmodes; ++l) v.push_back(f(j, l));
    return v;
  };
  auto radial = [&](auto f) {
    std::vector<double> v;
    for (int j = 0; j < w.ns; ++j) v.push_back(f(j));
    return v;
  };
  auto modes = [&](auto f) {
    std::vector<double> v;
    for (int l = 0; l < SmallWout::mnmax; ++l) v.push_back(f(l));
    return v;
  };
  vars.push_back({"nfp", NC_INT, {}, {double(w.nfp)}});
  vars.push_back({"lasym__logical__", NC_INT, {}, {double(w.lasym)}});
  vars.push_back({"Rmajor_p", NC_DOUBLE, {}, {w.rmajor}});
  vars.push_back({"phi", NC_DOUBLE, {d_rad}, radial([&](int j) { return w.phi(j); })});
  vars.push_back({"iotaf", NC_DOUBLE, {d_rad}, radial([&](int j) { return w.iotaf(j); })});
  if (w.xm_as_text) {
    vars.push_back({"xm", NC_CHAR, {d_mn}, {}});
  } else {
    vars.push_back({"xm", NC_DOUBLE, {d_mn}, modes([&](int l) { return w.xm(l); })});
  }
  vars.push_back({"xn", NC_DOUBLE, {d_mn}, modes([&](int l) { return w.xn(l); })});
  if (w.rmnc_one_mode_short) {
    vars.push_back({"rmnc", NC_DOUBLE, {d_rad, d_mn_short},
                    surf_mode([&](int j, int l) { return w.rmnc(j, l); }, SmallWout::mnmax - 1)});
  } else {
    vars.push_back({"rmnc", NC_DOUBLE, {d_rad, d_mn},
                    surf_mode([&](int j, int l) { return w.rmnc(j, l); }, SmallWout::mnmax)});
  }
  vars.push_back({"zmns", NC_DOUBLE, {d_rad, d_mn},
                  surf_mode([&](int j, int l) { return w.zmns(j, l); }, SmallWout::mnmax)});
  vars.push_back({"lmns", NC_DOUBLE, {d_rad, d_mn},
                  surf_mode([&](int j, int l) { return w.lmns(j, l); }, SmallWout::mnmax)});
  if (w.lasym == 1) {
    vars.push_back({"rmns", NC_DOUBLE, {d_rad, d_mn},
                    surf_mode([&](int j, int l) { return w.rmns(j, l); }, SmallWout::mnmax)});
    vars.push_back({"zmnc", NC_DOUBLE, {d_rad, d_mn},
                    surf_mode([&](int j, int l) { return w.zmnc(j, l); }, SmallWout::mnmax)});
    vars.push_back({"lmnc", NC_DOUBLE, {d_rad, d_mn},
                    surf_mode([&](int j, int l) { return w.lmnc(j, l); }, SmallWout::mnmax)});
  }

  std::vector<int> ids;
  for (auto& v : vars) {
    int id = -1;
    if (v.name != w.omit) {
      nc_ok(nc_def_var(ncid, v.name, v.type, static_cast<int>(v.dims.size()),
                       v.dims.empty() ? nullptr : v.dims.data(), &id));
      if (w.note_length > 0 && std::string(v.name) == "rmnc") {
        const std::string note(w.note_length, 'n');
        nc_ok(nc_put_att_text(ncid, id, "note", note.size(), note.data()));
      }
    }
    ids.push_back(id);
  }
  nc_ok(nc_enddef(ncid));
  for (std::size_t q = 0; q < vars.size(); ++q) {
    if (ids[q] < 0) continue;
    const auto& v = vars[q];
    if (v.type == NC_INT) {
      const int value = static_cast<int>(v.values[0]);
      nc_ok(nc_put_var_int(ncid, ids[q], &value));
    } else if (v.type == NC_CHAR) {
      nc_ok(nc_put_var_text(ncid, ids[q], "01"));
    } else {
      nc_ok(nc_put_var_double(ncid, ids[q], v.values.data()));
    }
  }
  nc_ok(nc_close(ncid));
}

}  // namespace vmec_test
