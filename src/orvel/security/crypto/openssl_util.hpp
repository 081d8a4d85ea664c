#pragma once
// OpenSSL plumbing shared by the crypto sources (not part of the public API).
#include <stdexcept>
#include <string>

namespace orvel::security::crypto::detail {

// A failure reported by OpenSSL; the message is the first error on the
// thread's error queue (or `what_failed` when the queue is empty). The queue
// is cleared so that stale errors never leak into a later call.
class OpenSslError : public std::runtime_error {
 public:
  explicit OpenSslError(const std::string& what_failed);
};

// Clears the thread's OpenSSL error queue.
void clear_openssl_errors() noexcept;

}  // namespace orvel::security::crypto::detail
