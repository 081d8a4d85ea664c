#pragma once
// Clusters group memory nodes (and, higher up, other clusters) into one level
// of a five-level hierarchy; a boundary describes the border between two
// clusters; the cluster-class registry is where every component that creates
// or rebuilds clusters gets the class to build, so a host can substitute a
// class derived from Cluster.
//
// Records are held as std::shared_ptr and changed in place under their
// holder's lock; nothing here locks except the registry slot.
#include <array>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/node_enums.hpp"
#include "orvel/core/node_spec.hpp"

namespace orvel::core {

// Written as its integer in the record form.
enum class ClusterLevel : std::int32_t { LEAF = 0, TOPIC = 1, DOMAIN = 2, AREA = 3, META = 4 };

// Stored as the value text; underlying numbers order members by that text.
enum class ClusterState : std::uint8_t { ACTIVE = 0, DORMANT = 3, CONSOLIDATING = 2, ARCHIVED = 1 };

template <>
struct EnumInfo<ClusterState> {
  static constexpr std::string_view name = "ClusterState";
  static const std::array<EnumEntry<ClusterState>, 4>& entries();
};
std::ostream& operator<<(std::ostream& os, ClusterState s);
std::ostream& operator<<(std::ostream& os, ClusterLevel l);

// Accessibility below this after decay() makes a cluster dormant.
inline constexpr double CLUSTER_DORMANCY_THRESHOLD = 0.01;

// Named construction values; absent ones take their defaults.
struct ClusterFields {
  std::optional<std::string> id{};  // a fresh UUID when absent
  std::string name{};
  std::optional<std::string> description{};
  ClusterLevel level = ClusterLevel::TOPIC;
  std::optional<std::string> parent_cluster_id{};
  std::vector<std::string> child_ids{};
  ClusterState state = ClusterState::ACTIVE;
  std::vector<std::string> gateway_ids{};
  std::vector<std::string> connected_cluster_ids{};
  double accessibility = 1.0;  // 0..1
  std::vector<std::string> domain_tags{};
  std::int64_t node_count = 0;
  std::int64_t edge_count = 0;
  std::optional<std::string> centroid_node_id{};
  std::int64_t depth = 0;
  double coherence_score = 0.0;                    // 0..1
  std::optional<base::Timestamp> created_at{};       // now when absent
  std::optional<base::Timestamp> last_accessed{};
  std::optional<base::Timestamp> last_updated{};     // now (a second reading) when absent
  bool auto_detected = true;
  std::optional<std::string> detection_algorithm{};
  std::optional<NodeSpec> spec{};
};

class Cluster {
 public:
  static constexpr std::string_view CLASS_NAME = "Cluster";

  std::string id;                                  // Unique cluster identifier
  std::string name;                                // Human-readable name for the cluster
  std::optional<std::string> description;          // Optional description of cluster content
  ClusterLevel level = ClusterLevel::TOPIC;        // Level in the fractal hierarchy
  std::optional<std::string> parent_cluster_id;    // Parent cluster in hierarchy (None for root clusters)
  // Child IDs (node IDs at LEAF+1 level, cluster IDs at higher levels)
  std::vector<std::string> child_ids;
  ClusterState state = ClusterState::ACTIVE;       // Current state of the cluster
  std::vector<std::string> gateway_ids;            // Node IDs that serve as gateways to other clusters
  std::vector<std::string> connected_cluster_ids;  // Clusters this cluster is connected to via gateways
  double accessibility = 1.0;                      // 0.0 = dormant, 1.0 = fully active
  std::vector<std::string> domain_tags;            // Semantic tags for cluster content
  std::int64_t node_count = 0;                     // Total nodes in this cluster (including sub-clusters)
  std::int64_t edge_count = 0;                     // Total number of internal edges
  std::optional<std::string> centroid_node_id;     // Most representative/central node in the cluster
  std::int64_t depth = 0;                          // Maximum depth of sub-clusters
  double coherence_score = 0.0;                    // How tight/coherent the cluster is (0-1)
  base::Timestamp created_at;                      // When the cluster was created
  std::optional<base::Timestamp> last_accessed;    // Last time the cluster was accessed
  base::Timestamp last_updated;                    // Last time the cluster was modified
  bool auto_detected = true;                       // True if auto-detected, False if manually created
  std::optional<std::string> detection_algorithm;  // Algorithm used for detection (if auto-detected)
  // Generic host-interpreted payload. The engine carries and dispatches on
  // `kind` but never reads inside `data`.
  std::optional<NodeSpec> spec;

