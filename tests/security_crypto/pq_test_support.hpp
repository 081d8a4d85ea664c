#pragma once
// Small helpers shared by the post-quantum and signature suites.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <typeinfo>

#include "orvel/base/digest.hpp"
#include "orvel/security/crypto/bytes.hpp"

namespace pqt {

using orvel::security::crypto::Bytes;
using orvel::security::crypto::ByteView;

inline Bytes unhex(const std::string& h) { return orvel::base::hex_decode(h); }
inline std::string hex(ByteView b) { return orvel::base::hex_encode(b.data(), b.size()); }

// Runs `fn`, expects an exception of exactly the catchable type E, and returns
// its message; `cause` receives the nested cause, when there is one.
template <typename E>
std::string error_of(const std::function<void()>& fn, std::exception_ptr* cause = nullptr) {
  try {
    fn();
  } catch (const E& e) {
    // std::throw_with_nested throws a type derived from E and nested_exception.
    const bool exact = typeid(e) == typeid(E) || typeid(e) == typeid(std::_Nested_exception<E>);
    EXPECT_TRUE(exact) << "a subtype was thrown: " << e.what();
    if (cause != nullptr) {
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      *cause = nested != nullptr ? nested->nested_ptr() : nullptr;
    }
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception type: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no exception";
  return {};
}

// Whether `cause` holds an exception of type C.
template <typename C>
bool cause_is(const std::exception_ptr& cause) {
  if (!cause) return false;
  try {
    std::rethrow_exception(cause);
  } catch (const C&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace pqt
