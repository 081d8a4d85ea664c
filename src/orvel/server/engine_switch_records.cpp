// The memories a switch wrote, found again by their source record: a switch
// run again (to finish a stopped or capped run, or over the same source) is
// answered with the memory it wrote from each record, whatever that memory's
// state or length, and leaves it as it is.
//
// A memory keeps the context line it was remembered with, but after a start
// the graph holds stubs without it. So the index is read from the stored
// records once, on the first remember with a switch's line (or the first
// forget of a memory a record landed on), and kept by the remembers that
// follow; a memory forgotten since is dropped from it when a look-up meets
// it.
//
// A forget settles, for each record that landed on the memory it erases,
// what stays out, by the rule of storage::settle_tombstone_identities: the
// record whole, unless a memory the store keeps holds a landing of it
// stamped later than every landing of it on the erased memory (the record
// moved on from the forgotten text); then only the erased memory's own
// identities, and the earlier versions the source gives of that record that
// land on no memory kept. The tombstone keeps the record without its stamp
// for the first, the stamped identities for the second.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_registry.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"
#include "orvel/storage/backend.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/switch_lines.hpp"

namespace orvel::server {

namespace {

using storage::Stamp;
using storage::stamp_of;

using Key = std::array<std::uint8_t, 32>;

struct KeyHash {
  std::size_t operator()(const Key& key) const noexcept {
    std::size_t out;
    std::memcpy(&out, key.data(), sizeof out);
    return out;
  }
};

// One digest of the source (the record with its layer and instance) and the
// stripped text, so that the look-up keeps no memory's text.
Key key_of(std::string_view source, std::string_view content) {
  const std::string_view text = base::py_strip(content);
  std::string joined = std::to_string(source.size());
  joined += ':';
  joined += source;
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

// A record named by its text, as an earlier version named it: by nothing
// (its record part with an empty id).
std::optional<SwitchLine> as_unnamed(const SwitchLine& line) {
  if (!line.text_named()) return std::nullopt;
  SwitchLine out = line;
  out.record = line.record.substr(0, line.record.size() - line.record_id().size());
  return out;
}

// The variant of a landing (its layer and instance), by a digest of it; 0
// for a line without them.
std::uint64_t variant_key(std::string_view variant) {
  if (variant.empty()) return 0;
  return std::hash<std::string_view>{}(variant) | 1u;
}

}  // namespace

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
  // Per source (the record with its layer and instance) and text, the
  // memories written from that record, the oldest first (one, unless an
  // earlier version of this program wrote the same record twice), and those
  // the record landed on that it did not write.
  std::unordered_map<Key, std::vector<Held>, KeyHash> held;
  // Per source, the memories written from it, whatever their text: what a
  // deletion that kept no text of its own takes.
  std::unordered_map<Key, std::vector<std::string>, KeyHash> written;
  // Per memory, the identities kept for it and the sources they name (its
  // own line's, and those of the records that answered it): an identity kept
  // once is not written again, and a record whose source a memory keeps has
  // corroborated it already.
  std::unordered_set<Key, KeyHash> kept;
  std::unordered_set<Key, KeyHash> kept_sources;
  // Per record (its record part, in every layer and instance), the memories
  // it landed on under a time, with the layer and instance and that time
  // (one entry per identity kept): what a forget weighs a record by.
  struct Landing {
    std::string node_id;
    std::uint64_t variant;
    Stamp stamp;
  };
  std::unordered_map<Key, std::vector<Landing>, KeyHash> landings;
  // The records forgotten here whole (the record with its layer and
  // instance, as a tombstone's identity without a stamp names it); the
  // identities forgotten of records forgotten in part (a tombstone's
  // stamped identities), and those records.
  std::unordered_set<std::string> forgotten_sources;
  std::unordered_set<std::string> forgotten_identities;
  std::unordered_set<std::string> partly_forgotten_sources;

