/*
 * Renders the counts of one pass as a single summary line and marks it when its unreadable share
 * is too high.
 */
#include "orvel/core/residency.hpp"

#include <fmt/format.h>

namespace orvel::core {

std::string MaterializeStats::describe() const {
  std::string out = fmt::format("{} read, {} unreadable ({:.1f}%), {} materialized", total,
                                unreadable, unreadable_share() * 100.0, materialized);
  if (provisional()) out += " -- PROVISIONAL";
  return out;
}

}  // namespace orvel::core
