// Lines that pass the line cap through their switch record identities alone:
// a memory that many records landed on, and its deletion record once it is
// forgotten. Read as they come, in bounded memory, by an import, a restore and
// a verify, and written again as they were; scaled down through the caps.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "backup/backup_fixture.hpp"
#include "cli/cli_fixture.hpp"
#include "orvel/transfer/export_lines.hpp"
#include "orvel/transfer/scratch.hpp"
#include "support/error_of.hpp"
#include "support/num_id.hpp"
#include "support/temp_dir.hpp"
#include "transfer/export_text.hpp"

namespace orvel::cli::testing::long_lines {
namespace {

using base::Json;
using orvel::testing::export_text;
using transfer::IdentityListAt;
using transfer::LongLineRefused;
using Why = transfer::LongLineRefused::Why;

// ---- the line read as it comes -----------------------------------------------------------------

// The one identity list is taken out of a line, whichever way the line is
// spelled and however it arrives; whatever else would let the line pass
// the cap is refused.
TEST(LongLine, TakesOutTheOneIdentityListAndHoldsTheRestToTheCap) {
  struct Case {
    std::string name;
    std::string line;
    std::uint64_t max_bytes;
    std::string rest;  // when read
    IdentityListAt at = IdentityListAt::none;
    std::vector<std::string> identities = {};
    std::optional<Why> refused = std::nullopt;
  };
  const std::string long_text(80, 'x');
  const std::vector<Case> cases = {
      {"a deletion record's",
       R"({"forgotten_at":"t","id":"g","record":"tombstone","switch_records":["a","b\"c","é\u00e9","a"]})", 100,
       R"({"forgotten_at":"t","id":"g","record":"tombstone","switch_records":[]})", IdentityListAt::tombstone,
       {"a", "b\"c", "éé", "a"}},
      {"a memory's, written with blanks",
       R"({ "id" : "n", "provenance" : { "source" : "s", "switch_records" : [ "x" , "y" ] }, "record" : "node" })", 100,
       R"({ "id" : "n", "provenance" : { "source" : "s", "switch_records" : [] }, "record" : "node" })",
       IdentityListAt::node, {"x", "y"}},
      {"its key spelled with an escape",
       R"({"id":"n","provenance":{"switch\u005frecords":["x"]},"record":"node"})", 100,
       R"({"id":"n","provenance":{"switch\u005frecords":[]},"record":"node"})", IdentityListAt::node, {"x"}},
      {"an empty list", R"({"id":"g","switch_records":[]})", 64, R"({"id":"g","switch_records":[]})",
       IdentityListAt::tombstone, {}},
      {"a list deeper in", R"({"id":"n","metadata":{"switch_records":["x","y","z"]},"record":"node"})", 40, "",
       IdentityListAt::none, {}, Why::rest_too_long},
      {"the rest too long", R"({"content":")" + long_text + R"(","id":"g","switch_records":["x"]})", 64, "",
       IdentityListAt::none, {}, Why::rest_too_long},
      {"an identity too long", R"({"id":"g","switch_records":["x",")" + long_text + R"("]})", 64, "",
       IdentityListAt::none, {}, Why::identity_too_long},
      {"a number in the list", R"({"id":"g","switch_records":["x",7]})", 64, "", IdentityListAt::none, {},
       Why::not_an_identity_list},
      {"two lists",
       R"({"id":"n","provenance":{"switch_records":["x"]},"record":"node","switch_records":["y"]})", 80, "",
       IdentityListAt::none, {}, Why::not_an_identity_list},
      {"its key again after it", R"({"id":"g","switch_records":["x"],"switch_records":[]})", 64, "",
       IdentityListAt::none, {}, Why::not_an_identity_list},
      {"cut inside the list", R"({"id":"g","switch_records":["x",)", 64, "", IdentityListAt::none, {},
       Why::not_an_identity_list},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.line.size()}) {
      SCOPED_TRACE(c.name + ", in pieces of " + std::to_string(piece));
      std::vector<std::string> identities;
      std::optional<Why> refused;
      std::string rest;
      IdentityListAt at = IdentityListAt::none;
      try {
        const std::size_t head = std::min<std::size_t>(piece, c.line.size());
        transfer::LongLine line(c.line.substr(0, head), c.max_bytes,
                                [&](std::string&& identity) { identities.push_back(std::move(identity)); });
        for (std::size_t at_byte = head; at_byte < c.line.size(); at_byte += piece)
          line.feed(std::string_view(c.line).substr(at_byte, piece));
        rest = line.finish();
        at = line.list_at();
      } catch (const LongLineRefused& exc) {
        refused = exc.why();
      }
      EXPECT_EQ(refused, c.refused);
      if (c.refused) continue;
      EXPECT_EQ(rest, c.rest);
      EXPECT_EQ(at, c.at);
      EXPECT_EQ(identities, c.identities);
    }
  }
}

