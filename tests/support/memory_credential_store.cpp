/*
 * Keeps credentials in a map guarded by one mutex, with a log of operations and failures a test
 * can inject. The get, set and remove calls pass through record() before they touch the map, so a
 * failed call is logged yet changes nothing. The peek, put, erase and names calls skip that step,
 * letting a test arrange or inspect entries without leaving a trace or meeting an injected
 * failure.
 */
#include "support/memory_credential_store.hpp"

namespace orvel::testing {

// The caller must hold mu_, as this takes no lock. Failures match on operation and entry, not
// service: fail(Op::set, "a") makes set throw for "a" under every service, while get of "a" still
// works.
void MemoryCredentialStore::record(Op op, std::string_view service, std::string_view entry) {
  log_.push_back(Operation{op, std::string(service), std::string(entry)});
  if (failing_.count({op, std::string(entry)}) != 0) {
    throw platform::CredentialStoreError("injected failure");
  }
}

std::optional<std::string> MemoryCredentialStore::get(std::string_view service, std::string_view entry) {
  std::lock_guard<std::mutex> lock(mu_);
  record(Op::get, service, entry);
  auto it = entries_.find(Key(service, entry));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::set(std::string_view service, std::string_view entry, std::string_view value) {
  std::lock_guard<std::mutex> lock(mu_);
  record(Op::set, service, entry);
  entries_[Key(service, entry)] = std::string(value);
}

void MemoryCredentialStore::remove(std::string_view service, std::string_view entry) {
  std::lock_guard<std::mutex> lock(mu_);
  record(Op::remove, service, entry);
  // The entry is erased first; only when nothing was there does missing_delete_fails_ decide
  // between an error and a silent return.
  if (entries_.erase(Key(service, entry)) == 0 && missing_delete_fails_) {
    throw platform::CredentialNotFoundError("No such credential: " + std::string(entry));
  }
}

// Stays in force for every later matching call until heal(), which lifts all failures at once.
void MemoryCredentialStore::fail(Op op, const std::string& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  failing_.insert({op, entry});
}

void MemoryCredentialStore::heal() {
  std::lock_guard<std::mutex> lock(mu_);
  failing_.clear();
}

std::vector<MemoryCredentialStore::Operation> MemoryCredentialStore::log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

void MemoryCredentialStore::clear_log() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

// Entries come in call order, with repeats and failed attempts included; the service is dropped.
std::vector<std::string> MemoryCredentialStore::logged(Op op) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& o : log_) {
    if (o.op == op) out.push_back(o.entry);
  }
  return out;
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view service, std::string_view entry) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(Key(service, entry));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::put(std::string_view service, std::string_view entry, std::string_view value) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[Key(service, entry)] = std::string(value);
}

// Unlike remove(), accepts a missing entry whatever missing_delete_fails_ says.
void MemoryCredentialStore::erase(std::string_view service, std::string_view entry) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(Key(service, entry));
}

std::vector<std::string> MemoryCredentialStore::names(std::string_view service) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [key, value] : entries_) {
    if (key.first == service) out.push_back(key.second);
  }
  return out;
}

// Counts entries across all services.
std::size_t MemoryCredentialStore::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace orvel::testing
