#include "orvel/core/collision_window.hpp"

#include <functional>

#include "orvel/base/text.hpp"

namespace orvel::core {

bool CollisionWindow::add(std::string_view text) {
  const std::string_view prefix = text.substr(0, base::cp_to_byte(text, window_chars));
  const std::uint64_t key = std::hash<std::string_view>{}(prefix);
  if (seen_.count(key) != 0) return true;
  seen_.insert(key);
  order_.push_back(key);
  // One key per call at most; with a capacity of 0 or less the key just added goes again.
  if (static_cast<std::int64_t>(order_.size()) > capacity_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return false;
}

}  // namespace orvel::core
