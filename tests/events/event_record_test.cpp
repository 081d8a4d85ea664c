// The immutable event record, its constructor and its text form.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "orvel/base/text.hpp"
#include "orvel/events/types.hpp"
#include "support/fake_clock.hpp"
#include "support/num_id.hpp"

namespace {

using orvel::base::Json;
using orvel::events::create_event;
using orvel::events::Event;
using orvel::events::EventType;
using orvel::testing::is_uuid4;

TEST(EventRecord, Defaults) {
  // A clock set by hand makes the timestamps exact, where the system clock would allow only a
  // rough check.
  orvel::testing::FakeClock clock(orvel::base::from_civil(2026, 3, 4, 5, 6, 7, 890));
  const Event a(EventType::NODE_CREATED, clock);
  clock.advance(5);
  // Json() is null, not an empty map; the event turns it into an empty object, as the check on
  // b.data() shows.
  const Event b = create_event(EventType::NODE_CREATED, Json(), "unknown", std::nullopt, clock);

  EXPECT_EQ(a.type(), EventType::NODE_CREATED);
  EXPECT_EQ(a.data(), Json::object());
  EXPECT_EQ(a.source(), "unknown");
  EXPECT_EQ(a.timestamp(), orvel::base::from_civil(2026, 3, 4, 5, 6, 7, 890));  // construction time, kept
  EXPECT_FALSE(a.correlation_id().has_value());
  EXPECT_TRUE(is_uuid4(a.event_id())) << a.event_id();

  EXPECT_EQ(b.data(), Json::object());
  // The clock was moved on by 5 seconds between the two events, from second 7 to second 12, while
  // a keeps its earlier time.
  EXPECT_EQ(b.timestamp(), orvel::base::from_civil(2026, 3, 4, 5, 6, 12, 890));
  EXPECT_NE(a.shared_data().get(), b.shared_data().get());  // each has an empty map of its own
  EXPECT_NE(a.event_id(), b.event_id());

  const Event c = create_event(EventType::EDGE_DECAYED);
  EXPECT_EQ(c.source(), "unknown");
  EXPECT_EQ(c.data(), Json::object());
  EXPECT_TRUE(is_uuid4(c.event_id()));

  for (int i = 0; i < 50; ++i) EXPECT_TRUE(is_uuid4(create_event(EventType::NODE_CREATED).event_id()));
  EXPECT_EQ(orvel::events::AGGREGATE_MARKER_KEY, "aggregate");
  EXPECT_EQ(orvel::events::AGGREGATE_COUNT_KEY, "aggregate_count");
}

// The data map becomes the event's own: later changes by the producer do not
// reach handlers that read it.
TEST(EventRecord, DataIsTheEventsOwn) {
  Json data = {{"node_id", "n1"}};
  const Event e = create_event(EventType::NODE_UPDATED, data, "memory_graph", std::string("corr-1"));
  // Changes the producer's map after the event was made; the event must still show node_id alone.
  data["added_later"] = true;
  EXPECT_EQ(e.data(), (Json{{"node_id", "n1"}}));
  EXPECT_EQ(e.source(), "memory_graph");
  EXPECT_EQ(e.correlation_id(), "corr-1");

  // Copies of the record share the one read-only map.
  const Event copy = e;
  // Comparing addresses shows that copying an event does not copy its data. Sharing is possible
  // because no holder can change the map.
  EXPECT_EQ(copy.shared_data().get(), e.shared_data().get());
}

TEST(EventRecord, Equality) {
  const Event a = create_event(EventType::NODE_CREATED, Json{{"a", 1}}, "src");
  const Event b = create_event(EventType::NODE_CREATED, Json{{"a", 1}}, "src");
  // Kind, data and source agree, but the generated ids are part of the comparison, so two
  // separately made events differ.
  EXPECT_FALSE(a == b);  // fresh ids and times

  // Passing on all six parts, id and time included, gives an equal event, although its data was
  // handed over by value.
  const Event rebuilt(a.type(), a.data(), a.source(), a.timestamp(), a.event_id(), a.correlation_id());
  EXPECT_EQ(rebuilt, a);

  // Maps compare whatever their key order; integers equal to floats, as Python has it.
  const Event x(EventType::NODE_CREATED, Json::parse(R"({"a": 1, "b": {"c": [1, 2], "d": 2}})"), "s",
                orvel::base::Timestamp(5), std::string("id"));
  // Differs from x in key order at both levels and in 2.0 for 2, while the list keeps its order.
  // Time and id are fixed so that the data alone decides.
  const Event y(EventType::NODE_CREATED, Json::parse(R"({"b": {"d": 2.0, "c": [1, 2]}, "a": 1})"), "s",
                orvel::base::Timestamp(5), std::string("id"));
  EXPECT_EQ(x, y);

  // Names the part that differs, so that a failure tells which row of the table it came from.
  struct Variant {
    const char* what;
    Event event;
  };
  // Each row changes one part of x and leaves the rest equal, so a comparison that forgot a part
  // would fail on its row. Unlike the order of keys, the order inside a list counts.
  const Variant differing[] = {
      {"type", Event(EventType::NODE_UPDATED, x.data(), "s", x.timestamp(), std::string("id"))},
      {"data", Event(EventType::NODE_CREATED, Json{{"a", 2}}, "s", x.timestamp(), std::string("id"))},
      {"list order", Event(EventType::NODE_CREATED, Json::parse(R"({"a": 1, "b": {"c": [2, 1], "d": 2}})"), "s",
                           x.timestamp(), std::string("id"))},
      {"source", Event(EventType::NODE_CREATED, x.data(), "t", x.timestamp(), std::string("id"))},
      {"timestamp", Event(EventType::NODE_CREATED, x.data(), "s", orvel::base::Timestamp(6), std::string("id"))},
      {"event_id", Event(EventType::NODE_CREATED, x.data(), "s", x.timestamp(), std::string("other"))},
      {"correlation_id",
       Event(EventType::NODE_CREATED, x.data(), "s", x.timestamp(), std::string("id"), std::string("c"))},
  };
  for (const Variant& v : differing) EXPECT_FALSE(v.event == x) << v.what;
}

TEST(EventRecord, TextForm) {
  EXPECT_EQ(create_event(EventType::NODE_CREATED, Json::object(), "memory_graph").str(),
            "Event(NODE_CREATED, {}, src=memory_graph)");
  // The data is written in Python's notation: True and None in place of true and null, and single
  // quotes around text.
  EXPECT_EQ(create_event(EventType::EDGE_DECAYED, Json::parse(R"({"aggregate": true, "n": 3, "w": 0.5, "x": null})"),
                         "decay")
                .str(),
            "Event(EDGE_DECAYED, {'aggregate': True, 'n': 3, 'w': 0.5, 'x': None}, src=decay)");
  // The source stands unchanged, whatever it holds.
  EXPECT_EQ(create_event(EventType::NODE_CREATED, Json::object(), "a, b)").str(),
            "Event(NODE_CREATED, {}, src=a, b))");

  // Time, id and correlation id do not show.
  const Event a(EventType::NODE_CREATED, Json{{"k", "v"}}, "s", orvel::base::Timestamp(1), std::string("x"));
  // Differs from a in time, id and correlation id together, yet must print the same.
  const Event b(EventType::NODE_CREATED, Json{{"k", "v"}}, "s", orvel::base::Timestamp(2), std::string("y"),
                std::string("corr"));
  EXPECT_EQ(a.str(), b.str());
}

// The data preview is cut after 50 characters (code points), multi-byte ones too.
TEST(EventRecord, PreviewCutAtFiftyCodePoints) {
  // "{'k': '" + n characters + "'}" renders n + 9 characters.
  const auto text_of = [](std::size_t n) {
    std::string s;
    // This character is two bytes in UTF-8 but one code point, so a limit counted in bytes would
    // cut far too early.
    for (std::size_t i = 0; i < n; ++i) s += "\u00e9";
    return create_event(EventType::NODE_CREATED, Json{{"k", s}}, "s").str();
  };
  // 41 + 9 = 50 characters, exactly the limit, so nothing is cut.
  const std::string whole = text_of(41);
  const std::string preview_50 = whole.substr(std::string("Event(NODE_CREATED, ").size());
  // The text after the prefix is the 50 characters of data followed by the source part, hence the
  // sum.
  EXPECT_EQ(orvel::base::cp_len(preview_50), 50u + std::string(", src=s)").size());
  EXPECT_EQ(whole.find("..."), std::string::npos);
  EXPECT_NE(whole.find("'}"), std::string::npos);

  // 42 + 9 = 51 characters, one more than the limit.
  const std::string cut = text_of(42);
  const std::string prefix = "Event(NODE_CREATED, ";
  // Takes off the fixed text at both ends, leaving the preview. Both parts are plain ASCII, so
  // their byte lengths can be used.
  const std::string preview = cut.substr(prefix.size(), cut.size() - prefix.size() - std::string(", src=s)").size());
  // 50 characters are kept and the three dots come on top of them, not out of the limit.
  EXPECT_EQ(orvel::base::cp_len(preview), 53u);
  EXPECT_EQ(preview.substr(preview.size() - 3), "...");
  // The 50 kept characters are the 7 of the opening, the 42 letters and the closing quote; the
  // brace would be the 51st, so the pair is missing.
  EXPECT_EQ(preview.find("'}"), std::string::npos);
  EXPECT_TRUE(orvel::base::is_valid_utf8(cut));  // never cut inside a character
}

}  // namespace
