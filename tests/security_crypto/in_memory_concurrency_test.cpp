// Openings on several threads, each with the timer executor, while the key
// is rotated: every opening reads the right text and every entry ends
// re-encrypted under the last key.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "orvel/platform/delayed_executor.hpp"
#include "orvel/security/crypto/in_memory.hpp"
#include "support/num_id.hpp"

namespace orvel::security::crypto {
namespace {

TEST(InMemoryConcurrency, OpeningsDuringRotation) {
  InMemoryEncryptionConfig config;
  config.re_encrypt_delay_s = 0.001;
  auto manager = std::make_shared<InMemoryEncryptionManager>(config);
  manager->set_session_key(Bytes(32, 1));
  constexpr int kNodes = 40;
  for (int i = 0; i < kNodes; ++i) manager->encrypt_content(orvel::testing::num_id("n", i), orvel::testing::num_id("text-", i));

  orvel::platform::TimerThreadExecutor timer;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      orvel::platform::DelayedExecutorScope scope(timer);
      int i = t;
      // A bounded number of openings, so that the rotations are never held
      // off for long by openings that follow each other without end.
      for (int step = 0; step < 2000 && !stop.load(); ++step) {
        const int k = i++ % kNodes;
        if (manager->decrypt_content(orvel::testing::num_id("n", k), "test").get_str() != orvel::testing::num_id("text-", k))
          ++wrong;
      }
    });
  }
  for (std::uint8_t round = 2; round < 12; ++round) manager->rotate_key(Bytes(32, round));
  stop = true;
  for (auto& r : readers) r.join();
  timer.stop();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(manager->get_stats().total_key_rotations, 10);
  for (int i = 0; i < kNodes; ++i) manager->re_encrypt_now(orvel::testing::num_id("n", i));
  EXPECT_EQ(manager->get_stats().currently_decrypted, 0);
  for (const auto& id : manager->node_ids())
    EXPECT_NO_THROW(decrypt_aes_gcm(manager->get_entry(id)->encrypted_data, Bytes(32, 11), id));
}

}  // namespace
}  // namespace orvel::security::crypto
