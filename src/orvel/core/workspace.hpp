#pragma once
// The workspace: a small, capacity-bounded set of memory node ids that are
// active right now. Producers nominate a node with signal strengths; the
// manager boosts a resident, admits a newcomer while there is room, and
// otherwise lets it compete against the weakest residents. Activations decay
// with a half-life and are read lazily; a host calls tick() to write the
// decay back and drop faded residents.
//
// WorkspaceAwareMixin lets an agent order its candidate nodes by workspace
// activation once a host attaches a manager.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/ordered_map.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/env_reader.hpp"
#include "orvel/core/json_box.hpp"
#include "orvel/core/shared_slot.hpp"

namespace orvel::core {

// The six signals a nomination may carry, in weight order.
inline constexpr std::array<std::string_view, 6> SIGNAL_KEYS = {"recall", "event",  "agent",
                                                                "goal",   "affect", "recency"};

// The switch a host consults before building a workspace.
inline constexpr std::string_view WORKSPACE_ENV_FLAG = "ORVEL_WORKSPACE_ENABLED";

// True when ORVEL_WORKSPACE_ENABLED, stripped and lower-cased, is "1", "true",
// "yes" or "on". With `env` given only that map is consulted; without it the
// process environment (and a host's legacy resolver) is read.
bool workspace_enabled_from_env(const EnvSource* env = nullptr);

// Signal name to strength in [0, 1]. A key given twice counts with its last
// value, as in a dict literal.
using WorkspaceSignals = std::vector<std::pair<std::string, double>>;
// Node id to activation, in entry order.
using WorkspaceView = base::OrderedMap<std::string, double>;
// Source name to number of nominations, in first-seen order.
using WorkspaceSourceCounts = base::OrderedMap<std::string, std::int64_t>;

// Immutable settings of a workspace. Every way of making one normalises the
// capacity into 16..64 and validates the rest; an invalid value throws
// base::ValueError and nothing is made.
class WorkspaceConfig {
 public:
  struct Fields {
    std::int64_t capacity = 32;
    double half_life_s = 1800.0;
    double min_dwell_s = 120.0;
    double entry_margin = 1.1;
    double pressure_override = 2.0;
    double floor_activation = 0.05;
    double max_activation = 2.0;
    std::int64_t history_size = 64;
    double decay_tick_s = 60.0;
    double w_recall = 1.0;
    double w_event = 0.8;
    double w_agent = 0.6;
    double w_goal = 0.7;
    double w_affect = 0.4;
    double w_recency = 0.3;
    friend bool operator==(const Fields&, const Fields&) = default;
  };
  // (field name, new value), applied in order.
  using Changes = std::vector<std::pair<std::string, double>>;

  WorkspaceConfig() = default;  // the defaults
  static WorkspaceConfig make(const Fields& fields);
  // A copy with the named fields replaced, normalised and validated like a new
  // configuration; this one is left as it is. An unknown name throws
  // base::TypeError.
  WorkspaceConfig with_changes(const Changes& changes) const;

  std::int64_t capacity() const { return f_.capacity; }
  double half_life_s() const { return f_.half_life_s; }
  double min_dwell_s() const { return f_.min_dwell_s; }
  double entry_margin() const { return f_.entry_margin; }
  double pressure_override() const { return f_.pressure_override; }
  double floor_activation() const { return f_.floor_activation; }
  double max_activation() const { return f_.max_activation; }
  std::int64_t history_size() const { return f_.history_size; }
  double decay_tick_s() const { return f_.decay_tick_s; }
  double w_recall() const { return f_.w_recall; }
  double w_event() const { return f_.w_event; }
  double w_agent() const { return f_.w_agent; }
  double w_goal() const { return f_.w_goal; }
  double w_affect() const { return f_.w_affect; }
  double w_recency() const { return f_.w_recency; }
  const Fields& fields() const { return f_; }

  // A fresh map from each signal key to its weight, in SIGNAL_KEYS order.
  base::OrderedMap<std::string, double> weights() const;
  // The weight of one signal key (which must be one of SIGNAL_KEYS).
  double weight(std::string_view key) const;
  // The value of a field by name, as a number; throws base::TypeError for an
  // unknown name.
  double field(std::string_view name) const;

