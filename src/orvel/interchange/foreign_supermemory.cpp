// The supermemory export reader.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "orvel/base/text.hpp"
#include "orvel/interchange/foreign.hpp"

namespace orvel::interchange {

namespace {

// Deeper than the JSON reader's own bound is never reached; the walk stops
// here all the same rather than run out of stack.
constexpr int kMaxWalkDepth = 1100;

constexpr std::string_view kV4Keys[] = {"id",          "memory",      "version",     "history",
                                        "isForgotten", "createdAt",   "updatedAt",   "isLatest",
                                        "isStatic",    "isInference", "sourceCount", "documentIds"};
constexpr std::string_view kV3Keys[] = {
    "id",       "content",     "createdAt", "updatedAt", "userId",     "type",          "status",
    "title",    "summary",     "url",       "source",    "customId",   "containerTags", "connectionId",
    "metadata", "contentHash", "raw",       "orgId",     "chunkCount", "tokenCount",    "ogImage"};

template <std::size_t N>
bool known_key(const std::string& key, const std::string_view (&keys)[N]) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

const Json& sm_member(const Json& obj, const char* key) {
  static const Json null_value;
  const auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// The text of a copied value (whole numbers as digits), absent when null.
std::optional<std::string> copied_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return base::py_str(value);
}

std::optional<std::string> json_nonempty_text(const Json& value) {
  if (!base::truthy(value)) return std::nullopt;
  return base::py_str(value);
}

// The text of an entry, a history version or a document (`key`: "memory"
// or "content"), as its record takes it.
std::string record_text(const Json& obj, const char* key) {
  const Json& text = sm_member(obj, key);
  return base::truthy(text) ? base::py_str(text) : std::string();
}

// The name of an entry, a history version or a document: its id as text,
// or, where it has none of its own (absent, null or the empty text), its
// created time, else its text (unnamed_record_id).
std::string record_name(const Json& obj, const char* text_key) {
  const Json& id = sm_member(obj, "id");
  std::string text = id.is_null() ? std::string() : base::py_str(id);
  if (!text.empty()) return text;
  return unnamed_record_id(copied_text(sm_member(obj, "createdAt")), record_text(obj, text_key));
}

// A version as a number; `fallback` when empty. A non-empty text, list or
// object cannot be compared with a number.
double version_number(const Json& value, double fallback) {
  if (!base::truthy(value)) return fallback;
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return 1.0;
  throw base::TypeError(std::string("'<' not supported between instances of '") + base::py_type_name(value) +
                        "' and 'int'");
}

Json extra_keys(const Json& obj, bool v4) {
  Json extra = Json::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (v4 ? known_key(it.key(), kV4Keys) : known_key(it.key(), kV3Keys)) continue;
    extra[it.key()] = it.value();
  }
  return extra;
}

void walk(const Json& node, std::vector<const Json*>& out, int depth) {
  if (depth > kMaxWalkDepth) throw ReaderInvalidInput("a supermemory export nested deeper than the reader follows");
  if (node.is_array()) {
    for (const auto& item : node) walk(item, out, depth + 1);
    return;
  }
  if (node.is_object()) {
    const Json& entries = sm_member(node, "memoryEntries");
    if (entries.is_array()) {
      for (const auto& item : entries) walk(item, out, depth + 1);
      return;
    }
    const Json& memories = sm_member(node, "memories");
    if (memories.is_array()) {
      for (const auto& item : memories) walk(item, out, depth + 1);
      return;
    }
    out.push_back(&node);
    return;
  }
  throw ReaderInvalidInput(std::string("unexpected JSON node of type ") + base::py_type_name(node) +
                           " in a supermemory export");
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::Error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw base::Error("cannot read " + path.string());
  return std::move(buffer).str();
}

}  // namespace

void _flatten(const Json& obj, std::vector<const Json*>& out) { walk(obj, out, 0); }

