#pragma once
// The reclaim's step hook, set for a scope: a test fails or holds a store's
// rebuild or its log's fold where it needs to.
#include <functional>
#include <string>
#include <string_view>

#include "orvel/storage/pending_reclaim.hpp"

namespace orvel::testing {

struct StepHook {
  explicit StepHook(std::function<void(std::string_view, const std::string&)> hook) {
    storage::set_reclaim_step_hook(std::move(hook));
  }
  ~StepHook() { storage::set_reclaim_step_hook(nullptr); }
  StepHook(const StepHook&) = delete;
  StepHook& operator=(const StepHook&) = delete;
};

}  // namespace orvel::testing
