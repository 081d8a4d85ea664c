#pragma once
// Small helpers shared by the crypto suites.
#include <exception>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/security/crypto/bytes.hpp"

namespace orvel::security::crypto::testing {

inline std::string hex(ByteView b) { return orvel::base::hex_encode(b.data(), b.size()); }

inline bool has_nested_cause(const std::exception& e) {
  return dynamic_cast<const std::nested_exception*>(&e) != nullptr;
}

// Runs `fn`, expects an exception of type E and returns its message; with
// `nested`, also whether it carries its cause.
template <typename E>
std::string error_of(const std::function<void()>& fn, bool* nested = nullptr) {
  try {
    fn();
  } catch (const E& e) {
    if (nested != nullptr) *nested = has_nested_cause(e);
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception type: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no exception";
  return {};
}

}  // namespace orvel::security::crypto::testing
