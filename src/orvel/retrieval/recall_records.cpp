/*
 * Turns recall records into ordered JSON and reads a RetrievalResult back from JSON. Writing is
 * unconditional, while reading checks the type of each field it finds, gathers the names of the
 * wrong ones and throws once at the end, so a caller gets either a complete record or one message
 * covering all the bad fields. Absent optional keys keep the record's defaults. A field added to
 * the record has to be added to both directions, or it is lost on the way through.
 */
#include "orvel/retrieval/recall_records.hpp"

#include <string>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"

namespace orvel::retrieval {

// ordered_json keeps insertion order, so the order of these assignments is the order of the output
// keys.
Json RetrievalResult::to_dict() const {
  Json d = Json::object();
  d["query"] = query;
  d["query_embedding_generated"] = query_embedding_generated;
  // Assigned before the loop so that a result without rows gives [] and not null, which from_dict
  // would reject as a non-array.
  d["nodes"] = Json::array();
  for (const auto& row : nodes) d["nodes"].push_back(row);
  d["total_activated"] = total_activated;
  d["seeds_found"] = seeds_found;
  d["iterations_run"] = iterations_run;
  d["processing_time_ms"] = processing_time_ms;
  d["edges_strengthened"] = edges_strengthened;
  d["clusters_activated"] = clusters_activated;
  d["cross_cluster_spreads"] = cross_cluster_spreads;
  d["consensus_enabled"] = consensus_enabled;
  d["consensus_lookups"] = consensus_lookups;
  d["hub_dampening_applied"] = hub_dampening_applied;
  d["domain_scoped_seeds"] = domain_scoped_seeds;
  d["coverage_harvest_applied"] = coverage_harvest_applied;
  d["coverage_only_added"] = coverage_only_added;
  d["lexical_channel_applied"] = lexical_channel_applied;
  d["lexical_only_added"] = lexical_only_added;
  d["rescued_count"] = rescued_count;
  d["adaptive_params"] = adaptive_params ? *adaptive_params : Json(nullptr);
  d["activation_trace"] = Json::array();
  for (const auto& t : activation_trace) d["activation_trace"].push_back(t);
  return d;
}

namespace {

// Stricter than is_real: 5 passes both, but 5.0 is stored as a float and passes only is_real.
bool is_int(const Json& v) { return v.is_number_integer(); }
bool is_real(const Json& v) { return v.is_number(); }

}  // namespace

RetrievalResult RetrievalResult::from_dict(const Json& data) {
  if (!data.is_object()) throw base::ValueError("RetrievalResult: expected a mapping");
  RetrievalResult r;
  std::vector<std::string> bad;
  // Records a failed key and hands the verdict back, so a field is converted only after its type
  // has passed.
  auto check = [&](const char* key, bool ok) {
    if (!ok) bad.emplace_back(key);
    return ok;
  };
  // Presence is tested first because operator[] on a const JSON object must not be given a missing
  // key.
  if (!data.contains("query")) {
    bad.emplace_back("query (required)");
  } else if (check("query", data["query"].is_string())) {
    r.query = data["query"].get<std::string>();
  }
  auto get_bool = [&](const char* key, bool& out) {
    if (data.contains(key) && check(key, data[key].is_boolean())) out = data[key].get<bool>();
  };
  auto get_int = [&](const char* key, std::int64_t& out) {
    if (data.contains(key) && check(key, is_int(data[key]))) out = data[key].get<std::int64_t>();
  };
  // All or nothing: one element that is not an object rejects the whole list, names the key once
  // and leaves the record's list empty.
  auto get_maps = [&](const char* key, std::vector<Json>& out) {
    if (!data.contains(key)) return;
    const Json& v = data[key];
    bool ok = v.is_array();
    if (ok)
      for (const auto& e : v) ok = ok && e.is_object();
    if (check(key, ok))
      for (const auto& e : v) out.push_back(e);
  };
  get_bool("query_embedding_generated", r.query_embedding_generated);
  get_maps("nodes", r.nodes);
  get_int("total_activated", r.total_activated);
  get_int("seeds_found", r.seeds_found);
  get_int("iterations_run", r.iterations_run);
  if (data.contains("processing_time_ms") && check("processing_time_ms", is_real(data["processing_time_ms"])))
    r.processing_time_ms = data["processing_time_ms"].get<double>();
  get_int("edges_strengthened", r.edges_strengthened);
  if (data.contains("clusters_activated")) {
    const Json& v = data["clusters_activated"];
    bool ok = v.is_array();
    if (ok)
      for (const auto& e : v) ok = ok && e.is_string();
    if (check("clusters_activated", ok))
      for (const auto& e : v) r.clusters_activated.push_back(e.get<std::string>());
  }
  get_int("cross_cluster_spreads", r.cross_cluster_spreads);
  get_bool("consensus_enabled", r.consensus_enabled);
  get_int("consensus_lookups", r.consensus_lookups);
  get_int("hub_dampening_applied", r.hub_dampening_applied);
  get_bool("domain_scoped_seeds", r.domain_scoped_seeds);
  get_bool("coverage_harvest_applied", r.coverage_harvest_applied);
  get_int("coverage_only_added", r.coverage_only_added);
  get_bool("lexical_channel_applied", r.lexical_channel_applied);
  get_int("lexical_only_added", r.lexical_only_added);
  get_int("rescued_count", r.rescued_count);
  // Null counts as absent here, matching what to_dict writes for an unset value. In the other
  // fields null is a type error.
  if (data.contains("adaptive_params") && !data["adaptive_params"].is_null()) {
    if (check("adaptive_params", data["adaptive_params"].is_object())) r.adaptive_params = data["adaptive_params"];
  }
  get_maps("activation_trace", r.activation_trace);
  // With no "query" and "seeds_found" given as "3", the text ends in "query (required),
  // seeds_found".
  if (!bad.empty()) {
    std::string msg = "RetrievalResult: invalid field(s): ";
    for (std::size_t i = 0; i < bad.size(); ++i) msg += (i ? ", " : "") + bad[i];
    throw base::ValueError(msg);
  }
  return r;
}

// A set `details` replaces the whole answer; the two numbers are not merged into it.
Json AdaptiveResult::to_dict() const {
  if (details) return *details;
  Json d = Json::object();
  d["consensus_blend_alpha"] = consensus_blend_alpha;
  d["consensus_floor"] = consensus_floor;
  return d;
}

}  // namespace orvel::retrieval
