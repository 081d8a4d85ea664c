/*
 * Exercises the engine's verbs against a live graph and its SQLite store, and pins the JSON they
 * answer with, down to error texts and preview lengths. A test usually stores memories through
 * `remember_id`, keeps the returned ids, calls verbs with whole ids or prefixes, and compares the
 * answers with what `graph()` and `sqlite()` hold. Refusals come back as objects with `error` and
 * `error_type`, so tests read those fields instead of catching exceptions. Where a change must
 * outlive the process, the same checks run again after `reopen()`, because a correct answer before
 * it may come from memory alone.
 */
#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_enums.hpp"
#include "server/engine_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::server::testing {
namespace {

// ---- prefix resolution ----------------------------------------------------------------

TEST_F(EngineTest, PrefixResolutionUniqueAmbiguousAndNone) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(remember_id("Prefix probe memory number " + std::to_string(i)));
  // 20 ids over 16 hex digits: some first character is shared.
  std::map<char, std::vector<std::string>> by_first;
  // Ids are appended in the order they were remembered, so `front()` of a group is its oldest
  // memory. The `show` check below relies on this matching graph order.
  for (const auto& id : ids) by_first[id[0]].push_back(id);
  auto shared = std::find_if(by_first.begin(), by_first.end(), [](const auto& kv) { return kv.second.size() > 1; });
  ASSERT_NE(shared, by_first.end());
  const std::string prefix(1, shared->first);

  // Read verbs take the first node in graph order.
  Json shown = engine_->show(prefix);
  EXPECT_EQ(shown["id"], shared->second.front());
  // Writing verbs refuse an ambiguous prefix and change nothing; connect
  // tries the source first, then the target.
  const std::string other = *std::find_if(ids.begin(), ids.end(), [&](const auto& id) { return id[0] != prefix[0]; });
  // The count in the message comes from the group itself, because ids differ from run to run and
  // so does the number sharing the character.
  const Json ambiguous = {{"error", "Ambiguous node id prefix: " + prefix + " matches " +
                                        std::to_string(shared->second.size()) + " nodes; give more characters"},
                          {"error_type", "invalid_param"}};
  // The braced list is built in full before the body first runs, so all seven calls have been made
  // by the first comparison. `connect(other, prefix)` gets past its source and fails on the
  // target; `connect(prefix, "no-such-node")` must report the ambiguous source, not the missing
  // target.
  for (Json r : {engine_->forget(prefix), engine_->retract(prefix), engine_->supersede(prefix, ids[0]),
                 engine_->connect(prefix, other), engine_->connect(other, prefix, "supports"),
                 engine_->connect(prefix, "no-such-node"), engine_->connect(prefix, prefix, "contradicts")}) {
    EXPECT_EQ(r, ambiguous) << r.dump();
  }
  // The mirror case: the missing source is reported although the target is ambiguous, which again
  // shows the source being resolved first.
  EXPECT_EQ(engine_->connect("no-such-node", prefix), Json({{"error", "Node not found: no-such-node"},
                                                             {"error_type", "not_found"}}));
  EXPECT_EQ(graph().node_count(), 20u);
  EXPECT_EQ(graph().edge_count(), 0u);
  // Edges are counted in the store as well as in the graph, since a refused `connect` must leave
  // no trace in either.
  EXPECT_EQ(sqlite()->count_edges(), 0);
  // A prefix only one memory has connects that memory.
  const std::string unique = shared->second.front().substr(0, 12);
  // Both ends are sent as 12-character prefixes, yet the answer must carry the full stored ids.
  const Json linked = engine_->connect(unique, other.substr(0, 12));
  EXPECT_EQ(linked["source_id"], shared->second.front()) << linked.dump();
  EXPECT_EQ(linked["target_id"], other);
  EXPECT_EQ(sqlite()->count_edges(), 1);
  // A unique prefix in upper case with blanks resolves.
  std::string upper = ids[3].substr(0, 12);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  Json retracted = engine_->retract("  " + upper + " ");
  // The verb trims the blanks and lower-cases the prefix before matching, then answers with the id
  // as stored, not as typed.
  EXPECT_EQ(retracted["node_id"], ids[3]);
  EXPECT_EQ(retracted["previous_state"], "active");
  // Nothing matches: the id exactly as sent.
  EXPECT_EQ(engine_->show(" Nope "), Json({{"error", "Node not found:  Nope "}, {"error_type", "not_found"}}));
  EXPECT_EQ(engine_->forget("")["error"], "Node not found: ");
}