  // A new cluster with every default. The clock also stamps later changes and
  // must outlive the cluster.
  explicit Cluster(const base::Clock& clock = base::system_clock());
  // Validated: accessibility or coherence_score outside 0..1 (or NaN), or a
  // level or state outside its enumeration, throws ValidationError naming
  // each field.
  explicit Cluster(ClusterFields fields, const base::Clock& clock = base::system_clock());
  virtual ~Cluster() = default;
  Cluster(const Cluster&) = default;
  Cluster& operator=(const Cluster&) = default;
  Cluster(Cluster&&) = default;
  Cluster& operator=(Cluster&&) = default;

  // The spec's kind, or none.
  std::optional<std::string> resolved_spec_kind() const;
  // The spec the cluster holds (not a copy), or null.
  const NodeSpec* resolved_spec() const { return spec ? &*spec : nullptr; }
  NodeSpec* resolved_spec() { return spec ? &*spec : nullptr; }

  // Sets last_updated to now; nothing else.
  void touch();

  // Membership: adders append unless listed, removers drop the first
  // occurrence; both stamp last_updated only when they changed the list.
  void add_child(std::string_view child_id);
  void remove_child(std::string_view child_id);
  bool has_child(std::string_view child_id) const;
  void add_gateway(std::string_view node_id);
  void remove_gateway(std::string_view node_id);
  bool is_gateway(std::string_view node_id) const;
  void connect_to(std::string_view cluster_id);
  void disconnect_from(std::string_view cluster_id);
  bool is_connected_to(std::string_view cluster_id) const;
  void add_tag(std::string_view tag);
  void remove_tag(std::string_view tag);
  bool has_tag(std::string_view tag) const;

  // accessibility 1.0, ACTIVE, last_accessed now; then touch().
  void activate();
  // accessibility times factor, kept within 0..1 so the record always reads
  // back; DORMANT below 0.01 whatever the state was; then touch().
  void decay(double factor = 0.95);
  bool is_active() const { return state == ClusterState::ACTIVE; }
  bool is_dormant() const { return state == ClusterState::DORMANT || state == ClusterState::ARCHIVED; }

  // Stores each given value (coherence_score kept within 0..1); then touch().
  struct Statistics {
    std::optional<std::int64_t> node_count{};
    std::optional<std::int64_t> edge_count{};
    std::optional<std::string> centroid_node_id{};
    std::optional<std::int64_t> depth{};
    std::optional<double> coherence_score{};
  };
  void update_statistics(const Statistics& stats);

  // The 22 fields in order, JSON-ready: level as its integer, state as its
  // text, timestamps as "2026-03-01T08:15:30.250000Z".
  virtual base::Json to_dict() const;
  // Validates a record form into construction values; keys that name no
  // field are ignored. Throws ValidationError naming each bad field.
  static ClusterFields fields_from_dict(const base::Json& data);
  // A Cluster (not the registered class: use get_cluster_class()->from_dict).
  static std::shared_ptr<Cluster> from_dict(const base::Json& data,
                                            const base::Clock& clock = base::system_clock());

  const base::Clock& clock() const { return *clock_; }

  // Field-by-field equality (the clock is not a field).
  friend bool operator==(const Cluster& a, const Cluster& b);

