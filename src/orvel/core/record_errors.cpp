/*
 * Turns the field errors gathered while a record is built into one exception whose message lists
 * them all in the order they were added.
 */
#include "orvel/core/record_errors.hpp"

#include <fmt/format.h>

namespace orvel::core {

namespace {
std::string compose(const std::string& record, const std::vector<FieldError>& errors) {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "{} validation error{} for {}", errors.size(),
                 errors.size() == 1 ? "" : "s", record);
  const char* sep = ": ";
  for (const auto& e : errors) {
    fmt::format_to(std::back_inserter(out), "{}{}: {}", sep, e.field, e.reason);
    sep = "; ";
  }
  return fmt::to_string(out);
}
}  // namespace

// The base class is built first, so compose reads both arguments before the member initialisers
// move them away.
ValidationError::ValidationError(std::string record, std::vector<FieldError> errors)
    : base::ValueError(compose(record, errors)),
      record_(std::move(record)),
      errors_(std::move(errors)) {}

bool ValidationError::names(std::string_view field) const {
  for (const auto& e : errors_)
    if (e.field == field) return true;
  return false;
}

void FieldErrors::raise_if_any(std::string_view record) const {
  // The errors are copied into the exception, so the collector still holds them afterwards.
  if (!errors_.empty()) throw ValidationError(std::string(record), errors_);
}

std::string field_path(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  return fmt::format("{}.{}", prefix, name);
}

}  // namespace orvel::core