// ---- show and search ----------------------------------------------------------------------

TEST_F(EngineTest, ShowReportsNodeAndConnections) {
  const std::string a = remember_id("The node that is shown in full detail.");
  // Forty and forty-one characters sit on either side of the preview limit for connections: the
  // first comes back whole, the second as 40 characters plus "...".
  const std::string b40 = remember_id(std::string(40, 'x'));
  const std::string b41 = remember_id(std::string(41, 'y'));
  engine_->connect(a, b40, "causal");
  // No relation is given here, so this edge must come back as "semantic", while the one above
  // keeps "causal".
  engine_->connect(a, b41);
  Json s = engine_->show(a.substr(0, 8));
  EXPECT_EQ(s["id"], a);
  EXPECT_EQ(s["memory_kind"], "semantic");
  EXPECT_EQ(s["domain"], Json::array());
  // Just a lower bound, so the test does not fix how many accesses are counted before the answer
  // is built.
  EXPECT_EQ(s["access_count"].get<int>() >= 1, true);
  const std::string created = s["created_at"];
  // Index 10 follows the ten characters of a YYYY-MM-DD date, so a blank must separate date and
  // time there, not the "T" of the other ISO form.
  EXPECT_EQ(created[10], ' ');
  ASSERT_EQ(s["connections"].size(), 2u);
  // Keying the connections by node id keeps the checks independent of the order in which they are
  // listed.
  std::map<std::string, Json> by_id;
  for (const auto& c : s["connections"]) by_id[c["node_id"]] = c;
  EXPECT_EQ(by_id[b40]["content_preview"], std::string(40, 'x'));
  EXPECT_EQ(by_id[b40]["relation"], "causal");
  EXPECT_EQ(by_id[b41]["content_preview"], std::string(40, 'y') + "...");
  EXPECT_EQ(by_id[b41]["relation"], "semantic");
}

TEST_F(EngineTest, SearchPatternsLimitsAndRetracted) {
  remember_id("abc appears in this memory");
  const std::string gone = remember_id("abc appears here but it is retracted");
  remember_id("nothing of interest here at all");
  engine_->retract(gone);
  Json r = engine_->search("ABC");
  // Two stored texts contain "abc", but the retracted one is left out, so one match remains.
  EXPECT_EQ(r["total_matches"], 1);
  // The match is reported as it stands in the memory, in lower case, not as the pattern was typed.
  EXPECT_EQ(r["matches"][0]["matched_text"], "abc");
  // The second argument makes the search case-sensitive, so "ABC" no longer finds "abc".
  EXPECT_EQ(engine_->search("ABC", true)["total_matches"], 0);
  Json bad = engine_->search("(abc");
  EXPECT_EQ(bad["error_type"], "backend_error");
  // `rfind(text, 0) == 0` is a starts-with test. The rest of the message is left open, so the
  // regex library's own wording is not pinned.
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Invalid regex: ", 0), 0u);
  // Limits below one are raised to one: 0 and -3 both give a single match although two memories
  // are live. `total_matches` counts what is returned after the limit, so 2 gives two, and the
  // numeric string "7" is accepted and also gives two.
  EXPECT_EQ(engine_->search("", false, 0)["total_matches"], 1);
  EXPECT_EQ(engine_->search("", false, -3)["total_matches"], 1);
  EXPECT_EQ(engine_->search("", false, 2)["total_matches"], 2);
  EXPECT_EQ(engine_->search("", false, Json("7"))["total_matches"], 2);
  EXPECT_EQ(engine_->search("", false, Json("x"))["error_type"], "backend_error");
  // The same unusable limit that failed on the line above is no error here, because nothing
  // matches. A limit is judged only once there are matches to cut.
  EXPECT_EQ(engine_->search("zzz", false, Json("x"))["total_matches"], 0);
  // Over-long patterns and catastrophic ones never hang the verb.
  EXPECT_EQ(engine_->search(std::string(2000, 'a'))["error_type"], "backend_error");
  // The text is built to defeat a backtracking matcher: 40 letters can be split among the repeated
  // groups of `(a+)+` in 2^39 ways, and the final "!" makes each split fail at `$`. The answer
  // must come back without an error; the number of matches is not pinned.
  remember_id(std::string(40, 'a') + "!");
  Json slow = engine_->search("(a+)+$");
  EXPECT_FALSE(slow.contains("error")) << slow.dump();
}

