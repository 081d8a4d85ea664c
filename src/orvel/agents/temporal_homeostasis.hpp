#pragma once
// Temporal homeostasis: the balance of the memory graph watched on three time
// scales. FAST follows a smoothed Gini coefficient of the domain activation
// counts a host hands in, MEDIUM the spread of edge weights with a gain for
// edge decay, SLOW the drift of the speculation share and of edges per node
// from their first readings. The engine reports a score, concerns and
// corrections by scale; the decay agent and the recall retriever read them.
//
// The engine has no thread and publishes nothing: a host builds it, calls the
// updates when it likes and attaches it. One mutex guards its state, so
// readers on other threads may run while a host updates; every state handed
// out is a copy.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/ordered_map.hpp"
#include "orvel/base/time.hpp"
#include "orvel/retrieval/recall_records.hpp"

namespace orvel::core {
class MemoryGraph;
}

namespace orvel::agents {

enum class HomeostasisScale : std::uint8_t { ULTRAFAST, FAST, MEDIUM, SLOW };
// "ultrafast", "fast", "medium", "slow".
std::string_view to_string(HomeostasisScale scale);

inline constexpr double FAST_ALPHA = 1.0 / 6.0;
inline constexpr double FAST_IMBALANCE_THRESHOLD = 0.7;
inline constexpr double FAST_TARGET_GINI = 0.4;
inline constexpr double MEDIUM_ALPHA = 1.0 / 72.0;
inline constexpr double MEDIUM_CV_TARGET = 0.5;
inline constexpr double MEDIUM_GAIN_MIN = 0.5;
inline constexpr double MEDIUM_GAIN_MAX = 2.0;
inline constexpr double MEDIUM_GAIN_DRIFT_RATE = 0.02;
inline constexpr std::int64_t MEDIUM_SAMPLE_SIZE = 500;
inline constexpr double SLOW_ALPHA = 1.0 / 2016.0;
inline constexpr double SLOW_SPECULATION_GROWTH_THRESHOLD = 0.05;
inline constexpr double SLOW_DENSITY_DEVIATION_THRESHOLD = 0.2;

// The state of one scale.
struct ScaleState {
  HomeostasisScale scale = HomeostasisScale::FAST;
  double ema_value = 0.0;
  double target = 0.0;
  double correction = 0.0;
  double gain = 1.0;
  std::optional<base::Timestamp> last_updated;
  std::int64_t data_points = 0;
  // Readings and settings; "healthy_threshold" sets the healthy band.
  base::Json details = base::Json::object();

  // |ema_value - target|.
  double deviation() const;
  // deviation() <= details["healthy_threshold"] (0.1 when absent).
  bool is_healthy() const;
};

// Correction entries by scale ({"type", "magnitude", "details"}), FAST,
// MEDIUM, SLOW in that order, each only when due.
using HomeostasisCorrections = base::OrderedMap<HomeostasisScale, base::Json>;

// A snapshot of the engine's balance.
struct MSTHReport {
  base::Timestamp timestamp = base::system_clock().now();
  base::OrderedMap<HomeostasisScale, ScaleState> scales;
  double overall_homeostasis = 1.0;
  std::vector<std::string> concerns;
  HomeostasisCorrections corrections;

  // {"timestamp", "overall_homeostasis", "concerns", "scales", "corrections"}:
  // figures of the scales rounded to 4 places, corrections as they stand.
  base::Json to_dict() const;
};

// What the decay agent reads of the engine (a fake stands in for it in tests).
class HomeostasisCorrectionSource {
 public:
  virtual ~HomeostasisCorrectionSource() = default;
  // A new corrections record on every call.
  virtual HomeostasisCorrections get_corrections() const = 0;
};

// One knowledge domain of a host's registry.
struct KnowledgeDomain {
  std::string name;
  std::set<std::string, std::less<>> gateway_node_ids;
};

// The host's registry of knowledge domains. The engine keeps it for the
// components that read it (the decay agent) and never consults it.
class DomainRegistry {
 public:
  virtual ~DomainRegistry() = default;
  virtual std::vector<KnowledgeDomain> list_domains() const = 0;
  virtual bool empty() const = 0;
};

// What the engine reads of a graph. Each call is one consistent reading; a
// failing read throws.
class HomeostasisGraphView {
 public:
  struct Counts {
    std::int64_t nodes = 0;
    std::int64_t edges = 0;
  };

