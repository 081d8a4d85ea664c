/*
 * Implements the cluster record, the boundary between two clusters and the process-wide choice of
 * cluster class. JSON input is read into plain fields with its errors collected and raised
 * together, and the constructors check ranges again, so records built in code meet the same
 * limits. Methods that edit a cluster's lists stamp the update time only when a list really
 * changed, while activation, decay and statistics stamp it on every call. The chosen class is
 * published through an atomic pointer that readers load without taking a lock.
 */
#include "orvel/core/cluster.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <ostream>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/node_json.hpp"
#include "orvel/core/record_errors.hpp"

namespace orvel::core {

using base::Json;
using base::Timestamp;
using detail::FieldReader;

namespace {

// Keeps a value that operations compute within 0..1 so the record reads back
// (NaN comes out as 1.0, as everywhere a value is clamped).
double clamp_unit(double v) {
  // A comparison with NaN is false, so NaN takes the 1.0 branch here; testing v > 1.0 instead
  // would let it through. 1.3 becomes 1.0, while -0.2 passes this line and becomes 0.0 on the
  // next.
  const double m = v < 1.0 ? v : 1.0;
  return m > 0.0 ? m : 0.0;
}

// An enum can hold a number cast from outside its named values, so the number itself is tested.
// The stream operator relies on this range to index its table of five names.
bool valid_level(ClusterLevel l) {
  const auto v = static_cast<std::int32_t>(l);
  return v >= 0 && v <= 4;
}

// Searches the entries table rather than testing a range, so a state added to that table is
// accepted here without another edit.
bool valid_state(ClusterState s) {
  for (const auto& e : enum_entries<ClusterState>())
    if (e.member == s) return true;
  return false;
}

// An empty reason means the value is within bounds. The error is recorded rather than thrown, so
// one exception can report several bad fields.
void check_unit(FieldErrors& errors, const char* field, double v) {
  auto reason = detail::bound_reason(v, 0.0, 1.0);
  if (!reason.empty()) errors.add(field, std::move(reason));
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
Json text_list(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// An absent value becomes null, while an empty string stays a string, so the two remain distinct
// in the output.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Appends unless listed; true when it appended.
bool add_unique(std::vector<std::string>& list, std::string_view item) {
  if (std::find(list.begin(), list.end(), item) != list.end()) return false;
  list.emplace_back(item);
  return true;
}

// Drops the first occurrence; true when it dropped one.
bool remove_first(std::vector<std::string>& list, std::string_view item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// ---------------------------------------------------------------------------
// Enumerations

const std::array<EnumEntry<ClusterState>, 4>& EnumInfo<ClusterState>::entries() {
  using E = ClusterState;
  // Built on first use, and the language makes that initialization thread-safe, so other static
  // initializers may call this too.
  static const std::array<EnumEntry<E>, 4> t = {EnumEntry<E>{E::ACTIVE, "active", "ACTIVE"},
                                                EnumEntry<E>{E::DORMANT, "dormant", "DORMANT"},
                                                EnumEntry<E>{E::CONSOLIDATING, "consolidating", "CONSOLIDATING"},
                                                EnumEntry<E>{E::ARCHIVED, "archived", "ARCHIVED"}};
  return t;
}

std::ostream& operator<<(std::ostream& os, ClusterState s) { return os << display_text(s); }

std::ostream& operator<<(std::ostream& os, ClusterLevel l) {
  // Indexed by the numeric level, so the order must follow the enum values: 1 prints
  // ClusterLevel.TOPIC, and 7, having no name, prints ClusterLevel(7).
  static constexpr const char* names[] = {"LEAF", "TOPIC", "DOMAIN", "AREA", "META"};
  if (valid_level(l)) return os << "ClusterLevel." << names[static_cast<int>(l)];
  return os << "ClusterLevel(" << static_cast<int>(l) << ")";
}

// ---------------------------------------------------------------------------
// Cluster

Cluster::Cluster(const base::Clock& clock) : clock_(&clock) {
  id = base::uuid4();
  created_at = clock.now();
  last_updated = clock.now();
}

Cluster::Cluster(ClusterFields f, const base::Clock& clock) : clock_(&clock) {
  // All checks run before any field is taken over, and a failure leaves the constructor by
  // exception, so no cluster with an out-of-range value comes into being.
  FieldErrors errors;
  check_unit(errors, "accessibility", f.accessibility);
  check_unit(errors, "coherence_score", f.coherence_score);
  if (!valid_level(f.level)) errors.add("level", "Input should be 0, 1, 2, 3 or 4");
  if (!valid_state(f.state))
    errors.add("state", "Input should be 'active', 'dormant', 'consolidating' or 'archived'");
  errors.raise_if_any(CLASS_NAME);

  // Only an absent id gets a fresh UUID; a given one is kept as it stands.
  id = f.id ? std::move(*f.id) : base::uuid4();
  name = std::move(f.name);
  description = std::move(f.description);
  level = f.level;
  parent_cluster_id = std::move(f.parent_cluster_id);
  // Lists are taken in the order given and are not searched for duplicates; uniqueness is enforced
  // only by the add and connect methods.
  child_ids = std::move(f.child_ids);
  state = f.state;
  gateway_ids = std::move(f.gateway_ids);
  connected_cluster_ids = std::move(f.connected_cluster_ids);
  accessibility = f.accessibility;
  domain_tags = std::move(f.domain_tags);
  node_count = f.node_count;
  edge_count = f.edge_count;
  centroid_node_id = std::move(f.centroid_node_id);
  depth = f.depth;
  coherence_score = f.coherence_score;
  // Two separate readings, created_at first.
  created_at = f.created_at ? *f.created_at : clock.now();
  last_accessed = f.last_accessed;
  // A stored time is kept, so reading a record back does not make it look freshly updated.
  last_updated = f.last_updated ? *f.last_updated : clock.now();
  auto_detected = f.auto_detected;
  detection_algorithm = std::move(f.detection_algorithm);
  spec = std::move(f.spec);
}

std::optional<std::string> Cluster::resolved_spec_kind() const {
  if (!spec) return std::nullopt;
  return spec->kind;
}

// Reads the clock given at construction, which is held by address and must outlive the cluster.
void Cluster::touch() { last_updated = clock_->now(); }

// Adding a listed child changes nothing, not even last_updated. Gateways, connections and tags
// follow the same pattern. The child's own parent_cluster_id is not set here.
void Cluster::add_child(std::string_view child_id) {
  if (add_unique(child_ids, child_id)) touch();
}
void Cluster::remove_child(std::string_view child_id) {
  if (remove_first(child_ids, child_id)) touch();
}
bool Cluster::has_child(std::string_view child_id) const { return contains(child_ids, child_id); }

void Cluster::add_gateway(std::string_view node_id) {
  if (add_unique(gateway_ids, node_id)) touch();
}
void Cluster::remove_gateway(std::string_view node_id) {
  if (remove_first(gateway_ids, node_id)) touch();
}
bool Cluster::is_gateway(std::string_view node_id) const { return contains(gateway_ids, node_id); }

// Records the link on this side only; the other cluster's list is left alone.
void Cluster::connect_to(std::string_view cluster_id) {
  if (add_unique(connected_cluster_ids, cluster_id)) touch();
}
void Cluster::disconnect_from(std::string_view cluster_id) {
  if (remove_first(connected_cluster_ids, cluster_id)) touch();
}
bool Cluster::is_connected_to(std::string_view cluster_id) const {
  return contains(connected_cluster_ids, cluster_id);
}

void Cluster::add_tag(std::string_view tag) {
  if (add_unique(domain_tags, tag)) touch();
}
void Cluster::remove_tag(std::string_view tag) {
  if (remove_first(domain_tags, tag)) touch();
}
bool Cluster::has_tag(std::string_view tag) const { return contains(domain_tags, tag); }

// Restores full accessibility from whatever state the cluster was in. Apart from construction,
// this is the one method here that sets last_accessed, so decay and list edits do not count as an
// access.
void Cluster::activate() {
  accessibility = 1.0;
  state = ClusterState::ACTIVE;
  last_accessed = clock_->now();
  touch();
}

void Cluster::decay(double factor) {
  // A factor above 1 (or below 0) would store a value that from_dict refuses,
  // and the cluster could no longer be read back from the whole-graph file.
  accessibility = clamp_unit(accessibility * factor);
  // A value equal to the threshold leaves the state alone. The change goes one way: a factor above
  // 1 can raise accessibility, but only activate() sets the state back to ACTIVE.
  if (accessibility < CLUSTER_DORMANCY_THRESHOLD) state = ClusterState::DORMANT;
  touch();
}

// Absent figures leave the stored ones untouched, so a caller can refresh just one. The update
// time moves even when none is given.
void Cluster::update_statistics(const Statistics& s) {
  if (s.node_count) node_count = *s.node_count;
  if (s.edge_count) edge_count = *s.edge_count;
  if (s.centroid_node_id) centroid_node_id = *s.centroid_node_id;
  if (s.depth) depth = *s.depth;
  // Kept within 0..1 for the same reason as accessibility in decay().
  if (s.coherence_score) coherence_score = clamp_unit(*s.coherence_score);
  touch();
}

// Writes every key, with null for absent values. The key names and value forms, such as level as a
// number and state as text, must stay in step with fields_from_dict, which reads them back.
Json Cluster::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["description"] = opt_text(description);
  out["level"] = static_cast<std::int64_t>(level);
  out["parent_cluster_id"] = opt_text(parent_cluster_id);
  out["child_ids"] = text_list(child_ids);
  out["state"] = std::string(value_text(state));
  out["gateway_ids"] = text_list(gateway_ids);
  out["connected_cluster_ids"] = text_list(connected_cluster_ids);
  out["accessibility"] = accessibility;
  out["domain_tags"] = text_list(domain_tags);
  out["node_count"] = node_count;
  out["edge_count"] = edge_count;
  out["centroid_node_id"] = opt_text(centroid_node_id);
  out["depth"] = depth;
  out["coherence_score"] = coherence_score;
  out["created_at"] = base::format_cluster(created_at);
  out["last_accessed"] = last_accessed ? Json(base::format_cluster(*last_accessed)) : Json(nullptr);
  out["last_updated"] = base::format_cluster(last_updated);
  out["auto_detected"] = auto_detected;
  out["detection_algorithm"] = opt_text(detection_algorithm);
  out["spec"] = spec ? spec->to_dict() : Json(nullptr);
  return out;
}

ClusterFields Cluster::fields_from_dict(const Json& data) {
  FieldErrors errors;
  // Without an object there are no fields to read, so the error is raised at once. This depends on
  // require_object having recorded one; otherwise reading would carry on.
  if (!detail::require_object(data, "", errors)) errors.raise_if_any(CLASS_NAME);
  FieldReader r(data, "", errors);
  ClusterFields f;
  if (r.find("id")) {
    std::string v;
    // Comparing the error count before and after shows whether this one read failed. The id is set
    // only on success, and an absent id stays unset so that the constructor generates one.
    const std::size_t before = errors.size();
    r.text("id", v);
    if (errors.size() == before) f.id = std::move(v);
  }
  r.text("name", f.name);
  r.opt_text("description", f.description);
  if (const Json* v = r.find("level")) {
    // Booleans are ruled out first so that true cannot pass as level 1. The range is tested before
    // the cast: 3 is accepted, 5 is reported, and an absent level keeps the default in
    // ClusterFields.
    auto i = v->is_boolean() ? std::nullopt : detail::json_integer(*v);
    if (i && *i >= 0 && *i <= 4) f.level = static_cast<ClusterLevel>(*i);
    else r.fail("level", "Input should be 0, 1, 2, 3 or 4");
  }
  r.opt_text("parent_cluster_id", f.parent_cluster_id);
  r.text_list("child_ids", f.child_ids);
  r.enumeration("state", f.state);
  r.text_list("gateway_ids", f.gateway_ids);
  r.text_list("connected_cluster_ids", f.connected_cluster_ids);
  r.number("accessibility", f.accessibility, 0.0, 1.0);
  r.text_list("domain_tags", f.domain_tags);
  r.integer("node_count", f.node_count);
  r.integer("edge_count", f.edge_count);
  r.opt_text("centroid_node_id", f.centroid_node_id);
  r.integer("depth", f.depth);
  r.number("coherence_score", f.coherence_score, 0.0, 1.0);
  // Fills the slot only after a clean read, so an absent time stays unset and the constructor
  // takes it from the clock. last_accessed goes through the optional reader instead, because
  // to_dict writes null for a cluster with no access time.
  auto timestamp = [&](const char* name, std::optional<Timestamp>& slot) {
    if (!r.find(name)) return;
    Timestamp t;
    const std::size_t before = errors.size();
    r.timestamp(name, t);
    if (errors.size() == before) slot = t;
  };
  timestamp("created_at", f.created_at);
  r.opt_timestamp("last_accessed", f.last_accessed);
  timestamp("last_updated", f.last_updated);
  r.boolean("auto_detected", f.auto_detected);
  r.opt_text("detection_algorithm", f.detection_algorithm);
  // A missing spec and a null one both mean no spec, matching what to_dict writes. Errors inside
  // the spec join the same list as the others.
  if (const Json* v = r.find("spec"); v && !v->is_null()) {
    NodeSpec spec;
    if (NodeSpec::read(*v, "spec", spec, errors)) f.spec = std::move(spec);
  }
  // Raised only after every field has been tried, so the caller sees all the problems in one
  // exception.
  errors.raise_if_any(CLASS_NAME);
  return f;
}

std::shared_ptr<Cluster> Cluster::from_dict(const Json& data, const base::Clock& clock) {
  // Builds a plain Cluster whichever class is registered. Bad input throws while the argument is
  // evaluated, before any cluster is allocated.
  return std::make_shared<Cluster>(fields_from_dict(data), clock);
}

// Compares all the record's data, timestamps and list order included, but not the clock. A field
// added to the record must be added here too, or clusters differing only in it would compare
// equal.
bool operator==(const Cluster& a, const Cluster& b) {
  return a.id == b.id && a.name == b.name && a.description == b.description && a.level == b.level &&
         a.parent_cluster_id == b.parent_cluster_id && a.child_ids == b.child_ids && a.state == b.state &&
         a.gateway_ids == b.gateway_ids && a.connected_cluster_ids == b.connected_cluster_ids &&
         a.accessibility == b.accessibility && a.domain_tags == b.domain_tags &&
         a.node_count == b.node_count && a.edge_count == b.edge_count &&
         a.centroid_node_id == b.centroid_node_id && a.depth == b.depth &&
         a.coherence_score == b.coherence_score && a.created_at == b.created_at &&
         a.last_accessed == b.last_accessed && a.last_updated == b.last_updated &&
         a.auto_detected == b.auto_detected && a.detection_algorithm == b.detection_algorithm &&
         a.spec == b.spec;
}

// ---------------------------------------------------------------------------
// Boundary

ClusterBoundary::ClusterBoundary(std::string a, std::string b, std::vector<std::string> gateways,
                                 std::int64_t crossing, double perm, double affinity)
    : cluster_a_id(std::move(a)),
      cluster_b_id(std::move(b)),
      gateway_node_ids(std::move(gateways)),
      crossing_edge_count(crossing),
      permeability(perm),
      affinity_score(affinity) {
  FieldErrors errors;
  // Checks the members, since the string and list parameters have already been moved from.
  // Throwing here means no boundary is created with a score outside 0..1.
  check_unit(errors, "permeability", permeability);
  check_unit(errors, "affinity_score", affinity_score);
  errors.raise_if_any("ClusterBoundary");
}

// Gives the same key whichever way round the clusters were named: ("b", "a") and ("a", "b") both
// yield ("a", "b"). The stored sides are not reordered.
std::pair<std::string, std::string> ClusterBoundary::get_boundary_key() const {
  // std::string compares bytes as unsigned char: UTF-8 byte order is code-point order.
  if (cluster_b_id < cluster_a_id) return {cluster_b_id, cluster_a_id};
  return {cluster_a_id, cluster_b_id};
}

// The helper's result is ignored because a boundary keeps no update time to stamp.
void ClusterBoundary::add_gateway(std::string_view node_id) { add_unique(gateway_node_ids, node_id); }

void ClusterBoundary::remove_gateway(std::string_view node_id) { remove_first(gateway_node_ids, node_id); }

// The reference points into this boundary, so it is valid only while the boundary lives and that
// id is not reassigned. An id matching neither side throws instead of returning an empty one.
const std::string& ClusterBoundary::get_other_cluster(std::string_view cluster_id) const {
  if (cluster_id == cluster_a_id) return cluster_b_id;
  if (cluster_id == cluster_b_id) return cluster_a_id;
  throw base::ValueError("Cluster " + std::string(cluster_id) + " is not part of this boundary");
}

Json ClusterBoundary::to_dict() const {
  Json out = Json::object();
  out["cluster_a_id"] = cluster_a_id;
  out["cluster_b_id"] = cluster_b_id;
  out["gateway_node_ids"] = text_list(gateway_node_ids);
  out["crossing_edge_count"] = crossing_edge_count;
  out["permeability"] = permeability;
  out["affinity_score"] = affinity_score;
  return out;
}

std::shared_ptr<ClusterBoundary> ClusterBoundary::from_dict(const Json& data) {
  FieldErrors errors;
  if (!detail::require_object(data, "", errors)) errors.raise_if_any("ClusterBoundary");
  FieldReader r(data, "", errors);
  std::string a, b;
  std::vector<std::string> gateways;
  std::int64_t crossing = 0;
  // Starting values for the optional keys; the two cluster ids have none and are required below.
  double perm = 0.5, affinity = 0.0;
  // Both sides are checked before anything is raised, so a record lacking both ids reports two
  // errors.
  for (const char* side : {"cluster_a_id", "cluster_b_id"})
    if (!r.find(side)) r.fail(side, "Field required");
  r.text("cluster_a_id", a);
  r.text("cluster_b_id", b);
  r.text_list("gateway_node_ids", gateways);
  r.integer("crossing_edge_count", crossing);
  r.number("permeability", perm, 0.0, 1.0);
  r.number("affinity_score", affinity, 0.0, 1.0);
  errors.raise_if_any("ClusterBoundary");
  return std::make_shared<ClusterBoundary>(std::move(a), std::move(b), std::move(gateways), crossing, perm,
                                           affinity);
}

// ---------------------------------------------------------------------------
// Registry

std::shared_ptr<const ClusterClass> cluster_base_class() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const auto& cls =
      *new std::shared_ptr<const ClusterClass>(std::make_shared<const ClusterClassOf<Cluster>>());
  // The copy shares ownership with the static pointer, which is never released, so the class stays
  // alive after the caller drops it.
  return cls;
}

namespace {

// The registered class behind one atomic pointer: every cluster build reads
// it, lock-free. Registered classes are kept alive for the life of the
// process, so a pointer read here never dangles.
struct Registry {
  // Starts at the base class, so a reader gets a usable class even if none was ever set.
  std::atomic<const ClusterClass*> current{cluster_base_class().get()};
  // Serializes writers and guards the keep list; readers load only the atomic pointer and never
  // wait on it.
  std::mutex keep_mutex;
  std::vector<std::shared_ptr<const ClusterClass>> keep{cluster_base_class()};
};

Registry& registry() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static Registry& r = *new Registry;
  return r;
}

}  // namespace

std::shared_ptr<const ClusterClass> get_cluster_class() {
  // Non-owning: the registry keeps the class alive.
  return std::shared_ptr<const ClusterClass>(std::shared_ptr<const ClusterClass>(),
                                             registry().current.load(std::memory_order_acquire));
}

void set_cluster_class(std::shared_ptr<const ClusterClass> cls) {
  if (!cls) throw base::TypeError("cluster class must be a Cluster subclass, got None");
  Registry& r = registry();
  std::lock_guard lock(r.keep_mutex);
  // Taken before the move below, which leaves cls empty.
  const ClusterClass* raw = cls.get();
  // A class already kept is not stored again, so switching back and forth between two classes
  // leaves the list at the same length. Nothing is ever removed, because pointers handed out
  // earlier have no ownership of their own.
  if (std::none_of(r.keep.begin(), r.keep.end(), [raw](const auto& k) { return k.get() == raw; }))
    r.keep.push_back(std::move(cls));
  // Published only after the class is in the keep list; the other order would let a reader obtain
  // a pointer that nothing yet keeps alive. The store happens under the lock, so with concurrent
  // setters the last to enter wins.
  r.current.store(raw, std::memory_order_release);
}

}  // namespace orvel::core