// ---- retract, forget, supersede ---------------------------------------------------------------

TEST_F(EngineTest, RetractIsStoredAndReportsPreviews) {
  // The preview limit for `retract` is 50 characters, so 51 is the shortest text that gets cut.
  const std::string id = remember_id(std::string(51, 'r'));
  Json r = engine_->retract(id, "no reason needed");
  EXPECT_EQ(r["content_preview"], std::string(50, 'r') + "...");
  // Retracting twice is not an error; the second answer simply reports the state it found.
  EXPECT_EQ(engine_->retract(id)["previous_state"], "retracted");
  // Reloading discards the in-memory node, so the state read next can only come from the store.
  reopen();
  EXPECT_EQ(engine_->show(id)["state"], "retracted");
}

// While the lock is on, the store takes no update, and `retract` must report that instead of
// claiming success from the graph change alone. The lock is lifted before the test ends, so the
// store is writable again when the fixture is torn down.
TEST_F(EngineTest, RetractWhoseStoreWriteFailsIsAFailure) {
  const std::string id = remember_id("A memory the store will not update.");
  sqlite()->set_incident_write_lock(true);
  Json r = engine_->retract(id);
  EXPECT_EQ(r["error_type"], "backend_error") << r.dump();
  sqlite()->set_incident_write_lock(false);
}

TEST_F(EngineTest, ForgetIsFinalEverywhere) {
  const std::string id = remember_id("A secret that must be forgotten completely.");
  const std::string other = remember_id("A neighbour that stays in memory.");
  engine_->connect(id, other);
  // Guards the later checks: if the memory had never been embedded, finding no vector after
  // `forget` would prove nothing.
  ASSERT_TRUE(engine_->service()->embedding_matrix().has(id));
  Json r = engine_->forget(id.substr(0, 10));
  EXPECT_EQ(r["erased_node_ids"], Json::array({id}));
  // The single edge is the one made by `connect` above; it goes with the node although the
  // neighbour stays.
  EXPECT_EQ(r["erased_edge_count"], 1);
  EXPECT_EQ(r["storage_deletions"], 1);
  EXPECT_EQ(r["content_previews"][id], "A secret that must be forgotten completely.");
  // The memory lives in several places at once: graph, embedding matrix, nearest-neighbour index
  // and store. Each is asked on its own, because a leftover in one of them could bring the text
  // back through another verb.
  EXPECT_FALSE(graph().has_node(id));
  EXPECT_FALSE(engine_->service()->embedding_matrix().has(id));
  EXPECT_FALSE(engine_->service()->ann_index().label_of(id).has_value());
  EXPECT_FALSE(sqlite()->node_exists(id));
  EXPECT_TRUE(engine_->show(id).contains("error"));
  EXPECT_EQ(engine_->search("secret")["total_matches"], 0);
  // Recalling with the exact forgotten text gives a surviving vector its best chance to show up
  // among the ten rows.
  Json recalled = engine_->recall("A secret that must be forgotten completely.", 10);
  for (const auto& row : recalled["nodes"]) EXPECT_NE(row["node_id"], id);
  bool tombstoned = false;
  // `==` binds tighter than `|=`, so the flag turns true once some tombstone carries the id and
  // stays true.
  for (const auto& t : sqlite()->load_tombstones()) tombstoned |= t["id"] == id;
  EXPECT_TRUE(tombstoned);
  reopen();
  EXPECT_FALSE(graph().has_node(id));
  EXPECT_FALSE(engine_->service()->embedding_matrix().has(id));
  // Remembering the same text again is allowed, but it must get a new id; the forgotten one is not
  // reused.
  EXPECT_EQ(engine_->remember("A secret that must be forgotten completely.")["node_id"] == id, false);
}

