/*
 * Covers two pieces of process configuration: the registry of policies by spec kind, and read_env
 * with its optional legacy resolver. The registry is a local object, but the resolver is global,
 * so tests that install one must clear it before they end. Lookups in read_env go from the given
 * source or the process environment to the resolver and then to the default, with the resolver
 * left out when a source is given. Two threaded tests read while a writer keeps replacing entries.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvel/base/errors.hpp"
#include "orvel/core/env_reader.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/spec_policy.hpp"
#include "support/env_scope.hpp"

namespace orvel::core {
namespace {

// Answers the same rate for any node and any proposed rate, which lets a test tell registered
// policies apart.
class FixedRate : public SpecPolicy {
 public:
  explicit FixedRate(double r) : rate(r) {}
  std::optional<double> decay_rate(const MemoryNode&, double) override { return rate; }
  double rate;
};

TEST(NodeSpecPolicy, Registry) {
  PolicyRegistry reg;
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_FALSE(static_cast<bool>(reg));
  EXPECT_TRUE(reg.kinds().empty());
  EXPECT_EQ(reg.get("goal"), nullptr);

  // An empty and an absent kind are both refused with the same message, and the failed calls leave
  // the registry empty.
  for (std::optional<std::string_view> bad : {std::optional<std::string_view>(""),
                                               std::optional<std::string_view>()}) {
    try {
      reg.register_policy(bad, std::make_shared<SpecPolicy>());
      ADD_FAILURE();
    } catch (const base::ValueError& e) {
      EXPECT_STREQ(e.what(), "spec policy kind must be a non-empty string");
    }
  }
  EXPECT_EQ(reg.size(), 0u);

  auto first = std::make_shared<FixedRate>(0.1);
  auto second = std::make_shared<FixedRate>(0.2);
  reg.register_policy("goal", first);
  // This is a separate set, so kinds registered later do not appear in it.
  auto snapshot = reg.kinds();
  // Registering a kind again replaces its policy and does not add a second entry.
  reg.register_policy("goal", second);
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg.get("goal"), second);
  // A kind is taken literally: a single space is valid, and "GOAL" and "goal" are different keys.
  reg.register_policy(" ", first);
  reg.register_policy("GOAL", first);
  EXPECT_EQ(reg.size(), 3u);
  EXPECT_TRUE(static_cast<bool>(reg));
  EXPECT_EQ(reg.get(" "), first);
  EXPECT_EQ(reg.get("GOAL"), first);
  EXPECT_EQ(reg.get(""), nullptr);
  // Looking up an absent kind is a plain miss, so callers can pass on the result of
  // resolved_spec_kind unchecked.
  EXPECT_EQ(reg.get(std::nullopt), nullptr);
  EXPECT_TRUE(reg.contains("goal"));
  EXPECT_FALSE(reg.contains(""));
  EXPECT_FALSE(reg.contains(std::nullopt));
  EXPECT_FALSE(reg.contains("Goal"));
  EXPECT_EQ(snapshot, std::set<std::string>{"goal"});
  EXPECT_EQ(reg.kinds(), (std::set<std::string>{" ", "GOAL", "goal"}));

  SpecPolicy defaults;
  MemoryNode n("x");
  // The base policy returns an empty optional, meaning that it has no rate of its own to offer.
  EXPECT_FALSE(defaults.decay_rate(n, 0.005));
  EXPECT_EQ(reg.get(n.resolved_spec_kind()), nullptr);  // no spec, no policy
}

TEST(NodeSpecPolicyConcurrency, ReadsWhileRegistering) {
  PolicyRegistry reg;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i)
      reg.register_policy(fmt::format("k{}", i % 50), std::make_shared<FixedRate>(i));
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // A bounded number of reads: the registry's lock lets readers go first,
      // and readers spinning without end could hold the writer off for minutes.
      for (int step = 0; step < 2000 && !stop; ++step) {
        auto p = reg.get("k7");
        // The entry is missing until the writer reaches i = 7. Once obtained, the shared pointer
        // keeps the policy alive even if the writer replaces it.
        if (p) {
          EXPECT_TRUE(p->decay_rate(MemoryNode(MemoryNode::Bare{}), 0.0).has_value());
        }
        EXPECT_LE(reg.kinds().size(), 50u);
        (void)reg.contains("k3");
      }
    });
  writer.join();
  for (auto& r : readers) r.join();
  // 3000 registrations over i % 50 leave exactly 50 kinds.
  EXPECT_EQ(reg.size(), 50u);
}

// Keeps a resolver installed for one scope. The destructor clears the slot and does not restore an
// earlier resolver, so these scopes must not be nested.
class ResolverScope {
 public:
  explicit ResolverScope(LegacyResolver r) { set_legacy_resolver(std::move(r)); }
  ~ResolverScope() { set_legacy_resolver(nullptr); }
};

TEST(NodeEnvReader, ProcessEnvironmentAndResolver) {
  testing::EnvScope env;
  env.set("ORVEL_TEST_EMPTY", "");
  env.unset("ORVEL_TEST_ABSENT");
  // Declared before the scope because the resolver refers to both variables and must be gone
  // before they are.
  int calls = 0;
  std::string asked;
  ResolverScope scope([&](std::string_view name) -> std::optional<std::string> {
    ++calls;
    asked = std::string(name);
    if (name == "ORVEL_TEST_ABSENT") return std::string("from-legacy");
    return std::nullopt;
  });

  // A variable that is set but empty is an answer, so neither the resolver nor the default is
  // used.
  EXPECT_EQ(read_env("ORVEL_TEST_EMPTY", "dflt"), "");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(read_env("ORVEL_TEST_ABSENT", "dflt"), "from-legacy");
  EXPECT_EQ(asked, "ORVEL_TEST_ABSENT");
  env.unset("ORVEL_TEST_OTHER");
  EXPECT_EQ(read_env("ORVEL_TEST_OTHER", "dflt"), "dflt");
  EXPECT_EQ(read_env("ORVEL_TEST_OTHER"), std::nullopt);
  // One call for the absent variable and two for the other one; the set variable caused none.
  EXPECT_EQ(calls, 3);

  // A given source is never supplemented by the resolver.
  EnvSource src = {{"A", std::nullopt}, {"B", "b"}};
  EXPECT_EQ(read_env("ORVEL_TEST_ABSENT", "dflt", &src), "dflt");
  // A key present without a value counts as missing and takes the default.
  EXPECT_EQ(read_env("A", "dflt", &src), "dflt");
  EXPECT_EQ(read_env("B", "dflt", &src), "b");
  // Even an empty source replaces the process environment: the variable set above is not seen
  // through it.
  EnvSource empty;
  EXPECT_EQ(read_env("ORVEL_TEST_EMPTY", "dflt", &empty), "dflt");
  EXPECT_EQ(calls, 3);

  set_legacy_resolver(nullptr);
  EXPECT_EQ(read_env("ORVEL_TEST_ABSENT", "dflt"), "dflt");
  EXPECT_EQ(calls, 3);
}

TEST(NodeEnvReader, ResolverAnsweringEmptyTextAndErrors) {
  testing::EnvScope env;
  env.unset("ORVEL_TEST_X");
  {
    ResolverScope scope([](std::string_view) { return std::optional<std::string>(""); });
    // Empty text from the resolver is also an answer; an empty optional is what leads to the
    // default.
    EXPECT_EQ(read_env("ORVEL_TEST_X", "dflt"), "");
  }
  {
    ResolverScope scope([](std::string_view) -> std::optional<std::string> {
      throw base::Error("resolver failed");
    });
    // The resolver's exception passes through read_env and is not turned into the default.
    EXPECT_THROW(read_env("ORVEL_TEST_X"), base::Error);
  }
}

TEST(NodeEnvReaderConcurrency, ReadsWhileResolverIsReplaced) {
  testing::EnvScope env;
  env.unset("ORVEL_TEST_Y");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      if (i % 3 == 0) set_legacy_resolver(nullptr);
      else
        set_legacy_resolver([i](std::string_view) { return std::optional<std::string>("v"); });
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // A bounded number of reads: the resolver's lock is not fair, and
      // readers taking it back to back could hold the writer off for long.
      for (int step = 0; step < 2000 && !stop; ++step) {
        auto v = read_env("ORVEL_TEST_Y", "d");
        // A read sees either a complete resolver or none, so no third value is possible.
        EXPECT_TRUE(v == "v" || v == "d");
      }
    });
  writer.join();
  for (auto& r : readers) r.join();
  // The writer's last step, i = 1999, installs a resolver, which would otherwise remain for later
  // tests.
  set_legacy_resolver(nullptr);
}

}  // namespace
}  // namespace orvel::core
