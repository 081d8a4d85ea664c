#include "security_crypto/fake_oqs/fake_oqs.hpp"

#include <cstdlib>
#include <memory>

#include "orvel/base/env.hpp"
#include "orvel/platform/shared_library.hpp"

namespace orvel::testing {

std::filesystem::path fake_oqs_library() { return ORVEL_FAKE_OQS_LIBRARY; }

const security::crypto::OqsBinding& fake_oqs_binding() {
  static const std::unique_ptr<security::crypto::OqsBinding> binding =
      security::crypto::OqsBinding::open(fake_oqs_library());
  return *binding;
}

int fake_oqs_init_count(const std::filesystem::path& library) {
  void* handle = platform::open_shared_library(library);
  auto count = reinterpret_cast<int (*)()>(platform::shared_library_symbol(handle, "fake_oqs_init_count"));
  return count != nullptr ? count() : -1;
}

FakeOqsSettings::~FakeOqsSettings() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      base::set_process_env(it->first, *it->second);
    else
      base::unset_process_env(it->first);
  }
}

FakeOqsSettings& FakeOqsSettings::set(const std::string& name, const std::string& value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  base::set_process_env(name, value);
  return *this;
}

}  // namespace orvel::testing