TEST_F(EngineTest, ForgetCascadeAndRestoredPredecessor) {
  const std::string parent = remember_id("The source memory of a derivation.");
  const std::string child = remember_id("A summary derived from the source.");
  const std::string inferred = remember_id("An inference drawn from the source.");
  {
    // The derivation links are set directly on the graph's nodes, with the graph lock held while
    // they change. The enclosing block ends before `forget` is called, so the lock is released by
    // then.
    auto held = graph().lock();
    auto c = graph().get_node(child);
    c->provenance.mut().derived_from = {parent};
    c->provenance.mut().derivation_method = core::DerivationMethod::SUMMARIZATION;
    auto i = graph().get_node(inferred);
    i->provenance.mut().derived_from = {parent};
    i->provenance.mut().derivation_method = core::DerivationMethod::INFERENCE;
  }
  // With the third argument true, erasure follows derivations, but not all of them: the summary
  // goes with its source, while the inference made from the same source stays. The source is
  // listed first.
  Json r = engine_->forget(parent, "", true);
  EXPECT_EQ(r["erased_node_ids"], Json::array({parent, child}));
  EXPECT_TRUE(graph().has_node(inferred));

  // Forgetting a successor brings its predecessor back, in the store too.
  const std::string old_fact = remember_id("The office is on the second floor.");
  const std::string new_fact = remember_id("The office moved to the fifth floor.");
  Json s = engine_->supersede(old_fact, new_fact);
  EXPECT_EQ(s, Json({{"predecessor_id", old_fact}, {"successor_id", new_fact}, {"linked", true}, {"persisted", true}}));
  engine_->forget(new_fact);
  reopen();
  EXPECT_EQ(engine_->show(old_fact)["state"], "active");
}

// Every link the erasure cuts is cut in the store too: after a restart no
// surviving memory still names the forgotten one.
TEST_F(EngineTest, ForgetStoresTheLinksItCuts) {
  const std::string old_fact = remember_id("The shop opens at eight in the morning.");
  const std::string new_fact = remember_id("The shop opens at nine in the morning.");
  // `persisted` is asserted, not merely expected, because the checks after the restart mean
  // nothing if the link never reached the store.
  ASSERT_EQ(engine_->supersede(old_fact, new_fact)["persisted"], true);
  // A retracted predecessor keeps its state but names its successor.
  const std::string withdrawn = remember_id("The library closes at five on Sundays.");
  const std::string replacement = remember_id("The library closes at six on Sundays.");
  // The order matters: retracting first gives `supersede` a predecessor that is already out of
  // use, which must gain a successor link without turning "historical".
  engine_->retract(withdrawn);
  ASSERT_EQ(engine_->supersede(withdrawn, replacement)["persisted"], true);
  ASSERT_EQ(engine_->show(withdrawn)["superseded_by"], replacement);

  // The two erasures cut links from opposite ends. Removing `old_fact` must clear `supersedes` on
  // its successor; removing `replacement` must clear `superseded_by` on its predecessor.
  ASSERT_EQ(engine_->forget(old_fact)["erased_node_ids"], Json::array({old_fact}));
  ASSERT_EQ(engine_->forget(replacement)["erased_node_ids"], Json::array({replacement}));
  EXPECT_EQ(engine_->show(new_fact)["supersedes"], "");
  EXPECT_EQ(engine_->show(withdrawn)["superseded_by"], "");
  reopen();
  EXPECT_EQ(engine_->show(new_fact)["supersedes"], "");
  EXPECT_EQ(engine_->show(withdrawn)["superseded_by"], "");
  // An active predecessor becomes active again when its successor is forgotten; a retracted one
  // must not, or forgetting the replacement would silently undo the retraction.
  EXPECT_EQ(engine_->show(withdrawn)["state"], "retracted");
}

// Two different failures are told apart: a memory superseding itself is "refused" and the answer
// still names the predecessor, while an unknown id is "not_found".
TEST_F(EngineTest, SupersedeRefusals) {
  const std::string a = remember_id("Supersession probe A memory.");
  Json self = engine_->supersede(a, a);
  EXPECT_EQ(self["error_type"], "refused");
  EXPECT_EQ(self["predecessor_id"], a);
  EXPECT_EQ(engine_->supersede("nothing", a), Json({{"error", "Node not found: nothing"}, {"error_type", "not_found"}}));
}

