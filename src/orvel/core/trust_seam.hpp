#pragma once
// The node model's view of the process-wide per-source trust tracker. The
// trust score asks it, at the moment it computes a score, for the learned
// adjustment of an external source. The write-classification module provides
// the real tracker and installs it (or a factory for it) here; without one, an
// empty tracker answers 0.0 for every source.
#include <functional>
#include <memory>
#include <string_view>

#include "orvel/core/node_enums.hpp"

namespace orvel::core {

class TrustTracker {
 public:
  virtual ~TrustTracker() = default;
  // The learned trust adjustment of the source (origin_id, origin_type): 0.0
  // for a source without a record, otherwise within [-0.3, 0.2]. Read-only;
  // must be safe to call from any thread.
  virtual double get_trust_adjustment(std::string_view origin_id,
                                      OriginType origin_type) const = 0;
};

// The process-wide tracker. The first call creates one through the installed
// factory (an empty tracker by default) and keeps it; later calls return that
// tracker until set_trust_tracker installs another. Safe from any thread.
std::shared_ptr<TrustTracker> get_trust_tracker();
// Installs `tracker` (null: the next get_trust_tracker creates a fresh one).
void set_trust_tracker(std::shared_ptr<TrustTracker> tracker);
// How get_trust_tracker creates the tracker when none is installed. Null
// restores the empty default.
using TrustTrackerFactory = std::function<std::shared_ptr<TrustTracker>()>;
void set_trust_tracker_factory(TrustTrackerFactory factory);

}  // namespace orvel::core
