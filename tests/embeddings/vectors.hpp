/*
 * Draws Gaussian vectors from the caller's generator, so the same seed repeats the same data, and
 * scales vectors to unit length.
 */
#pragma once
// Random and unit vectors for the matrix and index suites.
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "support/num_id.hpp"

namespace orvel::embeddings::testing {

inline std::string id(int i) { return orvel::testing::num_id("n", i); }

inline std::vector<float> random_vec(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> g;
  std::vector<float> v(dim);
  for (float& x : v) x = g(rng);
  return v;
}

// The input must have a non-zero entry, since s is a divisor. {3, 4} gives s = 25 and becomes
// {0.6, 0.8}.
inline std::vector<float> unit(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

inline std::vector<float> random_unit(std::mt19937& rng, std::size_t dim) { return unit(random_vec(rng, dim)); }

}  // namespace orvel::embeddings::testing