// Superseding a memory by its own predecessor would leave neither of them
// current: refused with its own text, and neither node changes, in the graph
// or in the store.
TEST_F(EngineTest, SupersedeThatWouldCloseALoopIsRefused) {
  const std::string old_fact = remember_id("The train leaves from platform two.");
  const std::string new_fact = remember_id("The train leaves from platform four.");
  ASSERT_EQ(engine_->supersede(old_fact, new_fact),
            Json({{"predecessor_id", old_fact}, {"successor_id", new_fact}, {"linked", true}, {"persisted", true}}));
  // The arguments are the accepted link reversed. Comparing the whole object also shows that the
  // refusal names both ids in the order they were sent.
  Json back = engine_->supersede(new_fact, old_fact);
  EXPECT_EQ(back, Json({{"error", "supersede refused: retiring " + new_fact + " behind " + old_fact +
                                      " would close a loop of supersessions (the two are already linked the "
                                      "other way round)"},
                        {"error_type", "refused"},
                        {"predecessor_id", new_fact},
                        {"successor_id", old_fact}}));
  // A longer loop is named a loop too.
  const std::string newest = remember_id("The train leaves from platform six.");
  // Extends the chain to platform two, then four, then six, so closing it from six back to two
  // passes over one memory, platform four. That is the "1 other memory" in the text below.
  ASSERT_EQ(engine_->supersede(new_fact, newest)["linked"], true);
  EXPECT_EQ(engine_->supersede(newest, old_fact)["error"],
            "supersede refused: retiring " + newest + " behind " + old_fact +
                " would close a loop of supersessions (the two are already linked the other way round through 1 "
                "other memory)");
  // Removing the newest memory makes `new_fact` the end of its chain again, active and with no
  // successor, which is what `links_stand` expects.
  ASSERT_EQ(engine_->forget(newest)["erased_node_ids"], Json::array({newest}));
  const auto links_stand = [&] {
    Json retired = engine_->show(old_fact);
    EXPECT_EQ(retired["state"], "historical");
    EXPECT_EQ(retired["superseded_by"], new_fact);
    EXPECT_EQ(retired["supersedes"], "");
    Json current = engine_->show(new_fact);
    EXPECT_EQ(current["state"], "active");
    EXPECT_EQ(current["superseded_by"], "");
    EXPECT_EQ(current["supersedes"], old_fact);
  };
  links_stand();
  reopen();
  links_stand();
}

// A chain of revisions keeps one current end. A memory that another memory
// already supersedes is refused, with a text naming that memory and the end
// of its chain, whichever the shape; the same link again is no refusal; the
// end itself can be superseded.
TEST_F(EngineTest, ASecondSupersessionIsRefusedNamingTheEndOfTheChain) {
  for (const bool chain_moved_on : {false, true}) {
    SCOPED_TRACE(chain_moved_on ? "A -> B, B -> C, then A -> D" : "A -> B, then A -> D");
    // Both rounds share one engine, so the tag keeps the second round's texts different from those
    // already stored.
    const std::string tag = chain_moved_on ? " (chain)" : " (pair)";
    const std::string a = remember_id("Alice lives in Paris" + tag);
    const std::string b = remember_id("Alice lives in Lyon" + tag);
    const std::string c = remember_id("Alice lives in Nice" + tag);
    const std::string d = remember_id("Alice lives in Berlin" + tag);
    ASSERT_EQ(engine_->supersede(a, b)["linked"], true);
    if (chain_moved_on) {
      ASSERT_EQ(engine_->supersede(b, c)["linked"], true);
    }
    // The current end is B when only A -> B exists and C once B -> C has been added. The refusal
    // must direct the caller there, even though the memory directly superseding A is B in both
    // cases.
    const std::string end = chain_moved_on ? c : b;
    const std::string text =
        chain_moved_on ? "supersede refused: memory " + a + " is already superseded by " + b +
                             "; the current end of its chain is " + c + ": supersede " + c + " instead"
                       : "supersede refused: memory " + a + " is already superseded by " + b +
                             ", the current end of its chain: supersede " + b + " instead";
    EXPECT_EQ(engine_->supersede(a, d),
              Json({{"error", text}, {"error_type", "refused"}, {"predecessor_id", a}, {"successor_id", d}}));
    // Repeating an existing link succeeds, so a caller may retry; only a different successor is
    // refused.
    EXPECT_EQ(engine_->supersede(a, b)["linked"], true) << "the same link again";
    const auto one_current_end = [&] {
      EXPECT_EQ(engine_->show(a)["superseded_by"], b);
      EXPECT_EQ(engine_->show(b)["supersedes"], a);
      // The refused successor must come out untouched: no link back to A, and still active.
      EXPECT_EQ(engine_->show(d)["supersedes"], "");
      EXPECT_EQ(engine_->show(d)["state"], "active");
      EXPECT_EQ(engine_->show(end)["superseded_by"], "");
      EXPECT_EQ(engine_->show(b)["state"], chain_moved_on ? "historical" : "active");
    };
    one_current_end();
    reopen();
    one_current_end();
    // Follows the advice given in the refusal, to show that the id it names really can be
    // superseded, here after a restart.
    EXPECT_EQ(engine_->supersede(end, d)["linked"], true);
    EXPECT_EQ(engine_->show(d)["supersedes"], end);
  }
}

