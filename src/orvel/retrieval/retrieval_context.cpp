/*
 * Converts a recall context to and from JSON through one table that gives each listed field a
 * name, a checking setter and a getter. from_dict runs the setters on a default context with
 * bounds checked, then derives seed_count from max_results unless the caller gave it. replace runs
 * the same setters on a copy, checking types but neither bounds nor that derivation. Both gather
 * the errors of all given fields before throwing one ValueError, so no half-filled context gets
 * out. to_dict and field_names walk the table, so its row order is their output order.
 */
#include "orvel/retrieval/retrieval_context.hpp"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/base/text.hpp"

namespace orvel::retrieval {

namespace {

using Json = nlohmann::ordered_json;
using Ctx = RetrievalContext;

enum class Kind { Int, Real, OptReal, Flag, Scope, IdSet, AuxSeeds, Gates, Intent, TypeWeights };

// One row of the table. `assign` and `read` are the two directions of one JSON form, so a change
// to the form has to be made in both. `name` is a bare pointer and needs a string literal or other
// text that lives as long as the table.
struct Field {
  const char* name;
  Kind kind;
  double lo;
  double hi;
  // Stores a converted value; returns an error text (empty when stored) for a
  // value that cannot stand for the field's kind, or that breaks the bounds
  // when `validate`.
  std::function<std::string(Ctx&, const Json&, bool validate)> assign;
  std::function<Json(const Ctx&)> read;
};

// Bounds are held as doubles for every kind; the cast makes an integer field read "between 1 and
// 10", where to_string on the double would print "1.000000".
std::string bound_text(double lo, double hi, bool integral) {
  if (integral)
    return "must be between " + std::to_string(static_cast<long long>(lo)) + " and " +
           std::to_string(static_cast<long long>(hi));
  return "must be between " + base::float_repr(lo) + " and " + base::float_repr(hi);
}

std::string got_text(const Json& v) { return v.dump(); }

// The lambdas capture the bounds and the member pointer by value because they live on in the table
// after this call returns.
Field int_field(const char* name, double lo, double hi, std::int64_t Ctx::*m) {
  return {name, Kind::Int, lo, hi,
          [=](Ctx& c, const Json& v, bool validate) -> std::string {
            // Only JSON integers pass: 5.0 and true are refused, even when bounds are not checked.
            if (!v.is_number_integer()) return std::string("must be an integer, got ") + got_text(v);
            const auto x = v.get<std::int64_t>();
            if (validate && (x < lo || x > hi)) return bound_text(lo, hi, true) + ", got " + got_text(v);
            c.*m = x;
            return {};
          },
          [=](const Ctx& c) { return Json(c.*m); }};
}

Field real_field(const char* name, double lo, double hi, double Ctx::*m) {
  return {name, Kind::Real, lo, hi,
          [=](Ctx& c, const Json& v, bool validate) -> std::string {
            // Integers are welcome here, so 1 is stored as 1.0.
            if (!v.is_number() || v.is_boolean()) return std::string("must be a number, got ") + got_text(v);
            const auto x = v.get<double>();
            // Written as a negated "inside" test so that NaN, for which both comparisons are
            // false, is refused. The form x < lo || x > hi would let it through.
            if (validate && !(x >= lo && x <= hi)) return bound_text(lo, hi, false) + ", got " + got_text(v);
            c.*m = x;
            return {};
          },
          [=](const Ctx& c) { return Json(c.*m); }};
}

Field opt_real_field(const char* name, double lo, double hi, std::optional<double> Ctx::*m) {
  return {name, Kind::OptReal, lo, hi,
          [=](Ctx& c, const Json& v, bool validate) -> std::string {
            // Null is a value of its own here: it clears the field, and `read` gives null back for
            // a cleared one.
            if (v.is_null()) {
              c.*m = std::nullopt;
              return {};
            }
            if (!v.is_number()) return std::string("must be a number or null, got ") + got_text(v);
            const auto x = v.get<double>();
            if (validate && !(x >= lo && x <= hi)) return bound_text(lo, hi, false) + ", got " + got_text(v);
            c.*m = x;
            return {};
          },
          [=](const Ctx& c) { return (c.*m) ? Json(*(c.*m)) : Json(nullptr); }};
}

Field flag_field(const char* name, bool Ctx::*m) {
  return {name, Kind::Flag, 0, 0,
          [=](Ctx& c, const Json& v, bool) -> std::string {
            // No truthiness: 0, 1 and "true" are refused.
            if (!v.is_boolean()) return std::string("must be a boolean, got ") + got_text(v);
            c.*m = v.get<bool>();
            return {};
          },
          [=](const Ctx& c) { return Json(c.*m); }};
}

// The single list of fields that JSON can reach. A context member without a row here is silently
// ignored by from_dict and replace and absent from to_dict and field_names. The table is built
// once, on first use, and never changed afterwards, so threads can read it without a lock and the
// pointers find_field hands out stay valid.
const std::vector<Field>& fields() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::vector<Field>& table = *new std::vector<Field>([] {
    std::vector<Field> f;
    f.push_back(int_field("seed_count", 1, SEED_COUNT_CEILING, &Ctx::seed_count));
    f.push_back(real_field("seed_threshold", 0.0, 1.0, &Ctx::seed_threshold));
    f.push_back(int_field("max_iterations", 1, 10, &Ctx::max_iterations));
    f.push_back(real_field("decay_factor", 0.1, 0.9, &Ctx::decay_factor));
    f.push_back(real_field("activation_threshold", 0.0, 1.0, &Ctx::activation_threshold));
    f.push_back(real_field("strong_cue_similarity", 0.0, 1.0, &Ctx::strong_cue_similarity));
    f.push_back(real_field("superseded_seed_factor", 0.0, 1.0, &Ctx::superseded_seed_factor));
    f.push_back(int_field("superseded_rank_penalty", 0, 1000, &Ctx::superseded_rank_penalty));
    f.push_back(int_field("rescue_max_per_query", 0, 50, &Ctx::rescue_max_per_query));
    f.push_back(real_field("rescue_restore_boost", 0.0, 1.0, &Ctx::rescue_restore_boost));
    f.push_back(int_field("max_results", 1, MAX_RESULTS_CEILING, &Ctx::max_results));
    f.push_back(flag_field("include_seeds_in_results", &Ctx::include_seeds_in_results));
    f.push_back(flag_field("strengthen_on_retrieval", &Ctx::strengthen_on_retrieval));
    f.push_back(real_field("strengthen_amount", 0.01, 0.2, &Ctx::strengthen_amount));
    f.push_back(flag_field("retrievable_only", &Ctx::retrievable_only));
    f.push_back(real_field("short_term_boost", 0.0, 1.0, &Ctx::short_term_boost));
    // The rows written out in full are those whose values are not a plain number or flag. Their
    // bounds are 0, 0 because their setters do no range check.
    f.push_back({"scope_filter", Kind::Scope, 0, 0,
                 [](Ctx& c, const Json& v, bool) -> std::string {
                   if (v.is_null()) {
                     c.scope_filter = std::nullopt;
                     return {};
                   }
                   // A string that names no scope falls through to the same error as a value of
                   // the wrong type.
                   if (v.is_string())
                     if (auto s = core::try_enum_from_value<core::MemoryScope>(v.get<std::string>())) {
                       c.scope_filter = *s;
                       return {};
                     }
                   return "must be \"short_term\", \"long_term\" or null, got " + got_text(v);
                 },
                 [](const Ctx& c) {
                   return c.scope_filter ? Json(std::string(core::value_text(*c.scope_filter))) : Json(nullptr);
                 }});
    f.push_back(real_field("volume_target", 0.0, 1.0, &Ctx::volume_target));
    f.push_back(flag_field("use_volume_termination", &Ctx::use_volume_termination));
    f.push_back(flag_field("cluster_aware", &Ctx::cluster_aware));
    f.push_back(real_field("cross_cluster_dampening", 0.0, 1.0, &Ctx::cross_cluster_dampening));
    f.push_back(flag_field("use_boundary_permeability", &Ctx::use_boundary_permeability));
    f.push_back(opt_real_field("consensus_floor", 0.0, 1.0, &Ctx::consensus_floor));
    f.push_back(opt_real_field("consensus_blend_alpha", 0.0, 1.0, &Ctx::consensus_blend_alpha));
    f.push_back(real_field("source_trust_weight", 0.0, 1.0, &Ctx::source_trust_weight));
    f.push_back(flag_field("phase_gating_enabled", &Ctx::phase_gating_enabled));
    f.push_back({"phase_gates", Kind::Gates, 0, 0,
                 [](Ctx& c, const Json& v, bool validate) -> std::string {
                   if (!v.is_array()) return "must be a sequence of numbers, got " + got_text(v);
                   // Filled aside and moved in at the end, so a bad element halfway leaves the
                   // context's old gates as they were. The set and map setters below work the same
                   // way.
                   std::vector<double> gates;
                   for (const auto& g : v) {
                     if (!g.is_number() || g.is_boolean()) return "must be a sequence of numbers, got " + got_text(v);
                     gates.push_back(g.get<double>());
                   }
                   // Spreading reads a gate for every cluster crossing.
                   if (validate && gates.empty()) return "must hold at least one gate";
                   c.phase_gates = std::move(gates);
                   return {};
                 },
                 [](const Ctx& c) { return Json(c.phase_gates); }});
    f.push_back(flag_field("hub_dampening_enabled", &Ctx::hub_dampening_enabled));
    f.push_back({"domain_scope_node_ids", Kind::IdSet, 0, 0,
                 [](Ctx& c, const Json& v, bool) -> std::string {
                   if (v.is_null()) {
                     c.domain_scope_node_ids.reset();
                     return {};
                   }
                   if (!v.is_array()) return "must be a set of node ids or null, got " + got_text(v);
                   // Builds a new set and swaps the pointer, never editing the current one: a
                   // context made by replace starts out sharing its set with the original, which
                   // must not change. An empty array gives an empty set, which is not the same as
                   // null; repeated ids collapse into one.
                   auto ids = std::make_shared<std::unordered_set<std::string>>();
                   for (const auto& e : v) {
                     if (!e.is_string()) return "must be a set of node ids or null, got " + got_text(v);
                     ids->insert(e.get<std::string>());
                   }
                   c.domain_scope_node_ids = std::move(ids);
                   return {};
                 },
                 [](const Ctx& c) {
                   if (!c.domain_scope_node_ids) return Json(nullptr);
                   std::vector<std::string> ids(c.domain_scope_node_ids->begin(), c.domain_scope_node_ids->end());
                   // An unordered_set has no fixed order; sorting gives equal sets the same JSON.
                   std::sort(ids.begin(), ids.end());
                   return Json(ids);
                 }});
    f.push_back({"aux_seeds", Kind::AuxSeeds, 0, 0,
                 [](Ctx& c, const Json& v, bool) -> std::string {
                   if (v.is_null()) {
                     c.aux_seeds.reset();
                     return {};
                   }
                   if (!v.is_object()) return "must be a map of node id to number or null, got " + got_text(v);
                   // Like the id set, a fresh object replaces the shared one. Seeds keep the order
                   // of the given map, because ordered_json iterates in insertion order.
                   auto seeds = std::make_shared<AuxSeeds>();
                   for (auto it = v.begin(); it != v.end(); ++it) {
                     if (!it.value().is_number() || it.value().is_boolean())
                       return "must be a map of node id to number or null, got " + got_text(v);
                     seeds->emplace_back(it.key(), it.value().get<double>());
                   }
                   c.aux_seeds = std::move(seeds);
                   return {};
                 },
                 [](const Ctx& c) {
                   if (!c.aux_seeds) return Json(nullptr);
                   Json m = Json::object();
                   // Should the list hold an id twice, the later weight wins, since a JSON object
                   // built this way has one value per key.
                   for (const auto& [id, w] : *c.aux_seeds) m[id] = w;
                   return m;
                 }});
    f.push_back(flag_field("supralinear_enabled", &Ctx::supralinear_enabled));
    f.push_back(real_field("insight_threshold", 0.0, 1.0, &Ctx::insight_threshold));
    f.push_back(int_field("insight_min_sources", 2, 10, &Ctx::insight_min_sources));
    f.push_back(real_field("supralinear_gamma", 0.1, 1.0, &Ctx::supralinear_gamma));
    f.push_back({"causal_intent", Kind::Intent, 0, 0,
                 [](Ctx& c, const Json& v, bool) -> std::string {
                   // Unlike scope_filter, null is refused: the neutral case has its own word.
                   if (v.is_string())
                     if (auto i = causal_intent_from_value(v.get<std::string>())) {
                       c.causal_intent = *i;
                       return {};
                     }
                   return "must be \"upstream\", \"downstream\" or \"neutral\", got " + got_text(v);
                 },
                 [](const Ctx& c) { return Json(std::string(value_text(c.causal_intent))); }});
    f.push_back(real_field("causal_direction_boost", 1.0, 3.0, &Ctx::causal_direction_boost));
    f.push_back(real_field("causal_direction_penalty", 0.1, 1.0, &Ctx::causal_direction_penalty));
    f.push_back({"edge_type_weights", Kind::TypeWeights, 0, 0,
                 [](Ctx& c, const Json& v, bool) -> std::string {
                   if (!v.is_object()) return "must be a map of edge type to number, got " + got_text(v);
                   // The given map replaces the old one whole and is not merged into it, so a
                   // caller changing one weight must pass the others as well. Neither the edge
                   // type names nor the range of the weights is checked.
                   std::map<std::string, double> w;
                   for (auto it = v.begin(); it != v.end(); ++it) {
                     if (!it.value().is_number() || it.value().is_boolean())
                       return "must be a map of edge type to number, got " + got_text(v);
                     w[it.key()] = it.value().get<double>();
                   }
                   c.edge_type_weights = std::move(w);
                   return {};
                 },
                 [](const Ctx& c) {
                   Json m = Json::object();
                   // std::map iterates by key, so the output is sorted whatever order the weights
                   // were given in.
                   for (const auto& [k, w] : c.edge_type_weights) m[k] = w;
                   return m;
                 }});
    f.push_back(flag_field("degree_normalization", &Ctx::degree_normalization));
    f.push_back(real_field("degree_norm_exponent", 0.1, 1.0, &Ctx::degree_norm_exponent));
    f.push_back(flag_field("coverage_harvest", &Ctx::coverage_harvest));
    f.push_back(int_field("coverage_rank_limit", 0, 500, &Ctx::coverage_rank_limit));
    f.push_back(real_field("coverage_gossip_weight", 0.0, 4.0, &Ctx::coverage_gossip_weight));
    f.push_back(flag_field("coverage_lexical", &Ctx::coverage_lexical));
    f.push_back(real_field("coverage_lexical_weight", 0.0, 4.0, &Ctx::coverage_lexical_weight));
    return f;
  }());
  return table;
}

// Compares the characters, not the pointers, and is case-sensitive. Null means the name is no
// field, which callers skip without an error.
const Field* find_field(std::string_view name) {
  for (const auto& f : fields())
    if (name == f.name) return &f;
  return nullptr;
}

}  // namespace

