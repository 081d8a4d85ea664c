// The single-file JSON backend and the JSON export and import.
#include "orvel/storage/json_backend.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/core/edge.hpp"
#include "orvel/core/memory_node.hpp"
#include "storage/fake_backend.hpp"
#include "storage/node_factory.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace orvel::storage {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::make_edge;
using testing::make_node;

// A node whose record form fails while `fail` is set.
struct FailingRecordNode : core::MemoryNode {
  // Copies the fields of an ordinary node, so the forced failure is the only difference from its
  // source.
  explicit FailingRecordNode(const core::MemoryNode& n) : core::MemoryNode(n) {}
  // Set from the start so that the first save fails; the test clears it later on the same object.
  bool fail = true;

 protected:
  void write_extra_fields(base::Json& out) const override {
    if (fail) throw std::runtime_error("record cannot be written");
    core::MemoryNode::write_extra_fields(out);
  }
};

fs::path data_dir() { return orvel::testing::source_path("tests/storage/data"); }

// Binary mode keeps the bytes as they stand, which the byte-for-byte comparisons need. A file that
// cannot be opened throws, so that it is not mistaken for an empty one.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the disk on each call, so a check on the result is about what was written and not about
// what the backend holds in memory.
Json read_json(const fs::path& p) { return base::loads(read_text(p)); }

// Gives each test a clock that moves only when told to and a store path whose folder db does not
// exist yet. With the time fixed, timestamps in the files can be compared as exact text.
class JsonBackendTest : public ::testing::Test {
 protected:
  // Backends go on reading this clock after they are built, so advancing it changes the times they
  // write, and it has to outlive them.
  testing::FakeClock clock{base::from_civil(2026, 4, 5, 6, 7, 8)};
  testing::TempDir dir;
  fs::path path = dir / "db" / "store.json";

  // Each call builds a separate backend on the same path, so a second call reads back what the
  // first one wrote.
  std::shared_ptr<JSONBackend> open() { return std::make_shared<JSONBackend>(path, clock); }

  // A fixed node and edge, the same on every run.
  std::shared_ptr<core::MemoryNode> fixed_node(const std::string& id, const std::string& content) {
    auto n = make_node(content, {"work"}, id, clock);
    return n;
  }
};

// Opening a store, asking for its metadata and closing it unchanged create neither the file nor
// its folder; the first save creates both.
TEST_F(JsonBackendTest, NewStoreWritesNothingUntilTheFirstChange) {
  auto b = open();
  const StorageMetadata m = b->get_metadata();
  EXPECT_EQ(m.backend_type, "json");
  EXPECT_EQ(m.path, path.string());
  EXPECT_EQ(m.version, "1.0.0");
  ASSERT_TRUE(m.created_at.has_value());
  EXPECT_EQ(m.created_at->at, clock.now());
  EXPECT_FALSE(m.last_modified.has_value());
  EXPECT_TRUE(m.extra->empty());
  b->close();
  EXPECT_FALSE(fs::exists(path.parent_path()));

  // The creation time is fixed on opening and not at the first write: the file written five
  // seconds later has created_at at 06:07:08 and last_modified at 06:07:13.
  clock.advance(5);
  ASSERT_TRUE(b->save_node(fixed_node("n1", "first stored memory")));
  ASSERT_TRUE(fs::exists(path));
  // A new store file is private to its owner.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const Json doc = read_json(path);
  EXPECT_EQ(doc["metadata"]["created_at"], "2026-04-05T06:07:08+00:00");
  EXPECT_EQ(doc["metadata"]["last_modified"], "2026-04-05T06:07:13+00:00");
  EXPECT_EQ(doc["metadata"]["schema_version"], "1.0.0");
  EXPECT_EQ(doc["metadata"]["node_count"], 1);
  EXPECT_EQ(doc["nodes"][0]["id"], "n1");
  EXPECT_FALSE(b->dirty());
}

TEST_F(JsonBackendTest, RecordsComeBackEqualAndInOrder) {
  {
    // The scope drops this backend before the file is opened again, so the records compared have
    // been through the file. Saving b before a tells the order of insertion from the order of the
    // ids.
    auto b = open();
    b->save_node(fixed_node("b", "second letter memory"));
    b->save_node(fixed_node("a", "first letter memory"));
    b->save_edge(make_edge("a", "b", "e1", clock));
    b->save_node(fixed_node("b", "second letter replaced"));  // keeps its place
  }
  auto again = open();
  const auto nodes = again->load_all_nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]->id, "b");
  EXPECT_EQ(nodes[0]->content, "second letter replaced");
  EXPECT_EQ(*nodes[1], *fixed_node("a", "first letter memory"));
  EXPECT_EQ(*again->load_edge("e1"), *make_edge("a", "b", "e1", clock));
  EXPECT_EQ(again->get_metadata().created_at->iso(), "2026-04-05T06:07:08+00:00");
}

