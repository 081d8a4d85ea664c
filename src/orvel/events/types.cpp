/*
 * Implements the event record, the two-way mapping between kinds and their names, and the labelled
 * handler. Names come from an array indexed by kind value, while the reverse lookup searches a
 * sorted table built from that same array. The Event constructors meet in one that fills in
 * missing fields and moves the data into a shared read-only map, which copies of the event then
 * share. Equality and printing both read that map.
 */
#include "orvel/events/types.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"

namespace orvel::events {

namespace {

constexpr std::array<std::string_view, EVENT_TYPE_COUNT> kEventTypeNames = {
#define EVENT_KIND(name) #name,
#include "orvel/events/event_kinds.def"
};

// The kinds sorted by name, for the lookup by name.
const std::vector<std::pair<std::string_view, EventType>>& types_by_name() {
  // Built on the first call and then only read; initialization of a static local is thread-safe.
  // The views point at string literals, so they stay valid.
  static const auto table = [] {
    std::vector<std::pair<std::string_view, EventType>> t;
    t.reserve(EVENT_TYPE_COUNT);
    for (EventType type : EVENT_TYPES) t.emplace_back(event_type_name(type), type);
    std::sort(t.begin(), t.end());
    return t;
  }();
  return table;
}

// Python's == on decoded JSON: maps compare whatever their key order.
bool same_json(const base::Json& a, const base::Json& b) {
  if (a.is_object() && b.is_object()) {
    // Keys are unique, so with equal sizes it is enough to find each key of a in b; {"x": 1}
    // against {"x": 1, "y": 2} already fails here.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.get_ref<const base::Json::object_t&>()) {
      const auto it = b.find(key);
      if (it == b.end() || !same_json(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    // Passing same_json keeps maps nested in arrays independent of key order. The sizes are
    // compared first because this form of std::equal reads as many elements of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_json);
  }
  // Scalars and values of different kinds end here; an integer and a float compare by value, so 1
  // equals 1.0.
  return a == b;
}

constexpr std::size_t kPreviewChars = 50;

std::shared_ptr<const base::Json> own_data(base::Json data) {
  // Null becomes an empty map, so readers of a newly built event's data need no null case.
  if (data.is_null()) data = base::Json::object();
  return std::make_shared<const base::Json>(std::move(data));
}

}  // namespace

namespace detail {
void category_range_out_of_table(std::uint16_t first, std::uint16_t last) {
  throw base::ValueError("event category range " + std::to_string(first) + "-" + std::to_string(last) +
                         " lies outside the event kinds");
}
}  // namespace detail

std::string_view event_type_name(EventType type) {
  if (!is_valid_event_type(type)) return "<invalid EventType>";
  // Kind values start at 1 and the array at 0, so value 1 reads index 0. The check above keeps
  // value 0 from wrapping to a huge index.
  return kEventTypeNames[event_type_value(type) - 1];
}

EventType event_type_from_name(std::string_view name) {
  const auto& table = types_by_name();
  const auto it = std::lower_bound(table.begin(), table.end(), name,
                                   [](const auto& entry, std::string_view n) { return entry.first < n; });
  // lower_bound returns the first entry not less than the name, which may be a different kind or
  // the end, so only an exact match is accepted.
  if (it == table.end() || it->first != name) throw base::KeyError(base::py_repr(name));
  return it->second;
}

// ---------------------------------------------------------------------------
// Event

Event::Event(EventType type, const base::Clock& clock)
    : Event(type, base::Json::object(), "unknown", std::nullopt, std::nullopt, std::nullopt, clock) {}

// The clock is read only when no timestamp is given, and an id is generated only when none is
// given. An id that is present but empty is kept as it is.
Event::Event(EventType type, base::Json data, std::string source, std::optional<base::Timestamp> timestamp,
             std::optional<std::string> event_id, std::optional<std::string> correlation_id,
             const base::Clock& clock)
    : type_(type),
      data_(own_data(std::move(data))),
      source_(std::move(source)),
      timestamp_(timestamp ? *timestamp : clock.now()),
      event_id_(event_id ? std::move(*event_id) : base::uuid4()),
      correlation_id_(std::move(correlation_id)) {}

std::string Event::str() const {
  // The whole map is rendered before it is cut, so the cost grows with the data and not with the
  // preview.
  const std::string preview = base::cp_preview(base::py_repr(*data_), kPreviewChars);
  std::string out = "Event(";
  out += event_type_name(type_);
  out += ", ";
  out += preview;
  out += ", src=";
  out += source_;
  out += ')';
  return out;
}

bool operator==(const Event& a, const Event& b) {
  // Cheap fields are compared first, and copies sharing one data map skip the deep comparison.
  return a.type_ == b.type_ && a.source_ == b.source_ && a.timestamp_ == b.timestamp_ &&
         a.event_id_ == b.event_id_ && a.correlation_id_ == b.correlation_id_ &&
         (a.data_ == b.data_ || same_json(*a.data_, *b.data_));
}

std::ostream& operator<<(std::ostream& os, const Event& event) { return os << event.str(); }

Event create_event(EventType event_type, base::Json data, std::string source,
                   std::optional<std::string> correlation_id, const base::Clock& clock) {
  return Event(event_type, std::move(data), std::move(source), std::nullopt, std::nullopt, std::move(correlation_id),
               clock);
}

Event create_event(EventType event_type) { return Event(event_type); }

// ---------------------------------------------------------------------------
// Handlers

EventHandler::EventHandler(Function function, std::string label)
    : function_(std::move(function)), label_(std::move(label)) {}

std::string EventHandler::text() const {
  if (!label_.empty()) return label_;
  // A 64-bit address printed as 0x and 16 digits needs 29 bytes with the surrounding text and the
  // terminator; snprintf would cut anything longer than the buffer.
  char buf[40];
  std::snprintf(buf, sizeof buf, "<handler %p>", static_cast<const void*>(this));
  return buf;
}

HandlerPtr make_handler(EventHandler::Function function, std::string label) {
  return std::make_shared<const EventHandler>(std::move(function), std::move(label));
}

}  // namespace orvel::events