// A line nested as deep as a whole line is read is read as it comes, its
// identity list counted as a level; one level more is refused where the
// whole-line reader refuses it, in its words.
TEST(LongLine, HoldsItsNestingToTheWholeLineReadersDepth) {
  const auto nested = [](int levels, const std::string& inner) {
    return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
  };
  const std::string identities = R"("a","b","c")";
  struct Case {
    std::string name;
    std::string line;
    bool read;
  };
  const int most = base::kMaxDepth;
  const std::vector<Case> cases = {
      {"a memory's metadata at the deepest level",
       R"({"id":"n","metadata":)" + nested(most - 1, "1") + R"(,"provenance":{"switch_records":[)" + identities +
           R"(]},"record":"node"})",
       true},
      {"a memory's metadata a level deeper",
       R"({"id":"n","metadata":)" + nested(most, "1") + R"(,"provenance":{"switch_records":[)" + identities +
           R"(]},"record":"node"})",
       false},
      {"a map at the deepest level", R"({"id":"g","switch_records":[)" + identities + R"(],"x":)" +
                                         nested(most - 2, "{}") + "}",
       true},
      {"a map a level deeper, after text that is not ASCII",
       R"({"content":"é€😀","id":"g","switch_records":[)" + identities + R"(],"x":)" + nested(most - 1, "{}") + "}",
       false},
      {"lists alone", nested(most, ""), true},
      {"lists alone, a level deeper", nested(most + 1, ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole-line reader's verdict, and its words.
    const std::string whole = orvel::testing::error_of([&] { base::loads(c.line); });
    EXPECT_EQ(whole == "accepted", c.read) << whole;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{64}, c.line.size()}) {
      SCOPED_TRACE(piece);
      std::vector<std::string> taken;
      std::optional<LongLineRefused> refused;
      try {
        const std::size_t head = std::min(piece, c.line.size());
        transfer::LongLine line(c.line.substr(0, head), 1 << 20,
                                [&](std::string&& identity) { taken.push_back(std::move(identity)); });
        for (std::size_t at = head; at < c.line.size(); at += piece)
          line.feed(std::string_view(c.line).substr(at, piece));
        line.finish();
      } catch (const LongLineRefused& exc) {
        refused = exc;
      }
      ASSERT_EQ(!refused, c.read) << (refused ? refused->what() : "read");
      if (refused) {
        EXPECT_EQ(refused->why(), Why::too_deep);
        EXPECT_EQ(refused->what(), whole);
      } else if (c.line.front() == '{') {
        EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c"}));
      }
    }
  }
}

// A line of nothing but opened lists is refused at the level past the
// deepest, holding a few KB however long the line would go on.
TEST(LongLine, RefusesALineOfOpenedListsAtTheLevelPastTheDeepest) {
  const std::string opened(static_cast<std::size_t>(base::kMaxDepth), '[');
  transfer::LongLine line(std::string(), 64 << 20);
  line.feed(opened);
  // The open levels are counted beside the brackets kept, and stay small.
  EXPECT_GT(line.held_bytes(), opened.size() + opened.size());
  EXPECT_LT(line.held_bytes(), std::uint64_t{8} << 10);
  try {
    line.feed("[");
    ADD_FAILURE() << "read";
  } catch (const LongLineRefused& exc) {
    EXPECT_EQ(exc.why(), Why::too_deep);
    EXPECT_EQ(std::string(exc.what()), "Maximum nesting depth exceeded: line 1 column 1001 (char 1000)");
  }
}

