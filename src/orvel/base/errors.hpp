#pragma once
// The error hierarchy every package derives its own errors from.
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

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

// A failure that is neither a bad argument nor a missing key: an object in
// the wrong state for the call (a closed bus, for one).
class RuntimeError : public Error {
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

// The unqualified name of an error's dynamic type, demangled
// ("orvel::base::ValueError" gives "ValueError").
std::string error_type_name(const std::exception& e);
// The unqualified, demangled name of a type ("orvel::events::SimpleAgent"
// gives "SimpleAgent").
std::string type_name(const std::type_info& type);
// The message of a caught error ("unknown error" for one that is no
// std::exception).
std::string error_text(const std::exception_ptr& error);

}  // namespace orvel::base
