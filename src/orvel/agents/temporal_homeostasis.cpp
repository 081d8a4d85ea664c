/*
 * Tracks the balance of a memory graph on three scales: how unevenly activations fall on domains,
 * how widely sampled edge weights spread, and how far the share of speculation has moved from its
 * first reading. Each update method takes a raw reading, blends it into a moving average and
 * returns a copy of that scale's state. The report, status and correction methods only read those
 * states, and corrections are handed back as advice rather than applied to the graph. One mutex,
 * mu_, guards the three states; the random generator has its own. A scale raises no concern or
 * correction before its third data point.
 */
#include "orvel/agents/temporal_homeostasis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <tuple>

#include <fmt/format.h>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/node_enums.hpp"
#include "orvel/retrieval/fsum.hpp"

namespace orvel::agents {

namespace {

// Used when a state's details carry no threshold of their own. The engine's constructor sets one
// for each of its scales.
constexpr double kDefaultHealthyThreshold = 0.1;
constexpr std::int64_t kMinDataPoints = 3;   // before any concern or correction
constexpr std::size_t kMinMediumSample = 10;  // weights for a full medium update
constexpr double kFastCorrectionBound = 0.1;
// A gain between 0.95 and 1.05 counts as close enough to 1.0 to need no correction.
constexpr double kMediumGainBand = 0.05;
// Weights of the scales in the overall score: FAST, MEDIUM, SLOW.
constexpr std::array<double, 3> kScaleWeights = {0.3, 0.4, 0.3};

// Applied to values on their way into details and records. The moving averages, corrections and
// gain stay unrounded, so rounding errors do not build up from one update to the next.
double homeostasis_round4(double x) { return base::py_round(x, 4); }

double clamp_correction(double x) { return std::max(-1.0, std::min(1.0, x)); }

// A number under `key` in a details map; `fallback` when absent or null.
double homeostasis_detail(const base::Json& details, const char* key, double fallback) {
  // Null has to count as absent because the slow scale's baselines start out as null. Any other
  // value that is not a number throws.
  auto it = details.find(key);
  if (it == details.end() || it->is_null()) return fallback;
  if (!it->is_number())
    throw base::TypeError(fmt::format("homeostasis detail \"{}\" is not a number", key));
  return it->get<double>();
}

double healthy_threshold(const ScaleState& s) {
  return homeostasis_detail(s.details, "healthy_threshold", kDefaultHealthyThreshold);
}

// The average starts on its target, so a scale without data has a deviation of 0, is healthy and
// does not lower the overall score.
ScaleState homeostasis_start(HomeostasisScale scale, double value, base::Json details) {
  ScaleState s;
  s.scale = scale;
  s.ema_value = value;
  s.target = value;
  s.details = std::move(details);
  return s;
}

base::Json scale_record(const ScaleState& s) {
  base::Json out = base::Json::object();
  out["ema_value"] = homeostasis_round4(s.ema_value);
  out["target"] = homeostasis_round4(s.target);
  out["correction"] = homeostasis_round4(s.correction);
  out["gain"] = homeostasis_round4(s.gain);
  out["deviation"] = homeostasis_round4(s.deviation());
  out["is_healthy"] = s.is_healthy();
  out["data_points"] = s.data_points;
  return out;
}

base::Json correction_entry(const char* type, double magnitude, base::Json details) {
  base::Json out = base::Json::object();
  out["type"] = type;
  out["magnitude"] = homeostasis_round4(magnitude);
  out["details"] = std::move(details);
  return out;
}

// Only an imbalance above the target, once the scale has 3 data points,
// asks for rebalancing.
bool fast_correction_due(const ScaleState& fast) {
  // The comparison is signed: activations spread more evenly than the target give a negative
  // correction and ask for nothing.
  return fast.correction > kFastCorrectionBound && fast.data_points >= kMinDataPoints;
}

// The exact sum of the counts when it fits 64 bits, else their sum in double.
base::Json total_activations(const std::vector<std::int64_t>& counts) {
  std::int64_t total = 0;
  for (std::int64_t c : counts)
    if (__builtin_add_overflow(total, c, &total)) {
      // After an overflow the running total is unusable, so the sum starts again from the first
      // count in double, giving up exactness for range.
      double sum = 0.0;
      for (std::int64_t x : counts) sum += static_cast<double>(x);
      return sum;
    }
  return total;
}

}  // namespace

std::string_view to_string(HomeostasisScale scale) {
  switch (scale) {
    case HomeostasisScale::ULTRAFAST:
      return "ultrafast";
    case HomeostasisScale::FAST:
      return "fast";
    case HomeostasisScale::MEDIUM:
      return "medium";
    case HomeostasisScale::SLOW:
      return "slow";
  }
  // Reached only by a value outside the enumerators above, such as one made by a cast.
  return "unknown";
}

// ---------------------------------------------------------------------------
// Records

double ScaleState::deviation() const { return std::abs(ema_value - target); }

// The limit is inclusive, and since deviation() is absolute, an average too far below the target
// is as unhealthy as one too far above it.
bool ScaleState::is_healthy() const { return deviation() <= healthy_threshold(*this); }

// Scales and corrections are keyed by the names from to_string, so changing a name there changes
// the keys of this output.
base::Json MSTHReport::to_dict() const {
  base::Json scale_map = base::Json::object();
  scales.for_each([&](const HomeostasisScale& scale, const ScaleState& state) {
    scale_map[std::string(to_string(scale))] = scale_record(state);
  });
  base::Json correction_map = base::Json::object();
  corrections.for_each([&](const HomeostasisScale& scale, const base::Json& entry) {
    correction_map[std::string(to_string(scale))] = entry;
  });
  base::Json out = base::Json::object();
  out["timestamp"] = base::format_iso(timestamp);
  out["overall_homeostasis"] = homeostasis_round4(overall_homeostasis);
  out["concerns"] = concerns;
  out["scales"] = std::move(scale_map);
  out["corrections"] = std::move(correction_map);
  return out;
}

// ---------------------------------------------------------------------------
// The graph view

std::vector<double> MemoryGraphHomeostasisView::sample_edge_weights(std::size_t k,
                                                                    std::mt19937_64& rng) const {
  // Draws one number from the engine's generator and hands it to the graph. The generator thus
  // moves one step per sample, however large k is.
  return graph_.sample_edge_weights(k, rng());
}

// Tallies nodes by class and lists the classes in the order they were first met. Nodes of classes
// B, A, B give (B, 2), (A, 1). Classes without nodes are left out, so an empty graph gives an
// empty list.
std::vector<std::pair<std::string, std::int64_t>> MemoryGraphHomeostasisView::epistemic_counts()
    const {
  constexpr std::size_t kClasses =
      std::tuple_size_v<decltype(core::members<core::EpistemicClassification>())>;
  // Indexed by the enum's numeric value, which requires the enumerators to run from 0 to kClasses
  // - 1 without gaps.
  std::array<std::int64_t, kClasses> counts{};
  std::vector<core::EpistemicClassification> order;
  {
    auto held = graph_.lock();
    // Fields only: the nodes as stored, none opened.
    for (const auto& node : graph_.all_raw_nodes()) {
      const auto c = node->epistemic.classification;
      // The old count is tested before the increment takes effect, so a class enters `order` once,
      // at its first node.
      if (counts[static_cast<std::size_t>(c)]++ == 0) order.push_back(c);
    }
  }
  std::vector<std::pair<std::string, std::int64_t>> out;
  out.reserve(order.size());
  for (const auto c : order)
    out.emplace_back(std::string(core::value_text(c)), counts[static_cast<std::size_t>(c)]);
  return out;
}

HomeostasisGraphView::Counts MemoryGraphHomeostasisView::counts() const {
  // One hold covers both numbers, so they describe the same moment and their ratio is meaningful.
  auto held = graph_.lock();
  return {static_cast<std::int64_t>(graph_.node_count()),
          static_cast<std::int64_t>(graph_.edge_count())};
}

// ---------------------------------------------------------------------------
// The engine and the fast scale

MSTHEngine::MSTHEngine(const core::MemoryGraph& graph,
                       std::shared_ptr<DomainRegistry> domain_registry, const base::Clock& clock,
                       std::optional<std::uint64_t> seed)
    : MSTHEngine(std::make_shared<MemoryGraphHomeostasisView>(graph), std::move(domain_registry),
                 clock, seed) {}

// Thresholds are stored as distances from the target, hence the subtraction for the fast scale:
// the average becomes unhealthy once it passes FAST_IMBALANCE_THRESHOLD itself. The null baselines
// mark that update_slow has not run yet. A given seed makes the sequence of sampling seeds
// repeatable.
MSTHEngine::MSTHEngine(std::shared_ptr<const HomeostasisGraphView> view,
                       std::shared_ptr<DomainRegistry> domain_registry, const base::Clock& clock,
                       std::optional<std::uint64_t> seed)
    : fast_(homeostasis_start(HomeostasisScale::FAST, FAST_TARGET_GINI,
                           {{"healthy_threshold", FAST_IMBALANCE_THRESHOLD - FAST_TARGET_GINI}})),
      medium_(homeostasis_start(HomeostasisScale::MEDIUM, MEDIUM_CV_TARGET,
                             {{"healthy_threshold", 0.3}})),
      slow_(homeostasis_start(HomeostasisScale::SLOW, 0.0,
                           {{"healthy_threshold", SLOW_SPECULATION_GROWTH_THRESHOLD},
                            {"baseline_speculation_ratio", nullptr},
                            {"baseline_density", nullptr}})),
      view_(std::move(view)),
      domain_registry_(std::move(domain_registry)),
      clock_(clock),
      rng_(seed ? *seed : std::random_device{}()) {}

MSTHEngine::~MSTHEngine() = default;

// Computes the Gini coefficient, 0 for equal values and at most (n - 1) / n when one value holds
// everything. For {0, 0, 0, 4} the numerator is 4 * 4 = 16, so the result is 32 / 16 - 5 / 4 =
// 0.75; for {1, 1, 1, 1} it is 20 / 16 - 5 / 4 = 0. Values are expected to be non-negative.
double MSTHEngine::_compute_gini(std::vector<double> values) {
  const std::size_t n = values.size();
  if (n < 2) return 0.0;
  double total = 0.0;
  for (double v : values) total += v;
  if (total == 0.0) return 0.0;
  // The formula weights each value by its rank, so ascending order is required. The argument is
  // taken by value, which leaves the caller's data unsorted.
  std::sort(values.begin(), values.end());
  double numerator = 0.0;
  for (std::size_t i = 0; i < n; ++i) numerator += static_cast<double>(i + 1) * values[i];
  const double nd = static_cast<double>(n);
  const double g = (2.0 * numerator) / (nd * total) - (nd + 1.0) / nd;
  // Rounding can push the result for equal values slightly below 0.
  return std::max(0.0, std::min(1.0, g));
}

// Feeds one set of activation counts into the fast scale. An empty set changes nothing, not even
// the number of data points.
ScaleState MSTHEngine::update_fast(const DomainActivationCounts& domain_activation_counts) {
  std::lock_guard lock(mu_);
  if (domain_activation_counts.empty()) return fast_;
  std::vector<std::int64_t> counts;
  counts.reserve(domain_activation_counts.size());
  domain_activation_counts.for_each(
      [&](const std::string&, const std::int64_t& c) { counts.push_back(c); });
  const base::Timestamp now = clock_.now();
  // A single domain has nothing to be uneven against. The call counts as a data point, but the
  // average, the correction and the raw_gini of an earlier update stay.
  if (counts.size() == 1) {
    ++fast_.data_points;
    fast_.last_updated = now;
    fast_.details["domains"] = 1;
    return fast_;
  }
  std::vector<double> values(counts.begin(), counts.end());
  const double g = _compute_gini(std::move(values));
  // FAST_ALPHA is the share of the new reading. If it were 0.2, an average of 0.3 and a reading of
  // 0.8 would give 0.16 + 0.24 = 0.4.
  fast_.ema_value = FAST_ALPHA * g + (1.0 - FAST_ALPHA) * fast_.ema_value;
  fast_.correction = clamp_correction(fast_.ema_value - fast_.target);
  ++fast_.data_points;
  fast_.last_updated = now;
  fast_.details["domains"] = static_cast<std::int64_t>(counts.size());
  fast_.details["raw_gini"] = homeostasis_round4(g);
  fast_.details["total_activations"] = total_activations(counts);
  return fast_;
}

// ---------------------------------------------------------------------------
// The medium scale

ScaleState MSTHEngine::update_medium() {
  // Samples edge weights and tracks their coefficient of variation, the standard deviation divided
  // by the mean, together with a gain that leans against its drift.
  std::vector<double> weights;
  {
    // The draw advances the generator; the graph read runs outside mu_.
    std::lock_guard rng_lock(rng_mu_);
    weights = view_->sample_edge_weights(static_cast<std::size_t>(MEDIUM_SAMPLE_SIZE), rng_);
  }
  const base::Timestamp now = clock_.now();
  // rng_mu_ is already released here, so the two mutexes are not held together and no lock order
  // between them arises.
  std::lock_guard lock(mu_);
  // Too few weights give no reliable spread. The call still counts as a data point, while average,
  // correction and gain keep their values.
  if (weights.size() < kMinMediumSample) {
    ++medium_.data_points;
    medium_.last_updated = now;
    medium_.details["sample_size"] = static_cast<std::int64_t>(weights.size());
    return medium_;
  }
  const double n = static_cast<double>(weights.size());
  const double mean = retrieval::fsum(weights) / n;
  std::vector<double> squares;
  squares.reserve(weights.size());
  for (double w : weights) squares.push_back((w - mean) * (w - mean));
  // Divides by n - 1, the sample form; the check above guarantees that n is at least 10.
  const double std_w = std::sqrt(retrieval::fsum(squares) / (n - 1.0));
  // A mean at or near zero, or a negative one, would make the ratio explode or change sign, so the
  // spread is then taken as 0.
  const double cv = mean > 1e-9 ? std_w / mean : 0.0;
  medium_.ema_value = MEDIUM_ALPHA * cv + (1.0 - MEDIUM_ALPHA) * medium_.ema_value;
  const double deviation = medium_.ema_value - medium_.target;
  medium_.correction = clamp_correction(deviation);
  // A spread above the target pulls the gain below 1.0, and one below the target pushes it above.
  // A deviation of 0.2 aims at a gain of 0.8, if the limits allow it.
  const double target_gain = std::clamp(1.0 - deviation, MEDIUM_GAIN_MIN, MEDIUM_GAIN_MAX);
  // The gain covers only a fraction of the way per update, so one odd sample cannot make it jump.
  // With a drift rate of 0.1, a gain of 1.0 aiming at 0.8 would move to 0.98.
  medium_.gain = std::clamp(medium_.gain + MEDIUM_GAIN_DRIFT_RATE * (target_gain - medium_.gain),
                            MEDIUM_GAIN_MIN, MEDIUM_GAIN_MAX);
  ++medium_.data_points;
  medium_.last_updated = now;
  medium_.details["sample_size"] = static_cast<std::int64_t>(weights.size());
  medium_.details["mean_weight"] = homeostasis_round4(mean);
  medium_.details["std_weight"] = homeostasis_round4(std_w);
  medium_.details["raw_cv"] = homeostasis_round4(cv);
  return medium_;
}

// ---------------------------------------------------------------------------
// The slow scale

ScaleState MSTHEngine::update_slow() {
  // Both readings first: a read that fails leaves every field as it was.
  const auto classes = view_->epistemic_counts();
  // The two readings take the graph lock separately, so the graph may change between them.
  const auto counts = view_->counts();
  std::int64_t total = 0;
  for (const auto& [name, n] : classes) total += n;
  base::Json distribution = base::Json::object();
  double speculation_ratio = 0.0;
  for (const auto& [name, n] : classes) {
    // The view leaves out classes without nodes, so for an empty graph the loop does not run and
    // the zero total is not divided by.
    const double share = static_cast<double>(n) / static_cast<double>(total);
    if (name == "speculation") speculation_ratio = share;
    distribution[name] = homeostasis_round4(share);
  }
  const double density =
      counts.nodes > 0 ? static_cast<double>(counts.edges) / static_cast<double>(counts.nodes) : 0.0;
  const base::Timestamp now = clock_.now();

  std::lock_guard lock(mu_);
  auto& d = slow_.details;
  // The first call fixes both baselines, unrounded, and later calls measure against them, so the
  // first drift is 0. If the graph is empty at that time both become 0, and the density drift then
  // stays 0.
  if (!d.contains("baseline_speculation_ratio") || d["baseline_speculation_ratio"].is_null()) {
    d["baseline_speculation_ratio"] = speculation_ratio;
    d["baseline_density"] = density;
  }
  const double baseline_spec = d["baseline_speculation_ratio"].get<double>();
  const double baseline_dens = homeostasis_detail(d, "baseline_density", density);
  const double spec_drift = speculation_ratio - baseline_spec;
  // The target is 0, so this average is itself the deviation. It is signed: a shrinking share of
  // speculation also drives the scale out of its healthy range.
  slow_.ema_value = SLOW_ALPHA * spec_drift + (1.0 - SLOW_ALPHA) * slow_.ema_value;
  slow_.correction = clamp_correction(slow_.ema_value);
  // Relative change: a density going from 2.0 to 2.5 gives 0.25. It is kept in the details only
  // and does not enter the average, so density alone cannot make the scale unhealthy.
  const double density_drift =
      baseline_dens > 0 ? std::abs(density - baseline_dens) / baseline_dens : 0.0;
  ++slow_.data_points;
  slow_.last_updated = now;
  d["current_speculation_ratio"] = homeostasis_round4(speculation_ratio);
  d["speculation_drift"] = homeostasis_round4(spec_drift);
  d["current_density"] = homeostasis_round4(density);
  d["density_drift"] = homeostasis_round4(density_drift);
  d["epistemic_distribution"] = std::move(distribution);
  return slow_;
}

// ---------------------------------------------------------------------------
// Report, corrections and status

HomeostasisCorrections MSTHEngine::corrections_locked() const {
  // Builds the corrections that are due from the current states. The caller must hold mu_, as
  // get_corrections and get_report do; no lock is taken here.
  HomeostasisCorrections out;
  if (fast_correction_due(fast_))
    out.insert_or_assign(
        HomeostasisScale::FAST,
        correction_entry("domain_rebalance", fast_.correction,
                         {{"gini_ema", homeostasis_round4(fast_.ema_value)},
                          {"recommendation", "Boost under-activated domains in retrieval"}}));
  // Judged by the gain, not by is_healthy(), so this correction can appear without a matching
  // concern in the report, and the reverse. Its magnitude is the gain itself, a factor around 1.0.
  if (std::abs(medium_.gain - 1.0) > kMediumGainBand && medium_.data_points >= kMinDataPoints) {
    const char* advice = medium_.gain > 1.0 ? "Apply gain factor to edge decay rates"
                                            : "Reduce decay rate gain factor";
    out.insert_or_assign(
        HomeostasisScale::MEDIUM,
        correction_entry("weight_gain_normalization", medium_.gain,
                         {{"cv_ema", homeostasis_round4(medium_.ema_value)}, {"recommendation", advice}}));
  }
  if (!slow_.is_healthy() && slow_.data_points >= kMinDataPoints) {
    // Reads the rounded drift left by the latest update_slow, or 0.0 when the key is missing.
    auto stored = [&](const char* key) {
      auto it = slow_.details.find(key);
      return it == slow_.details.end() ? base::Json(0.0) : *it;
    };
    out.insert_or_assign(
        HomeostasisScale::SLOW,
        correction_entry("structural_alert", std::abs(slow_.correction),
                         {{"speculation_drift", stored("speculation_drift")},
                          {"density_drift", stored("density_drift")},
                          {"recommendation", "Review epistemic health and graph structure"}}));
  }
  return out;
}

HomeostasisCorrections MSTHEngine::get_corrections() const {
  std::lock_guard lock(mu_);
  return corrections_locked();
}

// Builds the scales, score, concerns and corrections under one hold of mu_, so all parts describe
// the same state.
MSTHReport MSTHEngine::get_report() const {
  MSTHReport report;
  std::lock_guard lock(mu_);
  report.timestamp = clock_.now();
  // The order must match kScaleWeights, which is read with the same index.
  const std::array<const ScaleState*, 3> states = {&fast_, &medium_, &slow_};
  double overall = 0.0;
  for (std::size_t i = 0; i < states.size(); ++i) {
    const ScaleState& s = *states[i];
    report.scales.insert_or_assign(s.scale, s);
    const double threshold = healthy_threshold(s);
    // Deviation as a part of the allowed distance, capped at 1 so that one bad scale costs no more
    // than its own weight. If only the medium scale is off, by 0.15 with a threshold of 0.3, it
    // adds 0.5 * 0.4 = 0.2 and the score is 0.8.
    const double norm_dev = threshold > 0 ? std::min(1.0, s.deviation() / threshold) : 0.0;
    overall += (1.0 - norm_dev) * kScaleWeights[i];
  }
  report.overall_homeostasis = std::max(0.0, std::min(1.0, overall));

  // This test looks both ways: activations that are much too even raise a concern too, although
  // they bring no fast correction.
  if (!fast_.is_healthy() && fast_.data_points >= kMinDataPoints)
    report.concerns.push_back(
        fmt::format("Domain activation imbalance (Gini EMA={:.2f}, target={:.2f})",
                    fast_.ema_value, fast_.target));
  if (!medium_.is_healthy() && medium_.data_points >= kMinDataPoints)
    report.concerns.push_back(
        fmt::format("Edge weight distribution drift (CV EMA={:.2f}, target={:.2f}, gain={:.2f})",
                    medium_.ema_value, medium_.target, medium_.gain));
  if (!slow_.is_healthy() && slow_.data_points >= kMinDataPoints) {
    const double spec_drift = homeostasis_detail(slow_.details, "speculation_drift", 0.0);
    const double dens_drift = homeostasis_detail(slow_.details, "density_drift", 0.0);
    std::vector<std::string> parts;
    if (std::abs(spec_drift) > SLOW_SPECULATION_GROWTH_THRESHOLD)
      parts.push_back(fmt::format("speculation drift={:+.2f}", spec_drift));
    if (dens_drift > SLOW_DENSITY_DEVIATION_THRESHOLD)
      parts.push_back(fmt::format("density drift={:.1f}%", dens_drift * 100));
    // The average can still be unhealthy when the latest drifts are back within their limits. No
    // concern is added then, but the slow correction below is still listed.
    if (!parts.empty())
      report.concerns.push_back(
          fmt::format("Structural drift detected: {}", fmt::join(parts, ", ")));
  }
  report.corrections = corrections_locked();
  return report;
}

// A shorter view than get_report, without score, concerns or corrections.
base::Json MSTHEngine::get_status() const {
  std::lock_guard lock(mu_);
  base::Json out = base::Json::object();
  out["fast"] = {{"ema", homeostasis_round4(fast_.ema_value)},
                 {"healthy", fast_.is_healthy()},
                 {"data_points", fast_.data_points}};
  out["medium"] = {{"ema", homeostasis_round4(medium_.ema_value)},
                   {"gain", homeostasis_round4(medium_.gain)},
                   {"healthy", medium_.is_healthy()},
                   {"data_points", medium_.data_points}};
  out["slow"] = {{"ema", homeostasis_round4(slow_.ema_value)},
                 {"healthy", slow_.is_healthy()},
                 {"data_points", slow_.data_points}};
  return out;
}

// Returns a copy made under the lock, so the caller's state does not change with later updates.
ScaleState MSTHEngine::fast_state() const {
  std::lock_guard lock(mu_);
  return fast_;
}

ScaleState MSTHEngine::medium_state() const {
  std::lock_guard lock(mu_);
  return medium_;
}

ScaleState MSTHEngine::slow_state() const {
  std::lock_guard lock(mu_);
  return slow_;
}

// Gives the same rounded magnitude as the FAST entry of get_corrections, and nothing when that
// correction is not due.
std::optional<double> MSTHEngine::fast_correction_magnitude() {
  std::lock_guard lock(mu_);
  if (!fast_correction_due(fast_)) return std::nullopt;
  return homeostasis_round4(fast_.correction);
}

// The unsmoothed reading from the last update with at least two domains, rounded to 4 places. It
// is empty until such an update has run.
std::optional<double> MSTHEngine::fast_raw_gini() {
  std::lock_guard lock(mu_);
  auto it = fast_.details.find("raw_gini");
  if (it == fast_.details.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace orvel::agents
