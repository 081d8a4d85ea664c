// Node lookup, date parsing and the show view.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_views_support.hpp"
#include "orvel/core/memory_views.hpp"

namespace orvel::core {
namespace {

using orvel::testing::runs_of;

class ShowViewTest : public orvel::testing::MemoryViewsFixture {};

TEST_F(ShowViewTest, ResolvesPrefixesIgnoringCaseAndBlanks) {
  add("3f2a9c1d-0001", "first memory with a long enough text");
  add("3f2a9c1d-0002", "second memory with a long enough text");
  const auto p = pipeline();

  // The query is trimmed and compared without regard to case, but the id returned is the one
  // stored in the graph.
  auto [text, id] = build_show_view(p, "  3F2A9C1D-0002 \t");
  EXPECT_EQ(id, "3f2a9c1d-0002");
  EXPECT_NE(text.find("ID: 3f2a9c1d-0002\n"), std::string::npos);
  // A prefix of both ids names the node met first.
  EXPECT_EQ(build_show_view(p, "3F2A").second, "3f2a9c1d-0001");
}

TEST_F(ShowViewTest, WholeIdWinsOverAnEarlierLongerId) {
  add("Abcdef", "a node whose id is longer than the query");
  add("ABC", "a node whose id equals the query in another case");
  add("abc9", "a node the plain prefix would also reach");
  // Abcdef was added first and also starts with "abc", but an id equal to the whole query wins.
  // Just when no id is equal, as for "ab", does the first node with that prefix get chosen.
  EXPECT_EQ(resolve_partial_node_id(graph, "abc"), "ABC");
  EXPECT_EQ(resolve_partial_node_id(graph, " aBc "), "ABC");
  EXPECT_EQ(resolve_partial_node_id(graph, "ab"), "Abcdef");
  EXPECT_EQ(resolve_partial_node_id(graph, "abc9"), "abc9");
  EXPECT_EQ(resolve_partial_node_id(graph, "zzz"), std::nullopt);
  // Non-ASCII capitals are lower-cased as the query is.
  add("ÉTÉ-1", "a node whose id has non-ASCII capitals");
  // Lower-casing A to Z alone would leave É as it is, and the prefix would not be found.
  EXPECT_EQ(resolve_partial_node_id(graph, "été"), "ÉTÉ-1");
}

TEST_F(ShowViewTest, NotFoundRepeatsTheIdAsPassed) {
  add("node-1", "some memory content here");
  const auto p = pipeline();
  // An empty prefix would fit any id, so a blank query must be refused rather than resolve to
  // node-1. The message keeps the query's capitals and blanks.
  for (const std::string id : {"", "   ", "Missing-ID "}) {
    auto [text, resolved] = build_show_view(p, id);
    EXPECT_EQ(text, "Node not found: " + id);
    EXPECT_EQ(resolved, std::nullopt);
  }
  // Resolved, but the pipeline's lookup finds nothing.
  auto blind = pipeline();
  // "NODE" resolves to node-1 through the graph, then the lookup returns null. The message must
  // still name the query, not the resolved id.
  blind.get_node = [](const std::string&) { return std::shared_ptr<MemoryNode>(); };
  EXPECT_EQ(build_show_view(blind, "NODE").first, "Node not found: NODE");
}

TEST_F(ShowViewTest, FullLayout) {
  auto node = add("0123456789abcdef", "The user prefers dark mode\nin every editor", EpistemicClassification::FACT);
  // 0.125 is exact in binary, so the percentage is a true tie at 12.5, and the view shows 12
  // rather than 13.
  node->epistemic.confidence = 0.125;
  node->memory_kind = MemoryKind::SEMANTIC;
  node->provenance.mut().origin_type = OriginType::SYSTEM_DERIVED;
  // The depth in the trust line is the length of this chain, here 2.
  node->provenance.mut().provenance_chain = {"p1", "p2"};
  node->sensitivity = "high";
  node->data_type_tags = {"pii", "Health"};
  node->context.mut().entities = {"Alice", "Bob"};
  // The domain is printed as a quoted list, unlike the entities. An item that holds an apostrophe
  // switches to double quotes so that it stays readable.
  node->context.mut().domain = {"it's", "work"};
  node->validation.mut().validated = true;
  // Underscores turn into blanks and each word gets one capital with the rest in lower case, which
  // is why PII_found is shown as "Pii Found".
  node->validation.mut().flags = {"prompt_injection", "PII_found"};
  add("n1", "neighbour one with short text");
  graph.add_edge(orvel::testing::make_edge("e1", node->id, "n1"));

  const auto [text, id] = build_show_view(pipeline(), "0123");
  EXPECT_EQ(id, "0123456789abcdef");
  EXPECT_EQ(text,
            "Node Details\n"
            "========================================\n"
            "ID: 0123456789abcdef\n"
            "Content: The user prefers dark mode\nin every editor\n"
            "\n"
            "Classification: FACT\n"
            "Confidence: 12%\n"
            "Memory Kind: semantic\n"
            "State: active\n"
            "Trust Score: 60% (origin: system_derived, depth: 2)\n"
            "Sensitivity: HIGH\n"
            "Data Types: PII, HEALTH\n"
            "Entities: Alice, Bob\n"
            "Domain: [\"it's\", 'work']\n"
            "\n"
            "Validation flags:\n"
            "  - Prompt Injection\n"
            "  - Pii Found\n"
            "\n"
            "Connections: 1\n"
            "  -> neighbour one with short text");
}

TEST_F(ShowViewTest, MinimalNodeHasNoOptionalBlocks) {
  auto node = add("plain", "");
  node->epistemic.confidence = 0.5;
  node->provenance.mut().origin_type = OriginType::USER;
  node->sensitivity = "";
  // Flags count only on a validated node, so this one must not appear. The empty sensitivity and
  // the empty chain likewise drop their parts, while the content line stays even with nothing
  // after it.
  node->validation.mut().flags = {"ignored_because_not_validated"};
  EXPECT_EQ(build_show_view(pipeline(), "plain").first,
            "Node Details\n"
            "========================================\n"
            "ID: plain\n"
            "Content: \n"
            "\n"
            "Classification: FACT\n"
            "Confidence: 50%\n"
            "Memory Kind: semantic\n"
            "State: active\n"
            "Trust Score: 80% (origin: user)");
}

TEST_F(ShowViewTest, ValidationBlock) {
  auto node = add("v", "validated memory content");
  node->validation.mut().validated = true;
  const auto p = pipeline();
  std::string text = build_show_view(p, "v").first;
  // The ")" closes the trust line, so this also pins that the OK line follows it directly, whereas
  // the flags block below is set off by a blank line.
  EXPECT_TRUE(text.ends_with(")\nValidation: OK (no issues)")) << text;

  // Seven flags are set and the view stops after five, with no line that tells how many were left
  // out. The node is changed in place, so the same pipeline sees it.
  node->validation.mut().flags = {"a_1", "b", "c", "d", "e", "f", "g"};
  text = build_show_view(p, "v").first;
  EXPECT_TRUE(text.ends_with(")\n\nValidation flags:\n  - A 1\n  - B\n  - C\n  - D\n  - E")) << text;
}

TEST_F(ShowViewTest, ConnectionsAreBounded) {
  add("hub", "the hub node of the connection test");
  // 40 characters are 80 bytes here, and the text must still be shown whole; the run of 41 x's is
  // one too long and is cut to 40 plus "...".
  const std::string forty = runs_of("é", 40);
  const std::string forty_one = runs_of("x", 41);
  const std::vector<std::string> contents{forty, forty_one, "three", "four", "five", "six"};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string id = orvel::testing::num_id("nb", static_cast<long long>(i));
    add(id, contents[i]);
    // nb5 is stored without an edge at first, so the hub has exactly the five connections that
    // fit. The edge added later makes six, and the rest is 6 - 5 = 1.
    if (i < 5) graph.add_edge(orvel::testing::make_edge(orvel::testing::num_id("e", static_cast<long long>(i)), "hub", id));
  }
  const auto p = pipeline();
  std::string text = build_show_view(p, "hub").first;
  EXPECT_TRUE(text.ends_with("\n\nConnections: 5\n  -> " + forty + "\n  -> " + runs_of("x", 40) +
                             "...\n  -> three\n  -> four\n  -> five"))
      << text;

