// Reading VMEC files into the equilibrium store: sizes, units, the toroidal
// flux, lambda on the full grid, non-symmetric arrays, and the stops on bad
// input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "new_vmec_allocation_stuff.hpp"
#include "spline_vmec_data.hpp"
#include "vmec_test_support.hpp"

namespace {

using vmec_test::read_var;
using vmec_test::shared_file;
using vorn::vmec::EquilibriumStore;

// Runs only the two reading stages, so the Fourier arrays stay in the store for inspection;
// spline_vmec_data goes further. The path and scale have to be set before the allocation stage,
// which already opens the file, and vmecin then fills the arrays that stage has prepared.
EquilibriumStore read_store(const std::string& path, double rz_scale = 1.0) {
  EquilibriumStore store;
  store.netcdffile = path;
  store.vmec_rz_scale = rz_scale;
  vorn::vmec_alloc_sub::new_allocate_vmec_stuff(store);
  vorn::vmecin_sub::vmecin(store);
  return store;
}

// Two pi cut to 15 digits, as the expected values need it. The full double differs by about 1e-15
// relative, more than the 4 units in the last place that EXPECT_DOUBLE_EQ accepts.
constexpr double kTwoPi15 = 6.28318530717958;

// Expected field periods, Fourier modes and radial surfaces of one shared file.
struct FileCase {
  const char* file;
  std::int32_t nper, nstrm, nsurfm;
};

TEST(VmecReader, SizesAndScalarsOfTheSharedFiles) {
  const FileCase cases[] = {
      {"wout_li383_low_res.nc", 3, 25, 16},
      {"wout_LandremanPaul2021_QA_lowres.nc", 2, 128, 75},
      {"wout_10x10_asym.nc", 18, 35, 81},
      {"wout_circular_tokamak.nc", 1, 8, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = shared_file(c.file);
    const EquilibriumStore st = read_store(path);
    EXPECT_EQ(st.nper, c.nper);
    EXPECT_EQ(st.nstrm, c.nstrm);
    EXPECT_EQ(st.nsurfm, c.nsurfm);
    // kpar is the index of the last surface, counting the axis as 0: 16 surfaces give 15.
    EXPECT_EQ(st.kpar, c.nsurfm - 1);
    // Exact comparison works because the scale is 1 here and rmajor stays in metres, so no
    // rounding comes in.
    EXPECT_EQ(st.rmajor, read_var(path, "Rmajor_p")[0]);
    EXPECT_EQ(st.axm, read_var(path, "xm"));
    EXPECT_EQ(st.axn, read_var(path, "xn"));
    EXPECT_EQ(st.aiota, read_var(path, "iotaf"));
    // One entry per mode and surface, for example 25 * 16 = 400 for li383.
    EXPECT_EQ(st.rmnc.size(), static_cast<std::size_t>(c.nstrm * c.nsurfm));
  }
}

TEST(VmecReader, ToroidalFluxSignUnitsAndNormalisedFlux) {
  const std::string path = shared_file("wout_li383_low_res.nc");
  const EquilibriumStore st = read_store(path);
  const auto phi_file = read_var(path, "phi");
  const double edge = phi_file.back();
  // With a zero edge flux the sign check below would mean nothing, so the test ends here.
  ASSERT_NE(edge, 0.0);
  // Gauss cm^2 = 1e8 Wb; divided by -2 pi with the 15-digit divisor.
  EXPECT_DOUBLE_EQ(st.torflux, -edge / kTwoPi15 * 1e8);
  // A negative product shows opposite signs whichever sign the file's flux has.
  EXPECT_LT(st.torflux * edge, 0.0);
  EXPECT_EQ(st.s.front(), 0.0);
  EXPECT_EQ(st.s.back(), 1.0);
  // Strict growth rules out repeated surfaces as well as a reversed order.
  for (std::size_t j = 1; j < st.s.size(); ++j) {
    EXPECT_GT(st.s[j], st.s[j - 1]);
    EXPECT_DOUBLE_EQ(st.phi[j], -phi_file[j] / kTwoPi15 * 1e8);
  }
}

// Lengths in cm (times vmec_rz_scale); lambda averaged from the half grid to
// the surfaces, zero on the axis, extrapolated at the boundary.
TEST(VmecReader, FourierCoefficientsAndLambdaOnTheFullGrid) {
  // The asymmetric file is used because its sine and cosine arrays all carry data. A scale of 2
  // rather than 1 makes a forgotten factor visible.
  const std::string path = shared_file("wout_10x10_asym.nc");
  const EquilibriumStore st = read_store(path, 2.0);
  const auto n = static_cast<std::size_t>(st.nstrm);
  const auto kpar = static_cast<std::size_t>(st.kpar);
  EXPECT_DOUBLE_EQ(st.rmajor, 2.0 * read_var(path, "Rmajor_p")[0]);

  const struct {
    const char* name;
    // A reference into st, not a copy, so st has to outlive this table.
    const std::vector<double>& stored;
  } lengths[] = {{"rmnc", st.rmnc}, {"zmns", st.zmns}, {"rmns", st.rmns}, {"zmnc", st.zmnc}};
  for (const auto& q : lengths) {
    SCOPED_TRACE(q.name);
    const auto file = read_var(path, q.name);
    // The factor 200 is 100 cm per metre times the scale 2. Both sides use the same flat order, so
    // the index needs no conversion.
    for (std::size_t i = 0; i < file.size(); ++i) EXPECT_DOUBLE_EQ(q.stored[i], 200.0 * file[i]);
  }

  const struct {
    const char* name;
    const std::vector<double>& stored;
  } lambdas[] = {{"lmns", st.almns}, {"lmnc", st.almnc}};
  for (const auto& q : lambdas) {
    SCOPED_TRACE(q.name);
    const auto w = read_var(path, q.name);
    // The mode index l runs fastest: entry (l, j) sits at l + n * j. Lambda takes neither the
    // centimetre factor nor vmec_rz_scale.
    for (std::size_t l = 0; l < n; ++l) {
      EXPECT_EQ(q.stored[l], 0.0);
      for (std::size_t j = 1; j < kpar; ++j) {
        // Half-grid entries j and j + 1 lie half a step inside and outside surface j, so their
        // plain mean is the value on it.
        EXPECT_DOUBLE_EQ(q.stored[l + n * j], 0.5 * (w[l + n * (j + 1)] + w[l + n * j]));
      }
      // No half-grid entry lies beyond the boundary, so half of the last difference is added to
      // the last entry: values 2 and then 3 give 1.5 * 3 - 0.5 * 2 = 3.5.
      EXPECT_DOUBLE_EQ(q.stored[l + n * kpar],
                       1.5 * w[l + n * kpar] - 0.5 * w[l + n * (kpar - 1)]);
    }
  }
}

// Compares exactly, with no tolerance. An empty vector also counts as all zero, and a NaN does
// not.
bool all_zero(const std::vector<double>& v) {
  for (double x : v)
    if (x != 0.0) return false;
  return true;
}

TEST(VmecReader, NonSymmetricArraysZeroOnlyForASymmetricFile) {
  const EquilibriumStore sym = read_store(shared_file("wout_li383_low_res.nc"));
  EXPECT_TRUE(all_zero(sym.rmns));
  EXPECT_TRUE(all_zero(sym.zmnc));
  EXPECT_TRUE(all_zero(sym.almnc));
  // Shows that the zeros above belong to the non-symmetric arrays and not to a lambda that was
  // never read.
  EXPECT_FALSE(all_zero(sym.almns));

  const EquilibriumStore asym = read_store(shared_file("wout_10x10_asym.nc"));
  EXPECT_FALSE(all_zero(asym.rmns));
  EXPECT_FALSE(all_zero(asym.zmnc));
  EXPECT_FALSE(all_zero(asym.almnc));
}

TEST(VmecReader, ZeroMajorRadiusFallsBackToTheAxisInMetres) {
  vmec_test::TempDir dir;
  vmec_test::SmallWout w;
  // A major radius of zero is what triggers the fallback.
  w.rmajor = 0.0;
  write_small_wout(dir.file("w.nc"), w);
  // The fallback is the (0,0) mode of R on the axis, not scaled.
  const EquilibriumStore st = read_store(dir.file("w.nc"), 3.0);
  // With a scale of 3, equality with the raw file value shows that the fallback gets neither the
  // scale nor the centimetre factor, while rmnc below gets both: 100 * 3 = 300.
  EXPECT_EQ(st.rmajor, w.rmnc(0, 0));
  EXPECT_DOUBLE_EQ(st.rmnc[0], 300.0 * w.rmnc(0, 0));
}

TEST(VmecReader, TwoSurfacesExtrapolateLambdaFromTheAxisEntry) {
  vmec_test::TempDir dir;
  vmec_test::SmallWout w;
  // With two surfaces there is no interior one to average, and the boundary formula reaches back
  // to entry 0. The reader accepts such a file; the spline construction needs at least three
  // surfaces.
  w.ns = 2;
  write_small_wout(dir.file("w.nc"), w);
  const EquilibriumStore st = read_store(dir.file("w.nc"));
  ASSERT_EQ(st.kpar, 1);
  for (int l = 0; l < 2; ++l) {
    EXPECT_EQ(st.almns[static_cast<std::size_t>(l)], 0.0);
    // Index 2 + l is mode l on surface 1, as the small file has two modes.
    EXPECT_DOUBLE_EQ(st.almns[static_cast<std::size_t>(2 + l)],
                     1.5 * w.lmns(1, l) - 0.5 * w.lmns(0, l));
  }
}

// Every netCDF format is read; the classic ones (whose headers tell where the
// data lie) are checked for completeness without false alarms.
TEST(VmecReader, AllFileFormats) {
  // Format 0 sets no format flag, which for netCDF means the classic format.
  for (const int format : {0, NC_64BIT_OFFSET, NC_64BIT_DATA, NC_NETCDF4}) {
    SCOPED_TRACE(format);
    vmec_test::TempDir dir;
    vmec_test::SmallWout w;
    w.format = format;
    w.lasym = 1;
    write_small_wout(dir.file("w.nc"), w);
    const EquilibriumStore st = read_store(dir.file("w.nc"));
    EXPECT_EQ(st.nper, w.nfp);
    // The last mode on the last surface is checked because a read that ends early would miss it
    // first.
    EXPECT_DOUBLE_EQ(st.zmnc.back(), 100.0 * w.zmnc(w.ns - 1, 1));
  }
}

TEST(VmecReader, BlankPathOpensWoutInTheWorkingDirectory) {
  vmec_test::TempDir dir;
  vmec_test::SmallWout w;
  // An unusual period number identifies the file that was opened.
  w.nfp = 7;
  write_small_wout(dir.file("wout.nc"), w);
  // Declared after dir, so the guard is destroyed before the directory object.
  vmec_test::CwdGuard cwd(dir.path());
  for (const char* blank : {"", "    "}) {
    const EquilibriumStore st = read_store(blank);
    EXPECT_EQ(st.nper, 7);
  }
}

// A path longer than 1000 characters is used whole (cutting it would open
// another file, or none).
TEST(VmecReader, LongPathIsKeptWhole) {
  vmec_test::TempDir dir;
  // Components of 200 characters stay below the usual limit of 255 per name, so only the total
  // length is put to the test.
  std::filesystem::path deep = dir.path();
  while (deep.string().size() <= 1100) deep /= std::string(200, 'd');
  std::filesystem::create_directories(deep);
  vmec_test::SmallWout w;
  w.nfp = 5;
  write_small_wout((deep / "wout.nc").string(), w);
  const EquilibriumStore st = read_store((deep / "wout.nc").string());
  EXPECT_EQ(st.nper, 5);
}

TEST(VmecReader, DeallocationKeepsTheScalars) {
  EquilibriumStore st = read_store(shared_file("wout_li383_low_res.nc"));
  const double torflux = st.torflux;
  vorn::vmec_alloc_sub::new_deallocate_vmec_stuff(st);
  for (const auto* a : {&st.axm, &st.axn, &st.aiota, &st.phi, &st.s, &st.sps, &st.rmnc,
                        &st.zmns, &st.rmns, &st.zmnc, &st.almns, &st.almnc}) {
    EXPECT_TRUE(a->empty());
    // Clearing a vector keeps its memory; zero capacity shows that the storage itself was given
    // back.
    EXPECT_EQ(a->capacity(), 0u);
  }
  EXPECT_EQ(st.nper, 3);
  EXPECT_EQ(st.nstrm, 25);
  EXPECT_EQ(st.kpar, 15);
  EXPECT_EQ(st.torflux, torflux);
}

// ---------------------------------------------------------------------------
// Bad input ends the process with the netCDF text on standard output and a
// plain error stop. Standard output is sent to standard error inside the
// death test so that the records can be matched.
// ---------------------------------------------------------------------------

void load_with_stdout_on_stderr(const std::string& path) {
  vorn_test::join_stdout_to_stderr();
  EquilibriumStore st;
  st.netcdffile = path;
  vorn::spline_vmec_sub::spline_vmec_data(st);
  // Reached only if the load returns. Code 0 then fails the expected exit code 1.
  std::exit(0);
}

TEST(VmecReaderDeathTest, MissingFileGivesThreeRecords) {
  const std::string path = "/nonexistent/dir/wout_missing.nc";
  // The statement runs in a child process, so the stop does not end the test program. The anchors
  // ^ and $ make the pattern cover the whole output, so an extra record fails too.
  EXPECT_EXIT(load_with_stdout_on_stderr(path), testing::ExitedWithCode(1),
              "^ new_allocate_vmec_stuff: could not find VMEC NetCDF file\n"
              " No such file or directory\n"
              " /nonexistent/dir/wout_missing.nc\n"
              "ERROR STOP \n$");
}

struct BadFileCase {
  const char* what;
  vmec_test::SmallWout wout;
  // Inserted into a regular expression as it stands, so it must hold no characters special to one.
  const char* record;  // the netCDF text
};

std::vector<BadFileCase> bad_files() {
  std::vector<BadFileCase> cases;
  // Each case starts from a fresh default file, and change alters only what that case needs.
  auto add = [&](const char* what, auto change, const char* record) {
    vmec_test::SmallWout w;
    change(w);
    cases.push_back({what, w, record});
  };
  add("missing lmns", [](auto& w) { w.omit = "lmns"; }, "NetCDF: Variable not found");
  add("missing rmnc", [](auto& w) { w.omit = "rmnc"; }, "NetCDF: Variable not found");
  add("missing lasym flag", [](auto& w) { w.omit = "lasym__logical__"; },
      "NetCDF: Variable not found");
  // lasym has to be 1 here, as the cosine part of lambda matters only for an asymmetric file.
  add("asymmetric without lmnc", [](auto& w) { w.lasym = 1; w.omit = "lmnc"; },
      "NetCDF: Variable not found");
  add("rmnc of the wrong shape", [](auto& w) { w.rmnc_one_mode_short = true; },
      "NetCDF: Invalid dimension size");
  add("xm stored as text", [](auto& w) { w.xm_as_text = true; },
      "NetCDF: Attempt to convert between text & numbers");
  return cases;
}

TEST(VmecReaderDeathTest, BadVariableGivesTheNetcdfTextAndStops) {
  for (const auto& c : bad_files()) {
    SCOPED_TRACE(c.what);
    vmec_test::TempDir dir;
    write_small_wout(dir.file("w.nc"), c.wout);
    // The progress line is optional because a defect may be met before or after it is printed.
    EXPECT_EXIT(load_with_stdout_on_stderr(dir.file("w.nc")), testing::ExitedWithCode(1),
                std::string("^( Splining VMEC data: [^\n]*\n)? ") + c.record + "\nERROR STOP \n$");
  }
}

TEST(VmecReaderDeathTest, TooFewSurfacesStopCleanly) {
  vmec_test::TempDir dir;
  vmec_test::SmallWout w;
  w.ns = 2;
  write_small_wout(dir.file("w.nc"), w);
  EXPECT_EXIT(load_with_stdout_on_stderr(dir.file("w.nc")), testing::ExitedWithCode(1),
              "spline_vmec_data: too few radial surfaces in the VMEC file, ns = +2 +< +3\n"
              "ERROR STOP \n$");
}

TEST(VmecReaderDeathTest, TruncatedClassicFilesStopCleanly) {
  // The last variable of the small file ("lmnc") loses its last byte. A long
  // attribute makes the header longer than the reader's buffer.
  for (const int format : {0, NC_64BIT_OFFSET, NC_64BIT_DATA}) {
    for (const std::size_t note_length : {std::size_t{0}, std::size_t{40000}}) {
      SCOPED_TRACE(testing::Message() << format << " " << note_length);
      vmec_test::TempDir dir;
      vmec_test::SmallWout w;
      w.format = format;
      w.lasym = 1;
      w.note_length = note_length;
      const std::string path = dir.file("w.nc");
      write_small_wout(path, w);
      // Reading the intact file first shows that the later stop comes from the missing byte and
      // not from the format or the long header.
      EXPECT_DOUBLE_EQ(read_store(path).zmnc.back(), 100.0 * w.zmnc(w.ns - 1, 1));
      std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
      EXPECT_EXIT(load_with_stdout_on_stderr(path), testing::ExitedWithCode(1),
                  "^ NetCDF: File likely truncated or possibly corrupted\nERROR STOP \n$");
    }
  }
}

TEST(VmecReaderDeathTest, TruncatedFileStopsCleanly) {
  vmec_test::TempDir dir;
  const std::string source = shared_file("wout_li383_low_res.nc");
  const auto size = std::filesystem::file_size(source);
  for (const double fraction : {0.5, 0.9}) {
    SCOPED_TRACE(fraction);
    const std::string copy = dir.file("truncated.nc");
    // Both fractions use the same file name, so the second copy has to replace the shortened first
    // one.
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
    // The copy takes over the source's permissions; a read-only source would otherwise make the
    // resize fail.
    std::filesystem::permissions(copy, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    std::filesystem::resize_file(copy, static_cast<std::uintmax_t>(fraction * double(size)));
    EXPECT_EXIT(load_with_stdout_on_stderr(copy), testing::ExitedWithCode(1),
                "^ NetCDF: File likely truncated or possibly corrupted\nERROR STOP \n$");
  }
}

}  // namespace