// The writer's check for identities it wrote already answers each text
// once, however many came before and wherever they are kept by then (the
// latest in memory, the earlier ones in its scratch tables).
TEST(SeenTexts, AnswersEachTextOnceWhereverItIsKept) {
  transfer::SeenTexts seen;
  const auto text = [](std::size_t i) { return "imported_from=tencentdb source_id=" + std::to_string(i); };
  constexpr std::size_t many = 300000;
  std::size_t fresh = 0;
  for (std::size_t i = 0; i < many; ++i) fresh += seen.insert(text(i)) ? 1 : 0;
  EXPECT_EQ(fresh, many);
  for (const std::size_t i : {std::size_t{0}, std::size_t{1}, many / 3, many / 2, many - 1})
    EXPECT_FALSE(seen.insert(text(i))) << i;
  EXPECT_TRUE(seen.insert(text(many)));
  EXPECT_FALSE(seen.insert(text(many)));
}

// A line's identities kept aside come back each once, in the order first
// listed, in runs of about the size asked for, whatever repeats among them,
// whatever their sizes beside the pieces they are kept in, and however often
// the filter takes a new one for one seen (a filter of 64 bits takes nearly
// every one so); cleared, the keeper starts again.
TEST(LineIdentities, GivesEachIdentityBackOnceInTheOrderFirstListed) {
  const auto text = [](std::size_t i) { return "imported_from=tencentdb source_id=" + std::to_string(i); };
  struct Case {
    std::string name;
    std::vector<std::string> identities;
  };
  std::vector<Case> cases(6);
  cases[0].name = "all new";
  for (std::size_t i = 0; i < 3000; ++i) cases[0].identities.push_back(text(i));
  cases[1].name = "one listed over and over";
  cases[1].identities.assign(1000, text(7));
  cases[2].name = "a few listed again and again";
  for (std::size_t round = 0; round < 5; ++round)
    for (std::size_t i = 0; i < 200; ++i) cases[2].identities.push_back(text((i * 7 + round * 3) % 200));
  cases[3].name = "sizes about the piece's, repeated";
  for (std::size_t i = 0; i < 300; ++i) {
    std::string identity = text(i % 120);
    identity.resize(i % 120 * 3, static_cast<char>('a' + i % 26));
    cases[3].identities.push_back(identity);
  }
  cases[5].name = "short and long by turns";
  for (std::size_t i = 0; i < 300; ++i)
    cases[5].identities.push_back(i % 3 == 2 ? std::string(300, static_cast<char>('a' + i % 5)) : text(i % 50));
  cases[4].name = "any bytes";
  using namespace std::string_literals;
  for (const auto& identity : {"\xd0\xbf\xd1\x80\xd0\xb8"s, "\0"s, ""s, "\xf0\x9f\x98\x80 a\0b"s, "\xe4\xb8\xad"s})
    for (int twice = 0; twice < 2; ++twice) cases[4].identities.push_back(identity);

  for (const std::size_t filter_bits : {std::size_t{64}, std::size_t{1} << 25}) {
    for (const std::size_t piece_bytes : {std::size_t{256}, std::size_t{1} << 20}) {
      transfer::LineIdentities kept(piece_bytes, filter_bits);
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ", filter of " + std::to_string(filter_bits) + " bits, pieces of " +
                     std::to_string(piece_bytes) + " bytes");
        std::vector<std::string> expected;
        std::set<std::string> listed;
        for (const auto& identity : c.identities) {
          kept.insert(identity);
          if (listed.insert(identity).second) expected.push_back(identity);
        }
        constexpr std::size_t run_bytes = 500;
        std::vector<std::string> back;
        kept.for_each_piece(run_bytes, [&](const std::vector<std::string>& run) {
          ASSERT_FALSE(run.empty());
          std::size_t bytes = 0;
          for (const auto& identity : run) bytes += identity.size();
          EXPECT_LT(bytes - run.back().size(), run_bytes);
          back.insert(back.end(), run.begin(), run.end());
        });
        EXPECT_EQ(back, expected);
        kept.clear();
      }
    }
  }
}

// ---- a store with one memory of many landings ------------------------------------------------

constexpr const char* kPassphrase = "correct horse battery";
constexpr std::size_t kLandings = 1500;

// The caps of the reader, and the writer held to them, scaled down: a line
// of 16 KiB, its parse four times that.
transfer::ReadLimits scaled() {
  transfer::ReadLimits limits;
  limits.max_line_bytes = 16 << 10;
  limits.max_line_parse_bytes = 64 << 10;
  return limits;
}

// The records of the landings, each whole (without its stamp).
std::vector<std::string> records(const std::string& tag, std::size_t count = kLandings) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back("imported_from=tencentdb source_id=" + tag + "-" + orvel::testing::num_id("m", static_cast<int>(i)));
  return out;
}