  friend bool operator==(const WorkspaceConfig&, const WorkspaceConfig&) = default;

 private:
  explicit WorkspaceConfig(const Fields& f) : f_(f) {}
  Fields f_;
};

// One resident of the workspace; changed only by its manager, under its lock.
struct WorkspaceItem {
  std::string node_id;
  double activation = 0.0;  // as of _anchor_mono
  base::Timestamp entered_at;
  base::Timestamp last_boost_at;
  std::int64_t boost_count = 0;
  WorkspaceSourceCounts sources;
  std::string entry_reason;
  double _entered_mono = 0.0;  // manager clock at entry: basis of the dwell
  double _anchor_mono = 0.0;   // manager clock when activation was last set
};

// The outcome of one nomination.
struct NominationResult {
  bool accepted = false;
  std::string action;  // "entered", "boosted", "rejected_weak", "rejected_protected"
  double score = 0.0;
  std::optional<std::string> evicted_node_id;
};

// One resident as a snapshot shows it.
struct WorkspaceSnapshotItem {
  std::string node_id;
  double activation = 0.0;  // rounded to 4 places
  std::string entered_at;
  std::string last_boost_at;
  std::int64_t boost_count = 0;
  WorkspaceSourceCounts sources;  // a copy taken with the snapshot
  std::string entry_reason;
};

// The workspace at one instant; a value, never changed after it is built.
struct WorkspaceSnapshot {
  std::string timestamp;
  std::int64_t occupancy = 0;
  std::int64_t capacity = 0;
  std::vector<WorkspaceSnapshotItem> items;  // most active first

  // {"timestamp", "occupancy", "capacity", "items": [{"node_id", "activation",
  // "entered_at", "last_boost_at", "boost_count", "sources", "entry_reason"}]}
  base::Json to_dict() const;
  // to_dict() as one line of JSON text, Python's default layout.
  std::string to_json() const;
};

// One field changed by apply_tuning.
struct WorkspaceTuningChange {
  std::string name;
  double old_value = 0.0;
  double new_value = 0.0;
};

class WorkspaceManager {
 public:
  // The only fields apply_tuning may change, in code-point order.
  static constexpr std::array<std::string_view, 4> TUNABLE_FIELDS = {
      "entry_margin", "floor_activation", "half_life_s", "min_dwell_s"};

  // The clock's monotonic() times dwell and decay, its now() stamps records;
  // it must outlive the manager.
  explicit WorkspaceManager(WorkspaceConfig config = {},
                            const base::Clock& clock = base::system_clock());
  WorkspaceManager(const WorkspaceManager&) = delete;
  WorkspaceManager& operator=(const WorkspaceManager&) = delete;
  ~WorkspaceManager();

  WorkspaceConfig config() const;

  // The weighted mean of the signal strengths over all six weights, in [0, 1].
  // Throws base::ValueError for an unknown key or a strength outside [0, 1].
  double compose_score(const WorkspaceSignals& signals) const;

  // Boosts, admits or lets the node compete; the score is composed before
  // anything changes, so a refused signal leaves the workspace as it was.
  NominationResult nominate(const std::string& node_id, const WorkspaceSignals& signals,
                            const std::string& source, const std::string& reason = "");
  // True when the node was resident and has been taken out.
  bool remove(const std::string& node_id);

  // Writes the decay into every resident and drops those below the floor;
  // returns how many were dropped.
  std::int64_t tick();

  // Effective activation now, 0.0 for a node that is not resident.
  double activation_of(const std::string& node_id) const;
  // Residents with an effective activation above 0.0, rounded to 4 places.
  WorkspaceView view() const;
  WorkspaceSnapshot snapshot() const;
  // The 17-key statistics mapping.
  base::Json stats() const;
  // Entry, eviction, removal and floor-drop records, oldest first.
  std::vector<base::Json> history() const;
  // Influence records, oldest first.
  std::vector<base::Json> influence() const;
  // A caller reports one application of the workspace's bias to its work.
  void record_influence(const std::string& source, std::int64_t boosted,
                        std::int64_t considered);