// Three records with two distinct ids load as two nodes. The node_count of 99 plays no part and is
// written back as the counted 2, an empty created_at becomes null, and the absent edges member is
// written as an empty list.
TEST_F(JsonBackendTest, LoadsWhatTheFileHoldsWhateverItsMetadataSays) {
  auto node = fixed_node("dup", "the earlier record");
  auto later = fixed_node("dup", "the later record");
  Json doc = {{"metadata", {{"created_at", ""}, {"node_count", 99}}},
              {"nodes", {node->to_dict(), fixed_node("x", "another record")->to_dict(),
                         later->to_dict()}}};
  fs::create_directories(path.parent_path());
  std::ofstream(path) << base::dumps(doc);

  auto b = open();
  EXPECT_FALSE(b->get_metadata().created_at.has_value());
  EXPECT_EQ(b->count_nodes(), 2);
  const auto nodes = b->load_all_nodes();
  EXPECT_EQ(nodes[0]->content, "the later record");  // at the position of the first
  // flush rewrites the file even though nothing was changed since loading, which is what makes the
  // loaded state visible on disk.
  b->flush();
  const Json written = read_json(path);
  EXPECT_TRUE(written["metadata"]["created_at"].is_null());
  EXPECT_EQ(written["metadata"]["node_count"], 2);
  EXPECT_EQ(written["edges"], Json::array());

  // No metadata at all, and a time without an offset that stays without one.
  std::ofstream(path) << R"({"metadata": {"created_at": "2025-01-02 03:04:05"}})";
  auto naive = open();
  naive->flush();
  // Only the space turns into a T. Adding an offset here would claim a time zone the file never
  // gave.
  EXPECT_EQ(read_json(path)["metadata"]["created_at"], "2025-01-02T03:04:05");
  std::ofstream(path) << R"({"nodes": []})";
  EXPECT_FALSE(open()->get_metadata().created_at.has_value());
}

// A file that cannot be read in full has to make the constructor throw. If it opened as an empty
// store instead, the next save would replace the user's records.
TEST_F(JsonBackendTest, BrokenFilesFailConstructionAndStayUntouched) {
  fs::create_directories(path.parent_path());
  auto good = open();
  good->save_node(fixed_node("n1", "a memory to truncate"));
  // The truncated and the byte order mark cases are built from a real store file, so the damage is
  // the only thing wrong with them.
  const std::string whole = read_text(path);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"bom", "\xEF\xBB\xBF" + whole},
      {"invalid utf-8", "{\"nodes\": [], \"x\": \"\xff\xfe\"}"},
      {"top level list", "[]"},
      {"metadata null", R"({"metadata": null})"},
      {"nodes null", R"({"nodes": null})"},
      {"bad time", R"({"metadata": {"last_modified": "not a time"}})"},
      {"bad node record", R"({"nodes": [{"id": "x"}]})"},
      {"bad edge record", R"({"edges": [5]})"},
  };
  for (const auto& c : cases) {
    {
      // The inner scope closes the stream before the backend opens the file; otherwise the text
      // could still be sitting in the stream's buffer.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.text;
    }
    EXPECT_ANY_THROW(open()) << c.name;
    EXPECT_EQ(read_text(path), c.text) << c.name;
  }
}