  static Key of(const std::string& node_id, std::string_view text) {
    std::string joined = node_id;
    joined += '\n';
    joined += text;
    return base::sha256(joined);
  }
  // Files `line`'s identity and source as kept for the memory; whether each
  // is new.
  std::pair<bool, bool> keep(const std::string& node_id, const SwitchLine& line) {
    const bool identity = kept.insert(of(node_id, line.identity())).second;
    const bool source = kept_sources.insert(of(node_id, line.source())).second;
    if (identity)
      if (const auto stamp = stamp_of(line))
        landings[base::sha256(line.record)].push_back({node_id, variant_key(line.variant()), *stamp});
    return {identity, source};
  }
  void unkeep(const std::string& node_id, const SwitchLine& line, std::pair<bool, bool> added) {
    if (added.first) {
      kept.erase(of(node_id, line.identity()));
      if (const auto stamp = stamp_of(line)) {
        const auto it = landings.find(base::sha256(line.record));
        if (it != landings.end()) {
          auto& list = it->second;
          const std::uint64_t variant = variant_key(line.variant());
          const auto at = std::find_if(list.rbegin(), list.rend(), [&](const Landing& landing) {
            return landing.node_id == node_id && landing.variant == variant && landing.stamp == *stamp;
          });
          if (at != list.rend()) list.erase(std::next(at).base());
          if (list.empty()) landings.erase(it);
        }
      }
    }
    if (added.second) kept_sources.erase(of(node_id, line.source()));
  }
  // Whether the memory keeps a line of the record `line` names (of its
  // layer and instance, or one an earlier version wrote without them).
  bool keeps_record(const std::string& node_id, const SwitchLine& line) const {
    if (kept_sources.contains(of(node_id, line.source()))) return true;
    const auto bare = without_layer(line);
    return bare && kept_sources.contains(of(node_id, bare->source()));
  }
  // Files a memory `line` wrote or landed on, with `context` the line the
  // memory keeps, and its identity as kept.
  void file(const SwitchLine& line, std::string_view content, const std::string& node_id,
            const std::string& context) {
    auto& list = held[key_of(line.source(), content)];
    if (std::none_of(list.begin(), list.end(), [&](const Held& h) { return h.node_id == node_id; }))
      list.push_back({node_id, context});
    keep(node_id, line);
  }

