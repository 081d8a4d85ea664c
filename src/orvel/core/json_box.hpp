#pragma once
// A JSON value held behind a pointer, with value semantics (copies are deep).
// Lets records carry host payloads (spec data, ingestion stamps) without
// pulling the full nlohmann header into every file that includes the node.
// Include <nlohmann/json.hpp> where the value itself is built or inspected.
#include <memory>

#include "orvel/base/json.hpp"

namespace orvel::core {

class JsonBox {
 public:
  JsonBox();  // an empty JSON object
  explicit JsonBox(const base::Json& value);
  explicit JsonBox(base::Json&& value);
  JsonBox(const JsonBox& other);
  JsonBox(JsonBox&& other) noexcept;
  JsonBox& operator=(const JsonBox& other);
  JsonBox& operator=(JsonBox&& other) noexcept;
  JsonBox& operator=(const base::Json& value);
  JsonBox& operator=(base::Json&& value);
  ~JsonBox();

  const base::Json& get() const { return *p_; }
  base::Json& get() { return *p_; }
  const base::Json& operator*() const { return *p_; }
  base::Json& operator*() { return *p_; }
  const base::Json* operator->() const { return p_.get(); }
  base::Json* operator->() { return p_.get(); }

  friend bool operator==(const JsonBox& a, const JsonBox& b);

 private:
  std::unique_ptr<base::Json> p_;  // never null
};

}  // namespace orvel::core
