// The Boozer transformation and the VMEC spline construction on several
// threads give the serial results bit for bit, and records in the serial
// order; the surface slice agrees with the full evaluation.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "boozer_validation.hpp"
#include "interpolate/compact_spline.hpp"
#include "support.hpp"
#include "utils/parallel.hpp"
#include "vmec/boozer_sub.hpp"

namespace {

namespace bs = vorn::boozer_sub;
using boozer_test::vmec_path;

struct Load {
  std::string records;
  bs::BoozerState st;
};

// One load of `file` with the given thread count (and radial points per
// window of the transformation), records captured.
void load(const std::string& file, int threads, Load& out, std::int32_t points_per_window = 16) {
  vorn::parallel::scoped_num_threads scoped(threads);
  out.st.points_per_window = points_per_window;
  out.st.coords.use_B_r = true;
  out.st.kept_radial_indices = {1, 3, 7};
  testing::internal::CaptureStdout();
  bs::get_boozer_coordinates(out.st, vmec_path(file.c_str()));
  out.records = testing::internal::GetCapturedStdout();
}

void expect_identical(const Load& a, const Load& b) {
  EXPECT_EQ(a.records, b.records);
  EXPECT_EQ(a.st.field3d_batch_spline.data, b.st.field3d_batch_spline.data);
  EXPECT_EQ(a.st.bcovar_tp_batch_spline.coeff, b.st.bcovar_tp_batch_spline.coeff);
  EXPECT_EQ(a.st.coords.s_Bcovar_tp_B, b.st.coords.s_Bcovar_tp_B);
  ASSERT_EQ(a.st.kept_tables.size(), b.st.kept_tables.size());
  for (std::size_t k = 0; k < a.st.kept_tables.size(); ++k) {
    EXPECT_EQ(a.st.kept_tables[k].radial_index, b.st.kept_tables[k].radial_index);
    EXPECT_EQ(a.st.kept_tables[k].boozer_bmod, b.st.kept_tables[k].boozer_bmod);
    EXPECT_EQ(a.st.kept_tables[k].potential, b.st.kept_tables[k].potential);
  }
}

// Two threads against one, on two files, repeated so that a race between
// the radial points or the spline lines would show.
TEST(BoozerThreads, TransformationIsBitIdenticalToTheSerialRun) {
  for (const char* file : {"wout_li383_low_res.nc", "wout_10x10_asym.nc"}) {
    SCOPED_TRACE(file);
    Load serial;
    load(file, 1, serial);
    ASSERT_EQ(serial.st.kept_tables.size(), 3u);
    EXPECT_EQ(serial.st.kept_tables[1].radial_index, 3);
    // The field spline keeps the radial Taylor data only, as coefficients of
    // the periodic angular B-spline sums: r1 numbers per point and quantity.
    const auto& f = serial.st.field3d_batch_spline;
    EXPECT_TRUE(f.angular_bspline);
    EXPECT_EQ(f.data.size(), static_cast<std::size_t>(f.num_quantities) *
                                 static_cast<std::size_t>(vorn::compact_spline::kept_powers(f.order[0])) *
                                 static_cast<std::size_t>(f.num_points[0]) *
                                 static_cast<std::size_t>(f.num_points[1]) *
                                 static_cast<std::size_t>(f.num_points[2]));
    for (int repeat = 0; repeat < 4; ++repeat) {
      Load threaded;
      load(file, 2, threaded);
      expect_identical(serial, threaded);
    }
  }
}

// The transformation goes window by window, and B_r is computed from a ring
// of the last points' radial data as soon as a window completes a stencil:
// small windows (many of them, a ring smaller than the radial grid) give the
// results of the default window bit for bit.
TEST(BoozerThreads, WindowSizeChangesNothing) {
  for (const char* file : {"wout_li383_low_res.nc", "wout_10x10_asym.nc"}) {
    SCOPED_TRACE(file);
    Load reference;
    load(file, 1, reference);
    ASSERT_GT(reference.st.coords.ns_B, 9);
    for (const auto& [threads, window] : {std::pair{1, 1}, {1, 3}, {2, 5}, {2, 7}}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, window " << window);
      Load windowed;
      load(file, threads, windowed, window);
      expect_identical(reference, windowed);
    }
  }
}

// The slice at s: |B|, |grad s|, B_s and their first derivatives equal the
// full three-dimensional evaluation to 1e-13 (relative to the quantity, and
// to the quantity over the angular period for its derivatives).
TEST(BoozerThreads, SurfaceSliceIsTheFullEvaluation) {
  Load l;
  load("wout_LandremanPaul2021_QA_lowres.nc", 2, l);
  for (const double s : {0.003, 0.25, 0.5, 0.93, 1.0}) {
    SCOPED_TRACE(s);
    bs::SurfaceSlice slice;
    bs::slice_boozer_surface(l.st, s, slice);
    for (int k = 0; k < 50; ++k) {
      const double th = 0.37 * k - 3.0, ph = 0.23 * k - 2.0;
      bs::BoozerPoint full, cut;
      bs::splint_boozer_coord(l.st, s, th, ph, bs::DerivativeMode::first, full);
      bs::splint_boozer_surface(l.st, slice, th, ph, cut);
      const double b = full.Bmod;
      EXPECT_NEAR(cut.Bmod, b, 1e-13 * b);
      for (int d = 0; d < 3; ++d) {
        EXPECT_NEAR(cut.dBmod[d], full.dBmod[d], 1e-13 * std::max(std::abs(full.dBmod[d]), b));
      }
      EXPECT_NEAR(cut.sqrt_g_ss, full.sqrt_g_ss, 1e-13 * std::abs(full.sqrt_g_ss));
      const double br = std::max(std::abs(full.Br), 1e-3 * b);
      EXPECT_NEAR(cut.Br, full.Br, 1e-13 * br);
      EXPECT_EQ(cut.Bth, full.Bth);
      EXPECT_EQ(cut.Bph, full.Bph);
      EXPECT_EQ(cut.dA_phi_ds, full.dA_phi_ds);
    }
  }
}

}  // namespace
