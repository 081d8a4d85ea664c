#pragma once
// Default rotation intervals of the storage keys, in days: the data key and
// the key that wraps it.
#include <cstdint>

namespace orvel::security::crypto {

inline constexpr std::int64_t DEFAULT_DEK_ROTATION_DAYS = 90;
inline constexpr std::int64_t DEFAULT_KEK_ROTATION_DAYS = 365;

}  // namespace orvel::security::crypto