 protected:
  const base::Clock* clock_;
};

using ClusterPtr = std::shared_ptr<Cluster>;

// ---------------------------------------------------------------------------
// Boundary

class ClusterBoundary {
 public:
  std::string cluster_a_id;                  // First cluster
  std::string cluster_b_id;                  // Second cluster
  std::vector<std::string> gateway_node_ids; // Nodes serving as bridges
  std::int64_t crossing_edge_count = 0;      // Number of edges crossing the boundary
  double permeability = 0.5;                 // How easily activation crosses (0-1)
  double affinity_score = 0.0;               // How related the clusters are (0-1)

  // Validated: permeability or affinity_score outside 0..1 throws ValidationError.
  ClusterBoundary(std::string cluster_a_id, std::string cluster_b_id,
                  std::vector<std::string> gateway_node_ids = {}, std::int64_t crossing_edge_count = 0,
                  double permeability = 0.5, double affinity_score = 0.0);

  // The two ids in ascending code-point order: the same for (a, b) and (b, a).
  std::pair<std::string, std::string> get_boundary_key() const;
  void add_gateway(std::string_view node_id);
  void remove_gateway(std::string_view node_id);
  // The id on the other side; throws ValueError "Cluster <id> is not part of
  // this boundary" for an id that is neither.
  const std::string& get_other_cluster(std::string_view cluster_id) const;

  // {"cluster_a_id", "cluster_b_id", "gateway_node_ids", "crossing_edge_count",
  //  "permeability", "affinity_score"}
  base::Json to_dict() const;
  // Both ids required. Throws ValidationError naming each bad field.
  static std::shared_ptr<ClusterBoundary> from_dict(const base::Json& data);

  friend bool operator==(const ClusterBoundary&, const ClusterBoundary&) = default;
};

using ClusterBoundaryPtr = std::shared_ptr<ClusterBoundary>;

// ---------------------------------------------------------------------------
// Cluster-class registry

// A cluster class as a factory.
class ClusterClass {
 public:
  virtual ~ClusterClass() = default;
  // "Cluster", or the derived class's name.
  virtual std::string_view name() const = 0;
  // A new cluster of this class from construction values (validated).
  virtual ClusterPtr create(ClusterFields fields, const base::Clock& clock = base::system_clock()) const = 0;
  // A cluster of this class rebuilt from its record form (validated).
  virtual ClusterPtr from_dict(const base::Json& data, const base::Clock& clock = base::system_clock()) const {
    return create(Cluster::fields_from_dict(data), clock);
  }
};

// The factory of Cluster or of a class T derived from it. T must be
// constructible from (ClusterFields, const Clock&) and may declare its own
// CLASS_NAME; one that adds fields overrides to_dict and registers a
// ClusterClass of its own that reads them.
template <typename T>
  requires std::derived_from<T, Cluster> && std::constructible_from<T, ClusterFields, const base::Clock&>
class ClusterClassOf final : public ClusterClass {
 public:
  std::string_view name() const override { return T::CLASS_NAME; }
  ClusterPtr create(ClusterFields fields, const base::Clock& clock) const override {
    return std::make_shared<T>(std::move(fields), clock);
  }
  using ClusterClass::from_dict;
};

// The class registered now (Cluster's factory until a host registers another).
// Ask at the moment of building; never keep the answer.
std::shared_ptr<const ClusterClass> get_cluster_class();
// Registers `cls` for clusters built from now on and keeps it alive for the
// life of the process. A null class is refused with base::TypeError
// "cluster class must be a Cluster subclass, got None" and the registry stays
// as it was. Safe against concurrent get_cluster_class().
void set_cluster_class(std::shared_ptr<const ClusterClass> cls);
template <typename T>
void set_cluster_class() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const auto& cls = *new std::shared_ptr<const ClusterClass>(std::make_shared<const ClusterClassOf<T>>());
  set_cluster_class(cls);
}
// Cluster's own factory (registering it again restores the default).
std::shared_ptr<const ClusterClass> cluster_base_class();

}  // namespace orvel::core