// Three of the five edges touch a: ab, ca and the self edge aa. Deleting a takes those with it and
// leaves bc and loose, hence the count of two.
TEST_F(JsonBackendTest, DeletesCascadeAndMissingIdsChangeNothing) {
  auto b = open();
  for (const char* id : {"a", "b", "c"}) b->save_node(fixed_node(id, std::string("memory ") + id + " text"));
  b->save_edge(make_edge("a", "b", "ab", clock));
  b->save_edge(make_edge("c", "a", "ca", clock));
  b->save_edge(make_edge("a", "a", "aa", clock));
  b->save_edge(make_edge("b", "c", "bc", clock));
  b->save_edge(make_edge("ghost", "phantom", "loose", clock));  // ends not held: still stored
  EXPECT_TRUE(b->edge_exists("loose"));

  const auto for_a = b->load_edges_for_node("a");
  ASSERT_EQ(for_a.size(), 3u);  // the self edge once
  EXPECT_EQ(for_a[2]->id, "aa");

  // Moving the clock makes an unwanted rewrite visible as a new last_modified. With the time
  // unchanged, such a rewrite would give the same bytes and pass unnoticed.
  clock.advance(1);
  const std::string before = read_text(path);
  EXPECT_FALSE(b->delete_node("zzz"));
  EXPECT_FALSE(b->delete_edge("zzz"));
  EXPECT_EQ(read_text(path), before);

  EXPECT_TRUE(b->delete_node("a"));
  EXPECT_EQ(b->count_edges(), 2);
  EXPECT_TRUE(b->edge_exists("bc"));
  EXPECT_EQ(read_json(path)["edges"].size(), 2u);
}

// The clock moves a second between steps, so last_modified tells which call wrote the file: the
// empty batch at 06:07:08, the flush at 06:07:10, and not the close at 06:07:11.
TEST_F(JsonBackendTest, BulkSavesFlushAndClearRewrite) {
  auto b = open();
  // An empty batch saves no record but still writes the file, which did not exist before.
  EXPECT_EQ(b->save_nodes_bulk({}), 0);
  EXPECT_EQ(read_json(path)["metadata"]["last_modified"], "2026-04-05T06:07:08+00:00");
  clock.advance(1);
  // The result counts the records given, not the distinct ids: two nodes with the id x return 2
  // but leave one node, with the later content.
  EXPECT_EQ(b->save_nodes_bulk({fixed_node("x", "bulk one"), fixed_node("x", "bulk two")}), 2);
  EXPECT_EQ(b->count_nodes(), 1);
  EXPECT_EQ(b->load_node("x")->content, "bulk two");
  EXPECT_EQ(b->save_edges_bulk({make_edge("x", "x", "loop", clock)}), 1);

  clock.advance(1);
  b->flush();
  EXPECT_EQ(read_json(path)["metadata"]["last_modified"], "2026-04-05T06:07:10+00:00");
  clock.advance(1);
  b->close();  // nothing pending: nothing written
  EXPECT_EQ(read_json(path)["metadata"]["last_modified"], "2026-04-05T06:07:10+00:00");

  // The backend can still be used after close. Clearing drops the records and rewrites the file at
  // once, and keeps the store's creation time.
  EXPECT_TRUE(b->clear_all());
  const Json doc = read_json(path);
  EXPECT_EQ(doc["nodes"], Json::array());
  EXPECT_EQ(doc["metadata"]["created_at"], "2026-04-05T06:07:08+00:00");
}

// The store holds the caller's node object and not a copy, so a change made through the caller's
// pointer is in the store without another save. It gets to the file only with the next rewrite,
// here the flush.
TEST_F(JsonBackendTest, OwnersChangesAreSharedAndReachTheNextRewrite) {
  auto b = open();
  auto node = fixed_node("n", "original content");
  b->save_node(node);
  node->content = "changed by its owner";
  EXPECT_EQ(b->load_node("n").get(), node.get());
  b->flush();
  EXPECT_EQ(read_json(path)["nodes"][0]["content"], "changed by its owner");
}

// A record is taken into memory before the file is written. When the write fails, the record stays
// there and the store stays dirty, so a later close can try again.
TEST_F(JsonBackendTest, AFailedRewriteKeepsTheChangeAndTheOldFile) {
  // The parent path is a regular file: nothing can be written.
  testing::TempDir other;
  const fs::path blocker = other.write("blocker", "x");
  auto b = std::make_shared<JSONBackend>(blocker / "store.json", clock);
  EXPECT_ANY_THROW(b->save_node(fixed_node("n", "kept in memory")));
  EXPECT_TRUE(b->node_exists("n"));
  EXPECT_TRUE(b->dirty());
  // A failing close reports its error and gives up nothing: the same backend can be closed again
  // once the cause is gone.
  EXPECT_ANY_THROW(b->close());
  // With the regular file out of the way, its path can become the store's folder and the second
  // close succeeds.
  fs::remove(blocker);
  b->close();
  EXPECT_FALSE(b->dirty());
  EXPECT_EQ(read_json(blocker / "store.json")["nodes"][0]["id"], "n");

  // A rewrite that fails part way leaves the previous file whole.
  auto s = open();
  s->save_node(fixed_node("good", "good content here"));
  const std::string before = read_text(path);
  auto bad = std::make_shared<FailingRecordNode>(*fixed_node("bad", "record that fails"));
  EXPECT_THROW(s->save_node(bad), std::runtime_error);
  EXPECT_EQ(read_text(path), before);
  EXPECT_TRUE(s->dirty());
  // The store already holds this same object, so clearing the flag is enough for close to write it
  // as the second node; no new save is needed.
  bad->fail = false;
  s->close();
  EXPECT_EQ(read_json(path)["nodes"][1]["id"], "bad");
}

