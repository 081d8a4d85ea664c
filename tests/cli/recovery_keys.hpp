// The recovery keys a command shows, and which of them open a store.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "orvel/server/setup.hpp"
#include "orvel/storage/encryption.hpp"
#include "storage/encryption_fixture.hpp"

namespace orvel::cli::testing {

// The recovery keys in `text`: base32 groups joined by "-".
inline std::vector<std::string> keys_in(const std::string& text) {
  std::vector<std::string> keys;
  std::string token;
  const auto end_token = [&] {
    if (token.size() >= 40 && std::count(token.begin(), token.end(), '-') >= 5) keys.push_back(token);
    token.clear();
  };
  for (const char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7') || c == '-')
      token.push_back(c);
    else
      end_token();
  }
  end_token();
  return keys;
}

// The store's `metadata` value of `key`; empty where it has none.
inline std::string meta_value(const std::filesystem::path& db, const std::string& key) {
  const auto meta = server::_read_meta(db.string());
  const auto it = meta.find(key);
  return it == meta.end() ? std::string() : it->second;
}

// How many of `keys` open the store's recovery door.
inline int keys_that_open(const std::filesystem::path& db, const std::vector<std::string>& keys) {
  const std::string wrapped = meta_value(db, "wrapped_dek_recovery");
  if (wrapped.empty()) return 0;
  int opening = 0;
  for (const auto& key : keys) {
    storage::StorageEncryptionManager manager;
    try {
      manager.unlock_from_recovery(key, orvel::testing::unb64(wrapped));
      if (manager.is_unlocked()) ++opening;
    } catch (const std::exception&) {
      // another store's key, or one never stored
    }
  }
  return opening;
}

}  // namespace orvel::cli::testing