std::vector<std::string> landings(const std::string& tag, std::size_t count = kLandings) {
  std::vector<std::string> out = records(tag, count);
  for (auto& landing : out) landing += " source_created_at=2024-03-01T08:00:00Z";
  return out;
}

// How many switch record identities the store at `db` keeps for the memory
// or deletion record `id`, as its export lists them.
std::int64_t identity_rows(const fs::path& db, const std::string& id) {
  const fs::path listed = db.parent_path() / "listed.jsonl";
  transfer::ExportOptions options;
  options.compress = false;
  options.unlock = test_unlock();
  transfer::export_store(db, listed, options);
  std::int64_t count = 0;
  for (const auto& line : lines_of(platform::read_file(listed))) {
    Json record = base::loads(line);
    if (record.value("id", Json(nullptr)) != id) continue;
    const Json& list = record["record"] == "node" ? record["provenance"]["switch_records"] : record["switch_records"];
    count += static_cast<std::int64_t>(list.size());
  }
  fs::remove(listed);
  return count;
}

// The identity rows the store at `db` holds, of all its memories and deletion records.
std::int64_t stored_identity_rows(const fs::path& db) {
  const auto con = transfer::_open_readonly(db);
  if (!storage::keeps_switch_identity_rows(*con)) return 0;
  return std::get<std::int64_t>(con->query("SELECT count(*) FROM switch_identities")[0][0]);
}

// The lines of an uncompressed export file without its header.
std::vector<std::string> body_and_footer(const fs::path& file) {
  auto lines = lines_of(platform::read_file(file));
  lines.erase(lines.begin());
  return lines;
}

using orvel::testing::error_of;

class LongLinesTest : public ::testing::Test {
 protected:
  // A store with the greeting that many records landed on (kept, or
  // forgotten: its deletion record keeps the landings, stamped as an
  // earlier version kept them, or `decided` as this one's forget keeps them,
  // each record whole), a few memories beside it and a link; encrypted when
  // asked.
  fs::path make_store(bool forgotten, bool encrypted, bool decided = false) {
    const fs::path db = dir_ / ("source-" + std::to_string(made_++)) / "orvel_memory.db";
    fs::create_directories(db.parent_path());
    using backup::testing::memory_node;
    std::vector<Json> nodes = {memory_node("a", "first"), memory_node("b", "second")};
    std::vector<storage::TombstoneEntry> tombstones = {
        {"old", "2026-02-01T00:00:00+00:00", {"imported_from=mem0 source_id=o"}}};
    if (forgotten) {
      tombstones.push_back({"greeting", "2026-02-02T00:00:00+00:00", decided ? records("g") : landings("g")});
    } else {
      nodes.push_back(memory_node("greeting", "Thank you, that helps a lot!"));
      nodes.back()["provenance"] = {{"switch_records", landings("g")}};
    }
    fill_store(db, nodes, {backup::testing::memory_edge("e1", "a", "b")}, tombstones);
    if (encrypted) {
      env_.env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
      transfer::_encrypt_target(db, test_unlock());
    }
    return db;
  }

  transfer::ExportOptions export_options(const transfer::ReadLimits& limits) const {
    transfer::ExportOptions options;
    options.compress = false;
    options.unlock = test_unlock();
    options.limits = limits;
    return options;
  }

  orvel::testing::TempDir dir_;
  SecretFreeEnv env_;
  int made_ = 0;
};

