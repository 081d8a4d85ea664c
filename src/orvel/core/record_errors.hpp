#pragma once
// Validation errors of the node model's records.
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/errors.hpp"

namespace orvel::core {

// One failing field: its path through the record ("epistemic.confidence") and
// what it broke.
struct FieldError {
  std::string field;
  std::string reason;
};

// Validated construction failed. The message names every failing field:
// "2 validation errors for MemoryNode: accessibility: ...; epistemic.confidence: ...".
class ValidationError : public base::ValueError {
 public:
  ValidationError(std::string record, std::vector<FieldError> errors);
  const std::string& record() const noexcept { return record_; }
  const std::vector<FieldError>& errors() const noexcept { return errors_; }
  // True when some error names exactly this field path.
  bool names(std::string_view field) const;

 private:
  std::string record_;
  std::vector<FieldError> errors_;
};

// Collects field errors during one validated construction.
class FieldErrors {
 public:
  void add(std::string field, std::string reason) {
    errors_.push_back({std::move(field), std::move(reason)});
  }
  bool empty() const noexcept { return errors_.empty(); }
  std::size_t size() const noexcept { return errors_.size(); }
  const std::vector<FieldError>& list() const noexcept { return errors_; }
  // Throws ValidationError for `record` when any error was collected.
  void raise_if_any(std::string_view record) const;

 private:
  std::vector<FieldError> errors_;
};

// "prefix.name", or "name" when prefix is empty.
std::string field_path(std::string_view prefix, std::string_view name);

}  // namespace orvel::core
