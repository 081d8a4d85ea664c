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
constexpr std::string_view kLaterItems[] = {" source_created_at=", " source_updated_at=", " source_actor="};

using Key = std::array<std::uint8_t, 32>;

struct KeyHash {
  std::size_t operator()(const Key& key) const noexcept {
    std::size_t out;
    std::memcpy(&out, key.data(), sizeof out);
    return out;
  }
};

// One digest of the record and the stripped text, so that the index keeps
// no memory's text.
Key key_of(std::string_view record, std::string_view content) {
  const std::string_view text = base::py_strip(content);
  std::string joined = std::to_string(record.size());
  joined += ':';
  joined += record;
  joined += text;
  return base::sha256(joined);
}

}  // namespace

std::optional<std::string_view> switch_record_of(std::string_view context) {
  if (!context.starts_with(kSystemItem)) return std::nullopt;
  const std::size_t id_item = context.find(kRecordItem, kSystemItem.size());
  if (id_item == std::string_view::npos) return std::nullopt;
  const std::size_t id_start = id_item + kRecordItem.size();
  std::size_t end = context.size();
  for (const auto item : kLaterItems) end = std::min(end, context.find(item, id_start));
  return context.substr(0, end);
}

struct OrvelEngine::SwitchRecords {
  struct Held {
    std::string node_id;
    std::string context;  // the line the memory was remembered with
  };
  // Per record and text, the memories written from it, the oldest first
  // (one, unless an earlier version of this program wrote the same record
  // twice).
  std::unordered_map<Key, std::vector<Held>, KeyHash> held;
};

std::optional<Json> OrvelEngine::_answer_switch_record(std::string_view record, std::string_view content) {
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
      if (!node || !node->provenance->origin_id) return;
      const std::string& context = *node->provenance->origin_id;
      const auto source = switch_record_of(context);
      if (!source || core::is_unreadable(base::py_strip(node->content))) return;
      found[key_of(*source, node->content)].push_back({{id, context}, node->temporal.created_at});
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
    _switch_records = std::move(records);
  }

  const auto it = _switch_records->held.find(key_of(record, content));
  if (it == _switch_records->held.end()) return std::nullopt;
  auto& list = it->second;
  while (!list.empty()) {
    const auto& entry = list.front();
    // As held, stub or full: nothing is read from the store.
    const NodePtr node = _graph->get_node_thin(entry.node_id);
    if (!node) {
      list.erase(list.begin());  // forgotten since
      continue;
    }
    auto held = _graph->lock();
    Json out = Json::object();
    out["node_id"] = node->id;
    out["classification"] = std::string(core::value_text(node->epistemic.classification));
    out["memory_kind"] = std::string(core::value_text(node->memory_kind));
    out["connections_created"] = 0;
    out["enrichment_pending"] = false;
    out["context"] = entry.context;
    out["created"] = false;
    out["state"] = std::string(core::value_text(node->state));
    out["superseded_by"] = node->superseded_by.value_or(std::string());
    return out;
  }
  _switch_records->held.erase(it);
  return std::nullopt;
}

void OrvelEngine::_note_switch_memory(std::string_view record, std::string_view content, const std::string& node_id,
                                      const std::string& context) {
  if (!_switch_records) return;
  _switch_records->held[key_of(record, content)].push_back({node_id, context});
}

}  // namespace orvel::server
