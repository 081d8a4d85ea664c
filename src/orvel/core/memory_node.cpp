/*
 * Builds, serialises, compares and updates memory nodes. A node comes from a constructor, from a
 * full record (read_dict_into collects field errors, from_dict throws them together) or from a
 * stub row, which is filled with defaults and never validated. One function, write_node_fields,
 * feeds all the record writers, so the JSON map, the direct text and the byte count keep the same
 * fields in the same order. Derived classes join in through the extra-field hooks. Mutators write
 * rarely changed records through mut(), and changes to accessibility pass through one clamp or set
 * the floor directly.
 */
#include "orvel/core/memory_node.hpp"

#include <cmath>
#include <limits>
#include <typeinfo>
#include <unordered_set>

#include <fmt/format.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/node_json.hpp"
#include "orvel/core/residency.hpp"

namespace orvel::core {

using detail::FieldReader;

namespace {

// The function-local static looks the logger up on the first call only and keeps a reference to
// it, so later calls cost no lookup.
const base::Logger& memory_node_logger() {
  static const base::Logger& log = base::get_logger("orvel.core.node");
  return log;
}

// Keeps accessibility within [0, 1] after an update, so the node's record can
// always be read back. Arguments outside their ranges are the cause; the value
// is clamped where it is written.
double clamp_accessibility(const MemoryNode& node, double value, const char* op) {
  // NaN has to be caught first: both range comparisons below are false for it, so it would
  // otherwise be returned as it is. The callers pass their fixed bound as first operand of max or
  // min, so NaN gets here only when decay is given a NaN min_threshold.
  if (std::isnan(value)) {
    memory_node_logger()->warn("[ACCESSIBILITY] {} on {} gave NaN; stored the floor {}", op,
                   base::short_id(node.id), base::float_repr(MIN_ACCESSIBILITY_THRESHOLD));
    return MIN_ACCESSIBILITY_THRESHOLD;
  }
  // Infinities are caught here too. A boost of -0.8 on 0.3 gives -0.5 and stores 0.0, which is
  // below the decay floor; a decay rate of -2 on 0.5 gives 1.5 and stores 1.0.
  if (value < 0.0 || value > 1.0) {
    double clamped = value < 0.0 ? 0.0 : 1.0;
    memory_node_logger()->warn("[ACCESSIBILITY] {} on {} gave {} outside [0, 1]; stored {}", op,
                   base::short_id(node.id), base::float_repr(value), base::float_repr(clamped));
    return clamped;
  }
  return value;
}

// A stub row timestamp: text that parses, read as UTC when it has no offset.
std::optional<Timestamp> stub_time(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return base::try_parse_timestamp(*text);
}

// A stub row enumeration: value text, else member name, else the default;
// an empty or absent value gives the default.
template <NodeEnumeration E>
E stub_enum(const std::optional<std::string_view>& text, E fallback) {
  // Unknown text is not an error: it ends at the fallback like absent text. The value form is
  // tried before the member name, so text that matches both resolves by value.
  if (!text || text->empty()) return fallback;
  if (auto e = try_enum_from_value<E>(*text)) return *e;
  if (auto e = try_enum_from_name<E>(*text)) return *e;
  return fallback;
}

// Copies the text, because the row's views need not outlive the call that builds the node.
std::optional<std::string> opt_string(const std::optional<std::string_view>& v) {
  return v ? std::optional<std::string>(std::in_place, *v) : std::nullopt;
}

// Reads a record that lives in a DefaultShared holder; a record equal to the
// default keeps sharing the default instance.
template <typename R>
void read_shared(const FieldReader& r, std::string_view name, DefaultShared<R>& holder,
                 FieldErrors& errors) {
  // An absent key or a failed read leaves the holder as it was. Reading into a temporary keeps a
  // half-read record out of the node, and the comparison with the default saves a private copy for
  // a record that spells out only default values.
  const base::Json* v = r.find(name);
  if (!v) return;
  R tmp;
  if (!R::read(*v, name, tmp, errors)) return;
  if (tmp == DefaultShared<R>::default_instance()) holder = DefaultShared<R>();
  else holder = std::move(tmp);
}

// A record value as float32; values beyond float range become infinities,
// as the IEEE conversion would give (a plain cast of such a value is undefined).
float to_float32(double d) {
  // 1e39 is beyond the float maximum of about 3.4e38 and becomes infinity. NaN fails both
  // comparisons and goes through the cast, which is defined for it.
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  if (d > kMax) return std::numeric_limits<float>::infinity();
  if (d < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// The view is taken from a reference to the string held inside the stub; taking it from a copy
// would leave it dangling on return. A value of another type, null included, counts as absent.
std::optional<std::string_view> json_text(const base::Json& stub, std::string_view key) {
  auto it = stub.find(key);
  if (it == stub.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

// ---- StubRow ---------------------------------------------------------------------

StubRow StubRow::from_json(const base::Json& stub) {
  StubRow row;
  // A value that is not an object yields a row with nothing set, from which a stub made wholly of
  // defaults is built.
  if (!stub.is_object()) return row;
  row.id = json_text(stub, "id");
  row.content = json_text(stub, "content");
  row.created_at = json_text(stub, "created_at");
  row.last_accessed = json_text(stub, "last_accessed");
  row.consolidated_at = json_text(stub, "consolidated_at");
  row.memory_kind = json_text(stub, "memory_kind");
  row.state = json_text(stub, "state");
  row.epistemic_classification = json_text(stub, "epistemic_classification");
  auto number = [&](std::string_view key) -> std::optional<double> {
    auto it = stub.find(key);
    return it == stub.end() ? std::nullopt : detail::json_number(*it);
  };
  if (auto it = stub.find("access_count"); it != stub.end())
    row.access_count = detail::json_integer(*it);
  row.salience_score = number("salience_score");
  row.accessibility = number("accessibility");
  row.decay_resistance = number("decay_resistance");
  row.cluster_id = json_text(stub, "cluster_id");
  row.superseded_by = json_text(stub, "superseded_by");
  row.supersedes = json_text(stub, "supersedes");
  row.sensitivity = json_text(stub, "sensitivity");
  // Unlike the text readers, a key that is present gives a value here whatever its type, so the
  // default applies only when the key is missing.
  auto flag = [&](std::string_view key) -> std::optional<bool> {
    auto it = stub.find(key);
    return it == stub.end() ? std::nullopt : std::optional<bool>(base::truthy(*it));
  };
  row.is_gateway = flag("is_gateway");
  row.significant = flag("significant");
  row.has_spec = flag("has_spec");
  return row;
}

// ---- construction -------------------------------------------------------------------

MemoryNode::MemoryNode() : id(base::uuid4()), temporal(base::system_clock().now()) {}

MemoryNode::MemoryNode(std::string content_text, const base::Clock& clock)
    : id(base::uuid4()), content(std::move(content_text)), temporal(clock.now()) {}

// Draws no UUID and reads no clock, so the builders that replace these values do not pay for them.
// The id stays empty until one of them sets it.
MemoryNode::MemoryNode(Bare) noexcept : temporal(TemporalMetadata::Unset{}) {}

std::shared_ptr<MemoryNode> MemoryNode::create(std::string content_text,
                                               const base::Clock& clock) {
  return std::make_shared<MemoryNode>(std::move(content_text), clock);
}

// Copies exactly a MemoryNode. A derived class that does not override this would be sliced to its
// base part. The copy keeps the same id.
std::shared_ptr<MemoryNode> MemoryNode::clone() const {
  return std::make_shared<MemoryNode>(*this);
}

// Failures are gathered across the node and thrown once at the end, so a caller sees them
// together. The bounds on accessibility and decay_resistance must stay equal to those in
// read_dict_into, or a node that passes here could fail when its record is read.
void MemoryNode::validate() const {
  FieldErrors errors;
  auto r = detail::bound_reason(accessibility, 0.0, 1.0);
  if (!r.empty()) errors.add("accessibility", std::move(r));
  r = detail::bound_reason(decay_resistance, 1.0, std::nullopt);
  if (!r.empty()) errors.add("decay_resistance", std::move(r));
  epistemic.validate("epistemic", errors);
  temporal.validate("temporal", errors);
  salience.validate("salience", errors);
  associations->validate("associations", errors);
  ownership->validate("ownership", errors);
  errors.raise_if_any(CLASS_NAME);
}

// ---- record form ---------------------------------------------------------------------------

base::Json MemoryNode::to_dict() const { return to_dict(true); }

namespace {

// Values writes the vector, Null keeps the key with a null value, and Omitted leaves the key out
// altogether.
enum class EmbeddingField { Values, Null, Omitted };

// The 25 base fields of a node's record form, in order.
void write_node_fields(const MemoryNode& n, detail::FieldWriter& w, EmbeddingField embedding, bool with_content) {
  // The writer decides where the fields go: a JSON map, a string or a byte counter. A new base
  // field added here also needs its line in read_dict_into, fill_from_stub and operator==, or it
  // is lost on reading, left over in a refilled stub or ignored in comparisons.
  w.text("id", n.id);
  if (with_content) w.text("content", n.content);
  // With Values but no embedding set, control falls to the next branch and writes null, so the key
  // is still present.
  if (embedding == EmbeddingField::Values && n.content_embedding) {
    base::Json arr = base::Json::array();
    auto& items = arr.get_ref<base::Json::array_t&>();
    items.reserve(n.content_embedding->size());
    // Widening a float to double is exact, so to_float32 gives the same number back when the
    // record is read.
    for (float f : *n.content_embedding) items.emplace_back(static_cast<double>(f));
    w.value("content_embedding", std::move(arr));
  } else if (embedding != EmbeddingField::Omitted) {
    w.null("content_embedding");
  }
  w.enumeration("memory_kind", n.memory_kind);
  w.object("epistemic", [&](detail::FieldWriter& f) { n.epistemic.write(f); });
  w.object("temporal", [&](detail::FieldWriter& f) { n.temporal.write(f); });
  w.object("salience", [&](detail::FieldWriter& f) { n.salience.write(f); });
  w.enumeration("state", n.state);
  w.object("context", [&](detail::FieldWriter& f) { n.context->write(f); });
  w.object("associations", [&](detail::FieldWriter& f) { n.associations->write(f); });
  if (n.episodic_context)
    w.object("episodic_context", [&](detail::FieldWriter& f) { n.episodic_context->write(f); });
  else
    w.null("episodic_context");
  if (n.spec)
    w.value("spec", n.spec->to_dict());
  else
    w.null("spec");
  w.object("provenance", [&](detail::FieldWriter& f) { n.provenance->write(f); });
  w.object("ownership", [&](detail::FieldWriter& f) { n.ownership->write(f); });
  w.object("validation", [&](detail::FieldWriter& f) { n.validation->write(f); });
  w.number("accessibility", n.accessibility);
  w.number("decay_resistance", n.decay_resistance);
  w.boolean("significant", n.significant);
  w.opt_text("significant_reason", n.significant_reason);
  // The two links go through opt_link rather than opt_text because the longest-form writer has to
  // allow room for a memory id even where none is set yet.
  w.opt_link("superseded_by", n.superseded_by);
  w.opt_link("supersedes", n.supersedes);
  w.opt_text("cluster_id", n.cluster_id);
  w.boolean("is_gateway", n.is_gateway);
  w.opt_text("sensitivity", n.sensitivity);
  w.text_list("data_type_tags", n.data_type_tags);
}

}  // namespace

// The base fields come first and the derived class's fields are added to the same map afterwards.
base::Json MemoryNode::to_dict(bool with_embedding) const {
  base::Json j = base::Json::object();
  detail::FieldWriter w(j);
  write_node_fields(*this, w, with_embedding ? EmbeddingField::Values : EmbeddingField::Null, true);
  write_extra_fields(j);
  return j;
}

// Differs from to_dict(false) only in the writer's mode; a derived class's fields are written by
// the same hook and so appear at their present length.
base::Json MemoryNode::to_dict_at_longest() const {
  base::Json j = base::Json::object();
  detail::FieldWriter w(j, detail::FieldWriter::AtLongest{});
  write_node_fields(*this, w, EmbeddingField::Null, true);
  write_extra_fields(j);
  return j;
}

std::optional<std::uint64_t> MemoryNode::at_longest_text_most_bytes(bool ensure_ascii) const {
  // Probes the hook with an empty map: anything written there bypasses the FieldWriter and would
  // be missing from the count, so no figure is given rather than one that is too low.
  base::Json extra = base::Json::object();
  write_extra_fields(extra);
  if (!extra.empty()) return std::nullopt;
  std::uint64_t most = 0;
  // The writer adds to `most` as the fields pass through it, so the total is complete only after
  // write_node_fields returns.
  detail::FieldWriter w(detail::FieldWriter::MostBytes{most, ensure_ascii});
  write_node_fields(*this, w, EmbeddingField::Null, true);
  return most;
}

// Both paths must give the same form for the base fields, since readers cannot tell which one
// wrote a record. The choice depends on whether the hook wrote something for this node, so a
// derived class whose hook leaves the map empty still takes the direct path.
std::string MemoryNode::record_text(bool with_content) const {
  base::Json extra = base::Json::object();
  write_extra_fields(extra);
  if (!extra.empty()) {
    // A derived class's fields go through the record map, as to_dict writes them.
    base::Json j = to_dict(false);
    // to_dict(false) left a null under this key; erasing it matches the Omitted mode of the direct
    // path.
    j.erase("content_embedding");
    if (!with_content) j.erase("content");
    return base::dumps(j, base::STORED_RECORD_STYLE);
  }
  std::string out;
  // Only a first guess at the size: escaping can make the content longer than its byte count, and
  // the string then grows as usual.
  out.reserve(2048 + (with_content ? content.size() : 0));
  detail::FieldWriter w(out);
  write_node_fields(*this, w, EmbeddingField::Omitted, with_content);
  w.finish();
  return out;
}

// Fills the node field by field and goes on after a failure, so one pass reports as many bad
// fields as possible. The node may be partly filled when errors were added; the caller must check
// `errors` before using it. A nested record whose key is absent keeps what the node already held,
// except temporal, which is set from the clock.
void MemoryNode::read_dict_into(MemoryNode& node, const base::Json& data, FieldErrors& errors,
                                const base::Clock& clock) {
  if (!detail::require_object(data, "", errors)) return;
  FieldReader r(data, "", errors);

  // Reading the same record without an id twice gives two nodes with different ids.
  if (r.has("id")) r.text("id", node.id);
  else node.id = base::uuid4();
  if (!r.has("content")) r.fail("content", "Field required");
  else r.text("content", node.content);

  if (const base::Json* emb = r.find("content_embedding")) {
    if (emb->is_null()) {
      node.content_embedding.reset();
    } else if (!emb->is_array()) {
      r.fail("content_embedding", "Input should be a valid list");
    } else {
      std::vector<float> values;
      values.reserve(emb->size());
      // The vector is stored whole or not at all. For [0.5, "x", 1.0] the error names
      // content_embedding.1 and the node's embedding stays as it was.
      bool ok = true;
      std::size_t i = 0;
      for (const auto& item : *emb) {
        auto d = detail::json_number(item);
        if (!d) {
          errors.add(fmt::format("content_embedding.{}", i), "Input should be a valid number");
          ok = false;
        } else {
          values.push_back(to_float32(*d));
        }
        // Counts rejected items as well, so the reported index is the position in the input and
        // not in `values`.
        ++i;
      }
      if (ok) node.content_embedding = std::move(values);
    }
  }

  r.enumeration("memory_kind", node.memory_kind);
  if (const base::Json* v = r.find("epistemic"))
    EpistemicMetadata::read(*v, "epistemic", node.epistemic, errors);
  if (const base::Json* v = r.find("temporal")) {
    TemporalMetadata::read(*v, "temporal", node.temporal, errors, clock);
  } else {
    // Without this a node built from Bare would keep its epoch times.
    node.temporal = TemporalMetadata(clock.now());
  }
  if (const base::Json* v = r.find("salience"))
    SalienceMetadata::read(*v, "salience", node.salience, errors);
  r.enumeration("state", node.state);
  read_shared(r, "context", node.context, errors);
  read_shared(r, "associations", node.associations, errors);
  // Null clears the field while an absent key leaves it alone. The record is read into a
  // temporary, so a failed read does not replace what the node holds; spec below works the same
  // way.
  if (const base::Json* v = r.find("episodic_context")) {
    if (v->is_null()) {
      node.episodic_context.reset();
    } else {
      EpisodicContext ec;
      if (EpisodicContext::read(*v, "episodic_context", ec, errors))
        node.episodic_context = std::move(ec);
    }
  }
  if (const base::Json* v = r.find("spec")) {
    if (v->is_null()) {
      node.spec.reset();
    } else {
      NodeSpec s;
      if (NodeSpec::read(*v, "spec", s, errors)) node.spec = std::move(s);
    }
  }
  read_shared(r, "provenance", node.provenance, errors);
  read_shared(r, "ownership", node.ownership, errors);
  read_shared(r, "validation", node.validation, errors);
  r.number("accessibility", node.accessibility, 0.0, 1.0);
  r.number("decay_resistance", node.decay_resistance, 1.0, std::nullopt);
  r.boolean("significant", node.significant);
  r.opt_text("significant_reason", node.significant_reason);
  r.opt_text("superseded_by", node.superseded_by);
  r.opt_text("supersedes", node.supersedes);
  r.opt_text("cluster_id", node.cluster_id);
  r.boolean("is_gateway", node.is_gateway);
  r.opt_text("sensitivity", node.sensitivity);
  r.text_list("data_type_tags", node.data_type_tags);
  // The hook is virtual and receives the whole map and the same error list, so a derived class's
  // failures are reported together with those of the base fields.
  node.read_extra_fields(data, errors);
}

std::shared_ptr<MemoryNode> MemoryNode::from_dict(const base::Json& data,
                                                  const base::Clock& clock) {
  // Bare is enough because read_dict_into supplies the id and the times. If the errors raise, the
  // shared pointer frees the partly filled node.
  auto node = std::make_shared<MemoryNode>(Bare{});
  FieldErrors errors;
  read_dict_into(*node, data, errors, clock);
  errors.raise_if_any(CLASS_NAME);
  return node;
}

// ---- stub nodes --------------------------------------------------------------------------------

void MemoryNode::fill_from_stub(MemoryNode& node, const StubRow& row, const base::Clock& clock) {
  // A present but empty id is kept as empty; only an absent one draws a UUID.
  node.id = row.id ? std::string(*row.id) : base::uuid4();
  node.content = row.content ? std::string(*row.content) : std::string();
  node.content_embedding.reset();

  std::optional<Timestamp> created = stub_time(row.created_at);
  // The clock is read only when the row gives no usable creation time. A row with neither time
  // usable thus gets one reading for both, as last_accessed falls back to created_at.
  Timestamp created_at = created ? *created : clock.now();
  std::optional<Timestamp> accessed = stub_time(row.last_accessed);
  TemporalMetadata& t = node.temporal;
  // Starts from an unset record so that times and expiry settings of a node being refilled do not
  // survive into the stub.
  t = TemporalMetadata(TemporalMetadata::Unset{});
  t.created_at = created_at;
  t.last_accessed = accessed ? *accessed : created_at;
  t.access_count = row.access_count.value_or(1);
  t.consolidated_at = stub_time(row.consolidated_at);

  node.memory_kind = stub_enum(row.memory_kind, MemoryKind::SEMANTIC);
  // PENDING is not retrievable, so a row whose state is absent or unknown gives a node that stays
  // out of recall.
  node.state = stub_enum(row.state, NodeState::PENDING);
  node.epistemic = EpistemicMetadata{};
  node.epistemic.classification =
      stub_enum(row.epistemic_classification, EpistemicClassification::ASSUMPTION);

  // The score is taken from the row as it stands and is not computed from the factors, which are
  // zeroed because the row does not carry them.
  node.salience.score = row.salience_score.value_or(0.5);
  node.salience.factors = SalienceFactors{0.0, 0.0, 0.0, 0.0, 0.0};

  // Context, associations, provenance, ownership and validation of a stub hold
  // their defaults: they share the one default instance until written.
  node.context = DefaultShared<ContextMetadata>();
  node.associations = DefaultShared<AssociationMetadata>();
  node.provenance = DefaultShared<ProvenanceChain>();
  node.ownership = DefaultShared<OwnershipMetadata>();
  node.validation = DefaultShared<ValidationMetadata>();
  node.episodic_context.reset();
  node.spec.reset();

  node.accessibility = row.accessibility.value_or(1.0);
  node.decay_resistance = row.decay_resistance.value_or(1.0);
  node.cluster_id = opt_string(row.cluster_id);
  node.is_gateway = row.is_gateway.value_or(false);
  node.superseded_by = opt_string(row.superseded_by);
  node.supersedes = opt_string(row.supersedes);
  node.significant = row.significant.value_or(false);
  node.significant_reason.reset();
  node.sensitivity = opt_string(row.sensitivity);
  node.data_type_tags.clear();

  // Set here because a new node counts as materialized. `_has_spec` keeps the row's word that the
  // memory has a spec although `spec` was just cleared; has_spec_data() looks only at the loaded
  // fields and does not consult this mark.
  node._materialized = false;
  node._has_spec = row.has_spec.value_or(false);
}

std::shared_ptr<MemoryNode> MemoryNode::from_stub(const StubRow& row, const base::Clock& clock) {
  auto node = std::make_shared<MemoryNode>(Bare{});
  fill_from_stub(*node, row, clock);
  return node;
}

// The row's views point into `stub`, which lives through the call, and the texts are copied into
// the node before it returns.
std::shared_ptr<MemoryNode> MemoryNode::from_stub(const base::Json& stub,
                                                  const base::Clock& clock) {
  return from_stub(StubRow::from_json(stub), clock);
}

// ---- spec ----------------------------------------------------------------------------------------

std::optional<std::string> MemoryNode::resolved_spec_kind() const {
  if (!spec) return std::nullopt;
  return spec->kind;
}

std::set<std::string> MemoryNode::resolved_spec_kinds() const {
  if (!spec) return {};
  return {spec->kind};
}

// The pointer refers to the node's own spec, so it must not be kept across a change or reset of
// that field.
const NodeSpec* MemoryNode::resolved_spec() const { return spec.get(); }

// This class has no such fields, so no name is recognised. A derived class that lists names in
// spec_field_names() has to override this and set_spec_field to match.
std::optional<base::Json> MemoryNode::spec_field(std::string_view) const { return std::nullopt; }

bool MemoryNode::set_spec_field(std::string_view, const base::Json&) { return false; }

bool MemoryNode::has_spec_data() const {
  if (spec) return true;
  // The list is empty for this class and the loop does nothing; in a derived class the virtual
  // calls reach its own fields. A field holding JSON null counts as unset.
  for (std::string_view name : spec_field_names()) {
    auto v = spec_field(name);
    if (v && !v->is_null()) return true;
  }
  return false;
}

// Must write nothing here: an untouched map is how record_text and at_longest_text_most_bytes
// recognise a class without fields of its own. A derived class that adds a field overrides all
// three hooks, or the field would be written but not read back or not compared.
void MemoryNode::write_extra_fields(base::Json&) const {}
void MemoryNode::read_extra_fields(const base::Json&, FieldErrors&) {}
bool MemoryNode::extra_fields_equal(const MemoryNode&) const { return true; }

// ---- access and state ------------------------------------------------------------------------------

void MemoryNode::access(const base::Clock& clock) {
  // Uses the default boost of 0.1, so 0.5 becomes 0.6 and 0.95 stops at 1.0.
  temporal.record_access(clock);
  boost_accessibility();
}

// At the default rate 0.8 becomes 0.8 * 0.995 = 0.796. A rate of 1 makes the product 0, and the
// floor of 1e-9 is stored instead.
double MemoryNode::decay_accessibility(double rate, double min_threshold) {
  double product = accessibility * (1.0 - rate);
  // The floor is the first operand: a tie or a NaN product leaves the floor.
  double value = std::max(min_threshold, product);
  accessibility = clamp_accessibility(*this, value, "decay_accessibility");
  return accessibility;
}

// The min guards only the top: 0.95 + 0.1 gives 1.0, while a negative amount can fall below 0 and
// is then caught by the clamp.
double MemoryNode::boost_accessibility(double amount) {
  // 1.0 is the first operand: a tie or a NaN sum leaves 1.0.
  double value = std::min(1.0, accessibility + amount);
  accessibility = clamp_accessibility(*this, value, "boost_accessibility");
  return accessibility;
}

// ---- provenance -------------------------------------------------------------------------------------

void MemoryNode::set_user_provenance(std::optional<std::string> session_id,
                                     const base::Clock& clock) {
  Timestamp now = clock.now();
  // mut() gives the node its own copy first, so the default instance shared with other nodes is
  // not written. Only the three origin fields change; authors, sources and derivation set earlier
  // stay in place.
  ProvenanceChain& p = provenance.mut();
  p.origin_type = OriginType::USER;
  p.origin_id = std::move(session_id);
  p.origin_timestamp = now;
}

// Author, publication and date are assigned even when not given, so a call without them clears the
// earlier values.
void MemoryNode::set_external_provenance(OriginType origin_type, std::string origin_id,
                                         std::optional<std::string> author,
                                         std::optional<std::string> publication,
                                         std::optional<Timestamp> date,
                                         const base::Clock& clock) {
  Timestamp now = clock.now();
  ProvenanceChain& p = provenance.mut();
  p.origin_type = origin_type;
  p.origin_id = std::move(origin_id);
  p.external_author = std::move(author);
  p.external_publication = std::move(publication);
  p.external_date = date;
  p.origin_timestamp = now;
}

void MemoryNode::set_derived_provenance(const std::vector<std::string>& derived_from,
                                        DerivationMethod method, const base::Clock& clock) {
  Timestamp now = clock.now();
  ProvenanceChain& p = provenance.mut();
  p.origin_type = OriginType::SYSTEM_DERIVED;
  // The same ids go into derived_from and provenance_chain. The chain is replaced, not extended,
  // so it lists the direct sources and not their ancestors. origin_id is left as it was.
  p.derived_from = derived_from;
  p.derivation_method = method;
  p.origin_timestamp = now;
  p.provenance_chain = derived_from;
}

void MemoryNode::set_ai_provenance(OriginType origin_type, std::optional<std::string> model_name,
                                   std::optional<std::string> origin_id,
                                   const base::Clock& clock) {
  // Checked before mut(), so a refused origin type leaves the record unchanged and still shared.
  if (origin_type != OriginType::LLM_GENERATED && origin_type != OriginType::AI_ASSISTED &&
      origin_type != OriginType::AI_UNKNOWN) {
    throw base::ValueError(fmt::format(
        "origin_type must be LLM_GENERATED, AI_ASSISTED, or AI_UNKNOWN, got {}", origin_type));
  }
  Timestamp now = clock.now();
  ProvenanceChain& p = provenance.mut();
  p.origin_type = origin_type;
  p.origin_id = std::move(origin_id);
  // The model name is kept in external_author; a call without one clears the author stored before.
  p.external_author = std::move(model_name);
  p.origin_timestamp = now;
}

// Passes the address of the node's record to the overload that takes a pointer; reading through
// get() makes no private copy.
double stamp_retrieval_weight(const MemoryNode& node) {
  return stamp_retrieval_weight(&node.provenance.get());
}

// ---- expiration -----------------------------------------------------------------------------------------

bool MemoryNode::apply_expiration(const base::Clock& clock) {
  // True means the node has expired, not that something changed: a second call on a decayed node
  // returns true again.
  if (!is_expired(clock)) return false;
  switch (temporal.expiration_policy) {
    case ExpirationPolicy::MARK_DECAYED:
      // DECAYED is a retrievable state: a retracted, pending or quarantined
      // memory keeps its state, so expiry never brings it back into recall.
      if (is_retrievable()) state = NodeState::DECAYED;
      // Applies whatever the state, so a retracted node keeps its state but still drops to the
      // floor.
      accessibility = MIN_ACCESSIBILITY_THRESHOLD;
      return true;
    case ExpirationPolicy::HARD_DELETE:
      return true;
  }
  return false;
}

// ---- emotion ---------------------------------------------------------------------------------------------

void MemoryNode::analyze_emotional_valence() {
  // A stub's empty content or a sealed placeholder says nothing about the
  // memory; analysing it would wipe the colouring the node already has.
  if (is_unreadable(content)) {
    // Leaving before mut() also means an unreadable node does not get its own associations record.
    memory_node_logger()->debug("[EMOTION] content of {} is unreadable; valence left as it was",
                    base::short_id(id));
    return;
  }
  // Only the associations change here; salience follows when sync_emotional_salience is called.
  associations.mut().set_valence_from_text(content);
}

double MemoryNode::sync_emotional_salience() {
  // The factor has to be stored before recalculate(), whose result is returned.
  salience.factors.emotional_valence = associations->get_intensity();
  return salience.recalculate();
}

void MemoryNode::set_emotional_valence(std::string valence, std::optional<double> intensity) {
  AssociationMetadata& a = associations.mut();
  a.emotional_valence = std::move(valence);
  // 1.7 becomes 1.0 and -0.2 becomes 0.0; NaN ends as 1.0, because min keeps its first operand.
  // Without an intensity the earlier one stays beside the new label.
  if (intensity) a.emotional_intensity = std::max(0.0, std::min(1.0, *intensity));
}

// ---- episodic comparisons -------------------------------------------------------------------------------------

bool MemoryNode::has_episodic_location() const {
  return episodic_context && episodic_context->location.has_value();
}

bool MemoryNode::has_episodic_participants() const {
  return episodic_context && !episodic_context->participants.empty();
}

bool MemoryNode::shares_location_with(const MemoryNode& other) const {
  // Two nodes without a location do not share one. Both checks are also needed before the
  // dereferences below.
  if (!has_episodic_location()) return false;
  if (!other.has_episodic_location()) return false;
  return *episodic_context->location == *other.episodic_context->location;
}

std::pair<bool, std::vector<std::string>> MemoryNode::shares_participants_with(
    const MemoryNode& other) const {
  if (!has_episodic_participants() || !other.has_episodic_participants()) return {false, {}};
  // The sets hold views into the two nodes' participant lists, which must not change while this
  // runs; only the shared names are copied.
  std::unordered_set<std::string_view> theirs(other.episodic_context->participants.begin(),
                                              other.episodic_context->participants.end());
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> shared;
  // In this node's order, each name once.
  for (const auto& name : episodic_context->participants) {
    // insert reports whether the name was new, which drops repeats: a, b, a against a, c gives
    // just a.
    if (theirs.count(name) && seen.insert(name).second) shared.push_back(name);
  }
  // Taken before the list is moved into the result, after which it could no longer be asked.
  bool any = !shared.empty();
  return {any, std::move(shared)};
}

bool MemoryNode::shares_emotional_valence_with(const MemoryNode& other,
                                               double intensity_threshold) const {
  return associations->matches_valence(*other.associations, intensity_threshold);
}

// ---- equality ---------------------------------------------------------------------------------------------------

bool operator==(const MemoryNode& a, const MemoryNode& b) {
  // typeid gives the run-time class, so a base node and a derived one never compare equal, and
  // extra_fields_equal may rely on its argument being of its own class.
  if (typeid(a) != typeid(b)) return false;
  // Numbers are compared exactly, with no tolerance, so a NaN in the embedding makes a node
  // unequal even to itself. The hook runs last, only when the base fields agree.
  return a.id == b.id && a.content == b.content && a.content_embedding == b.content_embedding &&
         a.memory_kind == b.memory_kind && a.epistemic == b.epistemic &&
         a.temporal == b.temporal && a.salience == b.salience && a.state == b.state &&
         a.context == b.context && a.associations == b.associations &&
         a.episodic_context == b.episodic_context && a.spec == b.spec &&
         a.provenance == b.provenance && a.ownership == b.ownership &&
         a.validation == b.validation && a.accessibility == b.accessibility &&
         a.decay_resistance == b.decay_resistance && a.significant == b.significant &&
         a.significant_reason == b.significant_reason && a.superseded_by == b.superseded_by &&
         a.supersedes == b.supersedes && a.cluster_id == b.cluster_id &&
         a.is_gateway == b.is_gateway && a.sensitivity == b.sensitivity &&
         a.data_type_tags == b.data_type_tags && a.extra_fields_equal(b);
}

}  // namespace orvel::core
