#pragma once
// The event vocabulary shared by every producer and consumer of in-process
// events: the event kinds, the category sets, the event record and the
// handler type.
//
// The kinds and categories come from event_kinds.def alone; this header turns
// that table into the enumeration, the constant sets and the ordered lists.
// Everything here is fixed at compile time, so any thread reads it without a
// lock.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"

namespace orvel::events {

namespace detail {
// Zero-based positions of the kinds in the table.
enum class KindPosition : std::uint16_t {
#define EVENT_KIND(name) name,
#include "orvel/events/event_kinds.def"
  end_of_table
};
}  // namespace detail

// Every kind of event. A kind's value is its position in the table, from 1.
enum class EventType : std::uint16_t {
#define EVENT_KIND(name) name = static_cast<std::uint16_t>(detail::KindPosition::name) + 1,
#include "orvel/events/event_kinds.def"
};

inline constexpr std::size_t EVENT_TYPE_COUNT = static_cast<std::size_t>(detail::KindPosition::end_of_table);

// Every kind once, in declaration (and value) order.
inline constexpr std::array<EventType, EVENT_TYPE_COUNT> EVENT_TYPES = {
#define EVENT_KIND(name) EventType::name,
#include "orvel/events/event_kinds.def"
};

constexpr std::uint16_t event_type_value(EventType type) { return static_cast<std::uint16_t>(type); }
constexpr bool is_valid_event_type(EventType type) {
  return event_type_value(type) >= 1 && event_type_value(type) <= EVENT_TYPE_COUNT;
}

// The kind's name as declared ("NODE_CREATED"); "<invalid EventType>" for a
// value outside the table.
std::string_view event_type_name(EventType type);
// The kind whose name is exactly `name` (case-sensitive, whole text, no
// trimming). Throws base::KeyError otherwise.
EventType event_type_from_name(std::string_view name);

namespace detail {
// Raises base::ValueError; reached only when a category is built at run time
// from a range outside the table (the constants below fail to compile instead).
[[noreturn]] void category_range_out_of_table(std::uint16_t first, std::uint16_t last);
}  // namespace detail

// A fixed set of kinds: a bit per kind value. Immutable once built.
class EventCategory {
 public:
  // A run of kind values: {first, last}, or {value} for one kind.
  struct Range {
    std::uint16_t first;
    std::uint16_t last = 0;
  };

  constexpr EventCategory(std::string_view name, std::initializer_list<Range> ranges) : name_(name) {
    for (const Range& r : ranges) {
      const std::uint16_t last = r.last == 0 ? r.first : r.last;
      if (r.first < 1 || last > EVENT_TYPE_COUNT || last < r.first) detail::category_range_out_of_table(r.first, last);
      for (std::uint16_t v = r.first; v <= last; ++v) bits_[v / 64] |= std::uint64_t{1} << (v % 64);
    }
    for (std::uint64_t word : bits_) size_ += static_cast<std::size_t>(std::popcount(word));
  }

  constexpr std::string_view name() const { return name_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool contains(EventType type) const {
    const std::uint16_t v = event_type_value(type);
    return v >= 1 && v <= EVENT_TYPE_COUNT && ((bits_[v / 64] >> (v % 64)) & 1u) != 0;
  }

  // The members in value order (consumers rely on no order).
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = EventType;
    using difference_type = std::ptrdiff_t;
    using pointer = const EventType*;
    using reference = EventType;

    constexpr iterator() = default;
    constexpr EventType operator*() const { return static_cast<EventType>(value_); }
    constexpr iterator& operator++() {
      value_ = owner_->next_member(value_ + 1);
      return *this;
    }
    constexpr iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend constexpr bool operator==(const iterator& a, const iterator& b) { return a.value_ == b.value_; }

   private:
    friend class EventCategory;
    constexpr iterator(const EventCategory* owner, std::size_t value) : owner_(owner), value_(value) {}
    const EventCategory* owner_ = nullptr;
    std::size_t value_ = kEnd;
  };
  constexpr iterator begin() const { return iterator(this, next_member(1)); }
  constexpr iterator end() const { return iterator(this, kEnd); }

 private:
  static constexpr std::size_t kEnd = EVENT_TYPE_COUNT + 1;
  static constexpr std::size_t kWords = (EVENT_TYPE_COUNT + 1 + 63) / 64;

