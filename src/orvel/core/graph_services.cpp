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

}  // namespace orvel::core