  // Files what a tombstone keeps of a record: the record whole (an identity
  // without a stamp), or the one identity. A store whose tombstones may
  // still be as an earlier version wrote them (not `settled`) is read as that
  // version read them: each identity keeps out its record whole.
  void forget(const SwitchLine& line, bool settled) {
    if (!settled || (!line.updated_at && !line.created_at)) {
      forgotten_sources.insert(line.source());
      return;
    }
    forgotten_identities.insert(line.identity());
    partly_forgotten_sources.insert(line.source());
  }
  // Whether the line stays out: its record was forgotten here whole, whatever
  // its stamp, text or flags now (a tombstone keeps nothing made from the
  // text, so a source that moved the record's time cannot be told from one
  // that gave it a new text), or it is an identity an erased memory held. A
  // tombstone an earlier version's line left names no layer, and stands for
  // the record in every layer; one it left of a record without an id nor a
  // created time names none, and stands for every record of its system,
  // layer and instance that this version names by its text.
  bool was_forgotten(const SwitchLine& line) const {
    const auto unnamed = as_unnamed(line);
    for (const SwitchLine* named : std::array<const SwitchLine*, 2>{&line, unnamed ? &*unnamed : nullptr}) {
      if (!named) continue;
      const auto bare = without_layer(*named);
      for (const SwitchLine* l : std::array<const SwitchLine*, 2>{named, bare ? &*bare : nullptr})
        if (l && (forgotten_sources.contains(l->source()) ||
                  (named == &line && forgotten_identities.contains(l->identity()))))
          return true;
    }
    return false;
  }
  enum class Earlier { no, out, unless_it_lands };
  // What becomes of a line the source gives as an earlier version of a
  // record forgotten here (of its layer and instance), whatever either's
  // stamp: it stays out when that record was forgotten whole, and, when only
  // some of its identities were, unless it lands on a memory kept (its text
  // is that memory's, not the forgotten one).
  Earlier earlier_than_forgotten(const SwitchLine& line) const {
    if (!line.earlier_than) return Earlier::no;
    const std::string record =
        std::string(line.record.substr(0, line.record.size() - line.record_id().size())) +
        std::string(*line.earlier_than);
    SwitchLine later = line;
    later.record = record;
    const auto bare = without_layer(later);
    Earlier out = Earlier::no;
    for (const SwitchLine* l : std::array<const SwitchLine*, 2>{&later, bare ? &*bare : nullptr}) {
      if (!l) continue;
      if (forgotten_sources.contains(l->source())) return Earlier::out;
      if (partly_forgotten_sources.contains(l->source())) out = Earlier::unless_it_lands;
    }
    return out;
  }
};

void OrvelEngine::_load_switch_records() {
  if (_switch_records) return;
  auto records = std::make_shared<SwitchRecords>();
  // The stored records, in pieces, each read once and let go: only the
  // memories written from a switch's line, or that records landed on, are
  // kept, by their digest.
  struct Found {
    SwitchRecords::Held held;
    base::Timestamp created_at;
  };
  std::unordered_map<Key, std::vector<Found>, KeyHash> found;
  const auto file = [&](const std::string& id, const NodePtr& node, const std::vector<std::string>* rows) {
    if (!node) return;
    const std::string context = node->provenance->origin_id.value_or(std::string());
    const auto source = read_switch_line(context);
    if (source) {
      records->written[source_key(*source)].push_back(id);
      records->keep(id, *source);
    }
    // The records that landed on this memory without writing it, kept in
    // its record (an earlier version's) or beside it: the memory answers
    // them too, with its own line.
    std::vector<SwitchLine> landed;
    for (const auto* notes : {&node->provenance->switch_records, rows})
      if (notes)
        for (const auto& note : *notes)
          if (auto noted = read_switch_line(note)) {
            records->keep(id, *noted);
            landed.push_back(*noted);
          }
    if (core::is_unreadable(base::py_strip(node->content))) return;
    const auto add = [&](const SwitchLine& line) {
      found[key_of(line.source(), node->content)].push_back({{id, context}, node->temporal.created_at});
    };
    if (source) add(*source);
    for (const auto& noted : landed) add(noted);
  };
  std::int64_t unread = 0;
  for (const auto& piece : storage::chunk_ids(_graph->node_ids())) {
    // The identities kept beside the piece's records.
    std::unordered_map<std::string, std::vector<std::string>> rows;
    try {
      rows = _storage->load_switch_identities(piece);
    } catch (...) {
      // Those records' memories answer only the records that wrote them.
      detail::warn_current("orvel remember: the switch identities of stored memories could not be read");
    }
    const auto rows_of = [&](const std::string& id) -> const std::vector<std::string>* {
      const auto it = rows.find(id);
      return it == rows.end() ? nullptr : &it->second;
    };
    core::NodeBatch batch;
    try {
      batch = _storage->load_nodes_batch(piece);
    } catch (...) {
      // One record that cannot be read (a cold payload gone) costs only
      // itself: the piece is read record by record.
      detail::debug_current("orvel remember: a piece of the stored records failed to load");
      for (const auto& id : piece) {
        try {
          file(id, _storage->load_node(id), rows_of(id));
        } catch (...) {
          ++unread;
        }
      }
      continue;
    }
    for (const auto& [id, node] : batch) file(id, node, rows_of(id));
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
    for (auto& entry : list)
      if (std::none_of(out.begin(), out.end(), [&](const SwitchRecords::Held& h) {
            return h.node_id == entry.held.node_id;
          }))
        out.push_back(std::move(entry.held));
  }
  try {
    // A store whose first open by this version could not settle its
    // tombstones is read as the version that wrote them read them.
    auto* sqlite = dynamic_cast<storage::SQLiteBackend*>(_storage.get());
    const bool settled = !sqlite || sqlite->tombstone_switch_records_settled();
    for (const auto& identity : _storage->load_tombstone_switch_records())
      if (const auto forgotten = read_switch_line(identity)) records->forget(*forgotten, settled);
  } catch (...) {
    // The run goes on; what it cannot tell was forgotten may come back.
    detail::warn_current(
        "orvel remember: the records of forgotten memories could not be read for the switch's look-up");
  }
  _switch_records = std::move(records);
}

std::optional<Json> OrvelEngine::_answer_switch_record(const SwitchLine& line, std::string_view content) {
  _load_switch_records();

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
  // The line's own source, and, for a line naming a layer or instance, its
  // bare record, under which an earlier version filed what it wrote.
  const auto bare = without_layer(line);
  std::vector<std::string> sources = {line.source()};
  if (bare) sources.push_back(bare->source());

  if (line.text_absent && !line.names_no_record()) {
    // A deletion that kept no text: every memory written from that record
    // (of its layer and instance, or by an earlier version from the record
    // without them) is what it deletes; none is written beside them.
    // Without any, the placeholder an earlier run wrote for it answers as
    // any text does. One that names no record deletes no memory.
    Json memories = Json::array();
    std::unordered_set<std::string> seen;
    for (const auto& source : sources) {
      const auto it = _switch_records->written.find(base::sha256(source));
      if (it == _switch_records->written.end()) continue;
      auto& ids = it->second;
      for (auto id = ids.begin(); id != ids.end();) {
        auto shown = memory(*id);
        if (!shown) {
          id = ids.erase(id);  // forgotten since
          continue;
        }
        if (seen.insert(*id).second) {
          Json entry = Json::object();
          for (const char* key : {"node_id", "state", "superseded_by"}) entry[key] = std::move((*shown)[key]);
          memories.push_back(std::move(entry));
        }
        ++id;
      }
      if (ids.empty()) _switch_records->written.erase(it);
    }
    if (!memories.empty()) {
      Json out = Json::object();
      out["created"] = false;
      out["record_memories"] = std::move(memories);
      return out;
    }
  }
  // A record named by its text: an earlier version filed what it wrote from
  // it under no name, and that memory holds the text too.
  if (const auto unnamed = as_unnamed(line)) {
    sources.push_back(unnamed->source());
    if (const auto unnamed_bare = without_layer(*unnamed)) sources.push_back(unnamed_bare->source());
  }
  for (const auto& source : sources) {
    const auto it = _switch_records->held.find(key_of(source, content));
    if (it == _switch_records->held.end()) continue;
    auto& list = it->second;
    while (!list.empty()) {
      auto out = memory(list.front().node_id);
      if (!out) {
        list.erase(list.begin());  // forgotten since
        continue;
      }
      // The memory answers this record from now on under whatever stamp it
      // comes: its tombstone will name every identity that answered it.
      _keep_switch_identity(list.front().node_id, line);
      (*out)["context"] = list.front().context;
      (*out)["created"] = false;
      return out;
    }
    _switch_records->held.erase(it);
  }

  // The user erased the memory of this record (or of this identity of it),
  // or of the record it is an earlier version of: nothing is written for
  // it. An earlier version of a record that moved on from the forgotten
  // text may still land on a memory kept, which holds its text: the
  // duplicate check then answers it.
  bool out = _switch_records->was_forgotten(line);
  if (!out) {
    switch (_switch_records->earlier_than_forgotten(line)) {
      case SwitchRecords::Earlier::no:
        break;
      case SwitchRecords::Earlier::out:
        out = true;
        break;
      case SwitchRecords::Earlier::unless_it_lands: {
        NodePtr candidate = core::share_node_fields_set(core::get_node_class()->create(std::string(content)));
        candidate->state = core::NodeState::ACTIVE;
        out = !_graph->find_active_duplicate(*candidate);
        break;
      }
    }
  }
  if (out) {
    Json answer = Json::object();
    answer["created"] = false;
    answer["forgotten"] = true;
    return answer;
  }
  return std::nullopt;
}

bool OrvelEngine::_keeps_switch_record(const std::string& node_id, const SwitchLine& line) const {
  return _switch_records && _switch_records->keeps_record(node_id, line);
}

void OrvelEngine::_keep_switch_identity(const std::string& node_id, const SwitchLine& line) {
  if (!_switch_records) return;
  const auto added = _switch_records->keep(node_id, line);
  if (!added.first) return;
  try {
    if (_storage->keeps_switch_identities()) {
      _storage->add_switch_identities(node_id, {line.identity()});
      return;
    }
    // A store that keeps them in the memory's record only.
    NodePtr node = _graph->get_node(node_id);
    if (!node) throw base::Error("the memory " + node_id + " is no longer held");
    std::optional<core::DefaultShared<core::ProvenanceChain>> before;
    NodePtr copy;
    {
      auto held = _graph->lock();
      before = node->provenance;
      node->provenance.mut().switch_records.push_back(line.identity());
      copy = node->clone();
    }
    bool saved = false;
    try {
      saved = _storage->save_node(copy);
    } catch (...) {
      auto held = _graph->lock();
      node->provenance = *before;
      throw;
    }
    if (!saved) {
      auto held = _graph->lock();
      node->provenance = *before;
      throw base::Error("the store did not save node " + std::string(base::short_id(node_id)));
    }
  } catch (...) {
    _switch_records->unkeep(node_id, line, added);
    throw;
  }
}

void OrvelEngine::_note_switch_memory(const SwitchLine& line, std::string_view content, const std::string& node_id,
                                      const std::string& context) {
  if (!_switch_records) return;
  _switch_records->file(line, content, node_id, context);
  _switch_records->written[source_key(line)].push_back(node_id);
}

void OrvelEngine::_note_switch_landing(const SwitchLine& line, std::string_view content, const std::string& node_id,
                                       const std::string& own_line) {
  if (!_switch_records) return;
  _switch_records->file(line, content, node_id, own_line);
}

void OrvelEngine::_note_forgotten_switch_records(const std::vector<std::string>& identities) {
  if (!_switch_records) return;
  for (const auto& identity : identities)
    if (const auto line = read_switch_line(identity)) _switch_records->forget(*line, true);
}

namespace {

// A landing on a memory kept, as a forget weighs a record by it; by the
// hash of its record part.
struct KeptLanding {
  std::uint64_t variant;
  Stamp stamp;
};
using KeptLandings = std::unordered_map<std::uint64_t, std::vector<KeptLanding>>;
std::uint64_t record_hash(std::string_view record) { return std::hash<std::string_view>{}(record); }

// The stamped landings on the memories the graph holds, those `going` left
// out: each memory's own line, and the identities its record or the rows
// beside it hold, each read once. A memory that cannot be read is passed by,
// said.
KeptLandings gather_kept_landings(core::MemoryGraph& graph, storage::StorageBackend& store,
                                  const std::unordered_set<std::string>& going) {
  KeptLandings out;
  const auto take = [&](std::string_view text) {
    const auto line = read_switch_line(text);
    if (!line) return;
    if (const auto stamp = stamp_of(*line))
      out[record_hash(line->record)].push_back({variant_key(line->variant()), *stamp});
  };
  const auto take_node = [&](const NodePtr& node) {
    if (!node) return;  // a copy of the store's, of this call alone
    if (node->provenance->origin_id) take(*node->provenance->origin_id);
    for (const auto& identity : node->provenance->switch_records) take(identity);
  };
  std::vector<std::string> kept;
  for (auto& id : graph.node_ids())
    if (!going.contains(id)) kept.push_back(std::move(id));
  std::int64_t unread = 0;
  for (const auto& piece : storage::chunk_ids(kept)) {
    try {
      for (const auto& [id, rows] : store.load_switch_identities(piece))
        for (const auto& identity : rows) take(identity);
    } catch (...) {
      detail::warn_current("orvel forget: the switch identities of kept memories could not be read");
      unread += static_cast<std::int64_t>(piece.size());
    }
    try {
      for (const auto& [id, node] : store.load_nodes_batch(piece)) take_node(node);
    } catch (...) {
      for (const auto& id : piece) {
        try {
          take_node(store.load_node(id));
        } catch (...) {
          ++unread;
        }
      }
    }
  }
  if (unread > 0)
    detail::log()->warn(
        "orvel forget: {} kept memories could not be read; the records that landed on the forgotten memory are "
        "weighed without them, so its tombstone may keep them out whole",
        unread);
  return out;
}

}  // namespace

void OrvelEngine::_settle_forgotten_switch_records(
    const std::vector<std::string>& erased, std::unordered_map<std::string, std::vector<std::string>>& records,
    std::unordered_map<std::string, std::vector<std::string>>& beside) {
  // Each erased memory's identities, its own first, then those beside it. A
  // line an earlier version wrote for a record that has neither an id nor a
  // time names the record as this version does: by the memory's text, which
  // the record landed on it with.
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;
  lists.reserve(erased.size());
  for (const auto& id : erased) {
    std::vector<std::string> identities;
    using Lists = std::unordered_map<std::string, std::vector<std::string>>;
    for (Lists* list : std::array<Lists*, 2>{&records, &beside})
      if (const auto it = list->find(id); it != list->end()) {
        if (identities.empty())
          identities.swap(it->second);
        else
          identities.insert(identities.end(), std::make_move_iterator(it->second.begin()),
                            std::make_move_iterator(it->second.end()));
      }
    if (identities.empty()) continue;
    std::optional<std::string> text;
    for (auto& identity : identities) {
      // Only a line whose id is empty can name no record.
      const std::size_t id_item = identity.find(storage::SWITCH_RECORD_ITEM);
      const std::size_t after = id_item + storage::SWITCH_RECORD_ITEM.size();
      if (id_item == std::string::npos || (after < identity.size() && identity[after] != ' ')) continue;
      const auto line = read_switch_line(identity);
      if (!line || !line->names_no_record() || line->created_at || line->updated_at) continue;
      if (!text) {
        const NodePtr node = _graph->get_node(id);
        if (!node) break;
        auto held = _graph->lock();
        text = node->content;
      }
      if (core::is_unreadable(base::py_strip(*text))) break;
      const std::string record = std::string(line->record) + storage::text_named_record_id(*text);
      SwitchLine named = *line;
      named.record = record;
      identity = named.identity();
    }
    lists.emplace_back(id, std::move(identities));
  }
  if (lists.empty()) return;
  const std::unordered_set<std::string> going(erased.begin(), erased.end());

  // What the memories kept hold of those records: the switch's look-up when
  // it is read already, else their landings, each read once.
  storage::KeptLater kept_later;
  KeptLandings gathered;
  if (_switch_records) {
    kept_later = [this, &going](std::string_view base_record, std::optional<std::string_view> variant,
                                const Stamp& bar) {
      auto& landings = _switch_records->landings;
      const auto it = landings.find(base::sha256(base_record));
      if (it == landings.end()) return false;
      const std::uint64_t wanted = variant ? variant_key(*variant) : 0;
      auto& list = it->second;
      for (auto landing = list.begin(); landing != list.end();) {
        if (going.contains(landing->node_id) || (variant && landing->variant != wanted && landing->variant != 0) ||
            !landing->stamp.later_than(bar)) {
          ++landing;
          continue;
        }
        if (!_graph->get_node_thin(landing->node_id)) {
          landing = list.erase(landing);  // forgotten since
          continue;
        }
        return true;
      }
      return false;
    };
  } else {
    gathered = gather_kept_landings(*_graph, *_storage, going);
    kept_later = [&gathered](std::string_view base_record, std::optional<std::string_view> variant,
                             const Stamp& bar) {
      if (gathered.empty()) return false;
      const auto it = gathered.find(record_hash(base_record));
      if (it == gathered.end()) return false;
      const std::uint64_t wanted_variant = variant ? variant_key(*variant) : 0;
      return std::any_of(it->second.begin(), it->second.end(), [&](const KeptLanding& landing) {
        return (!variant || landing.variant == wanted_variant || landing.variant == 0) &&
               landing.stamp.later_than(bar);
      });
    };
  }
  for (const auto& [id, identities] : lists) {
    std::vector<std::string> kept = storage::settle_tombstone_identities(identities, kept_later);
    if (kept.empty())
      records.erase(id);
    else
      records[id] = std::move(kept);
  }
}

}  // namespace orvel::server
