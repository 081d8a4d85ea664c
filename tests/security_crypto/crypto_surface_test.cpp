// The crypto package surface: the availability flags as the back ends
// answer them, and the floor on the post-quantum binding's loggers.
#include <gtest/gtest.h>

#include <type_traits>

#include "orvel/security/crypto/crypto.hpp"
#include "security_crypto/fake_oqs/fake_oqs.hpp"
#include "support/log_capture.hpp"

namespace orvel::security::crypto {
namespace {

static_assert(std::is_same_v<PolicyKeyType, rotation::KeyType>);

TEST(CryptoSurface, FlagsFollowWhatTheLibraryOffers) {
  {
    orvel::testing::WithoutOqs none;
    const CryptoAvailability a = compute_crypto_availability();
    EXPECT_TRUE(a.CRYPTOGRAPHY_AVAILABLE);
    EXPECT_TRUE(a.ARGON2_AVAILABLE);
    EXPECT_FALSE(a.KYBER_AVAILABLE);
    EXPECT_FALSE(a.HYBRID_KEM_AVAILABLE);
    EXPECT_FALSE(a.HYBRID_KEM_DEFAULT);
    EXPECT_FALSE(a.DILITHIUM_AVAILABLE);
    EXPECT_EQ(a.MEMORY_LOCK_AVAILABLE, MEMORY_LOCK_AVAILABLE);
  }
  {
    // Only the new KEM name: the probes ask for "Kyber1024", so no KEM flag.
    orvel::testing::FakeOqsSettings settings;
    settings.kems("ML-KEM-1024").sigs("ML-DSA-65");
    orvel::testing::WithFakeOqs fake;
    const CryptoAvailability a = compute_crypto_availability();
    EXPECT_FALSE(a.KYBER_AVAILABLE);
    EXPECT_FALSE(a.HYBRID_KEM_AVAILABLE);
    EXPECT_EQ(a.HYBRID_KEM_DEFAULT, a.HYBRID_KEM_AVAILABLE);
    EXPECT_TRUE(a.DILITHIUM_AVAILABLE);
    EXPECT_TRUE(is_hybrid_kem_available("ML-KEM-1024"));
  }
  {
    orvel::testing::FakeOqsSettings settings;
    settings.kems("Kyber1024").sigs("");
    orvel::testing::WithFakeOqs fake;
    const CryptoAvailability a = compute_crypto_availability();
    EXPECT_TRUE(a.KYBER_AVAILABLE);
    EXPECT_TRUE(a.HYBRID_KEM_AVAILABLE);
    EXPECT_TRUE(a.HYBRID_KEM_DEFAULT);
    EXPECT_FALSE(a.DILITHIUM_AVAILABLE);
    // A failing query answers false for the KEM probes, never an error.
    orvel::testing::FakeOqsSettings failing;
    failing.fail("kem_list");
    EXPECT_NO_THROW(compute_crypto_availability());
  }
  EXPECT_EQ(&crypto_availability(), &crypto_availability());
}

// "<level> from <logger>!": no logger's message is part of another's.
std::string tagged(const char* level, const char* logger) { return std::string(level) + " from " + logger + "!"; }

TEST(CryptoSurface, BindingLoggersKeepWarningsAndWorse) {
  orvel::testing::LogCapture logs(spdlog::level::trace);
  for (const char* name : {"oqs", "oqs.oqs", "oqs.other"}) {
    detail::quiet_log(name, spdlog::level::debug, tagged("debug", name));
    detail::quiet_log(name, spdlog::level::info, tagged("info", name));
    detail::quiet_log(name, spdlog::level::warn, tagged("warning", name));
    detail::quiet_log(name, spdlog::level::critical, tagged("critical", name));
  }
  for (const char* name : {"oqs", "oqs.oqs"}) {
    EXPECT_FALSE(logs.contains(tagged("debug", name)));
    EXPECT_FALSE(logs.contains(tagged("info", name)));
    EXPECT_EQ(logs.count(spdlog::level::warn, tagged("warning", name)), 1u);
    EXPECT_EQ(logs.count(spdlog::level::critical, tagged("critical", name)), 1u);
  }
  // Another logger below "oqs" has no floor.
  EXPECT_EQ(logs.count(spdlog::level::debug, tagged("debug", "oqs.other")), 1u);
}

}  // namespace
}  // namespace orvel::security::crypto
