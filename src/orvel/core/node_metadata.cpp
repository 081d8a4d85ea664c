// Record forms and validation of the node's metadata records.
#include "orvel/core/node_metadata.hpp"

#include <fmt/format.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/node_json.hpp"

namespace orvel::core {

using detail::FieldReader;
using detail::FieldWriter;
using detail::record_form;

// Hashes the text after stripping its ends, so contents that differ just in what is stripped there
// share a fingerprint. The UTF-8 check sees the whole content, before the strip. The result is the
// MD5 digest as hex text.
std::string content_fingerprint(std::string_view content) {
  base::require_utf8(content);
  return base::md5_hex(base::py_strip(content));
}

namespace {

// The common body of the from_dict methods whose record can be default-constructed and whose
// read() needs no clock. The bool from read() is dropped because the error list holds the same
// answer in more detail. Raising after the whole read lets one exception report each bad field and
// not just the first.
template <typename R>
R from_dict_of(const base::Json& d, std::string_view record_name) {
  R out;
  FieldErrors errors;
  R::read(d, "", out, errors);
  errors.raise_if_any(record_name);
  return out;
}

// Both ends belong to the range: 0.0 and 1.0 pass, 1.01 is reported, and so is NaN, which
// bound_reason refuses.
void check_unit(double v, std::string_view prefix, std::string_view name, FieldErrors& errors) {
  auto r = detail::bound_reason(v, 0.0, 1.0);
  if (!r.empty()) errors.add(field_path(prefix, name), std::move(r));
}

// Uses the same wording as FieldReader::integer, so a count that is too low gives the same reason
// whether it was read from JSON or set in code. Keep the two texts in step.
void check_min(std::int64_t v, std::int64_t lo, std::string_view prefix, std::string_view name,
               FieldErrors& errors) {
  if (v < lo)
    errors.add(field_path(prefix, name),
               fmt::format("Input should be greater than or equal to {}", lo));
}

}  // namespace

// ---- EpisodicContext -----------------------------------------------------------

void EpisodicContext::write(FieldWriter& w) const {
  // The calls here fix the key order of the stored record. The names must match those in read()
  // below: a name changed on one side alone would not be reported, as an absent key is no error,
  // and the field would silently keep its default.
  w.opt_text("session_id", session_id);
  w.opt_timestamp("timestamp_start", timestamp_start);
  w.opt_timestamp("timestamp_end", timestamp_end);
  w.text_list("participants", participants);
  w.opt_text("location", location);
  w.opt_text("conversation_id", conversation_id);
}

// record_form runs write() against a Json writer, so the object form and the text form of a record
// come from one list of fields.
base::Json EpisodicContext::to_dict() const { return record_form(*this); }

// Fills out field by field and returns true when this call added no error. The count is compared
// with its value on entry, not with zero, because the list may already hold errors from sibling
// records. Absent keys leave out's fields as they were, and good fields are stored even when
// others fail, so after false out may be partly filled.
bool EpisodicContext::read(const base::Json& d, std::string_view prefix, EpisodicContext& out,
                           FieldErrors& errors) {
  if (!detail::require_object(d, prefix, errors)) return false;
  std::size_t before = errors.size();
  FieldReader r(d, prefix, errors);
  r.opt_text("session_id", out.session_id);
  r.opt_timestamp("timestamp_start", out.timestamp_start);
  r.opt_timestamp("timestamp_end", out.timestamp_end);
  r.text_list("participants", out.participants);
  r.opt_text("location", out.location);
  r.opt_text("conversation_id", out.conversation_id);
  return errors.size() == before;
}

EpisodicContext EpisodicContext::from_dict(const base::Json& d) {
  return from_dict_of<EpisodicContext>(d, "EpisodicContext");
}

// ---- IngestionStamp --------------------------------------------------------------

std::shared_ptr<const IngestionStamp> IngestionStamp::record(base::Json attributes) {
  // Filled through a non-const pointer and handed out as a pointer to const, so holders that share
  // the stamp can't change it through what they get.
  auto s = std::make_shared<IngestionStamp>();
  s->shape = Shape::Record;
  // Anything but an object becomes an empty one, so a stamp built here has an object for
  // attribute() to search.
  if (!attributes.is_object()) attributes = base::Json::object();
  s->value = std::move(attributes);
  return s;
}

std::shared_ptr<const IngestionStamp> IngestionStamp::map(base::Json m) {
  auto s = std::make_shared<IngestionStamp>();
  s->shape = Shape::Map;
  // The same rule as in record(): a text or a list given as the map is dropped for an empty
  // object, with no error.
  if (!m.is_object()) m = base::Json::object();
  s->value = std::move(m);
  return s;
}

// Takes the value as it is. A null or an object passed straight in keeps the Value shape;
// from_stored() is what sorts those out first.
std::shared_ptr<const IngestionStamp> IngestionStamp::other(base::Json v) {
  auto s = std::make_shared<IngestionStamp>();
  s->shape = Shape::Value;
  s->value = std::move(v);
  return s;
}

// A stored null means no stamp at all, given as a null pointer. A stored object comes back as a
// Map and never as a Record, since the stored value is judged by its JSON type alone. So
// attribute() finds nothing in a stamp that was read back, even if the same keys are there.
std::shared_ptr<const IngestionStamp> IngestionStamp::from_stored(const base::Json& v) {
  if (v.is_null()) return nullptr;
  if (v.is_object()) return map(v);
  return other(v);
}

// Null stands both for a stamp of another shape and for a name that is absent. A name stored with
// a JSON null gives a non-null pointer to that null. The pointer leads into this stamp, so keep
// the stamp alive while using it.
const base::Json* IngestionStamp::attribute(std::string_view name) const {
  if (shape != Shape::Record) return nullptr;
  const base::Json& obj = value.get();
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// ---- ProvenanceChain ---------------------------------------------------------------

bool operator==(const ProvenanceChain& a, const ProvenanceChain& b) {
  // The first test covers two absent stamps and one stamp shared by both chains. Otherwise both
  // must be present before they are compared by content; one absent and one present are unequal.
  bool stamps_equal = a.ingestion_stamp == b.ingestion_stamp ||
                      (a.ingestion_stamp && b.ingestion_stamp &&
                       *a.ingestion_stamp == *b.ingestion_stamp);
  // Spelled out by hand because a defaulted comparison would compare the stamps by address, and
  // two equal chains read separately would differ. A new field has to be added here as well, or
  // chains that differ in it will compare equal.
  return a.origin_type == b.origin_type && a.origin_id == b.origin_id &&
         a.origin_timestamp == b.origin_timestamp && a.derived_from == b.derived_from &&
         a.derivation_method == b.derivation_method && a.external_author == b.external_author &&
         a.external_publication == b.external_publication &&
         a.external_date == b.external_date && a.provenance_chain == b.provenance_chain &&
         stamps_equal && a.source_project == b.source_project && a.switch_records == b.switch_records;
}

void ProvenanceChain::write(FieldWriter& w) const {
  w.enumeration("origin_type", origin_type);
  w.opt_text("origin_id", origin_id);
  w.opt_timestamp("origin_timestamp", origin_timestamp);
  w.text_list("derived_from", derived_from);
  w.enumeration("derivation_method", derivation_method);
  w.opt_text("external_author", external_author);
  w.opt_text("external_publication", external_publication);
  w.opt_timestamp("external_date", external_date);
  w.text_list("provenance_chain", provenance_chain);
  // The key is written in both cases. An absent stamp stays null in the longest form too, so that
  // form leaves no room for a stamp added later.
  if (ingestion_stamp)
    w.value("ingestion_stamp", ingestion_stamp->stored_form());
  else
    w.null("ingestion_stamp");
  w.opt_text("source_project", source_project);
  // Left out when empty, unlike the other lists, which are written as []. A record without the key
  // reads back as an empty list as long as out started with one, because text_list leaves out
  // untouched when the key is absent.
  if (!switch_records.empty()) w.text_list("switch_records", switch_records);
}

base::Json ProvenanceChain::to_dict() const { return record_form(*this); }

bool ProvenanceChain::read(const base::Json& d, std::string_view prefix, ProvenanceChain& out,
                           FieldErrors& errors) {
  if (!detail::require_object(d, prefix, errors)) return false;
  std::size_t before = errors.size();
  FieldReader r(d, prefix, errors);
  r.enumeration("origin_type", out.origin_type);
  r.opt_text("origin_id", out.origin_id);
  r.opt_timestamp("origin_timestamp", out.origin_timestamp);
  r.text_list("derived_from", out.derived_from);
  r.enumeration("derivation_method", out.derivation_method);
  r.opt_text("external_author", out.external_author);
  r.opt_text("external_publication", out.external_publication);
  r.opt_timestamp("external_date", out.external_date);
  r.text_list("provenance_chain", out.provenance_chain);
  // Fetched with find() because a stamp may be any JSON value, so there is no type to refuse and
  // no error to add. An absent key keeps the stamp out already has, while a null clears it.
  if (const base::Json* s = r.find("ingestion_stamp"))
    out.ingestion_stamp = IngestionStamp::from_stored(*s);
  r.opt_text("source_project", out.source_project);
  r.text_list("switch_records", out.switch_records);
  return errors.size() == before;
}

ProvenanceChain ProvenanceChain::from_dict(const base::Json& d) {
  return from_dict_of<ProvenanceChain>(d, "ProvenanceChain");
}

// ---- EpistemicMetadata ---------------------------------------------------------------

void EpistemicMetadata::write(FieldWriter& w) const {
  // The three enumerations are written as their value texts, and in the longest form as the
  // longest text of their kind, so a later change of classification still fits the size reckoned
  // for the record.
  w.enumeration("classification", classification);
  w.number("confidence", confidence);
  w.enumeration("source", source);
  w.boolean("verified", verified);
  w.boolean("verifiable", verifiable);
  w.enumeration("verification_method", verification_method);
  w.opt_timestamp("last_verified", last_verified);
  w.integer("verification_count", verification_count);
  w.text_list("evidence_node_ids", evidence_node_ids);
  w.integer("contradiction_count", contradiction_count);
  w.opt_timestamp("last_contradiction", last_contradiction);
}

base::Json EpistemicMetadata::to_dict() const { return record_form(*this); }

bool EpistemicMetadata::read(const base::Json& d, std::string_view prefix,
                             EpistemicMetadata& out, FieldErrors& errors) {
  if (!detail::require_object(d, prefix, errors)) return false;
  std::size_t before = errors.size();
  FieldReader r(d, prefix, errors);
  r.enumeration("classification", out.classification);
  // A confidence of 1.5 is reported and out.confidence keeps its earlier value; it is not clamped
  // to 1.0.
  r.number("confidence", out.confidence, 0.0, 1.0);
  r.enumeration("source", out.source);
  r.boolean("verified", out.verified);
  r.boolean("verifiable", out.verifiable);
  r.enumeration("verification_method", out.verification_method);
  r.opt_timestamp("last_verified", out.last_verified);
  // The counts may be written as 3 or 3.0, but -1 and 2.5 are reported, each with its own reason.
  r.integer("verification_count", out.verification_count, 0);
  r.text_list("evidence_node_ids", out.evidence_node_ids);
  r.integer("contradiction_count", out.contradiction_count, 0);
  r.opt_timestamp("last_contradiction", out.last_contradiction);
  return errors.size() == before;
}

EpistemicMetadata EpistemicMetadata::from_dict(const base::Json& d) {
  return from_dict_of<EpistemicMetadata>(d, "EpistemicMetadata");
}

// Repeats the limits that read() applies, for records whose fields were set in code and never went
// through it. The two must change together, or a record could pass here and then be refused when
// it is read back.
void EpistemicMetadata::validate(std::string_view prefix, FieldErrors& errors) const {
  check_unit(confidence, prefix, "confidence", errors);
  check_min(verification_count, 0, prefix, "verification_count", errors);
  check_min(contradiction_count, 0, prefix, "contradiction_count", errors);
}

// Runs the checks with an empty prefix, so the error paths start at the field name, and raises
// once with whatever was gathered.
void EpistemicMetadata::validate() const {
  FieldErrors errors;
  validate("", errors);
  errors.raise_if_any("EpistemicMetadata");
}

// ---- TemporalMetadata -----------------------------------------------------------------

TemporalMetadata::TemporalMetadata() : TemporalMetadata(base::system_clock().now()) {}

void TemporalMetadata::write(FieldWriter& w) const {
  // The two times written with timestamp() are part of each record; the opt_ ones below are null
  // until set.
  w.timestamp("created_at", created_at);
  w.timestamp("last_accessed", last_accessed);
  w.integer("access_count", access_count);
  w.opt_timestamp("consolidated_at", consolidated_at);
  w.opt_timestamp("observed_at", observed_at);
  w.opt_timestamp("valid_from", valid_from);
  w.opt_timestamp("valid_to", valid_to);
  w.opt_timestamp("expires_at", expires_at);
  w.enumeration("expiration_policy", expiration_policy);
  w.opt_number("streaming_decay_rate", streaming_decay_rate);
}

base::Json TemporalMetadata::to_dict() const { return record_form(*this); }

bool TemporalMetadata::read(const base::Json& d, std::string_view prefix, TemporalMetadata& out,
                            FieldErrors& errors, const base::Clock& clock) {
  if (!detail::require_object(d, prefix, errors)) return false;
  std::size_t before = errors.size();
  FieldReader r(d, prefix, errors);
  // A map naming neither creation time gets one instant for both; a map naming
  // one of them (even as null) is validated as it stands.
  bool has_created = r.has("created_at");
  // has() asks for the key, not for a usable value, so a null created_at counts as named and is
  // refused further down.
  bool has_accessed = r.has("last_accessed");
  if (!has_created && !has_accessed) {
    // One reading of the clock serves both fields. Two calls could make a new record look accessed
    // after it was created.
    Timestamp now = clock.now();
    out.created_at = now;
    out.last_accessed = now;
  } else {
    // The clock fills the absent time first. With just created_at named, last_accessed becomes the
    // present, and its timestamp() call below finds no key and leaves it alone.
    if (!has_created) out.created_at = clock.now();
    if (!has_accessed) out.last_accessed = clock.now();
    // A named time that is null or can't be parsed adds an error and leaves the field as the
    // caller passed it in. The clock does not fill in for it, so after a failure these two fields
    // can't be relied on.
    r.timestamp("created_at", out.created_at);
    r.timestamp("last_accessed", out.last_accessed);
  }
  r.integer("access_count", out.access_count, 0);
  r.opt_timestamp("consolidated_at", out.consolidated_at);
  r.opt_timestamp("observed_at", out.observed_at);
  r.opt_timestamp("valid_from", out.valid_from);
  r.opt_timestamp("valid_to", out.valid_to);
  r.opt_timestamp("expires_at", out.expires_at);
  r.enumeration("expiration_policy", out.expiration_policy);
  // Null means no rate of its own and clears the field; a number must lie within 0 to 1. An error
  // in the bounds leaves the former rate in place.
  r.opt_number("streaming_decay_rate", out.streaming_decay_rate, 0.0, 1.0);
  return errors.size() == before;
}

// Does the work of from_dict_of itself, because that helper passes no clock to read() and
// default-constructs the record, which here would take the time from the system clock in place of
// the one given.
TemporalMetadata TemporalMetadata::from_dict(const base::Json& d, const base::Clock& clock) {
  // Unset skips that clock reading; a successful read() settles both times, and a failed one
  // raises before out is returned.
  TemporalMetadata out{Unset{}};
  FieldErrors errors;
  read(d, "", out, errors, clock);
  errors.raise_if_any("TemporalMetadata");
  return out;
}

void TemporalMetadata::validate(std::string_view prefix, FieldErrors& errors) const {
  check_min(access_count, 0, prefix, "access_count", errors);
  // An absent rate has nothing to check. Testing it first also keeps the dereference from reading
  // an empty optional.
  if (streaming_decay_rate) check_unit(*streaming_decay_rate, prefix, "streaming_decay_rate", errors);
}

void TemporalMetadata::validate() const {
  FieldErrors errors;
  validate("", errors);
  errors.raise_if_any("TemporalMetadata");
}

// ---- Salience ----------------------------------------------------------------------------

void SalienceFactors::write(FieldWriter& w) const {
  w.number("user_emphasis", user_emphasis);
  w.number("connection_density", connection_density);
  w.number("recency", recency);
  w.number("access_frequency", access_frequency);
  w.number("emotional_valence", emotional_valence);
}

base::Json SalienceFactors::to_dict() const { return record_form(*this); }

bool SalienceFactors::read(const base::Json& d, std::string_view prefix, SalienceFactors& out,
                           FieldErrors& errors) {
  if (!detail::require_object(d, prefix, errors)) return false;
  std::size_t before = errors.size();
  FieldReader r(d, prefix, errors);
  // The five factors share the range 0 to 1, and each is judged by itself: two bad factors give
  // two errors.
  r.number("user_emphasis", out.user_emphasis, 0.0, 1.0);
  r.number("connection_density", out.connection_density, 0.0, 1.0);
  r.number("recency", out.recency, 0.0, 1.0);
  r.number("access_frequency", out.access_frequency, 0.0, 1.0);
  r.number("emotional_valence", out.emotional_valence, 0.0, 1.0);
  return errors.size() == before;
}

SalienceFactors SalienceFactors::from_dict(const base::Json& d) {
  return from_dict_of<SalienceFactors>(d, "SalienceFactors");
}

// Takes the prefix from its caller, so a factor inside a salience record is reported under the
// path of that record.
void SalienceFactors::validate(std::string_view prefix, FieldErrors& errors) const {
  check_unit(user_emphasis, prefix, "user_emphasis", errors);
  check_unit(connection_density, prefix, "connection_density", errors);
  check_unit(recency, prefix, "recency", errors);
  check_unit(access_frequency, prefix, "access_frequency", errors);
  check_unit(emotional_valence, prefix, "emotional_valence", errors);
}

void SalienceMetadata::write(FieldWriter& w) const {
  w.number("score", score);
  // The lambda receives a nested writer with the same kind of target as w, so this one line serves
  // the Json object, the text and the byte count. It must write to f and not to w, or the factors
  // would land beside score instead of inside the nested map.
  w.object("factors", [&](FieldWriter& f) { factors.write(f); });
}

base::Json SalienceMetadata::to_dict() const { return record_form(*this); }

bool SalienceMetadata::read(const base::Json& d, std::string_view prefix, SalienceMetadata& out,
                            FieldErrors& errors) {
  if (!detail::require_object(d, prefix, errors)) return false;
  std::size_t before = errors.size();
  FieldReader r(d, prefix, errors);
  r.number("score", out.score, 0.0, 1.0);
  // The nested read adds to the same list, so its errors show in the count compared below and its
  // own result can be dropped. A factors value that is no object, null included, is reported under
  // its path. The path is a temporary string that lives until the call ends, which is long enough
  // for the view that read() takes.
  if (const base::Json* f = r.find("factors"))
    SalienceFactors::read(*f, r.path("factors"), out.factors, errors);
  return errors.size() == before;
}

SalienceMetadata SalienceMetadata::from_dict(const base::Json& d) {
  return from_dict_of<SalienceMetadata>(d, "SalienceMetadata");
}

void SalienceMetadata::validate(std::string_view prefix, FieldErrors& errors) const {
  check_unit(score, prefix, "score", errors);
  // field_path puts the parent's prefix before factors, which gives the same paths as read() does.
  factors.validate(field_path(prefix, "factors"), errors);
}

void SalienceMetadata::validate() const {
  FieldErrors errors;
  validate("", errors);
  errors.raise_if_any("SalienceMetadata");
}

// ---- ContextMetadata -----------------------------------------------------------------------

void ContextMetadata::write(FieldWriter& w) const {
  w.opt_text("session_id", session_id);
  w.text_list("domain", domain);
  w.text_list("entities", entities);
  // Written even at its default, so the key is present in each stored record.
  w.integer("sequence", sequence);
}

base::Json ContextMetadata::to_dict() const { return record_form(*this); }

bool ContextMetadata::read(const base::Json& d, std::string_view prefix, ContextMetadata& out,
                           FieldErrors& errors) {
  if (!detail::require_object(d, prefix, errors)) return false;
  std::size_t before = errors.size();
  FieldReader r(d, prefix, errors);
  r.opt_text("session_id", out.session_id);
  r.text_list("domain", out.domain);
  r.text_list("entities", out.entities);
  // No lower bound is passed, so a negative sequence is accepted, unlike the counts in the other
  // records.
  r.integer("sequence", out.sequence);
  return errors.size() == before;
}

ContextMetadata ContextMetadata::from_dict(const base::Json& d) {
  return from_dict_of<ContextMetadata>(d, "ContextMetadata");
}

// ---- ValidationMetadata ----------------------------------------------------------------------

void ValidationMetadata::write(FieldWriter& w) const {
  w.boolean("validated", validated);
  w.boolean("sanitized", sanitized);
  // In the longest form an absent length is written as the longest integer and not as null,
  // because a later write may set it. The two optional texts below stay as they are.
  w.opt_integer("original_length", original_length);
  w.text_list("flags", flags);
  w.opt_text("max_severity", max_severity);
  w.opt_text("summary", summary);
}

base::Json ValidationMetadata::to_dict() const { return record_form(*this); }

bool ValidationMetadata::read(const base::Json& d, std::string_view prefix,
                              ValidationMetadata& out, FieldErrors& errors) {
  if (!detail::require_object(d, prefix, errors)) return false;
  std::size_t before = errors.size();
  FieldReader r(d, prefix, errors);
  r.boolean("validated", out.validated);
  r.boolean("sanitized", out.sanitized);
  // Any whole number is taken, negative ones too; null clears the field.
  r.opt_integer("original_length", out.original_length);
  r.text_list("flags", out.flags);
  r.opt_text("max_severity", out.max_severity);
  r.opt_text("summary", out.summary);
  return errors.size() == before;
}

ValidationMetadata ValidationMetadata::from_dict(const base::Json& d) {
  return from_dict_of<ValidationMetadata>(d, "ValidationMetadata");
}

// ---- AssociationMetadata ---------------------------------------------------------------------

void AssociationMetadata::write(FieldWriter& w) const {
  // A text here, though SalienceFactors has a number under the same name. The two records read
  // their own maps, so a number under this key is refused.
  w.opt_text("emotional_valence", emotional_valence);
  w.number("emotional_intensity", emotional_intensity);
  w.text_list("importance_markers", importance_markers);
}

base::Json AssociationMetadata::to_dict() const { return record_form(*this); }

bool AssociationMetadata::read(const base::Json& d, std::string_view prefix,
                               AssociationMetadata& out, FieldErrors& errors) {
  if (!detail::require_object(d, prefix, errors)) return false;
  std::size_t before = errors.size();
  FieldReader r(d, prefix, errors);
  r.opt_text("emotional_valence", out.emotional_valence);
  // The one bounded field of this record, and so the one that validate() below repeats.
  r.number("emotional_intensity", out.emotional_intensity, 0.0, 1.0);
  r.text_list("importance_markers", out.importance_markers);
  return errors.size() == before;
}

AssociationMetadata AssociationMetadata::from_dict(const base::Json& d) {
  return from_dict_of<AssociationMetadata>(d, "AssociationMetadata");
}

// Neither the valence text nor the markers are looked at; any content of theirs passes.
void AssociationMetadata::validate(std::string_view prefix, FieldErrors& errors) const {
  check_unit(emotional_intensity, prefix, "emotional_intensity", errors);
}

// ---- OwnershipMetadata -------------------------------------------------------------------------

void OwnershipMetadata::write(FieldWriter& w) const {
  w.opt_text("owner", owner);
  // Versions count from 1, a rule that writing does not check: a version of 0 would be stored here
  // and then refused by read().
  w.integer("version", version);
  w.enumeration("visibility", visibility);
}

base::Json OwnershipMetadata::to_dict() const { return record_form(*this); }

bool OwnershipMetadata::read(const base::Json& d, std::string_view prefix, OwnershipMetadata& out,
                             FieldErrors& errors) {
  if (!detail::require_object(d, prefix, errors)) return false;
  std::size_t before = errors.size();
  FieldReader r(d, prefix, errors);
  r.opt_text("owner", out.owner);
  // The bound is 1 and not 0 as for the counts elsewhere, so a stored 0 gives the reason that the
  // input should be greater than or equal to 1. A map without the key keeps the version out came
  // with.
  r.integer("version", out.version, 1);
  r.enumeration("visibility", out.visibility);
  return errors.size() == before;
}

OwnershipMetadata OwnershipMetadata::from_dict(const base::Json& d) {
  return from_dict_of<OwnershipMetadata>(d, "OwnershipMetadata");
}

// Must keep the same lower bound as read() above. Owner and visibility have no range to check.
void OwnershipMetadata::validate(std::string_view prefix, FieldErrors& errors) const {
  check_min(version, 1, prefix, "version", errors);
}

}  // namespace orvel::core
