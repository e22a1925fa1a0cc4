// One pass of bounce integrals per line and pitch: |B| remembered along a
// line across the pitch values, and the table of a flock kept with it for
// the next computation. Everything served from memory must be bit for bit
// what a fresh computation gives, and a changed flock, grid or field must
// never be served a stale table.
#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "field/fourier_field.hpp"
#include "fieldline/fieldline_integrands.hpp"
#include "fieldline/make_fieldline.hpp"
#include "shaing_callen/shaing_callen.hpp"
#include "shaing_callen/shaing_callen_integration.hpp"
#include "utils/integrate.hpp"
#include "utils/parallel.hpp"

namespace sc = vorn::shaing_callen_mod;
using vorn::fieldline_mod::flock_of_fieldlines_t;
using vorn::fourier_field::fourier_field_t;

namespace {

// A five-period mirror with small helical modes that break omnigeneity:
// every line differs, and the remainder is not zero.
void init_mirror(fourier_field_t& field, double b_00 = 1.0) {
  vorn::fourier_field::fourier_field_init(
      field, std::vector<std::int32_t>{0, 0, 1, 1, 2, 1}, std::vector<std::int32_t>{0, 1, 0, 1, 1, -1},
      std::vector<double>{b_00, -0.1, 0.002, 0.001, 0.0007, 0.0005}, 0.05, 1.2, 5);
}

flock_of_fieldlines_t make_flock(const fourier_field_t& field, int lines = 16) {
  flock_of_fieldlines_t flock;
  vorn::make_fieldline::make_flock_of_fieldlines(flock, lines, 0.9375, field, 0, 5, 5);
  return flock;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
}

// Counts |B| evaluations of a Fourier field (all clones share the counter).
class counting_field_t : public vorn::field_base::field_t {
 public:
  counting_field_t(const fourier_field_t& inner, std::atomic<long>& count)
      : inner_(inner), count_(count) {}
  void compute_b_and_db_dx(double theta, double phi, double& b,
                           std::array<double, 3>& db_dx) const override {
    inner_.compute_b_and_db_dx(theta, phi, b, db_dx);
  }
  void compute_b_mod(double theta, double phi, double& b) const override {
    ++count_;
    inner_.compute_b_mod(theta, phi, b);
  }
  void compute_b_sqrtg_db_dx(double theta, double phi, double& b, double& sqrtg,
                             std::array<double, 3>& db_dx) const override {
    inner_.compute_b_sqrtg_db_dx(theta, phi, b, sqrtg, db_dx);
  }
  double rel_accuracy_b() const override { return inner_.rel_accuracy_b(); }
  void get_covariant_components(double& b_theta, double& b_phi) const override {
    inner_.get_covariant_components(b_theta, b_phi);
  }
  void compute_nabla_s(double theta, double phi, double& nabla_s) const override {
    inner_.compute_nabla_s(theta, phi, nabla_s);
  }
  std::unique_ptr<vorn::field_base::field_t> clone() const override {
    return std::make_unique<counting_field_t>(inner_, count_);
  }

