/*
 * Keeps the policies in a map behind a reader/writer lock, which the lookups share and
 * register_policy() takes alone.
 */
#include "orvel/core/spec_policy.hpp"

#include <mutex>

#include "orvel/base/errors.hpp"

namespace orvel::core {

std::optional<double> SpecPolicy::decay_rate(const MemoryNode&, double) { return std::nullopt; }

void SpecPolicy::on_consolidate(MemoryNode&, const std::vector<std::shared_ptr<MemoryNode>>&) {}

void PolicyRegistry::register_policy(std::optional<std::string_view> kind,
                                     std::shared_ptr<SpecPolicy> policy) {
  // Checked before locking, so a refused kind never touches the map and an empty key cannot get
  // in; contains() therefore needs no test for the empty text.
  if (!kind || kind->empty())
    throw base::ValueError("spec policy kind must be a non-empty string");
  std::unique_lock lock(mutex_);
  policies_.insert_or_assign(std::string(*kind), std::move(policy));
}

std::shared_ptr<SpecPolicy> PolicyRegistry::get(std::optional<std::string_view> kind) const {
  if (!kind || kind->empty()) return nullptr;
  std::shared_lock lock(mutex_);
  auto it = policies_.find(*kind);
  // The shared_ptr is copied under the lock, so a caller's policy stays alive even when another
  // registration replaces it meanwhile.
  return it == policies_.end() ? nullptr : it->second;
}

std::set<std::string> PolicyRegistry::kinds() const {
  std::shared_lock lock(mutex_);
  std::set<std::string> out;
  for (const auto& [kind, policy] : policies_) out.insert(kind);
  return out;
}

std::size_t PolicyRegistry::size() const {
  std::shared_lock lock(mutex_);
  return policies_.size();
}

bool PolicyRegistry::contains(std::optional<std::string_view> kind) const {
  if (!kind) return false;
  std::shared_lock lock(mutex_);
  return policies_.find(*kind) != policies_.end();
}

}  // namespace orvel::core
