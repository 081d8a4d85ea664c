// The key manager and rotation policies: the saved enforcer state in the
// credential store, the cached enforcer, the compliance report over stored
// key pairs, and enforcement that never touches a key entry.
#include <gtest/gtest.h>

#include "orvel/security/crypto/rotation_policy.hpp"
#include "security_crypto/crypto_test_util.hpp"
#include "security_crypto/key_manager_test_support.hpp"
#include "support/log_capture.hpp"

namespace kmt_policy {

namespace crypto = orvel::security::crypto;
namespace rotation = orvel::security::crypto::rotation;
using crypto::KeyStorageError;
using crypto::testing::error_of;
using kmt::kem_fields;
using kmt::ManagerFixture;
using kmt::Op;
using kmt::signing_fields;
using kmt::t0;
using kmt::TestKeyManager;

// Checks how rotation policies are kept and applied by the key manager. An enforcer is created or
// loaded, changed by the caller, then written as one JSON entry under the name below and cached by
// sync_policy_enforcer; a manager can also load it while being constructed. The compliance report
// takes an enforcer and a list of ids, loads the stored pairs and measures their age against the
// fixture's clock. The tests share the store, clock and manager of the fixture, so failures
// injected into the store stay in force until heal is called.
constexpr const char* kEntry = "policy:enforcer:state";
constexpr std::int64_t kDay = orvel::base::kMicrosPerDay;

// Adds nothing to the fixture; the separate type gives these tests their own suite name.
struct KeyManagerPolicyStore : ManagerFixture {};

TEST_F(KeyManagerPolicyStore, GetOrCreateSyncLoadAndDelete) {
  auto fresh = manager.get_or_create_policy_enforcer();
  EXPECT_EQ(fresh->policy_ids(), (std::vector<std::string>{"default-signing", "default-kem", "default-bios"}));
  // Passing false skips the default policies, so a store without saved state yields an enforcer
  // with none at all.
  EXPECT_TRUE(manager.get_or_create_policy_enforcer(false)->policy_ids().empty());
  // Creating an enforcer neither saves nor caches it; that takes an explicit sync.
  EXPECT_FALSE(manager.has_stored_policies());
  EXPECT_EQ(manager.get_cached_policy_enforcer(), nullptr);

  fresh->remove_policy("default-bios");
  fresh->assign_policy_to_key("k:signing", "default-kem");
  // Sync writes the entry and keeps the same shared pointer as the cached enforcer, so later
  // changes through fresh are seen by users of the cache but not by the store.
  manager.sync_policy_enforcer(fresh);
  EXPECT_TRUE(manager.has_stored_policies());
  EXPECT_EQ(manager.get_cached_policy_enforcer(), fresh);
  EXPECT_EQ(entry(kEntry), fresh->to_json());  // one entry, written whole
  const auto loaded = manager.load_policy_enforcer();
  ASSERT_NE(loaded, nullptr);
  // Loading builds a new object from the entry instead of handing out the cached one.
  EXPECT_NE(loaded, fresh);
  EXPECT_EQ(loaded->to_json(), fresh->to_json());
  // A stored enforcer gets no defaults.
  EXPECT_EQ(manager.get_or_create_policy_enforcer()->policy_ids(),
            (std::vector<std::string>{"default-signing", "default-kem"}));

  orvel::testing::LogCapture logs(spdlog::level::debug);
  manager.delete_policy_enforcer();
  EXPECT_FALSE(manager.has_stored_policies());
  // Deleting removes the stored entry alone; the cached enforcer stays in use until it is
  // replaced.
  EXPECT_EQ(manager.get_cached_policy_enforcer(), fresh);
  manager.delete_policy_enforcer();
  // Two deletes but one log line: the first one found the entry, the second only logs that it did
  // not.
  EXPECT_EQ(logs.count(spdlog::level::debug, "Policy enforcer state delete failed (may not exist): "), 1u);
}

TEST_F(KeyManagerPolicyStore, CorruptedAndUnreadableStates) {
  // An entry holding empty text counts as corrupted, not as missing, so get_or_create also refuses
  // instead of quietly replacing it with defaults.
  for (const char* text : {"{not json", ""}) {
    SCOPED_TRACE(text);
    put(kEntry, text);
    // Set when the error carries the parser's own exception nested inside it.
    bool nested = false;
    EXPECT_TRUE(error_of<KeyStorageError>([&] { manager.load_policy_enforcer(); }, &nested)
                    .starts_with("Corrupted policy enforcer data: "));
    EXPECT_TRUE(nested);
    EXPECT_TRUE(error_of<KeyStorageError>([&] { manager.get_or_create_policy_enforcer(); })
                    .starts_with("Corrupted policy enforcer data: "));
    EXPECT_TRUE(manager.has_stored_policies());
  }
  // Valid JSON that lacks a required member takes the other message, which ends with the name of
  // that member.
  put(kEntry, R"({"policies": {"p": {"policy_id": "p"}}})");
  EXPECT_EQ(error_of<KeyStorageError>([&] { manager.load_policy_enforcer(); }),
            "Failed to load policy enforcer: 'name'");
  put(kEntry, R"({"policies": null})");
  EXPECT_TRUE(error_of<KeyStorageError>([&] { manager.load_policy_enforcer(); })
                  .starts_with("Failed to load policy enforcer: "));
  store->fail(Op::get, kEntry);
  EXPECT_TRUE(error_of<KeyStorageError>([&] { manager.load_policy_enforcer(); })
                  .starts_with("Failed to load policy enforcer: "));
  // While reads fail, load throws but this query answers false, so false does not prove that no
  // entry exists.
  EXPECT_FALSE(manager.has_stored_policies());
  // Clears the read failure, leaving the write failure below as the only one in force.
  store->heal();
  store->fail(Op::set, kEntry);
  auto e = std::make_shared<rotation::PolicyEnforcer>(clock);
  EXPECT_EQ(error_of<KeyStorageError>([&] { manager.sync_policy_enforcer(e); }),
            "Failed to store policy enforcer: injected failure");
  // The cache is filled only after the write has succeeded; otherwise the manager would work with
  // policies that are lost at the next start.
  EXPECT_EQ(manager.get_cached_policy_enforcer(), nullptr);
}

TEST(KeyManagerPolicies, WithoutACredentialStore) {
  // The last argument asks for loading at construction, which must not throw even though there is
  // no store to load from.
  TestKeyManager manager(nullptr, orvel::base::system_clock(), true);
  EXPECT_EQ(manager.get_cached_policy_enforcer(), nullptr);
  rotation::PolicyEnforcer e;
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { manager.store_policy_enforcer(e); },
           [&] { manager.sync_policy_enforcer(std::make_shared<rotation::PolicyEnforcer>()); },
           [&] { manager.load_policy_enforcer(); }, [&] { manager.get_or_create_policy_enforcer(); }})
    EXPECT_EQ(error_of<KeyStorageError>(call), "keyring library not installed");
  // Deleting and asking are lenient without a store, unlike the four calls above.
  EXPECT_NO_THROW(manager.delete_policy_enforcer());
  EXPECT_FALSE(manager.has_stored_policies());
}