  virtual ~HomeostasisGraphView() = default;
  // Effective default-context weights: every edge in graph order when there
  // are at most `k`, else `k` distinct edges drawn uniformly with `rng`.
  virtual std::vector<double> sample_edge_weights(std::size_t k, std::mt19937_64& rng) const = 0;
  // Nodes per epistemic classification value, names in first-met order.
  virtual std::vector<std::pair<std::string, std::int64_t>> epistemic_counts() const = 0;
  virtual Counts counts() const = 0;
};

// The view over a MemoryGraph, which must outlive it.
class MemoryGraphHomeostasisView : public HomeostasisGraphView {
 public:
  explicit MemoryGraphHomeostasisView(const core::MemoryGraph& graph) : graph_(graph) {}
  std::vector<double> sample_edge_weights(std::size_t k, std::mt19937_64& rng) const override;
  std::vector<std::pair<std::string, std::int64_t>> epistemic_counts() const override;
  Counts counts() const override;

 private:
  const core::MemoryGraph& graph_;
};

// Domain name to activation count, in the host's order.
using DomainActivationCounts = base::OrderedMap<std::string, std::int64_t>;

class MSTHEngine : public retrieval::HomeostasisProtocol, public HomeostasisCorrectionSource {
 public:
  // The graph (through its view) must outlive the engine. Without a seed the
  // edge sampling draws from a random one.
  explicit MSTHEngine(const core::MemoryGraph& graph,
                      std::shared_ptr<DomainRegistry> domain_registry = nullptr,
                      const base::Clock& clock = base::system_clock(),
                      std::optional<std::uint64_t> seed = std::nullopt);
  explicit MSTHEngine(std::shared_ptr<const HomeostasisGraphView> view,
                      std::shared_ptr<DomainRegistry> domain_registry = nullptr,
                      const base::Clock& clock = base::system_clock(),
                      std::optional<std::uint64_t> seed = std::nullopt);
  MSTHEngine(const MSTHEngine&) = delete;
  MSTHEngine& operator=(const MSTHEngine&) = delete;
  ~MSTHEngine() override;

  // One sample of domain activation; empty input changes nothing.
  ScaleState update_fast(const DomainActivationCounts& domain_activation_counts = {});
  // Samples edge weights and moves the spread average and the decay gain.
  // A failing graph read reaches the caller and changes nothing.
  ScaleState update_medium();
  // Measures the speculation share and edges per node against the first
  // reading. A failing graph read reaches the caller and changes nothing.
  ScaleState update_slow();

  // The Gini coefficient of the values, clamped to [0, 1]; 0.0 for fewer
  // than two values or a zero total.
  static double _compute_gini(std::vector<double> values);

  MSTHReport get_report() const;
  HomeostasisCorrections get_corrections() const override;
  // {"fast": {"ema", "healthy", "data_points"}, "medium": {"ema", "gain",
  // "healthy", "data_points"}, "slow": {"ema", "healthy", "data_points"}}
  base::Json get_status() const;
  ScaleState fast_state() const;
  ScaleState medium_state() const;
  ScaleState slow_state() const;
  std::shared_ptr<DomainRegistry> domain_registry() const { return domain_registry_; }

  // The retriever's reads, on every recall.
  std::optional<double> fast_correction_magnitude() override;
  std::optional<double> fast_raw_gini() override;

 protected:
  // The scale states; a derived class (a host's, a test's) may set them
  // while holding mu_.
  mutable std::mutex mu_;
  ScaleState fast_;
  ScaleState medium_;
  ScaleState slow_;

 private:
  HomeostasisCorrections corrections_locked() const;  // the caller holds mu_

  const std::shared_ptr<const HomeostasisGraphView> view_;
  const std::shared_ptr<DomainRegistry> domain_registry_;
  const base::Clock& clock_;
  std::mutex rng_mu_;  // the draw runs outside mu_
  std::mt19937_64 rng_;
};

}  // namespace orvel::agents