// The store exports and backs up under the scaled caps although the
// greeting's line is many times the line cap, and every road back takes it
// (import and restore, plaintext and encrypted; verify, deep and not): the
// landings all come back as the memory's rows, and the store exports again
// byte for byte, but for the deletion record's landings, which come back
// decided by this version's rule (each record whole, as this version's
// forget leaves them). The format is as before, so these are the files an
// earlier version wrote of such a store.
TEST_F(LongLinesTest, AMemoryOfManyLandingsComesBackFromItsExportAndItsBackup) {
  for (const bool forgotten : {false, true}) {
    for (const bool encrypted : {false, true}) {
      SCOPED_TRACE(std::string(forgotten ? "forgotten" : "kept") + (encrypted ? ", encrypted" : ", plaintext"));
      env_.env.unset("ORVEL_STORAGE_PASSWORD");
      const fs::path source = make_store(forgotten, encrypted);
      if (encrypted) env_.env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
      const fs::path file = dir_ / ("export-" + std::to_string(made_) + ".jsonl");
      transfer::export_store(source, file, export_options(scaled()));
      const auto lines = body_and_footer(file);
      std::vector<std::string> comes_back = lines;
      if (forgotten) {
        const fs::path decided = dir_ / ("decided-" + std::to_string(made_) + ".jsonl");
        transfer::export_store(make_store(forgotten, encrypted, true), decided, export_options(scaled()));
        comes_back = body_and_footer(decided);
      }
      std::size_t longest = 0;
      for (const auto& line : lines) longest = std::max(longest, line.size());
      ASSERT_GT(longest, 4 * scaled().max_line_bytes);

      const fs::path container = dir_ / ("backup-" + std::to_string(made_) + ".orvelbak");
      backup::WriteOptions write = backup::testing::cheap_write();
      write.limits = scaled();
      backup::write_backup(source, container, kPassphrase, write);
      for (const bool deep : {false, true})
        EXPECT_EQ(error_of([&] { backup::verify_backup(container, kPassphrase, {}, deep, scaled()); }), "accepted")
            << deep;

      transfer::ImportOptions import;
      import.limits = scaled();
      import.unlock = test_unlock();
      for (const bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restored" : "imported");
        const fs::path target = dir_ / ("target-" + std::to_string(made_++)) / "orvel_memory.db";
        if (restore)
          backup::restore_backup(container, target, kPassphrase, {}, import);
        else
          transfer::import_store(target, file, import);
        EXPECT_EQ(identity_rows(target, "greeting"), static_cast<std::int64_t>(kLandings));
        const fs::path again = target.parent_path() / "again.jsonl";
        transfer::export_store(target, again, export_options(scaled()));
        EXPECT_EQ(body_and_footer(again), comes_back);
      }
    }
  }
}

// The body lines of the store at `db` as its records render whole, each
// with all its identities, as the export wrote every line before.
std::vector<std::string> rendered_whole(const fs::path& db) {
  const auto con = transfer::_open_readonly(db);
  std::shared_ptr<storage::StorageEncryptionManager> manager;
  if (transfer::_is_encrypted_source(*con)) manager = transfer::_unlock_source(*con, test_unlock());
  std::vector<std::string> out;
  transfer::SkippedRows skipped;
  const auto put = [&](Json&& record) { out.push_back(transfer::_dumps(record)); };
  transfer::_iter_node_records(*con, manager.get(), true, skipped, put);
  transfer::_iter_edge_records(*con, manager.get(), skipped, put);
  transfer::_iter_tombstone_records(*con, manager.get(), put);
  return out;
}

// A memory or a deletion record with more identity rows than a writer holds
// at once is written as its rows are read: the export's and the backup's
// lines are byte for byte the lines rendered whole, each identity once in
// the order kept (a row kept twice too, as before), under the caps and
// without them, plaintext and encrypted; the restore brings every identity
// back.
TEST_F(LongLinesTest, ALineOfMoreIdentitiesThanAreHeldIsWrittenAsItIsRead) {
  constexpr std::size_t many = 5000;
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plaintext");
    env_.env.unset("ORVEL_STORAGE_PASSWORD");
    const fs::path db = dir_ / ("many-" + std::to_string(made_++)) / "orvel_memory.db";
    fs::create_directories(db.parent_path());
    using backup::testing::memory_node;
    std::vector<Json> nodes = {memory_node("a", "first"), memory_node("kept", "Thank you, that helps a lot!")};
    nodes.back()["provenance"] = {{"switch_records", landings("k", many)}};
    fill_store(db, nodes, {}, {{"gone", "2026-02-02T00:00:00+00:00", records("g", many)}});
    {
      // Rows kept twice, as an earlier write may have left them.
      auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(db.string());
      backend->add_switch_identities("kept", {landings("k", 3)[2], landings("k", 1)[0]});
      backend->add_switch_identities("gone", {records("g", 2)[1]});
      backend->close();
    }
    if (encrypted) {
      env_.env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
      transfer::_encrypt_target(db, test_unlock());
    }
    const std::vector<std::string> whole = rendered_whole(db);
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_GT(whole[1].size(), many * 60);
    for (const bool capped : {false, true}) {
      SCOPED_TRACE(capped ? "scaled caps" : "the reader's caps");
      const transfer::ReadLimits limits = capped ? scaled() : transfer::ReadLimits{};
      const fs::path file = dir_ / ("many-export-" + std::to_string(made_++) + ".jsonl");
      transfer::export_store(db, file, export_options(limits));
      auto lines = body_and_footer(file);
      lines.pop_back();
      EXPECT_EQ(lines, whole);
      const fs::path container = dir_ / ("many-backup-" + std::to_string(made_++) + ".orvelbak");
      backup::WriteOptions write = backup::testing::cheap_write();
      write.limits = limits;
      backup::write_backup(db, container, kPassphrase, write);
      const fs::path target = dir_ / ("many-target-" + std::to_string(made_++)) / "orvel_memory.db";
      transfer::ImportOptions import;
      import.limits = limits;
      import.unlock = test_unlock();
      backup::restore_backup(container, target, kPassphrase, {}, import);
      EXPECT_EQ(rendered_whole(target)[1], whole[1]);
      EXPECT_EQ(identity_rows(target, "kept"), static_cast<std::int64_t>(many));
      EXPECT_EQ(identity_rows(target, "gone"), static_cast<std::int64_t>(many));
    }
  }
}

