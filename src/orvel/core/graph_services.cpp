/*
 * Scores embedding vectors by cosine, either one pair at a time or one query against a packed
 * block of vectors. Both paths widen the floats to double, add the terms in index order and divide
 * the dot product by the product of the two square roots, which is what keeps batch and pairwise
 * scores equal. A length mismatch throws before any score is computed, and nothing is kept between
 * calls.
 */
#include "orvel/core/graph_services.hpp"

#include <cmath>

#include "orvel/base/errors.hpp"

namespace orvel::core {

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size())
    throw base::ValueError("Embedding dimensions don't match: " + std::to_string(a.size()) +
                           " vs " + std::to_string(b.size()));
  if (a.empty()) return 0.0;
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

void cosine_similarities(std::span<const float> a, std::span<const float> b, std::span<double> out) {
  const std::size_t n = a.size();
  // With n = 3 and two outputs, b must hold exactly 6 floats. When n is 0 this also forces b to be
  // empty.
  if (b.size() != out.size() * n)
    throw base::ValueError("cosine_similarities: " + std::to_string(b.size()) + " values are not " +
                           std::to_string(out.size()) + " vectors of " + std::to_string(n));
  if (n == 0) {
    for (double& o : out) o = 0.0;
    return;
  }
  double na = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a[i];
    na += x * x;
  }
  const auto finish = [na](double dot, double nb) {
    if (na == 0.0 || nb == 0.0) return 0.0;
    return dot / (std::sqrt(na) * std::sqrt(nb));
  };
  // Four vectors per pass: each sum still adds its terms one by one in
  // index order, as cosine_similarity does, but the four chains of additions
  // run side by side instead of one after the other.
  constexpr std::size_t kWays = 4;
  std::size_t k = 0;
  // With 10 outputs, passes start at k = 0 and k = 4, and the loop below scores vectors 8 and 9.
  for (; k + kWays <= out.size(); k += kWays) {
    const float* v = b.data() + k * n;
    double dot[kWays] = {}, nb[kWays] = {};
    for (std::size_t i = 0; i < n; ++i) {
      const double x = a[i];
      for (std::size_t w = 0; w < kWays; ++w) {
        const double y = v[w * n + i];
        dot[w] += x * y;
        nb[w] += y * y;
      }
    }
    for (std::size_t w = 0; w < kWays; ++w) out[k + w] = finish(dot[w], nb[w]);
  }
  for (; k < out.size(); ++k) {
    const float* v = b.data() + k * n;
    double dot = 0.0, nb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = a[i], y = v[i];
      dot += x * y;
      nb += y * y;
    }
    out[k] = finish(dot, nb);
  }
}

}  // namespace orvel::core