std::string _supermemory_classify(const Json& obj) {
  if (sm_member(obj, "memory").is_string()) return "v4";
  for (const char* key : {"content", "summary", "status", "title"})
    if (obj.contains(key)) return "v3";
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());  // UTF-8 byte order is code-point order
  if (keys.size() > 8) keys.resize(8);
  std::string listed = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) listed += (i ? ", " : "") + base::py_repr(keys[i]);
  listed += "]";
  throw ReaderInvalidInput("unrecognised supermemory record shape (keys: " + listed +
                           ") -- neither a v4 memory entry (a 'memory' string) nor a v3 document "
                           "('content'/'summary'/'title'/'status')");
}

std::vector<MemoryRecord> _supermemory_v4_entry(const Json& entry) {
  // The head's name: its id, or, where it has none, the entry's created
  // time.
  const Json& raw_id = sm_member(entry, "id");
  const std::string head_id =
      base::truthy(raw_id) ? base::py_str(raw_id)
                           : unnamed_record_id(copied_text(sm_member(entry, "createdAt")), record_text(entry, "memory"));
  const Json& history = sm_member(entry, "history");
  std::vector<const Json*> versions;
  // The head's own item of the history, when the entry lists it there (a
  // head that nothing names has none).
  const Json* head_item = nullptr;
  if (base::truthy(history)) {
    if (history.is_number() || history.is_boolean())
      throw base::TypeError(std::string("'") + base::py_type_name(history) + "' object is not iterable");
    if (history.is_array()) {
      for (const auto& item : history) {
        if (!item.is_object()) continue;
        const std::string name = record_name(item, "memory");
        if (name != head_id || head_id.empty())
          versions.push_back(&item);
        else if (!head_item)
          head_item = &item;
      }
    }
  }
  std::vector<std::pair<double, const Json*>> sorted;
  sorted.reserve(versions.size());
  for (const Json* version : versions)
    sorted.emplace_back(version_number(sm_member(*version, "version"), 0.0), version);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // A forgotten entry takes every version it lists with it, whether or not
  // the versions are chained through their parentMemoryId.
  const bool forgotten = base::truthy(sm_member(entry, "isForgotten"));
  std::vector<MemoryRecord> records;
  for (const auto& [number, version_ptr] : sorted) {
    const Json& version = *version_ptr;
    const double effective = base::truthy(sm_member(version, "version")) ? number : 1.0;
    MemoryRecord record(record_name(version, "memory"), record_text(version, "memory"), "supermemory");
    record.event = std::string(effective > 1 ? EVENT_UPDATE : EVENT_ADD);
    record.created_at = copied_text(sm_member(version, "createdAt"));
    record.updated_at = copied_text(sm_member(version, "updatedAt"));
    record.supersedes = json_nonempty_text(sm_member(version, "parentMemoryId"));
    record.deleted = forgotten || base::truthy(sm_member(version, "isForgotten"));
    auto& meta = record.metadata;
    meta["shape"] = "v4_memory";
    meta["version"] = sm_member(version, "version");
    meta["is_latest"] = sm_member(version, "isLatest");
    meta["root_memory_id"] = sm_member(version, "rootMemoryId");
    meta["from_history"] = true;
    records.push_back(std::move(record));
  }

  const Json& raw_version = sm_member(entry, "version");
  const Json head_version = base::truthy(raw_version) ? raw_version : Json(1);
  const double head_number = version_number(head_version, 1.0);
  std::optional<std::string> predecessor;
  for (const auto& [number, version_ptr] : sorted)
    if (number < head_number) predecessor = record_name(*version_ptr, "memory");
  // A version that nothing names is no link.
  if (predecessor && predecessor->empty()) predecessor.reset();

  MemoryRecord head(head_id, record_text(entry, "memory"), "supermemory");
  head.event = std::string(head_number > 1 ? EVENT_UPDATE : EVENT_ADD);
  // A version's stamps are its own: the entry's belong to whichever version
  // is the head, so where the history lists the head, its item's stamps
  // (none when it has none) are the head's, as they are once it is history.
  const Json& stamped = head_item ? *head_item : entry;
  head.created_at = copied_text(sm_member(stamped, "createdAt"));
  head.updated_at = copied_text(sm_member(stamped, "updatedAt"));
  head.supersedes = predecessor;
  head.deleted = forgotten;
  auto& meta = head.metadata;
  meta["shape"] = "v4_memory";
  meta["version"] = head_version;
  meta["is_latest"] = sm_member(entry, "isLatest");
  meta["is_static"] = sm_member(entry, "isStatic");
  meta["is_inference"] = sm_member(entry, "isInference");
  meta["source_count"] = sm_member(entry, "sourceCount");
  meta["document_ids"] = sm_member(entry, "documentIds");
  Json extra = extra_keys(entry, true);
  if (!extra.empty()) meta["extra"] = std::move(extra);
  records.push_back(std::move(head));
  return records;
}