// Such a line is held to the reader's caps as it is written: an identity
// past the line cap, or the rest of the line past it, refuses the export
// and the backup, and nothing is left of either.
TEST_F(LongLinesTest, ALineWrittenAsItIsReadIsHeldToTheCapsAsItGoes) {
  constexpr std::size_t many = 5000;
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> identities;
    std::string refusal;
  };
  std::vector<std::string> with_long = landings("k", many);
  with_long.insert(with_long.begin() + 4500, std::string(20 << 10, 'i'));
  const std::vector<Case> cases = {
      {"an identity past the cap", "short", with_long,
       "a switch record identity of the memory 'kept' would take more of a line of the export than the 16384 bytes "
       "an import or a restore reads in one line; nothing was written"},
      {"the rest past the cap", std::string(20 << 10, 'c'), landings("k", many),
       "the memory 'kept' would take a line of the export longer than the 16384 bytes an import or a restore reads "
       "in one line, even without its switch record identities; nothing was written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path db = dir_ / ("capped-" + std::to_string(made_++)) / "orvel_memory.db";
    fs::create_directories(db.parent_path());
    std::vector<Json> nodes = {backup::testing::memory_node("kept", c.content)};
    nodes.back()["provenance"] = {{"switch_records", c.identities}};
    fill_store(db, nodes);
    const fs::path file = db.parent_path() / "export.jsonl";
    const std::string exported = error_of([&] { transfer::export_store(db, file, export_options(scaled())); });
    EXPECT_NE(exported.find(c.refusal), std::string::npos) << exported;
    EXPECT_FALSE(fs::exists(file));
    const fs::path container = db.parent_path() / "backup.orvelbak";
    backup::WriteOptions write = backup::testing::cheap_write();
    write.limits = scaled();
    const std::string backed_up = error_of([&] { backup::write_backup(db, container, kPassphrase, write); });
    EXPECT_NE(backed_up.find(c.refusal), std::string::npos) << backed_up;
    EXPECT_FALSE(fs::exists(container));
  }
}

// An import reads such a line without ever holding it: what it holds stays
// a fraction of the line, whatever the line's length.
TEST_F(LongLinesTest, ALineOfManyLandingsIsReadInBoundedMemory) {
  const fs::path source = make_store(false, false);
  const fs::path file = dir_ / "export.jsonl";
  transfer::export_store(source, file, export_options({}));
  const std::string text = platform::read_file(file);
  std::size_t longest = 0;
  for (const auto& line : lines_of(text)) longest = std::max(longest, line.size());
  ASSERT_GT(longest, std::size_t{100} << 10);
  transfer::ImportOptions import;
  import.limits = scaled();
  const fs::path target = dir_ / "target" / "orvel_memory.db";
  transfer::StreamingImport streamed(target, file.string(), import);
  for (std::size_t at = 0; at < text.size(); at += 4096) streamed.feed(std::string_view(text).substr(at, 4096));
  EXPECT_EQ(streamed.finish().node_count, 3);
  EXPECT_LT(streamed.peak_held_bytes(), longest / 4);
  EXPECT_EQ(identity_rows(target, "greeting"), static_cast<std::int64_t>(kLandings));
}