// Forgetting the revision between two others links the older to the newer,
// in the store too: one memory of the chain stays current.
TEST_F(EngineTest, ForgettingAMiddleRevisionLinksTheOlderToTheNewer) {
  const std::string paris = remember_id("Alice lives in Paris.");
  const std::string lyon = remember_id("Alice lives in Lyon.");
  const std::string berlin = remember_id("Alice lives in Berlin.");
  ASSERT_EQ(engine_->supersede(paris, lyon)["linked"], true);
  ASSERT_EQ(engine_->supersede(lyon, berlin)["linked"], true);
  // Only the middle memory is erased. Its neighbours must then be joined directly: if both links
  // were just cut, Paris would become active again beside Berlin and the chain would have two
  // current ends.
  ASSERT_EQ(engine_->forget(lyon)["erased_node_ids"], Json::array({lyon}));
  const auto linked = [&] {
    Json older = engine_->show(paris);
    EXPECT_EQ(older["state"], "historical");
    EXPECT_EQ(older["superseded_by"], berlin);
    Json newer = engine_->show(berlin);
    EXPECT_EQ(newer["state"], "active");
    EXPECT_EQ(newer["supersedes"], paris);
  };
  linked();
  reopen();
  linked();
  // The newest gone too, nothing newer is left: the oldest is current again.
  ASSERT_EQ(engine_->forget(berlin)["erased_node_ids"], Json::array({berlin}));
  // Without a reload in between, the next checks could pass on the graph alone; the revived state
  // and the cleared link must both have been stored.
  reopen();
  EXPECT_EQ(engine_->show(paris)["state"], "active");
  EXPECT_EQ(engine_->show(paris)["superseded_by"], "");
}

// ---- connect, status, nodes --------------------------------------------------------------------

TEST_F(EngineTest, ConnectUpdatesTheGraphViewAtOnce) {
  RememberRequest fact;
  fact.content = "The bridge opened in 1932.";
  // The classification makes `status` count this memory as a fact, so the contradiction added
  // below has something to take away.
  fact.classification = "fact";
  const std::string f = engine_->remember(fact)["node_id"];
  const std::string g = remember_id("The bridge opened in 1933.");
  EXPECT_EQ(engine_->status()["facts"], 1);
  Json c = engine_->connect(f, g, "CONTRADICTS");
  EXPECT_EQ(c, Json({{"source_id", f}, {"target_id", g}, {"relation", "contradicts"}}));
  Json st = engine_->status();
  // A contradicted fact no longer counts as one, and the count falls from 1 to 0 on the very next
  // `status`, with no reload between. The listing by type must agree.
  EXPECT_EQ(st["facts"], 0);
  EXPECT_EQ(st["contradiction_count"], 1);
  EXPECT_EQ(engine_->nodes("  FACTS ")["total"], 0);
  // Relation names are matched in either case, as "CONTRADICTS" showed, but not trimmed: with its
  // leading blank " causal" is unknown and falls back to "semantic" without an error.
  EXPECT_EQ(engine_->connect(f, g, " causal")["relation"], "semantic");
  EXPECT_EQ(engine_->connect("zz", g)["error"], "Node not found: zz");
}

