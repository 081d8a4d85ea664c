/*
 * Counts the ids in a ring of recent recall results, derives a z-score for each and publishes the
 * outliers as an immutable map that scoring reads without the mutex. record_retrieval fills the
 * ring; detect_hubs counts it, builds the map and passes it to install, which swaps the pointer
 * and keeps the old map until no reader is counted. The health and status reports draw on the same
 * ring and map. Once the tracker is built, writes to the ring, the counters and the owned map
 * happen under mu_. Calls of acquire and release come in pairs, as a missing release would keep
 * replaced maps from being freed.
 */
#include "orvel/retrieval/hub_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::retrieval {

namespace {

const base::Logger& hub_tracker_logger() {
  static const base::Logger& log = base::get_logger("orvel.retrieval.hubness");
  return log;
}

class GraphPreviews final : public HubGraphProtocol {
 public:
  explicit GraphPreviews(core::MemoryGraph& graph) : g_(graph) {}
  std::optional<std::string> node_content(const std::string& node_id) override {
    // Held over both the lookup and the copy of the content, so a thread that changes the node
    // under the same lock cannot do so in between.
    auto held = g_.lock();
    auto node = g_.get_node(node_id);
    if (!node) return std::nullopt;
    return node->content;
  }

 private:
  core::MemoryGraph& g_;
};

}  // namespace

std::shared_ptr<HubGraphProtocol> make_hub_graph(core::MemoryGraph& graph) {
  return std::make_shared<GraphPreviews>(graph);
}

// ---------------------------------------------------------------------------
// HubInfo

base::Json HubInfo::to_dict() const {
  base::Json out = base::Json::object();
  out["node_id"] = node_id;
  out["retrieval_count"] = retrieval_count;
  out["z_score"] = z_score;
  out["dampening_factor"] = dampening_factor;
  out["detected_at"] = base::format_iso(detected_at);
  out["content_preview"] = content_preview;
  return out;
}

// Gathers the names of all bad fields before it throws, so one error reports them together. The
// two floating-point fields accept whole numbers too, while retrieval_count rejects 3.0.
// content_preview may be absent but not of another type, and unknown keys are ignored.
HubInfo HubInfo::from_dict(const base::Json& data) {
  if (!data.is_object()) throw base::ValueError("HubInfo: a mapping is required");
  std::vector<std::string> bad;
  HubInfo h;
  const auto field = [&](const char* key) -> const base::Json* {
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
  };
  if (auto* v = field("node_id"); v && v->is_string())
    h.node_id = v->get<std::string>();
  else
    bad.push_back("node_id");
  if (auto* v = field("retrieval_count"); v && v->is_number_integer())
    h.retrieval_count = v->get<std::int64_t>();
  else
    bad.push_back("retrieval_count");
  if (auto* v = field("z_score"); v && v->is_number())
    h.z_score = v->get<double>();
  else
    bad.push_back("z_score");
  if (auto* v = field("dampening_factor"); v && v->is_number())
    h.dampening_factor = v->get<double>();
  else
    bad.push_back("dampening_factor");
  if (auto* v = field("detected_at"); v && v->is_string()) {
    if (auto t = base::try_parse_timestamp(v->get<std::string>()))
      h.detected_at = *t;
    else
      bad.push_back("detected_at");
  } else {
    bad.push_back("detected_at");
  }
  if (auto* v = field("content_preview")) {
    if (v->is_string())
      h.content_preview = v->get<std::string>();
    else
      bad.push_back("content_preview");
  }
  if (!bad.empty()) {
    std::string names;
    for (const auto& b : bad) names += (names.empty() ? "" : ", ") + b;
    throw base::ValueError("HubInfo: invalid or missing field(s): " + names);
  }
  return h;
}

// ---------------------------------------------------------------------------
// Tracker

HubnessTracker::HubnessTracker(std::shared_ptr<HubGraphProtocol> graph, std::int64_t window_size,
                               double z_threshold, double min_dampening, std::int64_t max_hubs,
                               std::int64_t min_retrievals, double detection_cooldown, const base::Clock& clock)
    : graph_(std::move(graph)),
      window_size_(window_size),
      z_threshold_(z_threshold),
      min_dampening_(min_dampening),
      max_hubs_(max_hubs),
      min_retrievals_(min_retrievals),
      detection_cooldown_(detection_cooldown),
      clock_(clock) {
  // The casts to std::size_t here and in record_retrieval would turn a negative size into a huge
  // capacity.
  if (window_size < 0) throw base::ValueError("window_size must not be negative");
  // Room for a window of the default size up front; a larger one grows as it fills.
  ring_.reserve(static_cast<std::size_t>(std::min(window_size, MAX_WINDOW_SIZE)));
  // An empty map is in place before the first reader can arrive, because readers use the pointer
  // from acquire without a null check.
  owned_current_ = std::make_unique<const HubMap>();
  current_.store(owned_current_.get());
}