  // The first member value >= v, or kEnd.
  constexpr std::size_t next_member(std::size_t v) const {
    while (v < kEnd) {
      const std::uint64_t word = bits_[v / 64] >> (v % 64);
      if (word != 0) {
        v += static_cast<std::size_t>(std::countr_zero(word));
        return v < kEnd ? v : kEnd;
      }
      v = (v / 64 + 1) * 64;
    }
    return kEnd;
  }

  std::string_view name_;
  std::array<std::uint64_t, kWords> bits_{};
  std::size_t size_ = 0;
};

// The categories, each a constant named after itself (GRAPH_EVENTS, ...).
#define EVENT_CATEGORY(name, ...) inline constexpr EventCategory name{#name, {__VA_ARGS__}};
#include "orvel/events/event_kinds.def"

// Every kind, taken from the enumeration itself: kinds in no category too.
inline constexpr EventCategory ALL_EVENTS{"ALL_EVENTS", {{1, static_cast<std::uint16_t>(EVENT_TYPE_COUNT)}}};

// The categories in declaration order (ALL_EVENTS is not one of them).
inline constexpr auto EVENT_CATEGORIES = std::to_array<const EventCategory*>({
#define EVENT_CATEGORY(name, ...) &name,
#include "orvel/events/event_kinds.def"
});

// Keys in an event's data that mark an event standing for several occurrences
// of its kind, and how many.
inline constexpr std::string_view AGGREGATE_MARKER_KEY = "aggregate";
inline constexpr std::string_view AGGREGATE_COUNT_KEY = "aggregate_count";

// One published event. Immutable: every field is set on construction. The
// data is the event's own, read-only map, shared by every copy of the record
// and every handler that receives it.
class Event {
 public:
  // An event with empty data, source "unknown", the clock's current time, a
  // new random id and no correlation id.
  explicit Event(EventType type, const base::Clock& clock = base::system_clock());
  // Fields left out take the defaults above; null data counts as left out.
  Event(EventType type, base::Json data, std::string source = "unknown",
        std::optional<base::Timestamp> timestamp = std::nullopt, std::optional<std::string> event_id = std::nullopt,
        std::optional<std::string> correlation_id = std::nullopt, const base::Clock& clock = base::system_clock());

  EventType type() const { return type_; }
  const base::Json& data() const { return *data_; }
  const std::shared_ptr<const base::Json>& shared_data() const { return data_; }
  const std::string& source() const { return source_; }
  base::Timestamp timestamp() const { return timestamp_; }
  const std::string& event_id() const { return event_id_; }
  const std::optional<std::string>& correlation_id() const { return correlation_id_; }

  // "Event(NODE_CREATED, {'node_id': 'abc'}, src=memory_graph)": the data as
  // Python prints a dict, cut after 50 characters with "...".
  std::string str() const;

  // All six fields equal (data compared as maps, whatever the key order).
  friend bool operator==(const Event& a, const Event& b);

 private:
  EventType type_;
  std::shared_ptr<const base::Json> data_;
  std::string source_;
  base::Timestamp timestamp_;
  std::string event_id_;
  std::optional<std::string> correlation_id_;
};

std::ostream& operator<<(std::ostream& os, const Event& event);

using EventPtr = std::shared_ptr<const Event>;

// Builds an event with a fresh id and the clock's current time. The data map
// becomes the event's own; null or an empty map gives an empty map.
Event create_event(EventType event_type, base::Json data, std::string source = "unknown",
                   std::optional<std::string> correlation_id = std::nullopt,
                   const base::Clock& clock = base::system_clock());
Event create_event(EventType event_type);

// A handler: a callable taking one event, and a label for log lines. Handlers
// are held as HandlerPtr and compared by identity: subscribing the same
// pointer twice is a duplicate, two handlers around one function are not.
class EventHandler {
 public:
  using Function = std::function<void(const Event&)>;

  explicit EventHandler(Function function, std::string label = {});
  void operator()(const Event& event) const { function_(event); }
  // The label, or "<handler 0x...>" when it has none.
  std::string text() const;

 private:
  Function function_;
  std::string label_;
};

using HandlerPtr = std::shared_ptr<const EventHandler>;

HandlerPtr make_handler(EventHandler::Function function, std::string label = {});

}  // namespace orvel::events