RetrievalContext::RetrievalContext() { couple_seed_width_to_output_width(); }

// Keeps the seed count in step with the number of results asked for. It follows max_results
// between DEFAULT_SEED_COUNT and SEED_COUNT_CEILING and stops at either end, so a small
// max_results still gets the default number of seeds. A seed_count the caller named is left alone,
// even if it equals the default.
void RetrievalContext::couple_seed_width_to_output_width() {
  if (is_explicit("seed_count")) return;
  const std::int64_t coupled = std::min(max_results, SEED_COUNT_CEILING);
  seed_count = std::max(coupled, DEFAULT_SEED_COUNT);
}

// Unknown keys are dropped without a word, so a misspelt field name leaves its default in place.
// An empty object gives the default context.
RetrievalContext RetrievalContext::from_dict(const Json& given) {
  if (!given.is_object()) throw base::ValueError("RetrievalContext: expected a mapping of field names to values");
  RetrievalContext ctx;
  ctx.seed_count = DEFAULT_SEED_COUNT;
  std::vector<std::string> errors;
  for (auto it = given.begin(); it != given.end(); ++it) {
    const Field* f = find_field(it.key());
    if (!f) continue;  // not a field: ignored
    std::string err = f->assign(ctx, it.value(), true);
    if (!err.empty()) errors.push_back(std::string(f->name) + ": " + err);
    // Recorded before the coupling below, which asks is_explicit whether seed_count was given.
    // After a failed assign the mark does no harm, as the context is thrown away.
    ctx.explicit_.emplace(f->name);
  }
  if (!errors.empty()) {
    // {"max_iterations": 11, "cluster_aware": 1} gives "2 validation error(s) for
    // RetrievalContext: max_iterations: must be between 1 and 10, got 11; cluster_aware: must be a
    // boolean, got 1".
    std::string msg = std::to_string(errors.size()) + " validation error(s) for RetrievalContext: ";
    for (std::size_t i = 0; i < errors.size(); ++i) msg += (i ? "; " : "") + errors[i];
    throw base::ValueError(msg);
  }
  // Has to come after the loop, when max_results has its final value whatever the order of the
  // keys.
  ctx.couple_seed_width_to_output_width();
  return ctx;
}

