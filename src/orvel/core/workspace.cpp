/*
 * Keeps a bounded set of node ids, each with an activation that halves every half_life_s seconds.
 * WorkspaceManager::nominate turns a caller's signals into one score and then boosts the item,
 * lets it enter, or makes it compete for a place once capacity is reached. Decay is worked out on
 * reading from a stored activation and its anchor time; _boost and tick write both back together,
 * and tick also drops items below the floor. The monotonic clock drives decay and dwell, while the
 * wall clock stamps items and records. The manager's state is guarded by lock_, and
 * WorkspaceAwareMixin reads a view of it to judge how relevant given ids are.
 */
#include "orvel/core/workspace.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"

namespace orvel::core {

namespace {

using WsFields = WorkspaceConfig::Fields;

const base::Logger& workspace_logger() {
  static const base::Logger& log = base::get_logger("orvel.core.workspace");
  return log;
}

// The floating fields a change may name, in field order.
struct WorkspaceFloatField {
  std::string_view name;
  double WsFields::*member;
};
// Pointers to members let one table serve reading in field() and writing in with_changes().
// capacity and history_size are integers with rules of their own, so both methods handle them
// before looking here.
constexpr std::array<WorkspaceFloatField, 13> WORKSPACE_FLOAT_FIELDS = {{
    {"half_life_s", &WsFields::half_life_s},
    {"min_dwell_s", &WsFields::min_dwell_s},
    {"entry_margin", &WsFields::entry_margin},
    {"pressure_override", &WsFields::pressure_override},
    {"floor_activation", &WsFields::floor_activation},
    {"max_activation", &WsFields::max_activation},
    {"decay_tick_s", &WsFields::decay_tick_s},
    {"w_recall", &WsFields::w_recall},
    {"w_event", &WsFields::w_event},
    {"w_agent", &WsFields::w_agent},
    {"w_goal", &WsFields::w_goal},
    {"w_affect", &WsFields::w_affect},
    {"w_recency", &WsFields::w_recency},
}};

// The weight members in SIGNAL_KEYS order.
constexpr std::array<double WsFields::*, 6> WORKSPACE_WEIGHTS = {
    &WsFields::w_recall, &WsFields::w_event,  &WsFields::w_agent,
    &WsFields::w_goal,   &WsFields::w_affect, &WsFields::w_recency};

// A double holds 2**63 exactly but not 2**63 - 1, so the limit is tested with >=, and the largest
// double that passes still fits std::int64_t.
constexpr double kWorkspaceInt64Limit = 9223372036854775808.0;  // 2**63

const WorkspaceFloatField* find_float_field(std::string_view name) {
  for (const auto& f : WORKSPACE_FLOAT_FIELDS)
    if (f.name == name) return &f;
  return nullptr;
}

[[noreturn]] void throw_unknown_field(std::string_view name) {
  throw base::TypeError(fmt::format("WorkspaceConfig has no field {}", base::py_repr(name)));
}

// Capacity is clamped into 16..64, never refused.
std::int64_t clamp_capacity(std::int64_t capacity) { return std::clamp<std::int64_t>(capacity, 16, 64); }

// The checks every configuration passes, in order; the first failure throws.
// `history_size` is the value as given (a change may carry a fraction).
void check_workspace_fields(const WsFields& f, double history_size) {
  const std::pair<std::string_view, double> positive[] = {
      {"half_life_s", f.half_life_s},       {"min_dwell_s", f.min_dwell_s},
      {"entry_margin", f.entry_margin},     {"pressure_override", f.pressure_override},
      {"floor_activation", f.floor_activation}, {"max_activation", f.max_activation},
      {"history_size", history_size},       {"decay_tick_s", f.decay_tick_s},
  };
  // `!(v > 0)` also refuses NaN, which would otherwise poison every score.
  for (const auto& [name, v] : positive)
    if (!(v > 0)) throw base::ValueError(fmt::format("WorkspaceConfig.{} must be > 0", name));
  if (f.entry_margin < 1.0)
    throw base::ValueError(
        "WorkspaceConfig.entry_margin must be >= 1.0 (a margin below 1 rewards weaker "
        "challengers)");
  // WORKSPACE_WEIGHTS and SIGNAL_KEYS are matched by index, so both must keep the same order and
  // length. Zero is allowed, even for all weights at once; compose_score handles that case.
  for (std::size_t i = 0; i < SIGNAL_KEYS.size(); ++i) {
    const double w = f.*WORKSPACE_WEIGHTS[i];
    // An infinite weight makes every score inf / inf.
    if (!(w >= 0) || std::isinf(w))
      throw base::ValueError(fmt::format("WorkspaceConfig.w_{} must be >= 0", SIGNAL_KEYS[i]));
  }
}

// A list of names as Python prints a list of str: ['a', 'b'].
template <typename Range>
std::string workspace_list_repr(const Range& names) {
  base::Json list = base::Json::array();
  for (const auto& n : names) list.push_back(std::string(n));
  return base::py_repr(list);
}

base::Json source_counts_json(const WorkspaceSourceCounts& counts) {
  base::Json out = base::Json::object();
  counts.for_each([&](const std::string& k, const std::int64_t& v) { out[k] = v; });
  return out;
}

// Computes the current value without changing the item: 0.8 anchored 120 s ago with a half-life of
// 60 s gives 0.8 * 0.25 = 0.2. The lower bound of 0 matters because callers read the clock before
// they take the lock, so another thread may have set a later anchor; without it the activation
// would grow.
double decayed_activation(const WorkspaceItem& item, double now, double half_life_s) {
  const double elapsed = std::max(0.0, now - item._anchor_mono);
  return item.activation * std::pow(0.5, elapsed / half_life_s);
}

// Drops from the front, so the newest records stay: with a bound of 2, records a, b and c leave b
// and c.
void push_bounded(std::deque<JsonBox>& log, base::Json record, std::int64_t bound) {
  log.emplace_back(std::move(record));
  while (static_cast<std::int64_t>(log.size()) > bound) log.pop_front();
}

std::vector<base::Json> copy_log(const std::deque<JsonBox>& log) {
  std::vector<base::Json> out;
  out.reserve(log.size());
  for (const auto& r : log) out.push_back(*r);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Switch

bool workspace_enabled_from_env(const EnvSource* env) {
  // Unset and empty both read as off. Case and surrounding spaces are ignored, so " TRUE "
  // switches it on, while a word outside the list, such as "enabled", leaves it off.
  const std::string raw = read_env(WORKSPACE_ENV_FLAG, std::string(), env).value_or("");
  const std::string value = base::py_lower(base::py_strip(raw));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

// ---------------------------------------------------------------------------
// WorkspaceConfig

WorkspaceConfig WorkspaceConfig::make(const Fields& fields) {
  WsFields f = fields;
  f.capacity = clamp_capacity(f.capacity);
  check_workspace_fields(f, static_cast<double>(f.history_size));
  return WorkspaceConfig(f);
}

WorkspaceConfig WorkspaceConfig::with_changes(const Changes& changes) const {
  WsFields f = f_;
  // Held as a double until the checks are done, so that 2.5 is refused instead of being cut to 2
  // by the integer field.
  double history_size = static_cast<double>(f.history_size);
  for (const auto& [name, value] : changes) {
    if (name == "capacity") {
      // int(): a fraction is cut toward zero; NaN and infinity cannot convert.
      if (std::isnan(value)) throw base::ValueError("cannot convert float NaN to integer");
      if (std::isinf(value)) throw base::ValueError("cannot convert float infinity to integer");
      // Clamping comes before the cast, since converting a double outside the integer range is
      // undefined. 20.9 becomes 20, and 1e300 becomes 64.
      f.capacity = static_cast<std::int64_t>(std::clamp(value, 16.0, 64.0));
    } else if (name == "history_size") {
      history_size = value;
    } else if (const auto* field = find_float_field(name)) {
      f.*(field->member) = value;
    } else {
      throw_unknown_field(name);
    }
  }
  check_workspace_fields(f, history_size);
  // NaN and values not above 0 have already been refused. Infinity equals its own floor, so it is
  // the range test that stops it before the cast.
  if (history_size != std::floor(history_size) || history_size >= kWorkspaceInt64Limit)
    throw base::ValueError("WorkspaceConfig.history_size must be a whole number");
  f.history_size = static_cast<std::int64_t>(history_size);
  return WorkspaceConfig(f);
}

base::OrderedMap<std::string, double> WorkspaceConfig::weights() const {
  base::OrderedMap<std::string, double> out;
  for (std::size_t i = 0; i < SIGNAL_KEYS.size(); ++i)
    out.insert_or_assign(std::string(SIGNAL_KEYS[i]), f_.*WORKSPACE_WEIGHTS[i]);
  return out;
}

double WorkspaceConfig::weight(std::string_view key) const {
  for (std::size_t i = 0; i < SIGNAL_KEYS.size(); ++i)
    if (SIGNAL_KEYS[i] == key) return f_.*WORKSPACE_WEIGHTS[i];
  throw base::ValueError(fmt::format("Unknown workspace signal key {}", base::py_repr(key)));
}

double WorkspaceConfig::field(std::string_view name) const {
  if (name == "capacity") return static_cast<double>(f_.capacity);
  if (name == "history_size") return static_cast<double>(f_.history_size);
  if (const auto* field = find_float_field(name)) return f_.*(field->member);
  throw_unknown_field(name);
}

// ---------------------------------------------------------------------------
// WorkspaceSnapshot

base::Json WorkspaceSnapshot::to_dict() const {
  base::Json list = base::Json::array();
  for (const auto& it : items) {
    base::Json m = base::Json::object();
    m["node_id"] = it.node_id;
    m["activation"] = it.activation;
    m["entered_at"] = it.entered_at;
    m["last_boost_at"] = it.last_boost_at;
    m["boost_count"] = it.boost_count;
    m["sources"] = source_counts_json(it.sources);
    m["entry_reason"] = it.entry_reason;
    list.push_back(std::move(m));
  }
  base::Json out = base::Json::object();
  out["timestamp"] = timestamp;
  out["occupancy"] = occupancy;
  out["capacity"] = capacity;
  out["items"] = std::move(list);
  return out;
}

std::string WorkspaceSnapshot::to_json() const { return base::dumps(to_dict()); }

// ---------------------------------------------------------------------------
// WorkspaceManager: scoring, admission and competition

WorkspaceManager::WorkspaceManager(WorkspaceConfig config, const base::Clock& clock)
    : config_(std::move(config)), clock_(clock), log_size_(config_.history_size()) {}

WorkspaceManager::~WorkspaceManager() = default;

WorkspaceConfig WorkspaceManager::config() const {
  std::lock_guard lock(lock_);
  return config_;
}

// A weighted mean over all of SIGNAL_KEYS, where a key that is not given counts as 0. With all six
// weights at 1, strengths of 0.9 and 0.3 for two keys give 1.2 / 6 = 0.2. Strengths lie in [0, 1]
// and weights are not negative, so the score stays in that range too.
double WorkspaceManager::compose_score(const WorkspaceSignals& signals) const {
  // A mapping: a repeated key keeps its first place and its last value.
  std::vector<std::pair<std::string_view, double>> entries;
  entries.reserve(signals.size());
  for (const auto& [key, strength] : signals) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return e.first == key; });
    if (it != entries.end())
      it->second = strength;
    else
      entries.emplace_back(key, strength);
  }
  std::set<std::string_view> unknown;
  for (const auto& e : entries)
    if (std::find(SIGNAL_KEYS.begin(), SIGNAL_KEYS.end(), e.first) == SIGNAL_KEYS.end())
      unknown.insert(e.first);
  if (!unknown.empty())
    throw base::ValueError(fmt::format("Unknown workspace signal keys: {}; valid: {}",
                                       workspace_list_repr(unknown),
                                       workspace_list_repr(SIGNAL_KEYS)));
  // One copy serves the total and the single weights below. Calling config() for each would let a
  // concurrent apply_tuning mix two sets of weights.
  const WorkspaceConfig cfg = config();
  double total = 0.0;
  for (const auto key : SIGNAL_KEYS) total += cfg.weight(key);
  if (total <= 0) return 0.0;
  double acc = 0.0;
  for (const auto& [key, strength] : entries) {
    if (!(0.0 <= strength && strength <= 1.0))
      throw base::ValueError(fmt::format("Signal {} strength {} outside [0, 1]",
                                         base::py_repr(key), base::float_repr(strength)));
    acc += cfg.weight(key) * strength;
  }
  return acc / total;
}

NominationResult WorkspaceManager::nominate(const std::string& node_id,
                                            const WorkspaceSignals& signals,
                                            const std::string& source, const std::string& reason) {
  // Scoring may throw, so it comes first: a bad signal then changes nothing.
  const double score = compose_score(signals);
  const double now = clock_.monotonic();
  std::lock_guard lock(lock_);
  // An id already present is boosted even when the workspace is full, and it keeps the
  // entry_reason it came in with.
  if (WorkspaceItem* item = items_.find(node_id)) return _boost(*item, score, source, now);
  // While there is room, even a score of 0 gets in; the entry margin counts only in _compete.
  if (static_cast<std::int64_t>(items_.size()) < config_.capacity()) {
    _enter(node_id, score, source, reason, now);
    return {true, "entered", score, std::nullopt};
  }
  return _compete(node_id, score, source, reason, now);
}

double WorkspaceManager::_effective(const WorkspaceItem& item, double now) const {
  std::lock_guard lock(lock_);
  return decayed_activation(item, now, config_.half_life_s());
}

NominationResult WorkspaceManager::_boost(WorkspaceItem& item, double score,
                                          const std::string& source, double now) {
  const double current = decayed_activation(item, now, config_.half_life_s());
  const double gain = score / static_cast<double>(1 + item.boost_count);
  item.activation = std::min(current + gain, config_.max_activation());
  // The stored activation is now current, so the anchor must move with it; otherwise the decay
  // already applied would be applied again.
  item._anchor_mono = now;
  item.last_boost_at = clock_.now();
  item.boost_count += 1;
  item.sources[source] += 1;
  ++total_boosts_;
  return {true, "boosted", score, std::nullopt};
}

// Expects the lock to be held, the id to be absent and a place to be free. nominate tests for
// this, and _compete evicts an item first.
void WorkspaceManager::_enter(const std::string& node_id, double score, const std::string& source,
                              const std::string& reason, double now) {
  const base::Timestamp wall = clock_.now();
  WorkspaceItem item;
  item.node_id = node_id;
  item.activation = std::min(score, config_.max_activation());
  item.entered_at = wall;
  item.last_boost_at = wall;
  item.sources[source] = 1;
  item.entry_reason = reason;
  // Stays fixed as the start of the dwell time, while _anchor_mono moves with each boost and tick.
  item._entered_mono = now;
  item._anchor_mono = now;
  items_.insert_or_assign(node_id, std::move(item));
  ++total_entries_;
  base::Json record = base::Json::object();
  record["ts"] = base::format_iso(wall);
  record["kind"] = "enter";
  record["node_id"] = node_id;
  record["score"] = base::py_round(score, 4);
  record["source"] = source;
  record["reason"] = reason;
  append_history(std::move(record));
}

NominationResult WorkspaceManager::_compete(const std::string& node_id, double score,
                                            const std::string& source, const std::string& reason,
                                            double now) {
  const double half_life = config_.half_life_s();
  const double margin = config_.entry_margin();
  // nominate comes here only when items_ has reached capacity, which the configuration keeps at 16
  // or more, so ranked.front() exists. The pointers stay valid because nothing is erased before
  // _evict.
  std::vector<std::pair<double, const WorkspaceItem*>> ranked;
  ranked.reserve(items_.size());
  items_.for_each([&](const std::string&, const WorkspaceItem& item) {
    ranked.emplace_back(decayed_activation(item, now, half_life), &item);
  });
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto& [weakest_eff, weakest] = ranked.front();
  // The challenger has to be stronger by the margin, not just equal: with a margin of 1.2 and a
  // weakest value of 0.5, a score of 0.55 is rejected and 0.65 goes on.
  if (score <= weakest_eff * margin) {
    ++total_rejections_;
    return {false, "rejected_weak", score, std::nullopt};
  }
  const double min_dwell = config_.min_dwell_s();
  auto dwell_expired = [&](const WorkspaceItem& item) {
    return now - item._entered_mono >= min_dwell;
  };
  const WorkspaceItem* evictee = nullptr;
  if (dwell_expired(*weakest)) {
    // A score far above the weakest item overrides its dwell protection: with a pressure_override
    // of 3 and a weakest value of 0.2, it has to exceed 0.6.
    evictee = weakest;
  } else if (score > weakest_eff * config_.pressure_override()) {
    evictee = weakest;
  } else {
    // Finds the weakest item past its dwell and tries only that one: later ones are at least as
    // strong, so a score that fails here fails against them too. With a margin of 1.2, a score of
    // 0.5 and items at 0.2 and 0.3 still protected, an item at 0.4 past its dwell is evicted,
    // because 0.5 exceeds 0.48.
    for (std::size_t i = 1; i < ranked.size(); ++i) {
      if (!dwell_expired(*ranked[i].second)) continue;
      if (score > ranked[i].first * margin) evictee = ranked[i].second;
      break;
    }
  }
  if (!evictee) {
    ++total_rejections_;
    return {false, "rejected_protected", score, std::nullopt};
  }
  // Copied first, because _evict destroys the item that evictee points to.
  std::string evicted_id = evictee->node_id;
  // Evicting before entering keeps the item count from rising, and the history shows the evict
  // record ahead of the enter record.
  _evict(*evictee, now, node_id);
  _enter(node_id, score, source, reason, now);
  return {true, "entered", score, std::move(evicted_id)};
}

void WorkspaceManager::_evict(const WorkspaceItem& item, double now,
                              const std::string& challenger) {
  base::Json record = base::Json::object();
  record["ts"] = base::format_iso(clock_.now());
  record["kind"] = "evict";
  record["node_id"] = item.node_id;
  record["activation"] =
      base::py_round(decayed_activation(item, now, config_.half_life_s()), 4);
  record["dwell_s"] = base::py_round(now - item._entered_mono, 1);
  record["challenger"] = challenger;
  items_.erase(std::string(item.node_id));  // `item` lives in items_: copy the key first
  ++total_evictions_;
  append_history(std::move(record));
}

bool WorkspaceManager::remove(const std::string& node_id) {
  std::lock_guard lock(lock_);
  if (!items_.erase(node_id)) return false;
  ++total_removals_;
  base::Json record = base::Json::object();
  record["ts"] = base::format_iso(clock_.now());
  record["kind"] = "removed";
  record["node_id"] = node_id;
  append_history(std::move(record));
  return true;
}

// The bound was taken from history_size at construction, and apply_tuning leaves it as it is.
// Callers hold the lock.
void WorkspaceManager::append_history(base::Json record) {
  push_bounded(history_, std::move(record), log_size_);
}

// ---------------------------------------------------------------------------
// WorkspaceManager: decay, views, reporting and tuning

std::int64_t WorkspaceManager::tick() {
  const double now = clock_.monotonic();
  std::int64_t dropped = 0;
  std::lock_guard lock(lock_);
  const double half_life = config_.half_life_s();
  const double floor = config_.floor_activation();
  // Walks ids, not items, because the loop erases from items_. The lock is held and each id comes
  // up once, so find() below does not return null.
  for (const std::string& id : items_.keys()) {
    WorkspaceItem* item = items_.find(id);
    // Writes the decay into the item. How often this runs does not change the outcome: with a
    // half-life of 60 s, 0.8 becomes 0.4 after 60 s and 0.2 after 120 s, the same as in a single
    // step.
    item->activation = decayed_activation(*item, now, half_life);
    item->_anchor_mono = now;
    // An item exactly at the floor stays. Between ticks an item can sit below the floor and still
    // hold its place.
    if (item->activation < floor) {
      base::Json record = base::Json::object();
      record["ts"] = base::format_iso(clock_.now());
      record["kind"] = "drop_floor";
      record["node_id"] = id;
      record["activation"] = base::py_round(item->activation, 4);
      items_.erase(id);
      ++dropped;
      ++total_floor_drops_;
      append_history(std::move(record));
    }
  }
  return dropped;
}

double WorkspaceManager::activation_of(const std::string& node_id) const {
  const double now = clock_.monotonic();
  std::lock_guard lock(lock_);
  const WorkspaceItem* item = items_.find(node_id);
  return item ? decayed_activation(*item, now, config_.half_life_s()) : 0.0;
}

WorkspaceView WorkspaceManager::view() const {
  const double now = clock_.monotonic();
  WorkspaceView out;
  std::lock_guard lock(lock_);
  const double half_life = config_.half_life_s();
  items_.for_each([&](const std::string& id, const WorkspaceItem& item) {
    const double eff = decayed_activation(item, now, half_life);
    // The test uses the unrounded value, so an item at 0.00001 stays in the view as 0.0, while one
    // that is exactly 0 is left out.
    if (eff > 0.0) out.insert_or_assign(id, base::py_round(eff, 4));
  });
  return out;
}

WorkspaceSnapshot WorkspaceManager::snapshot() const {
  const double now = clock_.monotonic();
  std::lock_guard lock(lock_);
  const double half_life = config_.half_life_s();
  std::vector<std::pair<double, const WorkspaceItem*>> ranked;
  ranked.reserve(items_.size());
  items_.for_each([&](const std::string&, const WorkspaceItem& item) {
    ranked.emplace_back(decayed_activation(item, now, half_life), &item);
  });
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  WorkspaceSnapshot snap;
  snap.items.reserve(ranked.size());
  for (const auto& [eff, item] : ranked) {
    snap.items.push_back({item->node_id, base::py_round(eff, 4),
                          base::format_iso(item->entered_at), base::format_iso(item->last_boost_at),
                          item->boost_count, item->sources, item->entry_reason});
  }
  snap.timestamp = base::format_iso(clock_.now());
  snap.occupancy = static_cast<std::int64_t>(items_.size());
  snap.capacity = config_.capacity();
  return snap;
}

base::Json WorkspaceManager::stats() const {
  const double now = clock_.monotonic();
  std::lock_guard lock(lock_);
  double dwell_sum = 0.0;
  WorkspaceSourceCounts mix;
  items_.for_each([&](const std::string&, const WorkspaceItem& item) {
    // Only items now present count towards the mean dwell and the source mix, whereas the total_
    // counters also cover items that have left.
    dwell_sum += now - item._entered_mono;
    item.sources.for_each([&](const std::string& s, const std::int64_t& n) { mix[s] += n; });
  });
  const std::size_t n = items_.size();
  base::Json weights = base::Json::object();
  config_.weights().for_each([&](const std::string& k, const double& w) { weights[k] = w; });
  base::Json out = base::Json::object();
  out["occupancy"] = static_cast<std::int64_t>(n);
  out["capacity"] = config_.capacity();
  out["total_entries"] = total_entries_;
  out["total_evictions"] = total_evictions_;
  out["total_floor_drops"] = total_floor_drops_;
  out["total_boosts"] = total_boosts_;
  out["total_rejections"] = total_rejections_;
  out["total_removals"] = total_removals_;
  out["total_bias_applications"] = total_bias_applications_;
  out["total_bias_influenced"] = total_bias_influenced_;
  out["mean_dwell_s"] = n ? base::py_round(dwell_sum / static_cast<double>(n), 1) : 0.0;
  out["source_mix"] = source_counts_json(mix);
  out["weights"] = std::move(weights);
  out["half_life_s"] = config_.half_life_s();
  out["min_dwell_s"] = config_.min_dwell_s();
  out["entry_margin"] = config_.entry_margin();
  out["floor_activation"] = config_.floor_activation();
  return out;
}

std::vector<base::Json> WorkspaceManager::history() const {
  std::lock_guard lock(lock_);
  return copy_log(history_);
}

std::vector<base::Json> WorkspaceManager::influence() const {
  std::lock_guard lock(lock_);
  return copy_log(influence_);
}

void WorkspaceManager::record_influence(const std::string& source, std::int64_t boosted,
                                        std::int64_t considered) {
  std::lock_guard lock(lock_);
  // Each call counts as an application, but only one that boosted something counts as influenced
  // and is logged: 0 boosted out of 12 considered raises just this first counter.
  ++total_bias_applications_;
  if (boosted <= 0) return;
  ++total_bias_influenced_;
  base::Json record = base::Json::object();
  record["ts"] = base::format_iso(clock_.now());
  record["source"] = source;
  record["boosted"] = boosted;
  record["considered"] = considered;
  push_bounded(influence_, std::move(record), log_size_);
}

std::vector<WorkspaceTuningChange> WorkspaceManager::apply_tuning(
    const WorkspaceConfig::Changes& changes) {
  std::set<std::string> refused;
  for (const auto& [name, value] : changes)
    if (std::find(TUNABLE_FIELDS.begin(), TUNABLE_FIELDS.end(), name) == TUNABLE_FIELDS.end())
      refused.insert(name);
  if (!refused.empty())
    throw base::ValueError(fmt::format("non-tunable workspace fields: {} (tunable: {})",
                                       workspace_list_repr(refused),
                                       workspace_list_repr(TUNABLE_FIELDS)));
  std::lock_guard lock(lock_);
  const WorkspaceConfig old = config_;
  // with_changes throws before the assignment happens, so one bad value leaves the whole
  // configuration unchanged.
  config_ = old.with_changes(changes);
  std::vector<WorkspaceTuningChange> out;
  out.reserve(changes.size());
  // Reads the new values back from config_, so a value that was clamped is reported as it took
  // effect, not as it was asked for.
  for (const auto& [name, value] : changes)
    out.push_back({name, old.field(name), config_.field(name)});
  return out;
}

std::size_t WorkspaceManager::size() const {
  std::lock_guard lock(lock_);
  return items_.size();
}

bool WorkspaceManager::contains(const std::string& node_id) const {
  std::lock_guard lock(lock_);
  // Presence alone decides: an item decayed below the floor still counts until tick drops it.
  return items_.contains(node_id);
}

// ---------------------------------------------------------------------------
// WorkspaceAwareMixin

WorkspaceView WorkspaceAwareMixin::_get_workspace_view() const {
  // The local shared_ptr keeps the manager alive for the whole call, even if workspace_manager_ is
  // pointed elsewhere meanwhile.
  const std::shared_ptr<WorkspaceManager> manager = workspace_manager_.load();
  if (!manager) return {};
  // A failure is logged and treated like an empty workspace, so it does not reach the caller.
  try {
    return manager->view();
  } catch (const std::exception& e) {
    workspace_logger()->debug("workspace view failed, ordering left as it was: {}", e.what());
    return {};
  }
}

double WorkspaceAwareMixin::_workspace_relevance(const std::vector<std::string>& node_ids,
                                                 const WorkspaceView* view) const {
  // Declared outside the branch because view points to it for the rest of the method. A caller
  // with many id lists can pass one view, which saves fetching it each time and compares them all
  // at the same moment.
  WorkspaceView fetched;
  if (!view) {
    fetched = _get_workspace_view();
    view = &fetched;
  }
  if (view->empty()) return 0.0;
  // The strongest id decides, not the sum: ids at 0.2 and 0.7 together with an unknown one give
  // 0.7.
  double best = 0.0;
  for (const auto& id : node_ids) {
    if (id.empty()) continue;
    const double* v = view->find(id);
    const double value = v ? *v : 0.0;
    if (value > best) best = value;
  }
  // Activations can exceed 1 when max_activation does, so the result is capped to stay within [0,
  // 1].
  return std::min(1.0, best);
}

}  // namespace orvel::core