 private:
  const fourier_field_t& inner_;
  std::atomic<long>& count_;
};

class BounceCache : public testing::Test {
 protected:
  void SetUp() override {
    init_mirror(field);
    flock = make_flock(field);
    ASSERT_GE(flock.fieldlines.size(), 4u);
    eta = vorn::shaing_callen_integration::get_eta_integration_grid(flock.eta_b, 30);
  }
  fourier_field_t field;
  flock_of_fieldlines_t flock;
  std::vector<double> eta;
};

// Along one line, every pitch value integrated with |B| from the memo gives
// the integral of fresh evaluations at every point, bit for bit, with far
// fewer evaluations.
TEST_F(BounceCache, RememberedFieldGivesTheIntegralsOfFreshEvaluations) {
  std::atomic<long> count = 0;
  const counting_field_t counted(field, count);
  const std::size_t n = flock.fieldlines.size();
  ASSERT_GE(n, 4u);
  for (std::size_t k : {std::size_t{0}, n / 3, n - 1}) {
    SCOPED_TRACE(k);
    const auto& line = flock.fieldlines[k];
    std::vector<double> remembered(eta.size());
    count = 0;
    sc::calc_avg_lambda_over_b_squared(counted, eta, line, remembered);
    const long memo_evaluations = count;
    count = 0;
    for (std::size_t i = 0; i < eta.size(); ++i) {
      const double eta_i = eta[i];
      const double fresh = vorn::integrate::integrate_1d_substituted(
          [&](double phi) {
            return vorn::fieldline_integrands::lambda_over_b_squared(
                counted, line.get_theta_scalar(phi), phi, eta_i);
          },
          line.phi_max[0], line.phi_max[1]);
      EXPECT_TRUE(same_bits(remembered[i], fresh)) << i << ": " << remembered[i] << " " << fresh;
    }
    // Every pitch needs at least one 61-point rule on each half.
    EXPECT_GE(memo_evaluations, 2 * 61);
    EXPECT_LT(memo_evaluations * 5, count.load());
  }
}

// The table is kept with the flock: the next request on the same flock,
// grid and field is the same table, and lambda_LC and the remainder agree
// bit for bit with those of a copy of the flock (a copy starts without a
// table).
TEST_F(BounceCache, KeptTableServesLambdaLcAndRemainderBitForBit) {
  const double lambda_lc = sc::calc_lambda_lc(flock, field, 30, 0.7);
  const auto kept = flock.cache.get();
  ASSERT_NE(kept, nullptr);
  const double remainder = sc::get_non_omnigenous_remainder(flock, field, 30, 0.7);
  EXPECT_EQ(flock.cache.get(), kept) << "the remainder integrated again";
  EXPECT_EQ(sc::bounce_integrals(field, flock, eta).get(), kept.get());

  const flock_of_fieldlines_t fresh_lambda = flock;
  EXPECT_EQ(fresh_lambda.cache.get(), nullptr);
  EXPECT_TRUE(same_bits(sc::calc_lambda_lc(fresh_lambda, field, 30, 0.7), lambda_lc));
  const flock_of_fieldlines_t fresh_remainder = flock;
  EXPECT_TRUE(
      same_bits(sc::get_non_omnigenous_remainder(fresh_remainder, field, 30, 0.7), remainder));
  EXPECT_NE(remainder, 0.0);

  // The public averages read the same table.
  const flock_of_fieldlines_t fresh = flock;
  expect_same_bits(sc::calc_avg_b_squared_over_avg_lambda(field, flock, eta),
                   sc::calc_avg_b_squared_over_avg_lambda(field, fresh, eta));
  expect_same_bits(sc::calc_avg_normalized_lambda_dphimax_dxi0(field, flock, eta),
                   sc::calc_avg_normalized_lambda_dphimax_dxi0(field, fresh, eta));
}

// A field object of its own with the same |B| is served the kept table
// (validity is what the field gives, not which object it is).
TEST_F(BounceCache, AnotherFieldWithTheSameValuesIsServedTheKeptTable) {
  const auto kept = sc::bounce_integrals(field, flock, eta);
  fourier_field_t twin;
  init_mirror(twin);
  EXPECT_EQ(sc::bounce_integrals(twin, flock, eta).get(), kept.get());
}

// Every change that alters the integrals gives a new table, equal bit for
// bit to the one a fresh flock computes.
TEST_F(BounceCache, ChangedFlockGridOrFieldIsNeverServedAStaleTable) {
  struct change_t {
    std::string name;
    std::function<void(flock_of_fieldlines_t&, fourier_field_t&, std::vector<double>&)> apply;
  };
  const std::vector<change_t> changes = {
      {"another pitch grid",
       [](auto& f, auto&, auto& e) {
         e = vorn::shaing_callen_integration::get_eta_integration_grid(f.eta_b, 31);
       }},
      {"one entry of the grid",
       [](auto&, auto&, auto& e) { e[7] = std::nextafter(e[7], 0.0); }},
      {"a right maximum moved by one ulp",
       [](auto& f, auto&, auto&) {
         auto& line = f.fieldlines.back();
         line.phi_max[1] = std::nextafter(line.phi_max[1], 0.0);
       }},
      {"a line's iota", [](auto& f, auto&, auto&) { f.fieldlines[1].iota *= 1.0 + 1e-12; }},
      {"a line dropped", [](auto& f, auto&, auto&) { f.fieldlines.pop_back(); }},
      {"the field re-initialised with a lower mean |B|",
       [](auto&, auto& b, auto&) { init_mirror(b, 0.999); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    fourier_field_t changed_field;
    init_mirror(changed_field);
    flock_of_fieldlines_t changed = flock;
    std::vector<double> grid = eta;
    const auto before = sc::bounce_integrals(changed_field, changed, grid);
    change.apply(changed, changed_field, grid);
    const auto after = sc::bounce_integrals(changed_field, changed, grid);
    EXPECT_NE(after.get(), before.get());
    const flock_of_fieldlines_t fresh = changed;
    expect_same_bits(after->table, sc::bounce_integrals(changed_field, fresh, grid)->table);
    EXPECT_EQ(changed.cache.get(), after);
  }
}

// Tables integrated and checked on several threads are those of one thread.
TEST_F(BounceCache, ThreadsGiveTheTableOfOneThread) {
  const flock_of_fieldlines_t serial_flock = make_flock(field, 48);
  const std::vector<double> grid =
      vorn::shaing_callen_integration::get_eta_integration_grid(serial_flock.eta_b, 40);
  std::shared_ptr<const sc::bounce_integrals_t> serial;
  {
    const vorn::parallel::scoped_num_threads use(1);
    serial = sc::bounce_integrals(field, serial_flock, grid);
  }
  for (int threads : {2, 3}) {
    SCOPED_TRACE(threads);
    const vorn::parallel::scoped_num_threads use(threads);
    const flock_of_fieldlines_t threaded = serial_flock;
    const auto table = sc::bounce_integrals(field, threaded, grid);
    expect_same_bits(table->table, serial->table);
    expect_same_bits(table->node_b, serial->node_b);
    EXPECT_EQ(table->node_start, serial->node_start);
    EXPECT_EQ(sc::bounce_integrals(field, threaded, grid).get(), table.get());
  }
}

// A table served from memory raises the floating-point flags that its
// integration raised, on top of the caller's.
TEST_F(BounceCache, ServedTableRaisesTheFlagsOfItsIntegration) {
  std::feclearexcept(FE_ALL_EXCEPT);
  const auto kept = sc::bounce_integrals(field, flock, eta);
  const int fresh_flags = std::fetestexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(kept->raised_flags & fresh_flags, kept->raised_flags);
  EXPECT_NE(kept->raised_flags & FE_INEXACT, 0);
  std::feclearexcept(FE_ALL_EXCEPT);
  std::feraiseexcept(FE_DIVBYZERO);
  EXPECT_EQ(sc::bounce_integrals(field, flock, eta).get(), kept.get());
  const int served_flags = std::fetestexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(served_flags & kept->raised_flags, kept->raised_flags);
  EXPECT_NE(served_flags & FE_DIVBYZERO, 0) << "the caller's flag was lost";
  std::feclearexcept(FE_ALL_EXCEPT);
}

}  // namespace
