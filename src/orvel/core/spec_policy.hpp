#pragma once
// Per-spec-kind policies a host attaches to nodes that carry a spec of that kind.
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvel::core {

class MemoryNode;

// A policy for one spec kind. The default bodies give no rate and do nothing.
class SpecPolicy {
 public:
  virtual ~SpecPolicy() = default;
  // A decay rate for `node` in place of the decay agent's own, or none.
  virtual std::optional<double> decay_rate(const MemoryNode& node, double base_rate);
  // Called with the node a consolidation produced and the nodes merged into it.
  virtual void on_consolidate(MemoryNode& primary,
                              const std::vector<std::shared_ptr<MemoryNode>>& merged);
};

// Spec kind -> policy. Filled by a host, read by the agents' threads: reads
// take a shared lock, registrations an exclusive one.
class PolicyRegistry {
 public:
  PolicyRegistry() = default;
  PolicyRegistry(const PolicyRegistry&) = delete;
  PolicyRegistry& operator=(const PolicyRegistry&) = delete;

  // Stores the policy under exactly `kind` (case and blanks kept); the last
  // registration of a kind wins. An empty or absent kind is refused with
  // base::ValueError "spec policy kind must be a non-empty string".
  void register_policy(std::optional<std::string_view> kind, std::shared_ptr<SpecPolicy> policy);
  // The policy of exactly `kind`; null for none, the empty text or an unknown kind.
  std::shared_ptr<SpecPolicy> get(std::optional<std::string_view> kind) const;
  // A snapshot of the registered kinds.
  std::set<std::string> kinds() const;
  std::size_t size() const;
  explicit operator bool() const { return size() != 0; }
  bool contains(std::optional<std::string_view> kind) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<SpecPolicy>, Hash, std::equal_to<>> policies_;
};

}  // namespace orvel::core
