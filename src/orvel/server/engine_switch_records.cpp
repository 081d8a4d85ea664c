// The memories a switch wrote, found again by their source record: a switch
// run again (to finish a stopped or capped run, or over the same source) is
// answered with the memory it wrote from each record, whatever that memory's
// state or length, and leaves it as it is.
//
// A memory keeps the context line it was remembered with, but after a start
// the graph holds stubs without it. So the index is read from the stored
// records once, on the first remember with a switch's line, and kept by the
// remembers that follow; a memory forgotten since is dropped from it when a
// look-up meets it.
#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"
#include "orvel/storage/backend.hpp"

namespace orvel::server {

namespace {

constexpr std::string_view kSystemItem = "imported_from=";
constexpr std::string_view kRecordItem = " source_id=";
// The items a switch writes after the record's id, in this order.
constexpr std::string_view kLaterItems[] = {SWITCH_CREATED_ITEM, SWITCH_UPDATED_ITEM,  SWITCH_ACTOR_ITEM,
                                            SWITCH_LAYER_ITEM,   SWITCH_INSTANCE_ITEM, SWITCH_TEXT_ITEM};

using Key = std::array<std::uint8_t, 32>;

struct KeyHash {
  std::size_t operator()(const Key& key) const noexcept {
    std::size_t out;
    std::memcpy(&out, key.data(), sizeof out);
    return out;
  }
};

// One digest of the record and the stripped text, so that the look-up
// keeps no memory's text.
Key key_of(std::string_view record, std::string_view content) {
  const std::string_view text = base::py_strip(content);
  std::string joined = std::to_string(record.size());
  joined += ':';
  joined += record;
  joined += text;
  return base::sha256(joined);
}

Key source_key(const SwitchLine& line) { return base::sha256(line.source()); }

// The identity and the source of `line` as a line an earlier version wrote
// them, without its layer and instance, or none when the line names neither.
std::optional<SwitchLine> without_layer(const SwitchLine& line) {
  if (!line.layer && !line.instance) return std::nullopt;
  SwitchLine out = line;
  out.layer.reset();
  out.instance.reset();
  return out;
}

}  // namespace

std::optional<SwitchLine> read_switch_line(std::string_view context) {
  if (!context.starts_with(kSystemItem)) return std::nullopt;
  const std::size_t id_item = context.find(kRecordItem, kSystemItem.size());
  if (id_item == std::string_view::npos) return std::nullopt;
  const std::size_t id_start = id_item + kRecordItem.size();
  // Each item is looked for after the one before it; a value runs to the
  // next item found.
  const auto next_item = [&](std::size_t from, std::size_t first) {
    std::size_t end = context.size();
    for (std::size_t i = first; i < std::size(kLaterItems); ++i)
      end = std::min(end, context.find(kLaterItems[i], from));
    return end;
  };
  SwitchLine line;
  std::size_t at = next_item(id_start, 0);
  line.record = context.substr(0, at);
  std::optional<std::string_view>* values[] = {&line.created_at, &line.updated_at, &line.actor,
                                               &line.layer,      &line.instance,   nullptr};
  for (std::size_t i = 0; i < std::size(kLaterItems) && at < context.size(); ++i) {
    if (!context.substr(at).starts_with(kLaterItems[i])) continue;
    const std::size_t start = at + kLaterItems[i].size();
    at = next_item(start, i + 1);
    const std::string_view value = context.substr(start, at - start);
    if (values[i]) {
      if (!value.empty()) *values[i] = value;
    } else {
      line.text_absent = value == SWITCH_TEXT_ABSENT;
    }
  }
  return line;
}

std::string SwitchLine::source() const {
  std::string out(record);
  if (layer) (out += SWITCH_LAYER_ITEM) += *layer;
  if (instance) (out += SWITCH_INSTANCE_ITEM) += *instance;
  return out;
}

std::string SwitchLine::identity() const {
  std::string out(record);
  if (updated_at)
    (out += SWITCH_UPDATED_ITEM) += *updated_at;
  else if (created_at)
    (out += SWITCH_CREATED_ITEM) += *created_at;
  if (layer) (out += SWITCH_LAYER_ITEM) += *layer;
  if (instance) (out += SWITCH_INSTANCE_ITEM) += *instance;
  return out;
}

std::optional<std::string_view> switch_record_of(std::string_view context) {
  const auto line = read_switch_line(context);
  if (!line) return std::nullopt;
  return line->record;
}

std::optional<std::string> switch_identity_of(std::string_view context) {
  const auto line = read_switch_line(context);
  if (!line) return std::nullopt;
  return line->identity();
}

bool same_switch_record(std::string_view kept, std::string_view sent) {
  const auto a = read_switch_line(kept), b = read_switch_line(sent);
  if (!a || !b || a->record != b->record) return false;
  return !a->layer || (a->layer == b->layer && a->instance == b->instance);
}

struct OrvelEngine::SwitchRecords {
  struct Held {
    std::string node_id;
    std::string context;  // the line the memory keeps ("" for the user's own)
  };
  // Per record and text, the memories written from that record, the oldest
  // first (one, unless an earlier version of this program wrote the same
  // record twice), and those the record landed on that it did not write.
  std::unordered_map<Key, std::vector<Held>, KeyHash> held;
  // Per source (the record with its layer and instance), the memories
  // written from it, whatever their text: what a deletion that kept no text
  // of its own takes.
  std::unordered_map<Key, std::vector<std::string>, KeyHash> written;
  // The identities and the sources of the records whose memories were
  // forgotten here.
  std::unordered_set<std::string> forgotten;
  std::unordered_set<std::string> forgotten_sources;

