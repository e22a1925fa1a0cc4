// Thin read-only access layer over the netCDF C library. Every call reads one
// whole variable; any non-zero netCDF status becomes one message record with
// the library's own text, followed by a plain error stop.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vorn::nctools_module {

// Reports the netCDF text of a non-zero status and stops (when stop is true).
void nf90_check(int status, bool stop = true);

// Opens the file read-only and checks that it is complete (see
// nc_check_complete). Returns the netCDF status (non-zero only when stop is
// false and the open failed).
int nc_open(const std::string& path, int& ncid, bool stop = true);

// NC_ETRUNC when the data of a fixed-size variable of an open classic-format
// file reach beyond the end of the file (a truncated file, which the netCDF
// library would read as zeros), NC_NOERR otherwise.
int nc_check_complete(int ncid);
void nc_close(int ncid);

// Lengths of the two dimensions of a variable, the fastest-varying first
// (the reverse of the order in which the file's header lists them).
void nc_inq_dim_2(int ncid, const char* name, std::array<std::int32_t, 2>& lengths);

// Scalar variables (numeric types are converted by netCDF).
void nc_get_int_0(int ncid, const char* name, std::int32_t& value);
void nc_get_double_0(int ncid, const char* name, double& value);

// A one-dimensional variable of exactly values.size() elements.
void nc_get_double_1(int ncid, const char* name, std::span<double> values);

// A two-dimensional variable whose fastest dimension has n_fast elements and
// whose slowest has n_slow; values(i, j) lands at offset i + n_fast*j.
void nc_get_double_2(int ncid, const char* name, std::span<double> values,
                     std::int32_t n_fast, std::int32_t n_slow);

}  // namespace vorn::nctools_module
