#pragma once
// HubnessTracker: watches which node ids recall returns over a sliding window
// and picks out hubs, ids returned far more often than the rest (z-score of
// their count above a threshold). Each hub gets a dampening factor below 1.0
// that spreading multiplies into the activation passed to it; every other
// node keeps 1.0. Hubs are renewed only when the host calls detect_hubs.
//
// One plain mutex guards the window and counters; the hub map is immutable
// once installed and published atomically, so get_dampening_factor takes no
// lock and allocates nothing. Logs on "orvel.retrieval.hubness".
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/retrieval/recall_records.hpp"

namespace orvel::core {
class MemoryGraph;
}

namespace orvel::retrieval {

inline constexpr std::int64_t MAX_WINDOW_SIZE = 10000;
inline constexpr double HUB_Z_THRESHOLD = 3.0;
inline constexpr double MIN_DAMPENING = 0.2;
inline constexpr std::int64_t MAX_HUB_NODES = 50;
inline constexpr std::int64_t MIN_RETRIEVALS_FOR_DETECTION = 30;
inline constexpr double DETECTION_COOLDOWN_S = 60.0;

// One detected hub.
struct HubInfo {
  std::string node_id;
  std::int64_t retrieval_count = 0;
  double z_score = 0.0;           // rounded to 3 places
  double dampening_factor = 1.0;  // rounded to 4 places
  base::Timestamp detected_at{};
  std::string content_preview;    // first 60 characters of the content, or empty

  // Keys in field order; detected_at in ISO form.
  base::Json to_dict() const;
  // Throws base::ValueError naming every missing or mistyped field.
  static HubInfo from_dict(const base::Json& data);
};

// Where previews come from: a node's content, or nullopt when there is no such node.
class HubGraphProtocol {
 public:
  virtual ~HubGraphProtocol() = default;
  virtual std::optional<std::string> node_content(const std::string& node_id) = 0;
};

// Previews from a memory graph (which must outlive the adapter); looks nodes
// up with get_node under the graph's lock.
std::shared_ptr<HubGraphProtocol> make_hub_graph(core::MemoryGraph& graph);

class HubnessTracker final : public HubTrackerProtocol {
 public:
  // Arguments are stored as given; a negative window_size throws base::ValueError.
  explicit HubnessTracker(std::shared_ptr<HubGraphProtocol> graph = nullptr,
                          std::int64_t window_size = MAX_WINDOW_SIZE, double z_threshold = HUB_Z_THRESHOLD,
                          double min_dampening = MIN_DAMPENING, std::int64_t max_hubs = MAX_HUB_NODES,
                          std::int64_t min_retrievals = MIN_RETRIEVALS_FOR_DETECTION,
                          double detection_cooldown = DETECTION_COOLDOWN_S,
                          const base::Clock& clock = base::system_clock());
  ~HubnessTracker() override;
  HubnessTracker(const HubnessTracker&) = delete;
  HubnessTracker& operator=(const HubnessTracker&) = delete;

  // Appends one recall's ids (duplicates kept) and counts the recall; an
  // empty list changes nothing.
  void record_retrieval(const std::vector<std::string>& node_ids) override;
  // Renews the hub set from the window unless the cooldown holds it back
  // (then the current hubs); hubs strongest first.
  std::vector<HubInfo> detect_hubs(bool force = false);
  // The hub's factor, 1.0 for any other id. Lock-free, allocation-free.
  double get_dampening_factor(const std::string& node_id) override;
  // The logistic curve: 1.0 up to the threshold, then down towards the floor.
  double _compute_dampening(double z_score) const;

  // The health report (seven keys until the window holds min_retrievals entries, then eight).
  base::Json get_health_metrics();
  // Normalised Shannon entropy of the counts in [0, 1]; 0.5 for fewer than two ids.
  static double _compute_diversity(const std::map<std::string, std::int64_t>& counts);
  static double _compute_diversity(const std::vector<std::int64_t>& counts);
  // {"config", "state", "hubs"}.
  base::Json get_status();
  // Empties the window and the hub map; the settings stay.
  void reset();

  // The installed hubs in detection order.
  std::vector<HubInfo> current_hubs() const;
  std::int64_t total_retrievals() const;
  std::size_t window_entries() const;

 private:
  struct HubMap {
    std::vector<HubInfo> hubs;
    std::unordered_map<std::string, double> factor;
  };
  struct Counted;
  Counted count_window() const;  // with mu_ held
  void install(std::unique_ptr<const HubMap> map);  // with mu_ held
  const HubMap* acquire() const;
  void release() const;

  std::shared_ptr<HubGraphProtocol> graph_;
  const std::int64_t window_size_;
  const double z_threshold_;
  const double min_dampening_;
  const std::int64_t max_hubs_;
  const std::int64_t min_retrievals_;
  const double detection_cooldown_;
  const base::Clock& clock_;

  mutable std::mutex mu_;
  std::vector<std::string> ring_;  // grows to window_size_ entries, then wraps
  std::size_t head_ = 0;           // oldest entry
  std::size_t count_ = 0;
  double last_detection_time_ = 0.0;
  std::int64_t total_retrievals_ = 0;

  // Published hub map, readers in flight, and maps replaced while a reader
  // might still hold them (freed once no reader is in flight).
  std::atomic<const HubMap*> current_;
  mutable std::atomic<std::int64_t> readers_{0};
  std::vector<std::unique_ptr<const HubMap>> retired_;
  std::unique_ptr<const HubMap> owned_current_;
};

}  // namespace orvel::retrieval
