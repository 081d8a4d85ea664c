/*
 * Implements the edge record: its JSON form, the arithmetic that moves its weights and decay rate,
 * and the factories that build common edges. Loading runs in two phases: the read helpers check
 * the input and collect problems in one FieldErrors, and an object is returned only once that list
 * has raised nothing. At run time activate() feeds the dynamics and the fast weight,
 * adapt_decay_rate() turns the dynamics into a decay rate, and apply_decay() spends that rate on
 * both weights. These steps do not call one another, so an edge decays at its last rate until
 * someone adapts it.
 */
#include "orvel/core/edge.hpp"

#include <cmath>
#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/node_json.hpp"
#include "orvel/core/record_errors.hpp"
#include "orvel/core/thresholds.hpp"

namespace orvel::core {

using base::Json;
using base::Timestamp;
using detail::FieldReader;

namespace {

// A JSON object whose keys are distinct and come in order: appended without
// the per-key search of operator[] (edges are written by the million).
class ObjectWriter {
 public:
  // The key count only sizes the reservation: an extra add() would still work, at the cost of a
  // reallocation. Keep it equal to the number of add() calls in each to_dict.
  explicit ObjectWriter(std::size_t keys) : out_(Json::value_t::object) {
    obj().reserve(keys);
  }
  template <typename V>
  ObjectWriter& add(const char* key, V&& value) {
    // Appends straight to the vector beneath the ordered object, so nothing looks for an existing
    // key: adding a name twice would store it twice.
    obj().Container::emplace_back(key, Json(std::forward<V>(value)));
    return *this;
  }
  // Moves the object out and leaves the writer holding null, so done() must be the last call on
  // it.
  Json done() { return std::move(out_); }