  graph.add_edge(orvel::testing::make_edge("e5", "hub", "nb5"));
  text = build_show_view(p, "hub").first;
  EXPECT_TRUE(text.ends_with("\n  -> five\n  ... and 1 more")) << text;
}

TEST(RenderContent, BoundsLongContentByCodePoints) {
  // Missing content and empty content are told apart: just the former prints "(none)".
  EXPECT_EQ(_render_content(std::nullopt), "Content: (none)");
  EXPECT_EQ(_render_content(std::string()), "Content: ");

  // Each of these characters takes three bytes, so a limit applied to bytes would already cut this
  // text at a third of its length.
  const std::string exact = orvel::testing::runs_of("日", SHOW_CONTENT_LIMIT);
  EXPECT_EQ(_render_content(exact), "Content: " + exact);

  const std::string longer = exact + "本";
  EXPECT_EQ(_render_content(longer),
            "Content: " + exact +
                "\n... [TRUNCATED] showing 16,384 of 16,385 characters; 1 not shown. The node is intact -- this view "
                "is bounded so the reply fits the daemon's 4 MB RPC cap and the reader's context window.");
  const std::string twenty_thousand = orvel::testing::runs_of("a", 20000);
  // The hidden part is 20,000 - 16,384 = 3,616, and all three numbers are grouped by thousands.
  EXPECT_NE(_render_content(twenty_thousand).find("showing 16,384 of 20,000 characters; 3,616 not shown"),
            std::string::npos);
}

TEST(ParseIso, FormsAndOffsets) {
  struct Case {
    const char* text;
    bool ok;
    base::Timestamp instant;
    std::int64_t offset_minutes;
  };
  const auto t = [](int h, int m = 0) { return base::from_civil(2024, 5, 1, h, m); };
  // A date alone means midnight, and a time without an offset is read as UTC. The offset is
  // subtracted to get the instant: 10:00+02:00 is 08:00, and 10-0130 is 11:30 with an offset of
  // -90 minutes. Values out of range, surrounding blanks and a lower-case z are refused, not
  // repaired.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", true, t(10), 0},
      {"2024-05-01", true, t(0), 0},
      {"2024-05-01T10:00:00+02:00", true, t(8), 120},
      {"2024-05-01 10:30", true, t(10, 30), 0},
      {"2024-05-01T10-0130", true, t(11, 30), -90},
      {"2024-05-01T10:00+05", true, t(5), 300},
      {"2024-05-01T10:00:00.5", true, base::Timestamp(t(10).us + 500000), 0},
      {"", false, {}, 0},
      {"2024-13-01", false, {}, 0},
      {"2024-05-32", false, {}, 0},
      {"2024-05-01T10:60", false, {}, 0},
      {" 2024-05-01", false, {}, 0},
      {"2024-05-01 ", false, {}, 0},
      {"2024-05-01T10:00:00z", false, {}, 0},
      {"yesterday", false, {}, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_iso_or_none(c.text);
    // This has to be an ASSERT: the lines below dereference parsed, which must not happen when a
    // text that should parse gave nothing.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->instant, c.instant) << c.text;
    // The offset is kept beside the instant in microseconds. For +02:00 that is 7,200,000,000,
    // more than 32 bits hold, hence the 64-bit minutes in the table.
    EXPECT_EQ(parsed->offset_us, c.offset_minutes * 60 * base::kMicrosPerSecond) << c.text;
  }
}

}  // namespace
}  // namespace orvel::core