TEST_F(EngineTest, StatusKeysAndNodeListing) {
  Json empty = engine_->status();
  // Comparing a vector fixes the order of the keys as well as their names, so adding, renaming or
  // moving a status key fails here.
  std::vector<std::string> keys;
  for (auto it = empty.begin(); it != empty.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node_count", "edge_count", "contradiction_count", "storage_backend",
                                            "storage_path", "embedding_model", "embedding_dimension",
                                            "embedded_count", "facts", "assumptions", "speculations", "rerank",
                                            "retrieval_path", "remember_context_lines", "switch_answers"}));
  EXPECT_EQ(empty["node_count"], 0);
  EXPECT_EQ(empty["remember_context_lines"], true);
  EXPECT_EQ(empty["switch_answers"], 1);
  EXPECT_EQ(empty["storage_backend"], "sqlite");
  EXPECT_EQ(empty["embedding_model"], "mock-384d");
  EXPECT_EQ(empty["embedding_dimension"], 384);
  EXPECT_EQ(empty["rerank"], "unavailable");

  // Listing previews are cut at 60 characters, so 60 stays whole and 61 becomes 60 plus "...".
  remember_id(std::string(60, 'n'));
  remember_id(std::string(61, 'm'));
  remember_id("A third listed memory.");
  Json all = engine_->nodes("", 20);
  EXPECT_EQ(all["filter_type"], "all");
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["nodes"][0]["content_preview"], std::string(60, 'n'));
  EXPECT_EQ(all["nodes"][1]["content_preview"], std::string(60, 'm') + "...");
  // Limits here act like a slice end, unlike in `search`: 0 lists nothing, and -1 drops the last
  // entry, leaving two of three.
  EXPECT_EQ(engine_->nodes("", 0)["nodes"].size(), 0u);
  EXPECT_EQ(engine_->nodes("", -1)["nodes"].size(), 2u);
  EXPECT_EQ(engine_->nodes("", Json("x"))["error_type"], "backend_error");
  EXPECT_EQ(engine_->status()["embedded_count"], 3);
  // A limit above the largest signed 64-bit count means "all", never a
  // negative slice that drops the last entries.
  for (const std::uint64_t huge : {std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 1, ~std::uint64_t{0}}) {
    SCOPED_TRACE(huge);
    // Read as a signed number, 2^64 - 1 would be -1 and, by the slice rule above, list two nodes
    // instead of three. The values at 2^63 are the first that no longer fit the signed range.
    EXPECT_EQ(engine_->nodes("", Json(huge))["nodes"].size(), 3u);
    // The class `[nm]` matches all three texts: the run of n, the run of m, and the "m" in
    // "memory".
    EXPECT_EQ(engine_->search("[nm]", false, Json(huge))["total_matches"], 3);
    EXPECT_FALSE(engine_->recall("A third listed memory.", Json(huge)).contains("error"));
  }
}

// ---- text that is not valid UTF-8 ---------------------------------------------------------------