// The file has to be plain ASCII. The emoji lies beyond U+FFFF, so it is written as the surrogate
// pair d83d and de00, which reading must join into one character again.
TEST_F(JsonBackendTest, NonAsciiIsEscapedAndReadsBack) {
  auto b = open();
  const std::string content = "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac";
  b->save_node(fixed_node("u", content));
  const std::string text = read_text(path);
  // The loop variable is unsigned on purpose: where char is signed, bytes from 0x80 up would be
  // negative and pass this comparison.
  for (unsigned char ch : text) ASSERT_LT(ch, 0x80);
  EXPECT_NE(text.find("caf\\u00e9 \\ud83d\\ude00 \\u20ac"), std::string::npos);
  EXPECT_EQ(open()->load_node("u")->content, content);
}

// ---- golden file and export/import ------------------------------------------------

class JsonGoldenTest : public JsonBackendTest {
 protected:
  // The records bring in the parts of the format most easily disturbed: a non-ASCII letter, an
  // embedding, an access time with a fraction of a second and a node without domains. The
  // embedding's values are exact in binary, so no rounding shows in their text. Changing anything
  // here means the golden file no longer matches.
  void fill(StorageBackend& b) {
    auto n1 = make_node("Caf\xc3\xa9 au lait at nine", {"food", "morning"}, "node-1", clock);
    n1->content_embedding = std::vector<float>{0.25f, -1.0f};
    n1->temporal.last_accessed = base::from_civil(2026, 4, 5, 6, 7, 8, 500);
    auto n2 = make_node("Second memory", {}, "node-2", clock);
    b.save_nodes_bulk({n1, n2});
    b.save_edge(make_edge("node-1", "node-2", "edge-1", clock));
  }
};

// Comparing bytes catches a change of indentation, member order or number format even where the
// JSON still means the same. On failure the actual text is printed.
TEST_F(JsonGoldenTest, StoreFileMatchesTheGoldenBytes) {
  auto b = open();
  fill(*b);
  const std::string golden = read_text(data_dir() / "json_store_golden.json");
  EXPECT_EQ(read_text(path), golden) << read_text(path);
}

// Equal bytes after export, import and a second export show that nothing is lost or reordered on
// the way. This needs the clock to stand still, since exported_at is part of the text, and two
// backends of the same type.
TEST_F(JsonGoldenTest, ExportImportExportGivesTheSameBytes) {
  auto source = open();
  fill(*source);
  // Neither folder exists yet, so the export has to create both.
  const fs::path first = dir / "exports" / "deep" / "first.json";
  EXPECT_EQ(source->export_json(first), first);
  const std::string text = read_text(first);
  EXPECT_EQ(text.back(), '}');
  const Json doc = base::loads(text);
  EXPECT_EQ(doc["metadata"]["exported_at"], "2026-04-05T06:07:08+00:00");
  EXPECT_EQ(doc["metadata"]["backend_type"], "json");
  EXPECT_EQ(doc["metadata"]["version"], "1.0.0");
  // Times in a node's record have a space between date and time, while those in the metadata have
  // a T.
  EXPECT_EQ(doc["nodes"][0]["temporal"]["created_at"], "2026-04-05 06:07:08+00:00");

  auto target = std::make_shared<JSONBackend>(dir / "target.json", clock);
  // Nodes are counted first and edges second; fill gives two and one.
  EXPECT_EQ(target->import_json(first), (std::pair<std::int64_t, std::int64_t>{2, 1}));
  const fs::path second = dir / "second.json";
  target->export_json(second);
  EXPECT_EQ(read_text(second), text);

  // A JSON store file imports too: its metadata is ignored.
  auto from_store = std::make_shared<JSONBackend>(dir / "third.json", clock);
  EXPECT_EQ(from_store->import_json(path), (std::pair<std::int64_t, std::int64_t>{2, 1}));
}

