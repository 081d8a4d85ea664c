// The whole-graph JSON file: golden bytes, round trip, loading rules.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_graph_store.hpp"
#include "graph_test_support.hpp"
#include "orvel/base/env.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/core/cluster.hpp"
#include "orvel/core/graph.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace orvel::core {
namespace {

namespace fs = std::filesystem;
using orvel::base::Json;
using orvel::testing::make_edge;

// The golden file is found through the source tree, so the update branch writes the very file that
// the comparison reads.
fs::path data_dir() { return orvel::testing::source_path("tests/core/data"); }

// Binary mode keeps the bytes as they are on disk, which a golden comparison needs. An unreadable
// file throws, so a missing golden file is reported as such and not as a difference from empty
// text.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fixed id replaces the one that create gave, and the times come from the caller's clock. Both
// are needed for the graph to be written with the same bytes on every run.
std::shared_ptr<MemoryNode> node_at(const std::string& id, const std::string& content,
                                    const orvel::base::Clock& clock) {
  auto n = MemoryNode::create(content, clock);
  n->id = id;
  n->state = NodeState::ACTIVE;
  n->context.mut().domain = {"travel"};
  return n;
}

// Two nodes share their text and domains (both are kept on load), one node
// belongs to a cluster, two clusters with a boundary, one edge.
std::unique_ptr<MemoryGraph> sample_graph(const orvel::base::Clock& clock) {
  auto graph = std::make_unique<MemoryGraph>(nullptr, nullptr, nullptr, clock);
  // The accented letter is two UTF-8 bytes and the cup three, so the golden file also pins how
  // non-ASCII text is written. A hex escape swallows any hex digit that follows it, so keep a
  // space or another non-hex character after these.
  auto cafe = node_at("n1", "Caf\xc3\xa9 on the corner \xe2\x98\x95 opens at seven", clock);
  // Both values are exact in binary floating point, so they come back from the JSON text without
  // rounding and the nodes can be compared for equality.
  cafe->content_embedding = std::vector<float>{0.25f, -1.0f};
  cafe->cluster_id = "cl1";
  graph->add_node(cafe);
  graph->add_node(node_at("n2", "The museum is closed on Mondays", clock));
  // Text and domains repeat those of n1, so the duplicate check has to be skipped for the third
  // node to exist at all.
  graph->add_node(node_at("n3", "Caf\xc3\xa9 on the corner \xe2\x98\x95 opens at seven", clock),
                  /*skip_dedup=*/true);
  // The edge is put together from its fields so that its dynamics and the edge itself take their
  // times from the fake clock, which keeps the golden bytes stable.
  EdgeFields ef;
  ef.id = "e1";
  ef.source_node = "n1";
  ef.target_node = "n2";
  ef.relationship = RelationshipMetadata(RelationshipType::SUPPORTS);
  WeightFields wf;
  wf.current = 0.7;
  ef.weight = WeightMetadata(wf);
  ef.dynamics = DynamicsMetadata(clock);
  graph->add_edge(std::make_shared<MemoryEdge>(std::move(ef), clock));
  for (const char* id : {"cl1", "cl2"}) {
    ClusterFields f;
    f.id = id;
    f.name = std::string("cluster ") + id;
    // The child lists agree with the nodes: cl1 holds n1, whose cluster_id is set to cl1 above,
    // and cl2 holds n2.
    f.child_ids = {std::string(id) == "cl1" ? "n1" : "n2"};
    graph->add_cluster(get_cluster_class()->create(f, clock));
  }
  // The boundary names cl2 before cl1, while the round trip test asks for cl1 and cl2, so lookups
  // must treat the pair as unordered.
  graph->add_cluster_boundary(std::make_shared<ClusterBoundary>(
      "cl2", "cl1", std::vector<std::string>{"n1"}, 1, 0.25, 0.5));
  return graph;
}

TEST(GraphJson, GoldenFileAndRoundTrip) {
  orvel::testing::FakeClock clock;
  auto graph = sample_graph(clock);
  orvel::testing::TempDir dir;
  // The folder "sub" does not exist yet; by default saving creates it.
  const fs::path path = dir.path() / "sub" / "graph.json";
  EXPECT_EQ(graph->save_to_file(path), path);
  const std::string text = read_text(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. What is left must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With the variable set, the golden file is rewritten just before it is compared, so that run
  // passes whatever was saved. Read the change to the data file before keeping it.
  if (orvel::base::get_env("ORVEL_UPDATE_GOLDEN")) {
    std::ofstream(data_dir() / "graph_query_golden.json", std::ios::binary) << text;
  }
  EXPECT_EQ(text, read_text(data_dir() / "graph_query_golden.json"));

  auto loaded = MemoryGraph::load_from_file(path, clock);
  EXPECT_EQ(loaded->node_count(), 3u);  // the repeated text is not dropped
  EXPECT_EQ(loaded->edge_count(), 1u);
  EXPECT_EQ(loaded->cluster_count(), 2u);
  // The node to cluster lookup is not merely stored text: it has to answer again after loading,
  // and here it gives the cluster that n1 carries.
  EXPECT_EQ(loaded->node_cluster_entry("n1"), "cl1");
  auto boundary = loaded->get_cluster_boundary("cl1", "cl2");
  ASSERT_TRUE(boundary);
  EXPECT_EQ(*boundary, *graph->get_cluster_boundary("cl1", "cl2"));
  EXPECT_EQ(*loaded->get_node("n1"), *graph->get_node("n1"));
  EXPECT_EQ(*loaded->get_edge("e1"), *graph->get_edge("e1"));
  // Everything loaded is pending as added; clusters are not.
  auto record = loaded->get_pending_changes();
  EXPECT_EQ(record.at("added_nodes").size(), 3u);
  EXPECT_EQ(record.at("added_edges").size(), 1u);
  EXPECT_TRUE(record.at("dirty_clusters").empty());
  // Saving the loaded graph gives the same bytes.
  const fs::path again = dir.path() / "again.json";
  // Equal bytes after a load and a second save show that loading keeps every written value and
  // that the order of the output does not drift.
  loaded->save_to_file(again);
  EXPECT_EQ(read_text(again), text);
  // One line without an indent.
  const fs::path flat = dir.path() / "flat.json";
  graph->save_to_file(flat, -1);
  const std::string flat_text = read_text(flat);
  EXPECT_EQ(flat_text.find('\n'), std::string::npos);
  // Parsed, the two files are equal, so the indent changes the whitespace and nothing else.
  EXPECT_EQ(orvel::base::loads(flat_text), orvel::base::loads(text));
}

TEST(GraphJson, LoadingRules) {
  // An empty object is a valid file: every section may be absent, and the result is an empty
  // graph.
  EXPECT_EQ(MemoryGraph::from_dict(Json::object())->node_count(), 0u);
  orvel::testing::FakeClock clock;
  Json data = sample_graph(clock)->to_dict();
  // An edge to a node that is not in the file is dropped without error.
  Json dangling = data["edges"][0];
  dangling["id"] = "e-dangling";
  dangling["target_node"] = "ghost";
  data["edges"].push_back(dangling);
  // A later boundary for the same pair wins, whichever order it names them in.
  Json later = data["cluster_boundaries"][0];
  // The first record names the pair as cl2, cl1 and this one as cl1, cl2. Both share one slot, so
  // a single boundary remains and its crossing count is 9 instead of 1.
  later["cluster_a_id"] = "cl1";
  later["cluster_b_id"] = "cl2";
  later["crossing_edge_count"] = 9;
  data["cluster_boundaries"].push_back(later);
  // The count in the metadata does not steer loading: the graph still reports the three nodes that
  // are really listed.
  data["metadata"]["node_count"] = 999;
  auto graph = MemoryGraph::from_dict(data, clock);
  EXPECT_EQ(graph->edge_count(), 1u);
  EXPECT_EQ(graph->node_count(), 3u);
  EXPECT_EQ(graph->list_cluster_boundaries().size(), 1u);
  EXPECT_EQ(graph->get_cluster_boundary("cl2", "cl1")->crossing_edge_count, 9);
  // A repeated node id is refused.
  data["nodes"].push_back(data["nodes"][0]);
  try {
    MemoryGraph::from_dict(data, clock);
    FAIL() << "no error";
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Node with ID n1 already exists");
  }
}

TEST(GraphJson, StubsArePagedInBeforeSaving) {
  orvel::testing::FakeClock clock;
  auto store = std::make_shared<orvel::testing::FakeGraphStore>();
  auto full = node_at("s1", "the full record kept in storage", clock);
  // Storage gets the full record first and the graph then gets only a stub with the same id, so
  // the content seen in the dictionary can only have come from the store.
  store->put(*full);
  MemoryGraph graph(nullptr, nullptr, store, clock);
  graph.add_node(orvel::testing::make_stub("s1"), false, false);
  Json dict = graph.to_dict();
  EXPECT_EQ(dict["nodes"][0]["content"], "the full record kept in storage");

  // A stub that storage cannot give back refuses the save.
  MemoryGraph orphan(nullptr, nullptr, nullptr, clock);
  orphan.add_node(orvel::testing::make_stub("s2"), false, false);
  orvel::testing::TempDir dir;
  EXPECT_THROW(orphan.save_to_file(dir.path() / "g.json"), orvel::base::Error);
  // The throw must come before the file appears, so a refused save leaves no partial graph behind
  // that a later load would accept.
  EXPECT_FALSE(fs::exists(dir.path() / "g.json"));
  // Without ensure_dir a missing folder fails the write.
  EXPECT_ANY_THROW(graph.save_to_file(dir.path() / "no" / "g.json", 2, false));
}

TEST(GraphJson, ContainerProtocolAndRecallEntries) {
  MemoryGraph graph;
  EXPECT_EQ(graph.to_string(), "MemoryGraph(nodes=0, edges=0)");
  graph.add_node(orvel::testing::make_stub("s1"), false, false);
  EXPECT_EQ(graph.size(), 1u);
  EXPECT_TRUE(graph.contains("s1"));
  // The graph's retrieve calls are templates, so a plain local struct with these two methods is
  // enough. It records each call, which lets the test check what was forwarded and in what order.
  struct Retriever {
    std::vector<std::string> calls;
    // The starting value is a non-null marker that is never dereferenced. Without it, a nullptr
    // seen later could not be told from a context that was never passed.
    const int* seen_context = reinterpret_cast<const int*>(1);
    std::string retrieve(const std::string& q, MemoryGraph&, const int* ctx) {
      calls.push_back("retrieve:" + q);
      seen_context = ctx;
      return "r";
    }
    std::string retrieve_from_node(const std::string& id, MemoryGraph&, const int*) {
      calls.push_back("node:" + id);
      return "n";
    }
  } retriever;
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the comma
  // between the template arguments.
  EXPECT_EQ((graph.retrieve<Retriever, int>("hello", retriever)), "r");
  EXPECT_EQ(retriever.seen_context, nullptr);
  EXPECT_EQ((graph.retrieve_related<Retriever, int>("s1", retriever)), "n");
  try {
    graph.retrieve_related<Retriever, int>("zz", retriever);
    FAIL() << "no error";
  } catch (const orvel::base::KeyError& e) {
    EXPECT_STREQ(e.what(), "Node zz not found");
  }
  // There is no entry for "zz": the graph checks that the node exists before it hands over to the
  // retriever.
  EXPECT_EQ(retriever.calls, (std::vector<std::string>{"retrieve:hello", "node:s1"}));
  // Getting the same pointer twice shows that the snapshot is shared while the graph is unchanged,
  // not built anew on each call.
  auto snap = retrievable_id_snapshot(graph);
  EXPECT_EQ(retrievable_id_snapshot(graph).get(), snap.get());
}

}  // namespace
}  // namespace orvel::core