// A long line goes in after the lines before it and before those after it,
// as any line does: a memory listed twice keeps the later line's
// identities, a deletion record listed twice keeps the first one's, and each
// identity is kept once. A line that passes the cap for anything else, or
// that stands where the header or the footer must, is refused.
TEST_F(LongLinesTest, ALongLineIsTakenInItsPlaceAmongTheOthers) {
  const auto many = landings("g");
  std::vector<std::string> twice = many;
  twice.insert(twice.end(), many.begin(), many.end());
  const auto node_line = [](const Json& id, const std::vector<std::string>& list) {
    return transfer::_dumps(
        {{"content", "c"}, {"id", id}, {"provenance", {{"switch_records", list}}}, {"record", "node"}});
  };
  const auto tombstone_line = [](const std::string& id, const std::vector<std::string>& list) {
    return transfer::_dumps(
        {{"forgotten_at", "2026-02-01T00:00:00+00:00"}, {"id", id}, {"record", "tombstone"}, {"switch_records", list}});
  };
  const std::string long_line_refused =
      "import file has a line longer than 16384 bytes, the most this tool reads; nothing was imported";
  struct Case {
    std::string name;
    std::string text;
    std::string outcome;  // "accepted", or the refusal
    std::string id = {};  // whose rows are counted
    std::int64_t rows = 0;
  };
  const std::vector<Case> cases = {
      {"a memory listed again, long", export_text({node_line("n", {"one"}), node_line("n", many)}, 2, 0), "accepted",
       "n", static_cast<std::int64_t>(kLandings)},
      {"a long memory listed again", export_text({node_line("n", many), node_line("n", {"one", "two"})}, 2, 0),
       "accepted", "n", 2},
      {"a deletion record listed again, long",
       export_text({tombstone_line("g", {"one"}), tombstone_line("g", many)}, 0, 2), "accepted", "g", 1},
      {"a long deletion record listed again",
       export_text({tombstone_line("g", many), tombstone_line("g", {"one"})}, 0, 2), "accepted", "g",
       static_cast<std::int64_t>(kLandings)},
      {"each identity once", export_text({node_line("n", twice)}, 1, 0), "accepted", "n",
       static_cast<std::int64_t>(kLandings)},
      {"the rest too long",
       export_text({transfer::_dumps({{"content", std::string(20 << 10, 'x')}, {"id", "n"}, {"record", "node"}})}, 1,
                 0),
       long_line_refused},
      {"a memory whose id is no text", export_text({node_line(5, many)}, 1, 0), long_line_refused},
      {"a memory's list on a deletion record",
       export_text({transfer::_dumps({{"forgotten_at", "t"}, {"id", "g"}, {"provenance", {{"switch_records", many}}},
                                    {"record", "tombstone"}})},
                 0, 1),
       long_line_refused},
      {"a line of opened lists", export_text({std::string(20 << 10, '[')}, 1, 0),
       "corrupt record line: Maximum nesting depth exceeded: line 1 column 1001 (char 1000)"},
      {"where the header stands", node_line("n", many) + "\n" + export_text({}, 0, 0), long_line_refused},
      {"where the footer stands",
       [&] {
         const std::string whole = export_text({}, 1, 0);
         return whole.substr(0, whole.find('\n') + 1) + node_line("n", many) + "\n";
       }(),
       "missing or invalid footer (file may be truncated)"},
  };
  transfer::ImportOptions import;
  import.limits = scaled();
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = dir_.write("case" + std::to_string(n) + ".jsonl", c.text);
    // Streamed, and read whole: the two readers agree.
    for (const bool whole : {false, true}) {
      SCOPED_TRACE(c.name + (whole ? ", read whole" : ", streamed"));
      const fs::path target = dir_ / ("target" + std::to_string(n++)) / "orvel_memory.db";
      EXPECT_EQ(error_of([&] {
                  if (whole)
                    transfer::import_verified(target, transfer::_read_and_verify(file, import.limits), import);
                  else
                    transfer::import_store(target, file, import);
                }),
                c.outcome);
      if (c.outcome != "accepted") {
        EXPECT_FALSE(fs::exists(target.parent_path()));
        continue;
      }
      EXPECT_EQ(identity_rows(target, c.id), c.rows);
      // The one record's identities are all the store holds: each once.
      EXPECT_EQ(stored_identity_rows(target), c.rows);
    }
  }
}

}  // namespace
}  // namespace orvel::cli::testing::long_lines
