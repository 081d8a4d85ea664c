#pragma once
// A credential store held in memory, for tests: it logs every operation,
// fails chosen operations on chosen entries, and reports a delete of a
// missing entry as a failure (as the OS stores do) or lets it pass.
// Thread-safe.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/platform/credential_store.hpp"

namespace orvel::testing {

class MemoryCredentialStore : public platform::CredentialStore {
 public:
  enum class Op { get, set, remove };
  struct Operation {
    Op op;
    std::string service;
    std::string entry;
    friend bool operator==(const Operation&, const Operation&) = default;
  };

  explicit MemoryCredentialStore(bool missing_delete_fails = true) : missing_delete_fails_(missing_delete_fails) {}

  std::optional<std::string> get(std::string_view service, std::string_view entry) override;
  void set(std::string_view service, std::string_view entry, std::string_view value) override;
  // CredentialNotFoundError for a missing entry unless told otherwise.
  void remove(std::string_view service, std::string_view entry) override;

  // Makes every `op` on `entry` (any service) throw CredentialStoreError
  // "injected failure" until healed. The failed call is still logged.
  void fail(Op op, const std::string& entry);
  void heal();

  // Every call so far, in order; clear_log() starts afresh.
  std::vector<Operation> log() const;
  void clear_log();
  // The entry names of the logged calls of one kind, in order.
  std::vector<std::string> logged(Op op) const;

  // Direct access, not logged and never failing.
  std::optional<std::string> peek(std::string_view service, std::string_view entry) const;
  void put(std::string_view service, std::string_view entry, std::string_view value);
  void erase(std::string_view service, std::string_view entry);
  // The entry names held under `service`, sorted.
  std::vector<std::string> names(std::string_view service) const;
  std::size_t size() const;

 private:
  using Key = std::pair<std::string, std::string>;
  void record(Op op, std::string_view service, std::string_view entry);

  mutable std::mutex mu_;
  bool missing_delete_fails_;
  std::map<Key, std::string> entries_;
  std::set<std::pair<Op, std::string>> failing_;
  std::vector<Operation> log_;
};

}  // namespace orvel::testing
