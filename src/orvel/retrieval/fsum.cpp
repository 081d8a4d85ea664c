/*
 * Folds each value into a list of partials that together hold the sum so far without loss, then
 * adds them from the largest down and rounds once.
 */
#include "orvel/retrieval/fsum.hpp"

#include <cmath>
#include <vector>

namespace orvel::retrieval {

double fsum(std::span<const double> values) {
  std::vector<double> partials;
  double special = 0.0;
  bool has_special = false;
  for (double x : values) {
    if (!std::isfinite(x)) {
      special += x;
      has_special = true;
      continue;
    }
    std::size_t i = 0;
    for (double y : partials) {
      // The larger magnitude has to come first: only then is lo exactly what rounding took from
      // hi.
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      const double hi = x + y;
      const double lo = y - (hi - x);
      if (lo != 0.0) partials[i++] = lo;
      x = hi;
    }
    partials.resize(i);
    // An overflow of the running sum is the plain IEEE answer.
    if (!std::isfinite(x)) {
      special += x;
      has_special = true;
      continue;
    }
    partials.push_back(x);
  }
  if (has_special) return special;

  std::size_t n = partials.size();
  double hi = 0.0;
  if (n > 0) {
    hi = partials[--n];
    double lo = 0.0;
    while (n > 0) {
      const double x = hi;
      const double y = partials[--n];
      hi = x + y;
      const double yr = hi - x;
      lo = y - yr;
      if (lo != 0.0) break;
    }
    // Half-way cases: the rest of the partials decide the direction.
    if (n > 0 && ((lo < 0.0 && partials[n - 1] < 0.0) || (lo > 0.0 && partials[n - 1] > 0.0))) {
      // If hi + 2 * lo moves hi by exactly 2 * lo, lo was half a unit of hi, and a rest of the
      // same sign makes the neighbouring double the nearer one.
      const double y = lo * 2.0;
      const double x = hi + y;
      const double yr = x - hi;
      if (y == yr) hi = x;
    }
  }
  return hi;
}

}  // namespace orvel::retrieval