 private:
  Json::object_t& obj() { return out_.get_ref<Json::object_t&>(); }
  Json out_;
};

// Absent texts are written as null rather than left out, so a record has the same keys whatever is
// set. The readers below take null and a missing key alike as absent.
Json opt_text_json(const OptionalText& t) { return t ? Json(*t) : Json(nullptr); }

// clamp(v, lo, hi) = max(lo, min(hi, v)) where min/max keep their first
// argument unless the second is strictly smaller/greater: NaN gives hi.
inline double clamp_hi_first(double v, double lo, double hi) {
  // The operand order matters: written as v > hi ? hi : v, a NaN would slip past this step and
  // come out as lo.
  const double m = v < hi ? v : hi;
  return m > lo ? m : lo;
}

}  // namespace

// ---------------------------------------------------------------------------
// Relationship types

#define ORVEL_RT(M, V) EnumEntry<RelationshipType>{RelationshipType::M, V, #M}
const std::array<EnumEntry<RelationshipType>, 12>& EnumInfo<RelationshipType>::entries() {
  // Rows follow the declaration order of the enumerators, not their underlying numbers, which sort
  // by value text. A new type needs a row here, a new array size in both files and a number that
  // fits the text order.
  static const std::array<EnumEntry<RelationshipType>, 12> t = {
      ORVEL_RT(SEMANTIC, "semantic"),
      ORVEL_RT(TEMPORAL, "temporal"),
      ORVEL_RT(CAUSAL, "causal"),
      ORVEL_RT(CONTRADICTS, "contradicts"),
      ORVEL_RT(SUPPORTS, "supports"),
      ORVEL_RT(DERIVES_FROM, "derives_from"),
      ORVEL_RT(SIMILAR_TO, "similar_to"),
      ORVEL_RT(PART_OF, "part_of"),
      ORVEL_RT(CONTEXTUAL_LOCATION, "contextual_location"),
      ORVEL_RT(CONTEXTUAL_PARTICIPANT, "contextual_participant"),
      ORVEL_RT(CONTEXTUAL_EMOTIONAL, "contextual_emotional"),
      ORVEL_RT(IS_VARIANT_OF, "is_variant_of"),
  };
  return t;
}
#undef ORVEL_RT

std::ostream& operator<<(std::ostream& os, RelationshipType t) { return os << display_text(t); }

// ---------------------------------------------------------------------------
// OptionalText

const std::string& OptionalText::value() const {
  // The checked way in: operator* and operator-> make no such test, so they need has_value() to be
  // true first.
  if (!p_) throw std::bad_optional_access();
  return *p_;
}

std::ostream& operator<<(std::ostream& os, const OptionalText& t) {
  if (!t) return os << "None";
  return os << base::py_repr(*t);
}

// ---------------------------------------------------------------------------
// Relationship

Json RelationshipMetadata::to_dict() const {
  return ObjectWriter(3)
      .add("type", value_text(type))
      .add("subtype", opt_text_json(subtype))
      .add("bidirectional", bidirectional)
      .done();
}

namespace {

// Fills `out` in place and reports into the caller's error list instead of throwing, so a bad
// relationship is reported together with bad fields elsewhere in the edge. Keys that are missing
// leave the defaults in `out` untouched.
void read_relationship(const Json& d, std::string_view prefix, RelationshipMetadata& out,
                       FieldErrors& errors) {
  if (!d.is_object()) {
    errors.add(prefix.empty() ? "input" : std::string(prefix), "Input should be a valid dictionary");
    return;
  }
  FieldReader r(d, prefix, errors);
  r.enumeration("type", out.type);
  if (const Json* v = r.find("subtype")) {
    // Null is a valid subtype and clears it; a number or an object is refused rather than turned
    // into text.
    if (v->is_null()) out.subtype.reset();
    else if (v->is_string()) out.subtype = v->get_ref<const std::string&>();
    else r.fail("subtype", "Input should be a valid string");
  }
  r.boolean("bidirectional", out.bidirectional);
}

}  // namespace

RelationshipMetadata RelationshipMetadata::from_dict(const Json& d) {
  FieldErrors errors;
  // Starts from the defaults, so an empty object reads as a semantic, bidirectional relationship
  // without a subtype.
  RelationshipMetadata out;
  read_relationship(d, "", out, errors);
  errors.raise_if_any("RelationshipMetadata");
  return out;
}

// ---------------------------------------------------------------------------
// Weight

WeightContext weight_context(std::string_view name) noexcept {
  // The enumerator returned is later used as a row index into CONTEXT_ALPHAS, so the order of the
  // enum and that of the table must change together.
  if (name == "retrieval") return WeightContext::RETRIEVAL;
  if (name == "session") return WeightContext::SESSION;
  if (name == "sleep") return WeightContext::SLEEP;
  return WeightContext::DEFAULT;
}

WeightMetadata::WeightMetadata(const WeightFields& g) {
  // Initial and peak do not follow current: giving only current = 0.9 leaves both at 0.5, which is
  // why make_edge passes all three.
  if (g.current) current = clamp_hi_first(*g.current, 0.0, 1.0);
  if (g.initial) initial = clamp_hi_first(*g.initial, 0.0, 1.0);
  if (g.peak) peak = clamp_hi_first(*g.peak, 0.0, 1.0);
  // Structural does follow current when it is not given, and is clamped on its own: current = 1.4
  // gives 1.0 for both.
  if (g.structural) structural = clamp_hi_first(*g.structural, 0.0, 1.0);
  else structural = clamp_hi_first(g.current.value_or(0.5), 0.0, 1.0);
  if (g.meta) meta = clamp_hi_first(*g.meta, -0.5, 0.5);
}

// The only step after construction that raises peak. The cap applies before the comparison, so
// 0.97 + 0.05 gives current and peak 1.0, not 1.02.
double WeightMetadata::strengthen(double amount) {
  const double raised = current + amount;
  current = raised < 1.0 ? raised : 1.0;
  if (current > peak) peak = current;
  return current;
}

// Floors at exactly 0, below the floor that decay() uses by default, and leaves peak as the record
// of the earlier high.
double WeightMetadata::weaken(double amount) {
  const double lowered = current - amount;
  current = lowered > 0.0 ? lowered : 0.0;
  return current;
}

// Multiplicative, so the loss shrinks with the weight: 0.5 at rate 0.01 becomes 0.495. The result
// is never below the threshold, so a current of 0 comes out as the threshold itself.
double WeightMetadata::decay(double rate, double min_threshold) {
  const double decayed = current * (1.0 - rate);
  current = decayed > min_threshold ? decayed : min_threshold;
  return current;
}

double WeightMetadata::decay_structural(double rate, double min_threshold) {
  const double decayed = structural * (1.0 - rate);
  structural = decayed > min_threshold ? decayed : min_threshold;
  return structural;
}

// Alpha is the share of the old value that is kept. With alpha 0.95, structural 0.5 and current
// 0.9 the result is 0.475 + 0.045 = 0.52. No clamp is needed while alpha lies in 0..1, as the
// result then stays between the two weights.
double WeightMetadata::update_structural_ema(double alpha) {
  structural = alpha * structural + (1.0 - alpha) * current;
  return structural;
}

// A quality of 0.5 is neutral and changes nothing. A quality of 1.0 at learning rate 0.02 adds
// 0.01, and a quality of 0.0 takes the same amount away.
double WeightMetadata::update_meta(double connection_quality, double learning_rate) {
  const double delta = learning_rate * (connection_quality - 0.5);
  meta = clamp_hi_first(meta + delta, -0.5, 0.5);
  return meta;
}

Json WeightMetadata::to_dict() const {
  return ObjectWriter(5)
      .add("current", current)
      .add("initial", initial)
      .add("peak", peak)
      .add("structural", structural)
      .add("meta", meta)
      .done();
}

namespace {

// A value the normaliser clamps: a JSON number, a boolean counting as 0 or 1.
std::optional<double> clampable_number(const Json& v) {
  // Booleans are tested first so that true and false become 1.0 and 0.0 before json_number sees
  // the value.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  return detail::json_number(v);
}

// One weight field. Numbers are clamped; any other value must read as a real
// within the field's bounds as it stands.
void read_weight_field(const FieldReader& r, const Json* v, std::string_view name, double& out,
                       double lo, double hi) {
  if (!v) return;
  if (auto d = clampable_number(*v)) {
    out = clamp_hi_first(*d, lo, hi);
    return;
  }
  // Texts take the strict path: the number 1.2 for current is clamped to 1.0, while the text "1.2"
  // is reported as out of bounds. On failure `out` keeps its old value.
  std::optional<double> parsed;
  if (v->is_string()) parsed = base::try_py_float(v->get_ref<const std::string&>());
  if (!parsed) {
    r.fail(name, "Input should be a valid number");
    return;
  }
  auto reason = detail::bound_reason(*parsed, lo, hi);
  if (!reason.empty()) {
    r.fail(name, std::move(reason));
    return;
  }
  out = *parsed;
}

void read_weight(const Json& d, std::string_view prefix, WeightMetadata& out, FieldErrors& errors) {
  if (!d.is_object()) {
    errors.add(prefix.empty() ? "input" : std::string(prefix), "Input should be a valid dictionary");
    return;
  }
  FieldReader r(d, prefix, errors);
  // Both pointers are fetched up front because the structural rule depends on whether each key is
  // present, not only on the values read.
  const Json* current = r.find("current");
  const Json* structural = r.find("structural");
  read_weight_field(r, current, "current", out.current, 0.0, 1.0);
  read_weight_field(r, r.find("initial"), "initial", out.initial, 0.0, 1.0);
  read_weight_field(r, r.find("peak"), "peak", out.peak, 0.0, 1.0);
  if (structural) {
    read_weight_field(r, structural, "structural", out.structural, 0.0, 1.0);
  } else if (!current) {
    out.structural = 0.5;
  } else if (auto c = clampable_number(*current)) {
    // An absent structural starts from the given current when that is a number.
    out.structural = clamp_hi_first(*c, 0.0, 1.0);
  }
  read_weight_field(r, r.find("meta"), "meta", out.meta, -0.5, 0.5);
}

}  // namespace

WeightMetadata WeightMetadata::from_dict(const Json& d) {
  FieldErrors errors;
  WeightMetadata out;
  read_weight(d, "", out, errors);
  errors.raise_if_any("WeightMetadata");
  return out;
}

// ---------------------------------------------------------------------------
// Dynamics

DynamicsMetadata::DynamicsMetadata(const base::Clock& clock) {
  // Assigned from one reading so the two instants are equal; two calls to now() could differ.
  created_at = clock.now();
  last_activated = created_at;
}

DynamicsMetadata::DynamicsMetadata(const DynamicsFields& g, const base::Clock& clock) {
  if (!g.created_at && !g.last_activated) {
    created_at = clock.now();
    last_activated = created_at;
  } else {
    created_at = g.created_at ? *g.created_at : clock.now();
    last_activated = g.last_activated ? *g.last_activated : clock.now();
  }
  if (g.activation_count) activation_count = *g.activation_count;
  if (g.decay_rate) decay_rate = *g.decay_rate;
  if (g.adaptive_decay_rate) adaptive_decay_rate = *g.adaptive_decay_rate;
  if (g.access_consistency) access_consistency = *g.access_consistency;
  // Runs last, once given values have replaced the defaults, so a bad value throws out of the
  // constructor and no such object exists. The fields are public, and later assignments are not
  // checked.
  validate();
}

// Gathers every bad field before throwing: a count of -1 with a decay_rate of 1.5 reports both.
// The two instants are not checked against each other.
void DynamicsMetadata::validate() const {
  FieldErrors errors;
  if (activation_count < 0) errors.add("activation_count", "Input should be greater than or equal to 0");
  auto check = [&](const char* name, double v, double lo, double hi) {
    auto reason = detail::bound_reason(v, lo, hi);
    if (!reason.empty()) errors.add(name, std::move(reason));
  };
  check("decay_rate", decay_rate, 0.0, 1.0);
  check("adaptive_decay_rate", adaptive_decay_rate, 0.001, 0.5);
  check("access_consistency", access_consistency, 0.0, 1.0);
  errors.raise_if_any("DynamicsMetadata");
}

void DynamicsMetadata::record_activation(const base::Clock& clock) { record_activation(clock.now()); }

// The instant is stored as given, even if it is earlier than the previous one; adapt_decay_rate
// copes with a last activation that lies in the future.
void DynamicsMetadata::record_activation(Timestamp now) {
  last_activated = now;
  activation_count += 1;
}

// Two smoothing steps in a fixed order: consistency moves first, and the target rate is computed
// from its new value. A logistic curve maps high consistency to a slow target (about 0.003 at 1.0)
// and low consistency to a fast one (about 0.098 at 0.0). For a new edge and regularity 0.5,
// consistency stays 0.5, the target is 0.0505 and the rate goes from 0.01 to 0.009 + 0.00505 =
// 0.01405.
double DynamicsMetadata::adapt_with_regularity(double regularity) {
  access_consistency = clamp_hi_first(0.1 * regularity + 0.9 * access_consistency, 0.0, 1.0);
  const double alpha = clamp_hi_first(8.0 * (0.5 - access_consistency), -10.0, 10.0);
  const double target_rate = 0.001 + 0.099 / (1.0 + std::exp(-alpha));
  adaptive_decay_rate = clamp_hi_first(0.9 * adaptive_decay_rate + 0.1 * target_rate, 0.001, 0.5);
  return adaptive_decay_rate;
}

double DynamicsMetadata::adapt_decay_rate(std::int64_t cycle_count, const base::Clock& clock) {
  // This test must match the one in the overload below, and the 0.5 its starting regularity, so
  // both give the same rate when there is no usage to judge.
  if (cycle_count > 0 && activation_count > 0) return adapt_decay_rate(cycle_count, clock.now());
  return adapt_with_regularity(0.5);
}

// Regularity is the mean of two scores in 0..1: activations per cycle, and recency, which halves
// after one silent hour. With 5 activations in 10 cycles and 3 hours of silence it is 0.5 * 0.5 +
// 0.5 * 0.25 = 0.375.
double DynamicsMetadata::adapt_decay_rate(std::int64_t cycle_count, Timestamp now) {
  double regularity = 0.5;
  if (cycle_count > 0 && activation_count > 0) {
    const double ratio = static_cast<double>(activation_count) / static_cast<double>(cycle_count);
    // Capped so that a burst, such as 30 activations in 10 cycles, counts no more than one per
    // cycle.
    const double access_rate = ratio < 1.0 ? ratio : 1.0;
    const double hours = seconds_between(now, last_activated) / 3600.0;
    // A last activation later than `now` counts as no silence, which keeps recency at 1 or less
    // and its divisor at 1 or more.
    const double silence_hours = hours > 0.0 ? hours : 0.0;
    const double recency = 1.0 / (1.0 + silence_hours);
    regularity = 0.5 * access_rate + 0.5 * recency;
  }
  return adapt_with_regularity(regularity);
}

Json DynamicsMetadata::to_dict() const {
  return ObjectWriter(6)
      .add("created_at", base::format_record(created_at))
      .add("last_activated", base::format_record(last_activated))
      .add("activation_count", activation_count)
      .add("decay_rate", decay_rate)
      .add("adaptive_decay_rate", adaptive_decay_rate)
      .add("access_consistency", access_consistency)
      .done();
}

namespace {

// Reads into optional fields rather than a finished record, because absent instants must be filled
// from the clock by the constructor.
void read_dynamics(const Json& d, std::string_view prefix, DynamicsFields& out, FieldErrors& errors) {
  if (!d.is_object()) {
    errors.add(prefix.empty() ? "input" : std::string(prefix), "Input should be a valid dictionary");
    return;
  }
  FieldReader r(d, prefix, errors);
  auto timestamp = [&](const char* name, std::optional<Timestamp>& slot) {
    if (!r.find(name)) return;
    Timestamp t;
    // The reader reports failure only through the error list, so an unchanged count means the
    // value was accepted. A refused value leaves the slot empty.
    const std::size_t before = errors.size();
    r.timestamp(name, t);
    if (errors.size() == before) slot = t;
  };
  timestamp("created_at", out.created_at);
  timestamp("last_activated", out.last_activated);
  if (r.find("activation_count")) {
    std::int64_t count = 1;
    const std::size_t before = errors.size();
    r.integer("activation_count", count, 0);
    if (errors.size() == before) out.activation_count = count;
  }
  auto number = [&](const char* name, std::optional<double>& slot, double lo, double hi) {
    if (!r.find(name)) return;
    double v = 0.0;
    const std::size_t before = errors.size();
    r.number(name, v, lo, hi);
    if (errors.size() == before) slot = v;
  };
  // These bounds repeat those in validate(). Were they wider, a bad value would pass here and be
  // thrown later by the constructor, apart from the other errors of the edge.
  number("decay_rate", out.decay_rate, 0.0, 1.0);
  number("adaptive_decay_rate", out.adaptive_decay_rate, 0.001, 0.5);
  number("access_consistency", out.access_consistency, 0.0, 1.0);
}

}  // namespace

DynamicsMetadata DynamicsMetadata::from_dict(const Json& d, const base::Clock& clock) {
  FieldErrors errors;
  DynamicsFields fields;
  read_dynamics(d, "", fields, errors);
  // Raised before construction, so the clock is not read for refused input.
  errors.raise_if_any("DynamicsMetadata");
  return DynamicsMetadata(fields, clock);
}

// ---------------------------------------------------------------------------
// Edge

MemoryEdge::MemoryEdge(std::string source, std::string target, const base::Clock& clock)
    : id(base::uuid4()), source_node(std::move(source)), target_node(std::move(target)), dynamics(clock) {}

// Takes the fields by value and moves the texts out; a caller that wants to keep its EdgeFields
// must pass a copy. The id generator and the clock are used only for what is absent.
MemoryEdge::MemoryEdge(EdgeFields f, const base::Clock& clock)
    : id(f.id ? std::move(*f.id) : base::uuid4()),
      source_node(std::move(f.source_node)),
      target_node(std::move(f.target_node)),
      relationship(std::move(f.relationship)),
      weight(f.weight),
      dynamics(f.dynamics ? std::move(*f.dynamics) : DynamicsMetadata(clock)),
      source_cluster_id(std::move(f.source_cluster_id)),
      target_cluster_id(std::move(f.target_cluster_id)),
      cross_cluster(f.cross_cluster) {}

// Only current, and peak if exceeded, move here. Structural follows through
// update_structural_ema(), and the decay rate through adapt_decay_rate().
void MemoryEdge::activate(double strengthen_amount, const base::Clock& clock) {
  dynamics.record_activation(clock);
  weight.strengthen(strengthen_amount);
}

// At rate 0.01, weights of 0.5 become 0.495 for current and 0.4995 for structural, so the slow
// weight outlasts the fast one. Peak, initial and meta are not touched.
double MemoryEdge::apply_decay() {
  const double rate = dynamics.adaptive_decay_rate;
  weight.decay(rate);
  weight.decay_structural(rate * 0.1);
  return weight.current;
}

// Both comparisons are strict: a weight exactly at a threshold is not strong, or not weak.
bool MemoryEdge::is_strong() const noexcept { return weight.current > STRONG_CONNECTION_THRESHOLD; }
bool MemoryEdge::is_weak() const noexcept { return weight.current < WEAK_CONNECTION_THRESHOLD; }

Json MemoryEdge::to_dict() const {
  return ObjectWriter(9)
      .add("id", id)
      .add("source_node", source_node)
      .add("target_node", target_node)
      .add("relationship", relationship.to_dict())
      .add("weight", weight.to_dict())
      .add("dynamics", dynamics.to_dict())
      .add("cross_cluster", cross_cluster)
      .add("source_cluster_id", opt_text_json(source_cluster_id))
      .add("target_cluster_id", opt_text_json(target_cluster_id))
      .done();
}

MemoryEdgePtr MemoryEdge::from_dict(const Json& data, const base::Clock& clock) {
  FieldErrors errors;
  // Raises at once for input that is not an object, since no field could be looked up in it; later
  // problems are collected instead.
  if (!detail::require_object(data, "", errors)) errors.raise_if_any("MemoryEdge");
  FieldReader r(data, "", errors);
  EdgeFields f;
  // An id that is absent stays unset and is made by the constructor; one that is present but bad
  // is an error, not a reason to make a new one.
  if (r.find("id")) {
    std::string id;
    const std::size_t before = errors.size();
    r.text("id", id);
    if (errors.size() == before) f.id = std::move(id);
  }
  // The two ends are the only required keys, and both are checked so that a record lacking both
  // names both.
  for (const char* end : {"source_node", "target_node"}) {
    if (!r.find(end)) r.fail(end, "Field required");
  }
  r.text("source_node", f.source_node);
  r.text("target_node", f.target_node);
  if (const Json* v = r.find("relationship")) read_relationship(*v, "relationship", f.relationship, errors);
  if (const Json* v = r.find("weight")) read_weight(*v, "weight", f.weight, errors);
  DynamicsFields dyn;
  const Json* dyn_json = r.find("dynamics");
  if (dyn_json) read_dynamics(*dyn_json, "dynamics", dyn, errors);
  r.boolean("cross_cluster", f.cross_cluster);
  // Each pair holds a key and a pointer into `f`, so writing through `slot` sets the field even
  // though the pair is a copy.
  for (auto [name, slot] : {std::pair{"source_cluster_id", &f.source_cluster_id},
                            std::pair{"target_cluster_id", &f.target_cluster_id}}) {
    const Json* v = r.find(name);
    if (!v || v->is_null()) continue;
    if (v->is_string()) *slot = v->get_ref<const std::string&>();
    else r.fail(name, "Input should be a valid string");
  }
  errors.raise_if_any("MemoryEdge");
  // Built only after the error check, as this constructor reads the clock for missing instants and
  // throws under its own name. Without a "dynamics" key the edge constructor makes the fresh
  // record.
  if (dyn_json) f.dynamics.emplace(dyn, clock);
  return std::make_shared<MemoryEdge>(std::move(f), clock);
}

// ---------------------------------------------------------------------------
// Factories

namespace {

MemoryEdgePtr make_edge(const std::string& source, const std::string& target, RelationshipMetadata rel,
                        double w, const base::Clock& clock) {
  EdgeFields f;
  f.source_node = source;
  f.target_node = target;
  f.relationship = std::move(rel);
  // Structural is left out on purpose of the constructor rule that derives it from current: a w of
  // 1.4 ends as 1.0 in all four weights.
  f.weight = WeightMetadata(WeightFields{.current = w, .initial = w, .peak = w});
  // The call returns a reference to its temporary argument, so the result must be returned by
  // value; returning a reference would leave it dangling.
  return share_edge_fields_set(std::make_shared<MemoryEdge>(std::move(f), clock));
}

}  // namespace

MemoryEdgePtr create_semantic_edge(const std::string& source_id, const std::string& target_id, double weight,
                                   std::optional<std::string> subtype, const base::Clock& clock) {
  return make_edge(source_id, target_id,
                   RelationshipMetadata(RelationshipType::SEMANTIC, OptionalText(subtype), true), weight, clock);
}

// Takes no weight: a contradiction starts at full strength, 1.0, and holds in both directions.
MemoryEdgePtr create_contradiction_edge(const std::string& source_id, const std::string& target_id,
                                        const base::Clock& clock) {
  return make_edge(source_id, target_id, RelationshipMetadata(RelationshipType::CONTRADICTS, std::nullopt, true),
                   1.0, clock);
}

// One-way: the first id is the supporting side.
MemoryEdgePtr create_support_edge(const std::string& source_id, const std::string& target_id, double weight,
                                  const base::Clock& clock) {
  return make_edge(source_id, target_id, RelationshipMetadata(RelationshipType::SUPPORTS, std::nullopt, false),
                   weight, clock);
}

// Source and target carry the time order, so the argument order matters and the edge is not
// bidirectional.
MemoryEdgePtr create_temporal_edge(const std::string& earlier_id, const std::string& later_id, double weight,
                                   const base::Clock& clock) {
  return make_edge(earlier_id, later_id, RelationshipMetadata(RelationshipType::TEMPORAL, "sequence", false),
                   weight, clock);
}

}  // namespace orvel::core