TEST(KeyManagerPolicies, AutoLoadAtConstruction) {
  kmt::ManagerState state;
  auto saved = state.manager.get_or_create_policy_enforcer();
  state.manager.store_policy_enforcer(*saved);
  TestKeyManager loading(state.store, state.clock, true);
  ASSERT_NE(loading.get_cached_policy_enforcer(), nullptr);
  EXPECT_EQ(loading.get_cached_policy_enforcer()->to_json(), saved->to_json());
  TestKeyManager not_loading(state.store, state.clock, false);
  EXPECT_EQ(not_loading.get_cached_policy_enforcer(), nullptr);

  // A broken entry must not keep a manager from being constructed: the error is logged and no
  // enforcer is cached.
  state.put(kEntry, "{broken");
  orvel::testing::LogCapture logs(spdlog::level::debug);
  TestKeyManager swallowing(state.store, state.clock, true);
  EXPECT_EQ(swallowing.get_cached_policy_enforcer(), nullptr);
  EXPECT_TRUE(logs.contains("Corrupted policy enforcer data"));
  // wipe_all leaves the cached enforcer.
  loading.set_master_key(crypto::Bytes(32, 1));
  loading.wipe_all();
  EXPECT_NE(loading.get_cached_policy_enforcer(), nullptr);
}

TEST_F(KeyManagerPolicyStore, ReportListsStoredKeyPairsAndTouchesNoKeyEntry) {
  manager.store_signing_keypair(crypto::SigningKeypair(signing_fields("host"), clock));
  auto kem = kem_fields("host");
  kem.version = 3;
  // Creation lies 200 days and activation 100 days before the start. With the clock moved 95 days
  // on, the age is 100 + 95 = 195 days; counted from creation it would be 295.
  kem.created_at = t0().plus_micros(-200 * kDay);
  kem.activated_at = t0().plus_micros(-100 * kDay);
  manager.store_kem_keypair(crypto::KEMKeypair(std::move(kem), clock));
  manager.update_kem_registry("host", 3);
  clock.set(t0().plus_micros(95 * kDay));

  auto enforcer = manager.get_or_create_policy_enforcer();
  // Cleared after the set-up writes, so the checks at the end see just what the report and the
  // blocking query did.
  store->clear_log();
  const auto report = manager.generate_compliance_report({"host", "nobody"}, *enforcer);
  // The two keys are the signing and the KEM pair of the first id; an id without pairs is skipped
  // and raises no error.
  EXPECT_EQ(report.total_keys, 2);
  ASSERT_EQ(report.active_violations.size(), 2u);
  // Signing: version 1, dated from its creation (95 days: overdue).
  EXPECT_EQ(report.active_violations[0].key_id, "host:signing");
  EXPECT_EQ(report.active_violations[0].violation_type, rotation::ViolationType::OVERDUE);
  EXPECT_EQ(report.active_violations[0].key_age_days, 95);
  // KEM: version 3, dated from its activation (195 days: critical).
  EXPECT_EQ(report.active_violations[1].key_id, "host:kem");
  EXPECT_EQ(report.active_violations[1].key_age_days, 195);
  // The overall status is that of the worst violation: one overdue and one critical key make a
  // critical report.
  EXPECT_EQ(report.overall_status, rotation::ComplianceStatus::CRITICAL);
  EXPECT_TRUE(manager.generate_compliance_report({}, *enforcer).active_violations.empty());

  // Blocking is an answer only: no key entry is written or removed.
  EXPECT_TRUE(enforcer->should_block_operation("host:kem", rotation::KeyType::KEM,
                                               report.active_violations[1].detected_at.plus_micros(-195 * kDay))
                  .first);
  EXPECT_TRUE(store->logged(Op::set).empty());
  EXPECT_TRUE(store->logged(Op::remove).empty());
  EXPECT_TRUE(manager.load_kem_keypair("host").has_value());
}

}  // namespace kmt_policy
