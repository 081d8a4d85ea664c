#pragma once
// Holders that keep the memory node small. A million-memory store boots as a
// million stub nodes, so the node keeps rarely-changed records out of line.
#include <optional>
#include <type_traits>
#include <utility>

namespace orvel::core {

// A record that starts as the one process-wide default instance of T, shared by
// every holder that has not changed it, and gets a private copy on the first
// write (`mut()`). Reads go through `->` / `*` / `get()` and never copy.
// Copying a holder shares the default or deep-copies a private record, so two
// nodes never share a record they could change. Not synchronised: like every
// node field it is read and written under the graph's lock.
template <typename T>
class DefaultShared {
 public:
  DefaultShared() noexcept : p_(default_ptr()) {}
  DefaultShared(const T& value) : p_(new T(value)) {}        // NOLINT(implicit)
  DefaultShared(T&& value) : p_(new T(std::move(value))) {}  // NOLINT(implicit)
  DefaultShared(const DefaultShared& o) : p_(o.shared() ? o.p_ : new T(*o.p_)) {}
  DefaultShared(DefaultShared&& o) noexcept : p_(o.p_) { o.p_ = default_ptr(); }
  DefaultShared& operator=(const DefaultShared& o) {
    if (this != &o) reset_to(o.shared() ? o.p_ : new T(*o.p_));
    return *this;
  }
  DefaultShared& operator=(DefaultShared&& o) noexcept {
    if (this != &o) {
      reset_to(o.p_);
      o.p_ = default_ptr();
    }
    return *this;
  }
  DefaultShared& operator=(const T& value) {
    if (shared()) p_ = new T(value);
    else *p_ = value;
    return *this;
  }
  DefaultShared& operator=(T&& value) {
    if (shared()) p_ = new T(std::move(value));
    else *p_ = std::move(value);
    return *this;
  }
  ~DefaultShared() {
    if (!shared()) delete p_;
  }

  const T& get() const noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  const T* operator->() const noexcept { return p_; }

  // Write access: makes the record private to this holder first.
  T& mut() {
    if (shared()) p_ = new T(*p_);
    return *p_;
  }

  // True while the holder still refers to the shared default instance.
  bool shared() const noexcept { return p_ == default_ptr(); }

  friend bool operator==(const DefaultShared& a, const DefaultShared& b) {
    return a.p_ == b.p_ || *a.p_ == *b.p_;
  }

  // The shared default instance.
  static const T& default_instance() noexcept { return *default_ptr(); }

 private:
  static T* default_ptr() noexcept {
    // Never changed (`mut()` copies before any write) and never destroyed, so
    // nodes that outlive static destruction still find it.
    static T* const instance = new T{};
    return instance;
  }
  void reset_to(T* p) {
    if (!shared()) delete p_;
    p_ = p;
  }

  T* p_;
};

// An optional record held on the heap: one pointer wide when absent, deep-copied.
// Offers the std::optional interface that callers use.
template <typename T>
class OptionalBox {
 public:
  OptionalBox() noexcept = default;
  OptionalBox(std::nullopt_t) noexcept {}                    // NOLINT(implicit)
  OptionalBox(const T& value) : p_(new T(value)) {}          // NOLINT(implicit)
  OptionalBox(T&& value) : p_(new T(std::move(value))) {}    // NOLINT(implicit)
  OptionalBox(const std::optional<T>& value) : p_(value ? new T(*value) : nullptr) {}  // NOLINT
  OptionalBox(const OptionalBox& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  OptionalBox(OptionalBox&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  OptionalBox& operator=(const OptionalBox& o) {
    if (this != &o) {
      T* n = o.p_ ? new T(*o.p_) : nullptr;
      delete p_;
      p_ = n;
    }
    return *this;
  }
  OptionalBox& operator=(OptionalBox&& o) noexcept {
    if (this != &o) {
      delete p_;
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  OptionalBox& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  OptionalBox& operator=(const T& value) {
    if (p_) *p_ = value;
    else p_ = new T(value);
    return *this;
  }
  OptionalBox& operator=(T&& value) {
    if (p_) *p_ = std::move(value);
    else p_ = new T(std::move(value));
    return *this;
  }
  ~OptionalBox() { delete p_; }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  const T& operator*() const noexcept { return *p_; }
  T& operator*() noexcept { return *p_; }
  const T* operator->() const noexcept { return p_; }
  T* operator->() noexcept { return p_; }
  const T* get() const noexcept { return p_; }
  T* get() noexcept { return p_; }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  T& value() {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  template <typename... Args>
  T& emplace(Args&&... args) {
    T* n = new T(std::forward<Args>(args)...);
    delete p_;
    p_ = n;
    return *p_;
  }
  void reset() noexcept {
    delete p_;
    p_ = nullptr;
  }
  std::optional<T> to_optional() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const OptionalBox& a, std::nullopt_t) noexcept { return !a.p_; }

 private:
  T* p_ = nullptr;
};

}  // namespace orvel::core