  // Replaces tunable fields while the manager runs. A name outside
  // TUNABLE_FIELDS throws base::ValueError before anything changes; a value
  // the configuration refuses throws its error and the old one stays.
  std::vector<WorkspaceTuningChange> apply_tuning(const WorkspaceConfig::Changes& changes);

  // Residents, including faded ones no tick has dropped yet.
  std::size_t size() const;
  bool contains(const std::string& node_id) const;

  // The effective activation of an item at clock reading `now`.
  double _effective(const WorkspaceItem& item, double now) const;

 private:
  // Steps of a nomination; the caller holds lock_.
  NominationResult _boost(WorkspaceItem& item, double score, const std::string& source,
                          double now);
  void _enter(const std::string& node_id, double score, const std::string& source,
              const std::string& reason, double now);
  NominationResult _compete(const std::string& node_id, double score, const std::string& source,
                            const std::string& reason, double now);
  void _evict(const WorkspaceItem& item, double now, const std::string& challenger = "");
  void append_history(base::Json record);

  mutable std::recursive_mutex lock_;
  WorkspaceConfig config_;
  const base::Clock& clock_;
  base::OrderedMap<std::string, WorkspaceItem> items_;
  const std::int64_t log_size_;  // history_size at construction
  std::deque<JsonBox> history_;
  std::deque<JsonBox> influence_;
  std::int64_t total_entries_ = 0;
  std::int64_t total_evictions_ = 0;
  std::int64_t total_floor_drops_ = 0;
  std::int64_t total_boosts_ = 0;
  std::int64_t total_rejections_ = 0;
  std::int64_t total_removals_ = 0;
  std::int64_t total_bias_applications_ = 0;
  std::int64_t total_bias_influenced_ = 0;
};

// A base for agents that order their candidate nodes by workspace activation.
// Until a host attaches a manager, orderings return their input unchanged.
// The manager is published atomically: a call running while the host swaps or
// detaches it works with one whole manager, kept alive to the call's end.
class WorkspaceAwareMixin {
 public:
  // Replaces the manager; nullptr detaches.
  void set_workspace_manager(std::shared_ptr<WorkspaceManager> manager) {
    workspace_manager_.store(std::move(manager));
  }

 protected:
  ~WorkspaceAwareMixin() = default;

  // The attached manager's view; empty without one or when the view fails.
  WorkspaceView _get_workspace_view() const;

  // The highest activation among the ids, capped at 1.0 (0.0 for an empty
  // view). Without a view, the manager's is taken.
  double _workspace_relevance(const std::vector<std::string>& node_ids,
                              const WorkspaceView* view = nullptr) const;

  // The nodes from most to least active in the workspace, activations of 1.0
  // and above counting as 1.0; ties, nodes absent from the view and nodes
  // without an id keep their input order. An empty view hands the list back
  // as it came. Elements carry their id as `e->id` (node pointers) or `e.id`.
  template <typename T>
  std::vector<T> _prioritize_by_workspace(std::vector<T> nodes,
                                          const WorkspaceView* view = nullptr) const;

 private:
  template <typename T>
  static const std::string* element_id(const T& e) {
    if constexpr (requires { e->id; }) {
      return e ? &e->id : nullptr;
    } else if constexpr (requires { e.id; }) {
      return &e.id;
    } else {
      return nullptr;
    }
  }

  SharedSlot<WorkspaceManager> workspace_manager_;
};

template <typename T>
std::vector<T> WorkspaceAwareMixin::_prioritize_by_workspace(std::vector<T> nodes,
                                                             const WorkspaceView* view) const {
  WorkspaceView fetched;
  if (!view) {
    fetched = _get_workspace_view();
    view = &fetched;
  }
  if (view->empty()) return nodes;
  std::vector<std::pair<double, std::size_t>> keys;
  keys.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    double key = 0.0;
    if (const std::string* id = element_id(nodes[i]); id && !id->empty()) {
      const double* v = view->find(*id);
      key = -std::min(1.0, v ? *v : 0.0);
    }
    keys.emplace_back(key, i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> out;
  out.reserve(nodes.size());
  for (const auto& k : keys) out.push_back(std::move(nodes[k.second]));
  return out;
}

}  // namespace orvel::core