HubnessTracker::~HubnessTracker() = default;

// The order of the two steps matters. If the pointer were loaded first, install could run before
// the count goes up, see no reader and free the map this thread is about to read. Both operations
// use the default sequentially consistent order, on which this reasoning rests.
const HubnessTracker::HubMap* HubnessTracker::acquire() const {
  readers_.fetch_add(1);
  return current_.load();
}

void HubnessTracker::release() const { readers_.fetch_sub(1); }

void HubnessTracker::install(std::unique_ptr<const HubMap> map) {
  // Readers count themselves in before they load the pointer, so once the
  // new map is published and no reader is in flight, no one holds an old one.
  current_.store(map.get());
  retired_.push_back(std::move(owned_current_));
  owned_current_ = std::move(map);
  // With a reader in flight the replaced maps simply wait in retired_ until a later install finds
  // the count at zero, or until the tracker is destroyed.
  if (readers_.load() == 0) retired_.clear();
}

void HubnessTracker::record_retrieval(const std::vector<std::string>& node_ids) {
  if (node_ids.empty()) return;
  std::lock_guard<std::mutex> guard(mu_);
  const auto cap = static_cast<std::size_t>(window_size_);
  for (const auto& id : node_ids) {
    // A window of size 0 stores nothing, yet the recall is still counted below.
    if (cap == 0) break;
    if (count_ < cap) {
      // The ring grows with its entries (a large capacity costs nothing up
      // front); until it is full the oldest entry sits at 0.
      ring_.push_back(id);
      ++count_;
    } else {
      // With room for 3 holding a, b, c and head_ at 0, a new d overwrites a and head_ becomes 1,
      // which makes b the oldest. A list longer than the window therefore leaves just its last
      // ids.
      ring_[head_] = id;
      head_ = (head_ + 1) % cap;
    }
  }
  ++total_retrievals_;
}

double HubnessTracker::get_dampening_factor(const std::string& node_id) {
  const HubMap* map = acquire();
  double out = 1.0;
  auto it = map->factor.find(node_id);
  if (it != map->factor.end()) out = it->second;
  // The factor has been copied out by now; the map may be freed as soon as the count drops, so
  // neither it nor the iterator may be used after this.
  release();
  return out;
}

double HubnessTracker::_compute_dampening(double z_score) const {
  if (z_score <= z_threshold_) return 1.0;
  // The shift by 2 puts the middle of the curve two units above the threshold. With threshold 3
  // and floor 0.2, z = 5 gives exponent 0, sigmoid 0.5 and factor 0.6. Just above 3 the exponent
  // is near -2 and the factor about 0.905, so the curve steps down from 1.0 there.
  const double exponent = z_score - z_threshold_ - 2.0;
  // exp overflows to infinity far above the threshold: the factor is then the floor.
  const double sigmoid = 1.0 / (1.0 + std::exp(exponent));
  return min_dampening_ + (1.0 - min_dampening_) * sigmoid;
}

// Two parallel lists, one position per distinct id. The ids are views into the strings of ring_,
// so a result may be used only while mu_ stays held and the ring is unchanged.
struct HubnessTracker::Counted {
  std::vector<std::string_view> ids;  // distinct, by first occurrence (oldest first)
  std::vector<std::int64_t> counts;
};

HubnessTracker::Counted HubnessTracker::count_window() const {
  Counted c;
  std::unordered_map<std::string_view, std::size_t> at;
  // The size of the ring works as the modulus in both phases: while it fills, head_ is 0 and the
  // index is just i; once full, the size is the window size. An empty ring never reaches the
  // modulo, as count_ is 0 too.
  const std::size_t cap = ring_.size();
  for (std::size_t i = 0; i < count_; ++i) {
    const std::string& id = ring_[(head_ + i) % cap];
    // The position offered is the one the id would take if new; for an id seen before, emplace
    // keeps the old position, which then selects its count.
    auto [it, fresh] = at.emplace(id, c.ids.size());
    if (fresh) {
      c.ids.push_back(id);
      c.counts.push_back(1);
    } else {
      ++c.counts[it->second];
    }
  }
  return c;
}

