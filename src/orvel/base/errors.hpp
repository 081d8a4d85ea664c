#pragma once
// The error hierarchy every package derives its own errors from.
#include <stdexcept>
#include <string>

namespace orvel::base {

// Root of every error Orvel raises on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A bad argument or a bad input value.
class ValueError : public Error {
 public:
  using Error::Error;
};

// A missing id or key.
class KeyError : public Error {
 public:
  using Error::Error;
};

// A value of the wrong kind.
class TypeError : public Error {
 public:
  using Error::Error;
};

// Text that is not valid UTF-8 (or holds a surrogate code point).
class UnicodeError : public ValueError {
 public:
  using ValueError::ValueError;
};

}  // namespace orvel::base