  void forget(const SwitchLine& line) {
    forgotten.insert(line.identity());
    forgotten_sources.insert(line.source());
  }
  // Whether the record `line` names had its memory forgotten here: by its
  // identity, or, for a deletion that kept no text, by its record. A
  // tombstone an earlier version's line left names no layer, and stands for
  // the record in every layer.
  bool was_forgotten(const SwitchLine& line) const {
    const auto& set = line.text_absent ? forgotten_sources : forgotten;
    const auto of = [&](const SwitchLine& l) { return line.text_absent ? l.source() : l.identity(); };
    if (set.contains(of(line))) return true;
    const auto bare = without_layer(line);
    return bare && set.contains(of(*bare));
  }
};

std::optional<Json> OrvelEngine::_answer_switch_record(const SwitchLine& line, std::string_view content) {
  if (!_switch_records) {
    auto records = std::make_shared<SwitchRecords>();
    // The stored records, in pieces, each read once and let go: only the
    // memories written from a switch's line are kept, by their digest.
    struct Found {
      SwitchRecords::Held held;
      base::Timestamp created_at;
    };
    std::unordered_map<Key, std::vector<Found>, KeyHash> found;
    const auto file = [&](const std::string& id, const NodePtr& node) {
      if (!node) return;
      const std::string context = node->provenance->origin_id.value_or(std::string());
      const auto source = read_switch_line(context);
      if (source) records->written[source_key(*source)].push_back(id);
      if (core::is_unreadable(base::py_strip(node->content))) return;
      if (source) found[key_of(source->record, node->content)].push_back({{id, context}, node->temporal.created_at});
      // The records that landed on this memory without writing it: the
      // memory answers them too, with its own line.
      for (const auto& note : node->provenance->switch_records)
        if (const auto noted = read_switch_line(note))
          found[key_of(noted->record, node->content)].push_back({{id, context}, node->temporal.created_at});
    };
    std::int64_t unread = 0;
    for (const auto& piece : storage::chunk_ids(_graph->node_ids())) {
      core::NodeBatch batch;
      try {
        batch = _storage->load_nodes_batch(piece);
      } catch (const std::exception& exc) {
        // One record that cannot be read (a cold payload gone) costs only
        // itself: the piece is read record by record.
        detail::debug_with_trace("orvel remember: a piece of the stored records failed to load", exc);
        for (const auto& id : piece) {
          try {
            file(id, _storage->load_node(id));
          } catch (const std::exception&) {
            ++unread;
          }
        }
        continue;
      }
      for (const auto& [id, node] : batch) file(id, node);
    }
    if (unread > 0)
      detail::log()->warn(
          "orvel remember: {} stored memories could not be read for the switch's look-up; a record a switch wrote one "
          "of them from is written again",
          unread);
    records->held.reserve(found.size());
    for (auto& [key, list] : found) {
      std::sort(list.begin(), list.end(), [](const Found& a, const Found& b) {
        return a.created_at != b.created_at ? a.created_at < b.created_at : a.held.node_id < b.held.node_id;
      });
      auto& out = records->held[key];
      for (auto& entry : list) out.push_back(std::move(entry.held));
    }
    try {
      for (const auto& identity : _storage->load_tombstone_switch_records())
        if (const auto forgotten = read_switch_line(identity)) records->forget(*forgotten);
    } catch (const std::exception& exc) {
      // The run goes on; what it cannot tell was forgotten may come back.
      detail::warn_with_trace(
          "orvel remember: the records of forgotten memories could not be read for the switch's look-up", exc);
    }
    _switch_records = std::move(records);
  }

  // A memory as held, stub or full: nothing is read from the store. None for
  // a memory forgotten since.
  const auto memory = [&](const std::string& node_id) -> std::optional<Json> {
    const NodePtr node = _graph->get_node_thin(node_id);
    if (!node) return std::nullopt;
    auto held = _graph->lock();
    Json out = Json::object();
    out["node_id"] = node->id;
    out["classification"] = std::string(core::value_text(node->epistemic.classification));
    out["memory_kind"] = std::string(core::value_text(node->memory_kind));
    out["connections_created"] = 0;
    out["enrichment_pending"] = false;
    out["state"] = std::string(core::value_text(node->state));
    out["superseded_by"] = node->superseded_by.value_or(std::string());
    return out;
  };

  if (line.text_absent) {
    // A deletion that kept no text: every memory written from that record
    // (of its layer and instance) is what it deletes; none is written beside
    // them. Without any, the placeholder an earlier run wrote for it (one
    // an earlier version wrote names no layer) answers as any text does.
    if (const auto it = _switch_records->written.find(source_key(line)); it != _switch_records->written.end()) {
      Json memories = Json::array();
      auto& ids = it->second;
      for (auto id = ids.begin(); id != ids.end();) {
        auto shown = memory(*id);
        if (!shown) {
          id = ids.erase(id);  // forgotten since
          continue;
        }
        Json entry = Json::object();
        for (const char* key : {"node_id", "state", "superseded_by"}) entry[key] = std::move((*shown)[key]);
        memories.push_back(std::move(entry));
        ++id;
      }
      if (ids.empty()) _switch_records->written.erase(it);
      if (!memories.empty()) {
        Json out = Json::object();
        out["created"] = false;
        out["record_memories"] = std::move(memories);
        return out;
      }
    }
  }
  if (const auto it = _switch_records->held.find(key_of(line.record, content)); it != _switch_records->held.end()) {
    auto& list = it->second;
    while (!list.empty()) {
      auto out = memory(list.front().node_id);
      if (!out) {
        list.erase(list.begin());  // forgotten since
        continue;
      }
      (*out)["context"] = list.front().context;
      (*out)["created"] = false;
      return out;
    }
    _switch_records->held.erase(it);
  }

  if (_switch_records->was_forgotten(line)) {
    // The user erased the memory of this record: nothing is written for it.
    Json out = Json::object();
    out["created"] = false;
    out["forgotten"] = true;
    return out;
  }
  return std::nullopt;
}

void OrvelEngine::_note_switch_memory(const SwitchLine& line, std::string_view content, const std::string& node_id,
                                      const std::string& context) {
  if (!_switch_records) return;
  _switch_records->held[key_of(line.record, content)].push_back({node_id, context});
  _switch_records->written[source_key(line)].push_back(node_id);
}

void OrvelEngine::_note_switch_landing(const SwitchLine& line, std::string_view content, const std::string& node_id,
                                       const std::string& own_line) {
  if (!_switch_records) return;
  auto& list = _switch_records->held[key_of(line.record, content)];
  if (std::none_of(list.begin(), list.end(), [&](const SwitchRecords::Held& h) { return h.node_id == node_id; }))
    list.push_back({node_id, own_line});
}

void OrvelEngine::_note_forgotten_switch_records(const std::vector<std::string>& identities) {
  if (!_switch_records) return;
  for (const auto& identity : identities)
    if (const auto line = read_switch_line(identity)) _switch_records->forget(*line);
}

}  // namespace orvel::server
