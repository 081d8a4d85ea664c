#include "orvel/core/trust_seam.hpp"

#include "orvel/core/shared_slot.hpp"

namespace orvel::core {

namespace {

// Holds no records: every source is unknown and adjusts by 0.0.
class EmptyTrustTracker final : public TrustTracker {
 public:
  double get_trust_adjustment(std::string_view, OriginType) const override { return 0.0; }
};

SharedSlot<TrustTracker>& tracker_slot() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static SharedSlot<TrustTracker>& slot = *new SharedSlot<TrustTracker>;
  return slot;
}

SharedSlot<const TrustTrackerFactory>& factory_slot() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static SharedSlot<const TrustTrackerFactory>& slot = *new SharedSlot<const TrustTrackerFactory>;
  return slot;
}

}  // namespace

std::shared_ptr<TrustTracker> get_trust_tracker() {
  auto& slot = tracker_slot();
  if (auto current = slot.load()) return current;
  std::shared_ptr<TrustTracker> fresh;
  if (auto factory = factory_slot().load(); factory && *factory) fresh = (*factory)();
  if (!fresh) fresh = std::make_shared<EmptyTrustTracker>();
  // Two first callers may race: the one that lands first is kept by both.
  return slot.store_if_empty(std::move(fresh));
}

void set_trust_tracker(std::shared_ptr<TrustTracker> tracker) {
  tracker_slot().store(std::move(tracker));
}

void set_trust_tracker_factory(TrustTrackerFactory factory) {
  if (!factory) {
    factory_slot().store(nullptr);
    return;
  }
  factory_slot().store(std::make_shared<const TrustTrackerFactory>(std::move(factory)));
}

}  // namespace orvel::core
