#include "nctools_module.hpp"

#include <netcdf.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "utils/report.hpp"

namespace vorn::nctools_module {

namespace {

std::string_view trim_right(std::string_view text) {
  const auto end = text.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

int find_variable(int ncid, const char* name) {
  int varid = 0;
  nf90_check(nc_inq_varid(ncid, name, &varid));
  return varid;
}

// Dimension lengths of a variable in the order of the file's header
// (slowest first).
std::vector<std::size_t> variable_shape(int ncid, int varid) {
  int ndims = 0;
  nf90_check(nc_inq_varndims(ncid, varid, &ndims));
  std::vector<int> dimids(static_cast<std::size_t>(ndims));
  nf90_check(nc_inq_vardimid(ncid, varid, dimids.data()));
  std::vector<std::size_t> shape(dimids.size());
  for (std::size_t d = 0; d < dimids.size(); ++d) {
    nf90_check(nc_inq_dimlen(ncid, dimids[d], &shape[d]));
  }
  return shape;
}

// A variable read whole must have exactly the shape of the array receiving
// it; anything else would scramble modes and surfaces (or overrun the array).
void require_shape(int ncid, int varid, std::initializer_list<std::size_t> expected) {
  const auto shape = variable_shape(ncid, varid);
  if (!std::equal(shape.begin(), shape.end(), expected.begin(), expected.end())) {
    nf90_check(NC_EDIMSIZE);
  }
}

// ---------------------------------------------------------------------------
// Completeness of a classic-format file. The netCDF library reads data that
// lie beyond the end of a classic file as zeros (files written without fill
// may legitimately end early), so a truncated VMEC file would load silently
// as a broken equilibrium. The header, however, records where every
// variable's data begin; reading it lets us demand that the data of every
// fixed-size variable lie inside the file.
// ---------------------------------------------------------------------------

// Reads the header front to back through a buffer of its own. A header is a
// few hundred small fields; a file stream that seeks over every name and
// attribute value refills its buffer after each seek, two system calls per
// field (about 0.1 ms for a small VMEC file, ten times the check itself).
class HeaderReader {
 public:
  explicit HeaderReader(const std::string& path) : in_(path, std::ios::binary) {}

  bool good() const { return static_cast<bool>(in_); }

  // Big-endian unsigned integer of the given width.
  std::optional<std::uint64_t> uint(int bytes) {
    const auto n = static_cast<std::uint64_t>(bytes);
    if (!fill(n)) return std::nullopt;
    const unsigned char* b = buffer_.data() + (pos_ - base_);
    std::uint64_t v = 0;
    for (std::uint64_t q = 0; q < n; ++q) v = (v << 8) | b[q];
    pos_ += n;
    return v;
  }
  // Moves past bytes that are not read; a position beyond the end of the
  // file shows at the next read.
  bool skip(std::uint64_t bytes) {
    if (bytes > kMaxOffset - pos_) return false;
    pos_ += bytes;
    return true;
  }

 private:
  static constexpr std::size_t kChunk = 16 * 1024;
  static constexpr std::uint64_t kMaxOffset = std::uint64_t{1} << 62;

  // Makes the n bytes at the current position available in the buffer.
  bool fill(std::uint64_t n) {
    if (pos_ >= base_ && pos_ + n <= base_ + buffer_.size()) return true;
    if (pos_ != base_ + buffer_.size()) {
      in_.clear();
      in_.seekg(static_cast<std::streamoff>(pos_));
    }
    buffer_.resize(kChunk);
    in_.read(reinterpret_cast<char*>(buffer_.data()), static_cast<std::streamsize>(kChunk));
    buffer_.resize(static_cast<std::size_t>(in_.gcount()));
    base_ = pos_;
    return n <= buffer_.size();
  }

  std::ifstream in_;
  std::vector<unsigned char> buffer_;
  std::uint64_t base_ = 0;  // file offset of buffer_[0]
  std::uint64_t pos_ = 0;   // file offset of the next field
};

std::uint64_t type_size(std::uint64_t nc_type_code) {
  switch (nc_type_code) {
    case NC_BYTE: case NC_CHAR: case NC_UBYTE: return 1;
    case NC_SHORT: case NC_USHORT: return 2;
    case NC_INT: case NC_FLOAT: case NC_UINT: return 4;
    case NC_DOUBLE: case NC_INT64: case NC_UINT64: return 8;
    default: return 0;
  }
}

std::uint64_t padded4(std::uint64_t n) { return (n + 3) / 4 * 4; }

// The largest end of the data of a fixed-size variable, or nothing when the
// file is not in a classic format or its header cannot be followed.
std::optional<std::uint64_t> classic_data_end(const std::string& path) {
  HeaderReader r(path);
  if (!r.good()) return std::nullopt;
  const auto magic = r.uint(4);
  if (!magic || (*magic >> 8) != 0x434446) return std::nullopt;  // "CDF"
  const auto version = *magic & 0xff;
  if (version != 1 && version != 2 && version != 5) return std::nullopt;
  const int count_bytes = version == 5 ? 8 : 4;  // sizes and counts
  const int begin_bytes = version == 1 ? 4 : 8;  // data offsets

  if (!r.uint(count_bytes)) return std::nullopt;  // number of records

  auto name = [&]() { const auto n = r.uint(count_bytes); return n && r.skip(padded4(*n)); };
  auto list_length = [&]() -> std::optional<std::uint64_t> {
    if (!r.uint(4)) return std::nullopt;  // tag (or zero for an absent list)
    return r.uint(count_bytes);
  };
  auto attributes = [&]() {
    const auto n = list_length();
    if (!n) return false;
    for (std::uint64_t a = 0; a < *n; ++a) {
      if (!name()) return false;
      const auto type = r.uint(4);
      const auto nelems = r.uint(count_bytes);
      if (!type || !nelems || type_size(*type) == 0) return false;
      if (!r.skip(padded4(*nelems * type_size(*type)))) return false;
    }
    return true;
  };

  const auto ndims = list_length();
  if (!ndims) return std::nullopt;
  std::vector<std::uint64_t> dim_length;
  for (std::uint64_t d = 0; d < *ndims; ++d) {
    if (!name()) return std::nullopt;
    const auto len = r.uint(count_bytes);
    if (!len) return std::nullopt;
    dim_length.push_back(*len);  // 0 marks the record dimension
  }
  if (!attributes()) return std::nullopt;

  const auto nvars = list_length();
  if (!nvars) return std::nullopt;
  std::uint64_t end = 0;
  for (std::uint64_t v = 0; v < *nvars; ++v) {
    if (!name()) return std::nullopt;
    const auto rank = r.uint(count_bytes);
    if (!rank) return std::nullopt;
    std::uint64_t elements = 1;
    bool record_variable = false;
    for (std::uint64_t d = 0; d < *rank; ++d) {
      const auto id = r.uint(count_bytes);
      if (!id || *id >= dim_length.size()) return std::nullopt;
      if (dim_length[*id] == 0) {
        record_variable = true;
      } else {
        elements *= dim_length[*id];
      }
    }
    if (!attributes()) return std::nullopt;
    const auto type = r.uint(4);
    const auto vsize = r.uint(count_bytes);
    const auto begin = r.uint(begin_bytes);
    if (!type || !vsize || !begin || type_size(*type) == 0) return std::nullopt;
    // Record variables interleave with each other; their extent depends on
    // the record count and is left to the library.
    if (!record_variable) end = std::max(end, *begin + elements * type_size(*type));
  }
  return end;
}

}  // namespace

int nc_check_complete(int ncid) {
  std::size_t length = 0;
  if (nc_inq_path(ncid, &length, nullptr) != NC_NOERR) return NC_NOERR;
  std::string path(length, '\0');
  if (nc_inq_path(ncid, &length, path.data()) != NC_NOERR) return NC_NOERR;
  const auto end = classic_data_end(path);
  if (!end) return NC_NOERR;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return NC_NOERR;
  return size < *end ? NC_ETRUNC : NC_NOERR;
}

void nf90_check(int status, bool stop) {
  if (status != NC_NOERR && stop) {
    report::write(trim_right(::nc_strerror(status)));
    report::error_stop();
  }
}

int nc_open(const std::string& path, int& ncid, bool stop) {
  int status = ::nc_open(path.c_str(), NC_NOWRITE, &ncid);
  if (status == NC_NOERR) {
    status = nc_check_complete(ncid);
    if (status != NC_NOERR) ::nc_close(ncid);
  }
  nf90_check(status, stop);
  return status;
}

void nc_close(int ncid) { nf90_check(::nc_close(ncid)); }

void nc_inq_dim_2(int ncid, const char* name, std::array<std::int32_t, 2>& lengths) {
  const int varid = find_variable(ncid, name);
  const auto shape = variable_shape(ncid, varid);
  if (shape.size() != 2) nf90_check(NC_EDIMSIZE);
  // The header lists the slowest dimension first.
  lengths[0] = static_cast<std::int32_t>(shape[1]);
  lengths[1] = static_cast<std::int32_t>(shape[0]);
}

void nc_get_int_0(int ncid, const char* name, std::int32_t& value) {
  const int varid = find_variable(ncid, name);
  require_shape(ncid, varid, {});
  int v = 0;
  nf90_check(nc_get_var_int(ncid, varid, &v));
  value = static_cast<std::int32_t>(v);
}

void nc_get_double_0(int ncid, const char* name, double& value) {
  const int varid = find_variable(ncid, name);
  require_shape(ncid, varid, {});
  nf90_check(nc_get_var_double(ncid, varid, &value));
}

void nc_get_double_1(int ncid, const char* name, std::span<double> values) {
  const int varid = find_variable(ncid, name);
  require_shape(ncid, varid, {values.size()});
  nf90_check(nc_get_var_double(ncid, varid, values.data()));
}

void nc_get_double_2(int ncid, const char* name, std::span<double> values,
                     std::int32_t n_fast, std::int32_t n_slow) {
  const int varid = find_variable(ncid, name);
  const auto fast = static_cast<std::size_t>(n_fast);
  const auto slow = static_cast<std::size_t>(n_slow);
  if (values.size() < fast * slow) nf90_check(NC_EDIMSIZE);
  require_shape(ncid, varid, {slow, fast});
  nf90_check(nc_get_var_double(ncid, varid, values.data()));
}

}  // namespace vorn::nctools_module
