// The ordered map's header compiles on its own: it comes first here, and
// this file is built outside the unity batch.
#include "orvel/base/ordered_map.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace orvel::base {
namespace {

TEST(OrderedMapAlone, AMissingKeyIsOutOfRange) {
  OrderedMap<int, int> map;
  EXPECT_THROW(map.at(1), std::out_of_range);
}

}  // namespace
}  // namespace orvel::base
