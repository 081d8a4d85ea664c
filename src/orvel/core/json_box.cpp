/*
 * Gives a heap-held JSON value the behaviour of a plain value: construction and copying allocate a
 * Json of their own, copy assignment overwrites the one already held, and moves pass pointers.
 */
#include "orvel/core/json_box.hpp"

#include <nlohmann/json.hpp>

namespace orvel::core {

JsonBox::JsonBox() : p_(std::make_unique<base::Json>(base::Json::object())) {}
JsonBox::JsonBox(const base::Json& value) : p_(std::make_unique<base::Json>(value)) {}
JsonBox::JsonBox(base::Json&& value) : p_(std::make_unique<base::Json>(std::move(value))) {}
JsonBox::JsonBox(const JsonBox& other) : p_(std::make_unique<base::Json>(*other.p_)) {}
// A moved-from box holds null rather than nothing, so it stays usable.
JsonBox::JsonBox(JsonBox&& other) noexcept : p_(std::move(other.p_)) {
  other.p_ = std::unique_ptr<base::Json>(new (std::nothrow) base::Json());
}
JsonBox& JsonBox::operator=(const JsonBox& other) {
  if (this != &other) *p_ = *other.p_;
  return *this;
}
// Swapping needs no allocation and leaves the source holding this box's former value; references
// obtained through get() follow their value into the other box.
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept {
  if (this != &other) std::swap(p_, other.p_);
  return *this;
}
JsonBox& JsonBox::operator=(const base::Json& value) {
  *p_ = value;
  return *this;
}
JsonBox& JsonBox::operator=(base::Json&& value) {
  *p_ = std::move(value);
  return *this;
}
JsonBox::~JsonBox() = default;

bool operator==(const JsonBox& a, const JsonBox& b) {
  // Two boxes without a value are equal; one with and one without differ.
  if (!a.p_ || !b.p_) return a.p_ == b.p_;
  return *a.p_ == *b.p_;
}

}  // namespace orvel::core
