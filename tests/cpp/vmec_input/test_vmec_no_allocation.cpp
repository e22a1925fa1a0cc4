// The evaluation routines run in the innermost loops of the Boozer
// transformation and must not touch the heap. This file replaces the global
// allocation functions of the test program by counting ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "spline_vmec_data.hpp"
#include "vmec_test_support.hpp"

namespace {
long allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace sv = vorn::spline_vmec_sub;

TEST(VmecEvaluation, NoHeapAllocationPerEvaluation) {
  vorn::vmec::EquilibriumStore st;
  st.netcdffile = vmec_test::shared_file("wout_li383_low_res.nc");
  st.multharm = 3;
  testing::internal::CaptureStdout();
  sv::spline_vmec_data(st);
  testing::internal::GetCapturedStdout();

  const long before = allocations;
  ASSERT_GT(before, 0);  // the counting functions are in use (the load allocates)
  double sum = 0;
  for (int q = 0; q < 1000; ++q) {
    const double s = 0.01 + 0.98 * (q % 37) / 36.0;
    sv::VmecFieldResult f;
    sv::vmec_field(st, s, 0.1 * q, -0.07 * q, f);
    sv::SplintVmecResult p;
    sv::splint_vmec_data(st, s, 0.1 * q, -0.07 * q, p);
    sv::Matrix3 g;
    double sqrtg = 0;
    sv::metric_tensor_vmec(p.R, p.dR_ds, p.dR_dt, p.dR_dp, p.dZ_ds, p.dZ_dt, p.dZ_dp, g, sqrtg);
    sum += f.Bcovar_varphi + sqrtg;
  }
  EXPECT_EQ(allocations, before);
  EXPECT_TRUE(std::isfinite(sum));
}

}  // namespace