std::vector<HubInfo> HubnessTracker::detect_hubs(bool force) {
  const double now = clock_.monotonic();
  std::vector<HubInfo> hubs;
  std::size_t entries = 0;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!force && now - last_detection_time_ < detection_cooldown_) return owned_current_->hubs;
    // Too few entries, or below fewer than two distinct ids, give an empty result but leave the
    // installed map and the cooldown's start as they were, so the next call tries again at once.
    if (static_cast<std::int64_t>(count_) < min_retrievals_) return {};
    const Counted counted = count_window();
    const std::size_t n = counted.ids.size();
    if (n < 2) return {};
    // Mean and variance run over the distinct ids, not the entries. With 19 ids seen once and one
    // seen 21 times, the mean is 40 / 20 = 2, the variance 380 / 20 = 19 and the frequent id's z
    // about 4.36. No z can exceed the square root of n - 1, so at threshold 3 fewer than ten
    // distinct ids yield no hub.
    const double mean = static_cast<double>(count_) / static_cast<double>(n);
    double variance = 0.0;
    for (std::int64_t c : counted.counts) {
      const double d = static_cast<double>(c) - mean;
      variance += d * d;
    }
    variance /= static_cast<double>(n);
    const double std_dev = variance > 0.0 ? std::sqrt(variance) : 0.0;
    // All ids are equally frequent, so none stands out: the former hubs are dropped, and this
    // counts as a completed detection for the cooldown.
    if (std_dev == 0.0) {
      install(std::make_unique<const HubMap>());
      last_detection_time_ = now;
      return {};
    }
    const base::Timestamp detected = clock_.now();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Descending counts mean descending z-scores, so the loop can stop at the first id not above
    // the threshold, and the cap on hubs keeps the strongest. The stable sort leaves equal counts
    // in the order of their oldest entry, which makes the choice at the cap repeatable.
    std::stable_sort(order.begin(), order.end(),
                     [&counted](std::size_t a, std::size_t b) { return counted.counts[a] > counted.counts[b]; });
    for (std::size_t i : order) {
      const double z = (static_cast<double>(counted.counts[i]) - mean) / std_dev;
      if (z <= z_threshold_) break;
      if (static_cast<std::int64_t>(hubs.size()) >= max_hubs_) break;
      const double dampening = _compute_dampening(z);
      const std::string id(counted.ids[i]);
      std::string preview;
      if (graph_) {
        // A preview is optional: a failed lookup leaves it empty and the hub still counts. mu_ is
        // held here, so with the adapter from make_hub_graph the lock order is mu_ first, then the
        // graph's lock.
        try {
          if (auto content = graph_->node_content(id); content && !content->empty())
            preview = base::cp_cut(*content, 60);
        } catch (const std::exception& e) {
          hub_tracker_logger()->debug("hub preview of {} unavailable: {}", base::short_id(id), e.what());
          preview.clear();
        }
      }
      // Dampening was computed from the unrounded z; rounding happens only as the record is
      // stored, and the published map takes its factor from this rounded record.
      hubs.push_back(HubInfo{id, counted.counts[i], base::py_round(z, 3), base::py_round(dampening, 4), detected,
                             std::move(preview)});
    }
    auto map = std::make_unique<HubMap>();
    map->hubs = hubs;
    for (const auto& h : hubs) map->factor.emplace(h.node_id, h.dampening_factor);
    install(std::move(map));
    last_detection_time_ = now;
    // Copied under the lock for the log line below, which is written after mu_ is released.
    entries = count_;
  }
  if (!hubs.empty()) {
    hub_tracker_logger()->info("Hubness detection: {} hub(s) found (z > {:.1f}, window={} entries)", hubs.size(), z_threshold_,
                   entries);
  }
  return hubs;
}

// ---------------------------------------------------------------------------
// Health, status, reset

double HubnessTracker::_compute_diversity(const std::vector<std::int64_t>& counts) {
  if (counts.size() < 2) return 0.5;
  std::int64_t total = 0;
  for (auto c : counts) total += c;
  if (total == 0) return 0.5;
  // Entropy relative to the largest value this number of ids allows. Counts 3 and 1 give 0.562
  // against ln 2 = 0.693, so about 0.81; equal counts give 1.
  double entropy = 0.0;
  for (auto c : counts) {
    // The logarithm of zero would turn the sum into NaN. A skipped id still counts towards the
    // maximum below.
    if (c <= 0) continue;
    const double p = static_cast<double>(c) / static_cast<double>(total);
    entropy -= p * std::log(p);
  }
  const double max_entropy = std::log(static_cast<double>(counts.size()));
  if (max_entropy <= 0.0) return 0.5;
  // Rounding can carry the quotient slightly past an end of the range, hence the clamp.
  return std::max(0.0, std::min(1.0, entropy / max_entropy));
}