// Leaves this context untouched and returns the changed copy.
RetrievalContext RetrievalContext::replace(const Json& changes) const {
  if (!changes.is_object()) throw base::ValueError("RetrievalContext.replace: expected a mapping");
  RetrievalContext copy = *this;
  std::vector<std::string> errors;
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    const Field* f = find_field(it.key());
    if (!f) continue;
    // With validate false a max_iterations of 50 or an empty phase_gates is stored, while a string
    // for either still fails.
    std::string err = f->assign(copy, it.value(), false);
    if (!err.empty()) errors.push_back(std::string(f->name) + ": " + err);
    copy.explicit_.emplace(f->name);
  }
  if (!errors.empty()) {
    std::string msg = "RetrievalContext.replace: ";
    for (std::size_t i = 0; i < errors.size(); ++i) msg += (i ? "; " : "") + errors[i];
    throw base::ValueError(msg);
  }
  // No coupling here: changing max_results alone leaves seed_count at its old value.
  return copy;
}

// Writes every field of the table, defaults included. Feeding the result to from_dict therefore
// marks them all as explicit, so seed_count no longer follows max_results there, and a value that
// replace stored outside its bounds is refused.
Json RetrievalContext::to_dict() const {
  Json d = Json::object();
  for (const auto& f : fields()) d[f.name] = f.read(*this);
  return d;
}

const std::vector<std::string>& RetrievalContext::field_names() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::vector<std::string>& names = *new std::vector<std::string>([] {
    std::vector<std::string> out;
    for (const auto& f : fields()) out.emplace_back(f.name);
    return out;
  }());
  return names;
}

}  // namespace orvel::retrieval