MemoryRecord _supermemory_v3_document(const Json& doc) {
  const auto content = doc.find("content");
  const bool has_content = content != doc.end() && !content->is_null();
  MemoryRecord record(record_name(doc, "content"), record_text(doc, "content"), "supermemory");
  const Json& created = sm_member(doc, "createdAt");
  const Json& updated = sm_member(doc, "updatedAt");
  const bool changed = base::truthy(created) && base::truthy(updated) && created != updated;
  record.event = std::string(changed ? EVENT_UPDATE : EVENT_ADD);
  record.created_at = copied_text(created);
  record.updated_at = copied_text(updated);
  record.actor = json_nonempty_text(sm_member(doc, "userId"));
  auto& meta = record.metadata;
  meta["shape"] = "v3_document";
  meta["type"] = sm_member(doc, "type");
  meta["status"] = sm_member(doc, "status");
  meta["title"] = sm_member(doc, "title");
  meta["summary"] = sm_member(doc, "summary");
  meta["url"] = sm_member(doc, "url");
  meta["source"] = sm_member(doc, "source");
  meta["custom_id"] = sm_member(doc, "customId");
  meta["container_tags"] = sm_member(doc, "containerTags");
  meta["connection_id"] = sm_member(doc, "connectionId");
  if (!has_content) meta["content_absent"] = true;
  if (base::truthy(sm_member(doc, "metadata"))) meta["source_metadata"] = sm_member(doc, "metadata");
  Json extra = extra_keys(doc, false);
  if (!extra.empty()) meta["extra"] = std::move(extra);
  return record;
}

std::vector<MemoryRecord> parse_supermemory_export(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw ReaderNotFound("no supermemory export at " + path.string());
  const std::string text = read_whole(path);
  base::require_utf8(text);

  std::vector<Json> values;
  try {
    values.push_back(base::loads(text));
  } catch (const base::ValueError&) {
    const auto lines = base::py_splitlines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (base::is_blank(lines[i])) continue;
      try {
        values.push_back(base::loads(lines[i]));
      } catch (const base::ValueError& exc) {
        throw ReaderInvalidInput(path.string() + ": line " + std::to_string(i + 1) +
                                     " is neither part of a JSON document nor a JSONL record: " + exc.what(),
                                 exc.what());
      }
    }
  }
  if (values.empty()) throw ReaderInvalidInput(path.string() + " holds no JSON at all");

  std::vector<const Json*> objects;
  Json all;
  if (values.size() == 1) {
    _flatten(values.front(), objects);
  } else {
    all = Json::array();
    for (auto& value : values) all.push_back(std::move(value));
    _flatten(all, objects);
  }
  std::vector<MemoryRecord> records;
  for (const Json* obj : objects) {
    if (_supermemory_classify(*obj) == "v4") {
      for (auto& record : _supermemory_v4_entry(*obj)) records.push_back(std::move(record));
    } else {
      records.push_back(_supermemory_v3_document(*obj));
    }
  }
  return records;
}

}  // namespace orvel::interchange
