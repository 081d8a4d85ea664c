#pragma once
// The operating system's credential store: text values kept under a service
// name and an entry name.
//
// Linux: the Secret Service (gnome-keyring, KeePassXC, ...) through libsecret.
// Items carry the attributes "service" and "entry"; values go to one
// collection (by default the "default" alias, i.e. the user's login keyring)
// and are looked up in all of them. Every call waits a bounded time: a
// missing provider, a locked collection whose unlock prompt cannot be shown,
// or a service that does not answer is an error, never a hang.
//
// Nothing ever falls back to a file.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/errors.hpp"

namespace orvel::platform {

// The store failed: no provider, a locked collection, a time-out, a refusal
// of the operating system, a name or value it cannot hold.
class CredentialStoreError : public orvel::base::Error {
 public:
  using Error::Error;
};

// remove() of an entry that does not exist.
class CredentialNotFoundError : public CredentialStoreError {
 public:
  using CredentialStoreError::CredentialStoreError;
};

// Three operations on text values. Implementations are safe to call from
// several threads; a sequence of calls is not a transaction.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The text last written under (service, entry), unchanged; nothing when
  // there is no such entry. Absent and the empty text are different answers.
  virtual std::optional<std::string> get(std::string_view service, std::string_view entry) = 0;
  // Creates the entry or replaces its text.
  virtual void set(std::string_view service, std::string_view entry, std::string_view value) = 0;
  // Removes the entry; CredentialNotFoundError when there is none.
  virtual void remove(std::string_view service, std::string_view entry) = 0;
};

// Whether this build has an operating-system store (Linux).
#if defined(__linux__)
inline constexpr bool CREDENTIAL_STORE_SUPPORTED = true;
#else
inline constexpr bool CREDENTIAL_STORE_SUPPORTED = false;
#endif

struct CredentialStoreOptions {
  // Secret Service collection new items go to: an alias ("default",
  // "session" for the in-memory one, "login") or a collection object path.
  std::string collection = "default";
  // Longest wait for one call, including service start-up and prompts.
  std::chrono::milliseconds timeout{30'000};
};

// The operating system's store, or nullptr where this build has none.
// Opening connects to nothing: a missing service shows in the first call.
std::shared_ptr<CredentialStore> open_os_credential_store(const CredentialStoreOptions& options = {});

}  // namespace orvel::platform
