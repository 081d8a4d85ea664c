#include "orvel/security/crypto/openssl_util.hpp"

#include <openssl/err.h>

namespace orvel::security::crypto::detail {

namespace {

std::string take_error_text(const std::string& what_failed) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what_failed;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(code);
  // The reason alone reads best ("invalid key length"); the full string is
  // the fallback when OpenSSL has no text for the code.
  return reason != nullptr ? std::string(reason) : std::string(buf);
}

}  // namespace

OpenSslError::OpenSslError(const std::string& what_failed)
    : std::runtime_error(take_error_text(what_failed)) {}

void clear_openssl_errors() noexcept { ERR_clear_error(); }

}  // namespace orvel::security::crypto::detail
