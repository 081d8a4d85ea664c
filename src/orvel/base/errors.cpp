#include "orvel/base/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace orvel::base {

std::string error_type_name(const std::exception& e) { return type_name(typeid(e)); }

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string type_name(const std::type_info& type) {
  const char* mangled = type.name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // An error thrown with std::throw_with_nested is a library wrapper around
  // the error that was thrown: name that one.
  constexpr std::string_view nested = "std::_Nested_exception<";
  while (name.size() > nested.size() && name.compare(0, nested.size(), nested) == 0 && name.back() == '>')
    name = name.substr(nested.size(), name.size() - nested.size() - 1);
  // The last qualifier outside template arguments.
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 1;) {
    if (name[i] == '>') {
      ++depth;
    } else if (name[i] == '<') {
      --depth;
    } else if (depth == 0 && name[i] == ':' && name[i - 1] == ':') {
      name.erase(0, i + 1);
      break;
    }
  }
  return name;
}

}  // namespace orvel::base
