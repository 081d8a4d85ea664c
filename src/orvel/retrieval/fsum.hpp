#pragma once
// Correctly rounded sum of doubles (Shewchuk's exact partials, the algorithm
// of Python's math.fsum): the result is the exact sum rounded once.
#include <span>

namespace orvel::retrieval {

// The exact sum of `values` rounded to the nearest double (ties to even).
// Infinities and NaN give the plain IEEE result of adding them in order.
double fsum(std::span<const double> values);

}  // namespace orvel::retrieval
