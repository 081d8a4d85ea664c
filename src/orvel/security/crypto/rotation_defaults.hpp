#pragma once
// How often the two storage keys are rotated by default: the data key that
// seals the records, and the key-encryption key that wraps it. The store's
// rotation scheduler and the key rotation policies both grade key age
// against these.
#include <cstdint>

namespace orvel::security::crypto {

inline constexpr std::int64_t DEFAULT_DEK_ROTATION_DAYS = 90;
inline constexpr std::int64_t DEFAULT_KEK_ROTATION_DAYS = 365;

}  // namespace orvel::security::crypto
