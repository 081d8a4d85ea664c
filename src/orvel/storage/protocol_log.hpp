#pragma once
// The logger of the storage contract's own operations.
#include "orvel/base/log.hpp"

namespace orvel::storage::detail {

inline const base::Logger& protocol_logger() {
  static const base::Logger& logger = base::get_logger("orvel.storage.protocol");
  return logger;
}

}  // namespace orvel::storage::detail
