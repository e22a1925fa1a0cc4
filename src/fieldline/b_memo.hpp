// |B| along one field line, remembered by phi.
//
// The bounce integrals of a line at many pitch values integrate over the
// same interval with the same adaptive rule: every pitch starts with the
// same 61-point rule on the same two halves, and the subintervals a harder
// pitch bisects further are the same for all pitches that bisect them. So
// most of the phi values at which |B| is needed for one pitch were needed
// for the pitches before. The memo evaluates |B| once per distinct phi (its
// bit pattern) and hands out the same double every later time: integrals
// built from it are bit for bit those built from fresh evaluations.
//
// Open addressing in a power-of-two table; a generation stamp marks the
// occupied slots, so moving to the next line costs no clearing. Not thread
// safe: one memo per thread.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "field/field_base.hpp"
#include "fieldline/fieldline_mod.hpp"

namespace vorn::fieldline_mod {

class b_memo_t {
 public:
  // Forgets every value and binds the memo to a field and a line (both must
  // outlive the use of the memo).
  void reset(const field_base::field_t& field, const fieldline_t& line) {
    field_ = &field;
    line_ = &line;
    count_ = 0;
    evaluations_ = 0;
    if (++generation_ == 0) {  // stamps wrapped around: clear them once
      std::fill(stamp_.begin(), stamp_.end(), 0u);
      generation_ = 1;
    }
    if (stamp_.empty()) grow(initial_capacity);
  }

  // |B| at (theta(phi), phi) on the line, evaluated as the integrands do.
  double operator()(double phi) {
    const std::uint64_t key = std::bit_cast<std::uint64_t>(phi);
    std::size_t i = slot(key);
    while (stamp_[i] == generation_) {
      if (keys_[i] == key) return values_[i];
      i = (i + 1) & mask_;
    }
    double b = 0.0;
    field_->compute_b_mod(line_->get_theta_scalar(phi), phi, b);
    ++evaluations_;
    stamp_[i] = generation_;
    keys_[i] = key;
    values_[i] = b;
    if (++count_ * 2 > stamp_.size()) grow(stamp_.size() * 2);
    return b;
  }

  // Field evaluations since the last reset (the distinct phi values).
  std::size_t evaluations() const { return evaluations_; }

  // f(phi, b) for every remembered value, in table order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < stamp_.size(); ++i) {
      if (stamp_[i] == generation_) f(std::bit_cast<double>(keys_[i]), values_[i]);
    }
  }

 private:
  static constexpr std::size_t initial_capacity = 1024;

  std::size_t slot(std::uint64_t key) const {
    key ^= key >> 31;
    key *= 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(key >> shift_);
  }

  void grow(std::size_t capacity) {
    std::vector<std::uint64_t> keys;
    std::vector<double> values;
    std::vector<std::uint32_t> stamps;
    keys.swap(keys_);
    values.swap(values_);
    stamps.swap(stamp_);
    const std::uint32_t old_generation = generation_;
    keys_.assign(capacity, 0);
    values_.assign(capacity, 0.0);
    stamp_.assign(capacity, 0u);
    generation_ = 1;
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<int>(std::countr_zero(capacity));
    for (std::size_t j = 0; j < stamps.size(); ++j) {
      if (stamps[j] != old_generation) continue;
      std::size_t i = slot(keys[j]);
      while (stamp_[i] == generation_) i = (i + 1) & mask_;
      stamp_[i] = generation_;
      keys_[i] = keys[j];
      values_[i] = values[j];
    }
  }

  const field_base::field_t* field_ = nullptr;
  const fieldline_t* line_ = nullptr;
  std::vector<std::uint64_t> keys_;
  std::vector<double> values_;
  std::vector<std::uint32_t> stamp_;
  std::uint32_t generation_ = 0;
  std::size_t mask_ = 0;
  int shift_ = 64;
  std::size_t count_ = 0;
  std::size_t evaluations_ = 0;
};

}  // namespace vorn::fieldline_mod
