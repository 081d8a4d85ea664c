#pragma once
// Auto-persist tests: a real graph, a scripted fake backend, a fake clock,
// log capture, and the flush results and errors the callbacks received.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/core/graph.hpp"
#include "orvel/storage/auto_persist.hpp"
#include "storage/fake_backend.hpp"
#include "storage/node_factory.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/wait_until.hpp"

namespace orvel::testing {

using Answer = FakeBackend::Answer;

class AutoPersistFixture : public ::testing::Test {
 protected:
  FakeClock clock{base::from_civil(2026, 3, 1, 9)};
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(clock);
  core::MemoryGraph graph{nullptr, nullptr, nullptr, clock};
  LogCapture logs{spdlog::level::info};

  // What the callbacks received (they may run on the flush thread).
  std::mutex seen_mu;
  std::vector<storage::FlushResult> flushed;
  std::vector<std::string> errors;

  std::unique_ptr<storage::AutoPersistManager> make(storage::PersistMode mode,
                                                    double flush_interval = 5.0,
                                                    double stop_wait = 10.0) {
    return std::make_unique<storage::AutoPersistManager>(
        graph, *backend, mode, flush_interval,
        [this](const storage::FlushResult& r) {
          std::lock_guard held(seen_mu);
          flushed.push_back(r);
        },
        [this](const std::exception& e) {
          std::lock_guard held(seen_mu);
          errors.push_back(e.what());
        },
        clock, stop_wait);
  }

  std::size_t flushes_seen() {
    std::lock_guard held(seen_mu);
    return flushed.size();
  }
  std::vector<std::string> errors_seen() {
    std::lock_guard held(seen_mu);
    return errors;
  }

  std::shared_ptr<core::MemoryNode> node(const std::string& id, const std::string& content = {}) {
    return make_node(content.empty() ? "the memory called " + id : content, {}, id, clock);
  }

  bool pending(core::DeltaSet set, const std::string& id) const { return graph.delta_contains(set, id); }

  // The stored content of a node, or "<none>".
  std::string stored_content(const std::string& id) {
    auto n = backend->load_node(id);
    return n ? n->content : "<none>";
  }
};

// Polls `done` until it holds or a few seconds pass.
inline bool eventually(const std::function<bool()>& done) {
  return wait_until(done, std::chrono::seconds(10), std::chrono::milliseconds(1));
}

}  // namespace orvel::testing