double HubnessTracker::_compute_diversity(const std::map<std::string, std::int64_t>& counts) {
  std::vector<std::int64_t> values;
  values.reserve(counts.size());
  for (const auto& [id, c] : counts) values.push_back(c);
  return _compute_diversity(values);
}

base::Json HubnessTracker::get_health_metrics() {
  std::lock_guard<std::mutex> guard(mu_);
  const auto entries = static_cast<std::int64_t>(count_);
  // Read directly rather than through acquire, since no install can run while mu_ is held. The
  // hubs date from the last detection but the ids counted below from the window as it is now, so
  // the ratio can combine two moments.
  const auto hub_count = static_cast<std::int64_t>(owned_current_->hubs.size());
  base::Json out = base::Json::object();
  // The zero hub count is accurate here: hubs are installed only from a window of at least this
  // size, and only reset, which also drops the map, shrinks the window.
  if (entries < min_retrievals_) {
    out["hub_count"] = 0;
    out["hub_ratio"] = 0.0;
    out["retrieval_diversity"] = 0.5;
    out["total_retrievals"] = total_retrievals_;
    out["window_entries"] = entries;
    out["dampening_active"] = false;
    out["data_sufficient"] = false;
    return out;
  }
  const Counted counted = count_window();
  const auto unique = static_cast<std::int64_t>(counted.ids.size());
  const double ratio = unique > 0 ? static_cast<double>(hub_count) / static_cast<double>(unique) : 0.0;
  out["hub_count"] = hub_count;
  out["hub_ratio"] = base::py_round(ratio, 4);
  out["retrieval_diversity"] = base::py_round(_compute_diversity(counted.counts), 4);
  out["total_retrievals"] = total_retrievals_;
  out["window_entries"] = entries;
  out["dampening_active"] = hub_count > 0;
  out["data_sufficient"] = true;
  out["unique_nodes_in_window"] = unique;
  return out;
}

base::Json HubnessTracker::get_status() {
  // mu_ is not recursive, so it must not be held around this call, which takes it itself. A
  // detection between this line and the next can make the hub list differ from the reported
  // hub_count.
  base::Json state = get_health_metrics();
  std::vector<HubInfo> hubs = current_hubs();
  std::stable_sort(hubs.begin(), hubs.end(), [](const HubInfo& a, const HubInfo& b) { return a.z_score > b.z_score; });
  base::Json out = base::Json::object();
  base::Json config = base::Json::object();
  config["window_size"] = window_size_;
  config["z_threshold"] = z_threshold_;
  config["min_dampening"] = min_dampening_;
  config["max_hubs"] = max_hubs_;
  config["min_retrievals"] = min_retrievals_;
  config["detection_cooldown_s"] = detection_cooldown_;
  out["config"] = std::move(config);
  out["state"] = std::move(state);
  base::Json list = base::Json::array();
  for (const auto& h : hubs) {
    base::Json row = base::Json::object();
    row["node_id"] = base::cp_cut(h.node_id, 12) + "...";
    row["retrieval_count"] = h.retrieval_count;
    row["z_score"] = h.z_score;
    row["dampening"] = h.dampening_factor;
    row["content"] = h.content_preview.empty() ? std::string() : base::cp_cut(h.content_preview, 40);
    list.push_back(std::move(row));
  }
  out["hubs"] = std::move(list);
  return out;
}

void HubnessTracker::reset() {
  std::lock_guard<std::mutex> guard(mu_);
  ring_.clear();
  // head_ must return to 0 together with the count, because record_retrieval appends without
  // moving it until the ring is full again.
  head_ = 0;
  count_ = 0;
  install(std::make_unique<const HubMap>());
  last_detection_time_ = 0.0;
  total_retrievals_ = 0;
}

std::vector<HubInfo> HubnessTracker::current_hubs() const {
  const HubMap* map = acquire();
  std::vector<HubInfo> out = map->hubs;
  release();
  return out;
}

std::int64_t HubnessTracker::total_retrievals() const {
  std::lock_guard<std::mutex> guard(mu_);
  return total_retrievals_;
}

std::size_t HubnessTracker::window_entries() const {
  std::lock_guard<std::mutex> guard(mu_);
  return count_;
}

}  // namespace orvel::retrieval