// The text is spelled out in full, which fixes the order of the members, the indent of two spaces
// and the absence of a final newline. The in-memory backend shows that exporting does not depend
// on a store that is itself a file.
TEST_F(JsonBackendTest, ExportOfAnEmptyStore) {
  auto b = std::make_shared<MemoryBackend>(clock);
  const fs::path out = dir / "empty.json";
  b->export_json(out);
  EXPECT_EQ(read_text(out),
            "{\n  \"metadata\": {\n    \"exported_at\": \"2026-04-05T06:07:08+00:00\",\n"
            "    \"backend_type\": \"memory\",\n    \"version\": \"1.0.0\",\n"
            "    \"node_count\": 0,\n    \"edge_count\": 0\n  },\n  \"nodes\": [],\n"
            "  \"edges\": []\n}");
}

// The first export succeeds and gives the file to compare with. The second fails while the nodes
// are being read and must not leave that file emptied or cut short.
TEST_F(JsonBackendTest, ExportFailureLeavesTheOldFile) {
  testing::FakeBackend b(clock);
  const fs::path out = dir / "out.json";
  b.export_json(out);
  const std::string before = read_text(out);
  b.save_node(fixed_node("n", "will not be exported"));
  b.fail_with["load_all_nodes"] = "store unreadable";
  EXPECT_ANY_THROW(b.export_json(out));
  EXPECT_EQ(read_text(out), before);
}

// All records are checked before the store is changed, which matters most when existing ones are
// to be cleared: a bad edge at the end of the file must not cost the records already held. The
// call counters show that neither the clearing nor the bulk save was reached.
TEST_F(JsonBackendTest, ImportChecksEveryRecordBeforeTouchingTheStore) {
  testing::FakeBackend b(clock);
  b.save_node(fixed_node("keep", "a record that must survive"));
  const std::string good = fixed_node("new", "imported record")->to_dict().dump();

  const struct {
    const char* name;
    std::string text;
  } bad_files[] = {
      {"not json", "this is not json"},
      {"top level list", "[]"},
      {"nodes null", R"({"nodes": null})"},
      {"edges number", R"({"nodes": [], "edges": 3})"},
      {"one bad node", "{\"nodes\": [" + good + ", {\"content\": 5}]}"},
      {"bad edge after good nodes", "{\"nodes\": [" + good + "], \"edges\": [{\"weight\": []}]}"},
  };
  for (const auto& c : bad_files) {
    const fs::path f = dir.write(std::string("bad-") + c.name, c.text);
    EXPECT_ANY_THROW(b.import_json(f, /*clear_existing=*/true)) << c.name;
    EXPECT_EQ(b.calls["clear_all"], 0) << c.name;
    EXPECT_EQ(b.calls["save_nodes_bulk"], 0) << c.name;
    EXPECT_TRUE(b.node_exists("keep")) << c.name;
    EXPECT_EQ(b.count_nodes(), 1) << c.name;
  }
  EXPECT_ANY_THROW(b.import_json(dir / "missing.json"));

  // Missing members import nothing of that kind; existing records stay unless
  // an imported one has their id.
  const fs::path edges_only = dir.write(
      "edges-only.json", "{\"edges\": [" + make_edge("keep", "keep", "e", clock)->to_dict().dump() + "]}");
  EXPECT_EQ(b.import_json(edges_only), (std::pair<std::int64_t, std::int64_t>{0, 1}));
  // The nodes' bulk save is called even though this file has no nodes; the counter stood at 0
  // until now.
  EXPECT_EQ(b.calls["save_nodes_bulk"], 1);
  const fs::path replace = dir.write(
      "replace.json", "{\"nodes\": [" + fixed_node("keep", "replaced by import")->to_dict().dump() + "]}");
  b.import_json(replace);
  EXPECT_EQ(b.load_node("keep")->content, "replaced by import");
  EXPECT_EQ(b.import_json(dir.write("empty.json", "{}")), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  // Clearing is asked for here, so the imported node replaces "keep" instead of joining it.
  b.import_json(dir.write("clear.json", "{\"nodes\": [" + good + "]}"), true);
  EXPECT_EQ(b.count_nodes(), 1);
  EXPECT_TRUE(b.node_exists("new"));
}

}  // namespace
}  // namespace orvel::storage