TEST_F(EngineTest, EveryVerbRefusesTextThatIsNotUtf8AndStoresNothing) {
  const std::string a = remember_id("A valid memory beside the refusals.");
  const std::string b = remember_id("A second valid memory for connect.");
  // The first two escapes form a valid "é", so bytes outside ASCII are not refused as such; FF and
  // FE can never occur in UTF-8.
  const std::string bad = "caf\xC3\xA9 \xFF\xFE memory text";
  RememberRequest bad_content;
  bad_content.content = bad;
  // Kept apart from `bad_content` so that each request has one invalid field and the refusal can
  // be tied to it.
  RememberRequest bad_date;
  bad_date.content = "A memory whose end date is not text.";
  bad_date.valid_to = "2024\xFF";
  // `field` is the name the refusal must begin with. The call is stored, not made, so it runs
  // inside the loop under its own trace.
  struct Case {
    const char* field;
    std::function<Json()> call;
  };
  // In the batch case the first item is valid, and the refusal names the second by its index. The
  // node counts after the loop show that the valid item was not stored either, so a batch is
  // refused as a whole.
  const Case cases[] = {
      {"content", [&] { return engine_->remember(bad_content); }},
      {"valid_to", [&] { return engine_->remember(bad_date); }},
      {"items[1].content",
       [&] { return engine_->remember_batch(Json::array({"A fine batch item here.", Json{{"content", bad}}})); }},
      {"query", [&] { return engine_->recall(bad, 5); }},
      {"limit", [&] { return engine_->recall("valid memory", Json("5\xFF")); }},
      {"as_of", [&] { return engine_->recall("valid memory", 5, "2024\xFF"); }},
      {"pattern", [&] { return engine_->search(bad); }},
      {"node_id", [&] { return engine_->show(a + "\xFF"); }},
      {"reason", [&] { return engine_->retract(a, bad); }},
      {"node_id", [&] { return engine_->forget("\xFF"); }},
      {"successor_id", [&] { return engine_->supersede(a, "\xFF"); }},
      {"relation", [&] { return engine_->connect(a, b, bad); }},
      {"filter_type", [&] { return engine_->nodes(bad); }},
      {"state", [&] { return engine_->bulk_load("begin\xFF"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Json r = c.call();
    EXPECT_EQ(r["error_type"], "invalid_param");
    EXPECT_EQ(r["error"].get<std::string>().rfind(std::string(c.field) + " is not valid UTF-8 text (byte 0x", 0), 0u)
        << r["error"];
    // nlohmann's `dump()` throws on invalid UTF-8 by default, so a message quoting the offending
    // text could not be sent as an answer.
    EXPECT_NO_THROW(r.dump());  // the refusal itself repeats no bytes
  }
  // Nothing was stored, retracted, erased, linked or opened.
  EXPECT_EQ(graph().node_count(), 2u);
  // The two nodes are `a` and `b`; a third would mean that one of the refused `remember` calls had
  // written before checking.
  EXPECT_EQ(sqlite()->count_nodes(), 2);
  EXPECT_EQ(graph().edge_count(), 0u);
  // The refused `retract` had a valid id and a bad reason, so the reason must be checked before
  // the state changes.
  EXPECT_EQ(engine_->show(a)["state"], "active");
  EXPECT_EQ(engine_->bulk_load()["bulk_load"], "closed");
  // Later results hold only text, so they are still written as JSON.
  for (const Json& r : {engine_->recall("valid memory", 5), engine_->nodes("", 20), engine_->status(),
                        engine_->search("memory")}) {
    EXPECT_FALSE(r.contains("error")) << r.dump();
    EXPECT_NO_THROW(r.dump());
  }
}

// ---- ids with capitals outside ASCII ------------------------------------------------------------

TEST_F(EngineTest, StoredIdsAreLowerCasedLikeThePrefix) {
  // Nodes go straight into the graph because the test needs ids of its own choosing, whereas
  // `remember` hands out the id itself.
  const auto add = [&](const std::string& id, const std::string& content) {
    auto node = core::MemoryNode::create(content);
    node->id = id;
    node->state = core::NodeState::ACTIVE;
    ASSERT_TRUE(graph().add_node(node));
  };
  add("\xC3\x84rger-7f3a", "A node whose id starts with a capital A umlaut.");  // "Ärger-7f3a"
  // Prefixes in either case reach the node, which answers with its stored id.
  EXPECT_EQ(engine_->show("\xC3\xA4rger")["id"], "\xC3\x84rger-7f3a");
  // Blanks, ASCII letters and the umlaut all differ from the stored form here. Lower-casing only
  // the prefix would not be enough, as the stored id itself holds a capital.
  EXPECT_EQ(engine_->show(" \xC3\x84RGER-7F ")["id"], "\xC3\x84rger-7f3a");
  EXPECT_EQ(engine_->retract("\xC3\xA4rger-7f3a")["node_id"], "\xC3\x84rger-7f3a");
  // A whole id names its own node even when an earlier id starts with it.
  add("abc1", "The first node whose id starts with abc.");
  // Added after "abc1" on purpose: taking the first prefix match in graph order would answer
  // "abc1" for the whole id "abc".
  add("abc", "The node whose whole id is abc.");
  EXPECT_EQ(engine_->show("ABC")["id"], "abc");
  // "ab" is nobody's whole id, so the usual rule for read verbs applies and the earlier node
  // answers.
  EXPECT_EQ(engine_->show("ab")["id"], "abc1");
}

}  // namespace
}  // namespace orvel::server::testing
