// The export file: records, writer, the reader's checks and the import, and
// the export and import commands' reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <fstream>
#include <iomanip>
#include <map>
#include <atomic>
#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backup/backup_fixture.hpp"
#include "cli/cli_fixture.hpp"
#include "orvel/cli/cli_switch.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/interchange/writers.hpp"
#include "orvel/storage/store_lock.hpp"
#include "orvel/transfer/gzip_stream.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/storage/store_lock.hpp"
#include "storage/identity_forms.hpp"
#include "support/disk_peak.hpp"
#include "support/error_of.hpp"
#include "support/in_child.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"
#include "support/small_file_system.hpp"

namespace orvel::cli::testing {
namespace {

using base::Json;
using orvel::testing::entries_below;

Json node(const std::string& id, const std::string& content, Json extra = Json::object()) {
  Json n = Json::object();
  n["id"] = id;
  n["content"] = content;
  n["node_type"] = "fact";
  for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
  return n;
}

Json edge(const std::string& id, const std::string& from, const std::string& to) {
  Json e = Json::object();
  e["id"] = id;
  e["source_node"] = from;
  e["target_node"] = to;
  e["relationship"] = {{"type", "supports"}};
  e["weight"] = {{"current", 0.5}};
  return e;
}

std::string gunzip(const std::string& bytes) { return transfer::gunzip_all(bytes, std::uint64_t{1} << 30); }

std::string gzip(const std::string& plain) {
  std::string out;
  transfer::GzipWriter w([&](std::string_view chunk) { out += chunk; });
  w.write(plain);
  w.finish();
  return out;
}

// The body lines and the footer of an export file (compressed or not).
std::vector<std::string> body_and_footer(const fs::path& file) {
  const std::string bytes = platform::read_file(file);
  auto lines = lines_of(bytes.rfind("\x1f\x8b", 0) == 0 ? gunzip(bytes) : bytes);
  lines.erase(lines.begin());
  return lines;
}

std::string header_with_counts(int nodes, int edges, std::optional<int> tombstones, const char* version = "1.1") {
  Json h = Json::object();
  h["record"] = "header";
  h["format"] = "orvel-export";
  h["format_version"] = version;
  h["engine_version"] = "t";
  h["exported_at"] = "x";
  h["node_count"] = nodes;
  h["edge_count"] = edges;
  if (tombstones) h["tombstone_count"] = *tombstones;
  return transfer::_dumps(h);
}

// An export file text with a correct digest over the given header and body.
std::string file_text(const std::string& header_line, const std::vector<std::string>& body, Json footer) {
  Json h = base::loads(header_line);
  h["exported_at"] = "";
  base::Sha256Stream digest;
  digest.update(transfer::_dumps(h) + "\n");
  std::string text = header_line + "\n";
  for (const auto& line : body) {
    digest.update(line + "\n");
    text += line + "\n";
  }
  footer["record"] = "footer";
  if (!footer.contains("sha256")) footer["sha256"] = digest.hex_digest();
  return text + transfer::_dumps(footer) + "\n";
}

// The reader inflates the same, and refuses the same, whether the data comes
// whole or a byte at a time.
TEST(GzipReader, PiecesAndWholeAgree) {
  const std::string a = gzip("first member\n");
  const std::string b = gzip(std::string(5000, 'b'));
  std::string damaged = b;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
  struct Case {
    std::string name;
    std::string data;
    std::uint64_t cap;
    std::string result;  // the output, or "!" and the start of the error
  };
  const std::vector<Case> cases = {
      {"two members with zero padding", a + std::string(3, '\0') + b + std::string(7, '\0'), 1 << 20,
       "first member\n" + std::string(5000, 'b')},
      {"exactly at the cap", b, 5000, std::string(5000, 'b')},
      {"one byte past the cap", b, 4999, "!the decompressed file is larger than 4999 bytes"},
      {"cut short", b.substr(0, b.size() - 3), 1 << 20, "!the file is not valid gzip data: compressed data is cut short"},
      {"nothing", "", 1 << 20, "!the file is not valid gzip data: compressed data is cut short"},
      {"damaged", damaged, 1 << 20, "!the file is not valid gzip data: "},
      {"garbage after a member", a + "x", 1 << 20, "!the file is not valid gzip data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t piece : {c.data.size() + 1, std::size_t{1}}) {
      std::string out;
      std::string outcome;
      try {
        transfer::GzipReader reader([&out](std::string_view p) { out.append(p); }, c.cap);
        for (std::size_t at = 0; at < c.data.size(); at += piece) reader.feed(std::string_view(c.data).substr(at, piece));
        reader.finish();
        outcome = out;
      } catch (const transfer::GzipTooLarge& e) {
        outcome = std::string("!") + e.what();
      } catch (const transfer::GzipError& e) {
        outcome = std::string("!") + e.what();
      }
      EXPECT_EQ(outcome.substr(0, c.result.size()), c.result) << piece;
      if (c.result[0] != '!') {
        EXPECT_EQ(outcome, c.result) << piece;
      }
    }
    std::string whole;
    try {
      whole = transfer::gunzip_all(c.data, c.cap);
    } catch (const std::exception& e) {
      whole = std::string("!") + e.what();
    }
    EXPECT_EQ(whole.substr(0, c.result.size()), c.result);
  }
}

class ExportImportTest : public ::testing::Test {
 protected:
  fs::path store() const { return dir_ / "src.db"; }

  void fill_sample() {
    fill_store(store(),
               {node("b", "Zoë likes 🍵 tea", {{"metadata", {{"small", 1e-05}, {"big", 1e16}, {"odd", NAN}}}}),
                node("a", "plain \"quoted\" \\ text\ttab")},
               {edge("e1", "a", "b")}, {{"gone", "2026-02-01T00:00:00+00:00"}});
  }

  orvel::testing::TempDir dir_;
  SecretFreeEnv env_;
};

TEST_F(ExportImportTest, ExportImportExportGivesTheSameBodyAndDigest) {
  fill_sample();
  const auto first = run_cli({"export", "--db", store().string(), "--out", (dir_ / "one.jsonl").string()});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "[ok] exported 2 nodes and 1 edges and 1 forget tombstone(s) to " +
                           (dir_ / "one.jsonl.gz").string() +
                           "\n[note] this file is READABLE by anyone who has it, and it does not carry the vectors, so "
                           "it is for moving your memories to another tool. Use 'orvel backup' to protect them.\n");
  const auto lines = lines_of(gunzip(platform::read_file(dir_ / "one.jsonl.gz")));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("{\"edge_count\":1,\"engine_version\":", 0), 0u) << lines[0];
  EXPECT_NE(lines[2].find("Zoë likes 🍵 tea"), std::string::npos) << lines[2];  // UTF-8 as it stands
  EXPECT_NE(lines[2].find("\"big\":1e+16,\"odd\":NaN,\"small\":1e-05"), std::string::npos) << lines[2];
  EXPECT_NE(lines[1].find("\"content_embedding\":null"), std::string::npos);
  EXPECT_EQ(lines[4], "{\"forgotten_at\":\"2026-02-01T00:00:00+00:00\",\"id\":\"gone\",\"record\":\"tombstone\"}");

  const fs::path target = dir_ / "fresh" / "db" / "orvel_memory.db";
  const auto imported = run_cli({"import", "--data-dir", (dir_ / "fresh").string(), "--in",
                                 (dir_ / "one.jsonl.gz").string()});
  EXPECT_EQ(imported.code, 0) << imported.err;
  EXPECT_EQ(imported.out, "[ok] imported 2 nodes and 1 edges and 1 forget tombstone(s) into " + target.string() +
                              " (sqlite)\n");
  const auto second = run_cli({"export", "--db", target.string(), "--out", (dir_ / "two.jsonl.gz").string()});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(body_and_footer(dir_ / "one.jsonl.gz"), body_and_footer(dir_ / "two.jsonl.gz"));
  EXPECT_EQ(fs::status(dir_ / "two.jsonl.gz").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().string().find("-tmp"), std::string::npos) << entry.path();
}

TEST_F(ExportImportTest, EmbeddingsAndPlainOutput) {
  fill_store(store(), {node("a", "x", {{"content_embedding", {0.5, 0.25}}}), node("b", "y")});
  transfer::ExportOptions options;
  options.compress = false;
  options.snapshot_first = false;
  const auto result = transfer::export_store(store(), dir_ / "plain.jsonl", options);
  EXPECT_EQ(result.node_count, 2);
  const auto lines = lines_of(platform::read_file(dir_ / "plain.jsonl"));
  EXPECT_NE(lines[1].find("\"content_embedding\":[0.5,0.25]"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"content_embedding\":null"), std::string::npos) << lines[2];
  // A plain file and the same bytes in two gzip members both verify.
  const std::string plain = platform::read_file(dir_ / "plain.jsonl");
  const auto split = plain.find('\n', plain.find('\n') + 1) + 1;
  dir_.write("multi.jsonl.gz", gzip(plain.substr(0, split)) + gzip(plain.substr(split)));
  for (const char* name : {"plain.jsonl", "multi.jsonl.gz"}) {
    const auto v = transfer::_read_and_verify(dir_ / name);
    EXPECT_EQ(v.nodes.size(), 2u) << name;
    EXPECT_EQ(v.nodes[0]["content_embedding"], Json({0.5, 0.25}));
  }
  const auto imported = transfer::import_store(dir_ / "fresh.db", dir_ / "multi.jsonl.gz");
  EXPECT_EQ(imported.node_count, 2);
  transfer::ExportOptions again = options;
  transfer::export_store(dir_ / "fresh.db", dir_ / "again.jsonl", again);
  EXPECT_EQ(lines_of(platform::read_file(dir_ / "again.jsonl"))[1], lines[1]);
}

// A store that holds a memory beside its tombstone (a forget a kill cut
// short, which the engine's next start finishes) exports, and backs up, the
// tombstone alone for that id and none of the memory's links, so the file it
// makes restores. An edge to an id that has only a tombstone goes out as today.
TEST_F(ExportImportTest, AForgetCutShortGoesOutAsItsTombstoneAlone) {
  fill_store(store(), {node("a", "kept"), node("cut", "the text of the forgotten memory"), node("c", "other")},
             {edge("e1", "a", "cut"), edge("e2", "cut", "c"), edge("e3", "a", "c")},
             {{"cut", "2026-02-01T00:00:00+00:00"}, {"gone", "2026-02-02T00:00:00+00:00"}});
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
  };
  transfer::ExportOptions plain;
  plain.compress = false;
  const Case cases[] = {
      {"export", [&](const fs::path& file) { transfer::export_store(store(), file, plain); }},
      {"export of the store itself",
       [&](const fs::path& file) {
         transfer::ExportOptions still = plain;
         still.snapshot_first = false;
         transfer::export_store(store(), file, still);
       }},
      {"the backup's export",
       [&](const fs::path& file) {
         std::string text;
         transfer::export_counted_to_sink(store(), [&](std::string_view piece) { text += piece; }, plain, 2);
         dir_.write(file.filename().string(), text);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / ("cut" + std::to_string(n) + ".jsonl");
    c.write(file);
    EXPECT_EQ(platform::read_file(file).find("the text of the forgotten memory"), std::string::npos);
    const auto v = transfer::_read_and_verify(file);
    std::vector<std::string> nodes, edges, tombstones;
    for (const auto& r : v.nodes) nodes.push_back(r["id"]);
    for (const auto& r : v.edges) edges.push_back(r["id"]);
    for (const auto& r : v.tombstones) tombstones.push_back(r["id"]);
    EXPECT_EQ(nodes, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(edges, (std::vector<std::string>{"e3"}));
    EXPECT_EQ(tombstones, (std::vector<std::string>{"cut", "gone"}));
    const auto imported = transfer::import_store(dir_ / ("restored" + std::to_string(n++)) / "orvel_memory.db", file);
    EXPECT_EQ(imported.node_count, 2);
    EXPECT_EQ(imported.edge_count, 1);
    EXPECT_EQ(imported.tombstone_count, 2);
  }
}

struct RefusalCase {
  std::string name;
  std::string bytes;
  std::string message;
};

const std::string n1_line = "{\"id\":\"n1\",\"record\":\"node\"}";
const Json counts1 = {{"node_count", 1}, {"edge_count", 0}, {"tombstone_count", 0}};

std::vector<RefusalCase> reader_refusal_cases() {
  const std::string& n1 = n1_line;
  const std::string t1 = "{\"forgotten_at\":\"t\",\"id\":\"n1\",\"record\":\"tombstone\"}";
  const std::string good = file_text(header_with_counts(1, 0, 0), {n1}, counts1);
  using Case = RefusalCase;
  std::string tampered = good;
  tampered.replace(tampered.find("n1"), 2, "n2");
  std::string crlf;
  for (const char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::vector<Case> cases = {
      {"empty", "", "import file is empty or truncated (no header/footer)"},
      {"blank", "\n  \n\t\n", "import file is empty or truncated (no header/footer)"},
      {"one line", header_with_counts(0, 0, 0) + "\n", "import file is empty or truncated (no header/footer)"},
      {"backup", "ORVELBAK\x01rest", "is a backup, not an export."},
      {"bad header", "{nope\n{}\n", "header line is not valid JSON: "},
      {"other format", "{\"record\":\"header\",\"format\":\"x\"}\n{}\n", "not an orvel-export file (bad or missing header)"},
      {"version", file_text(header_with_counts(0, 0, 0, "2.0"), {}, counts1),
       "unsupported format version '2.0'; this tool reads versions 1.0, 1.1"},
      {"no footer digest", header_with_counts(0, 0, 0) + "\n{\"record\":\"footer\"}\n",
       "missing or invalid footer (file may be truncated)"},
      {"tampered", tampered, "content digest mismatch: the file is corrupt or was tampered with, so nothing was imported"},
      {"crlf", crlf, "content digest mismatch"},
      {"cluster", file_text(header_with_counts(0, 0, 0), {"{\"record\":\"cluster\"}"}, counts1),
       "unknown record type 'cluster'"},
      {"no record", file_text(header_with_counts(0, 0, 0), {"{\"id\":1}"}, counts1), "unknown record type None"},
      {"corrupt line", file_text(header_with_counts(1, 0, 0), {"{\"id\":"}, counts1), "corrupt record line: "},
      {"node count", file_text(header_with_counts(3, 0, 0), {n1}, {{"node_count", 3}, {"edge_count", 0}}),
       "node count mismatch (header 3, footer 3, actual 1)"},
      {"edge count", file_text(header_with_counts(0, 5, 0), {}, {{"node_count", 0}}),
       "edge count mismatch (header 5, footer None, actual 0)"},
      {"tombstone count", file_text(header_with_counts(0, 0, std::nullopt, "1.0"), {t1, t1}, {{"node_count", 0}, {"edge_count", 0}}),
       "tombstone count mismatch (header 0, footer 0, actual 2)"},
      {"contradiction", file_text(header_with_counts(1, 0, 1), {n1, t1}, {{"node_count", 1}, {"edge_count", 0}, {"tombstone_count", 1}}),
       "1 id(s) appear as BOTH a node and a tombstone -- the file is contradictory, so nothing was imported"},
  };
  return cases;
}

TEST_F(ExportImportTest, ReaderRefusalsLeaveTheTargetUntouched) {
  const std::string good = file_text(header_with_counts(1, 0, 0), {n1_line}, counts1);
  const fs::path target = dir_ / "target" / "orvel_memory.db";
  for (const auto& c : reader_refusal_cases()) {
    const auto file = dir_.write(c.name + ".jsonl", c.bytes);
    const auto r = run_cli({"import", "--db", target.string(), "--in", file.string()});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err.rfind("[error] ", 0), 0u) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(fs::exists(target.parent_path())) << c.name;
  }
  // Blank lines anywhere are ignored; a changed export time still verifies.
  std::string spaced = good;
  spaced.insert(spaced.find('\n') + 1, "\n   \n");
  spaced.replace(spaced.find("\"exported_at\":\"x\""), 17, "\"exported_at\":\"y\"");
  EXPECT_EQ(transfer::_read_and_verify_bytes(spaced, "s").nodes.size(), 1u);

  // A missing file with a compressed sibling names it.
  dir_.write("mem.jsonl.gz", gzip(good));
  const auto missing = run_cli({"import", "--db", target.string(), "--in", (dir_ / "mem.jsonl").string()});
  EXPECT_EQ(missing.err, "[error] import file not found: " + (dir_ / "mem.jsonl").string() +
                             ". There is a mem.jsonl.gz next to it: an export is always compressed. Try --in " +
                             (dir_ / "mem.jsonl.gz").string() + "\n");
}

// A target whose links go round, or run past the 40 the kernel follows, is
// refused before anything is written or removed, by the command and by the
// import itself: the links stay as they were and no file or folder is made
// (a chain SQLite follows to its end would have had the store made there,
// and the take-back remove the first link only).
TEST_F(ExportImportTest, ATargetWhoseLinksGoRoundIsRefusedAndLeftAsItWas) {
  const fs::path file = dir_.write("mem.jsonl", file_text(header_with_counts(1, 0, 0), {n1_line}, counts1));
  const fs::path links = dir_ / "links";
  fs::create_directories(links);
  fs::create_symlink("loop", links / "orvel_memory.db");
  fs::create_symlink("orvel_memory.db", links / "loop");
  const fs::path chain = orvel::testing::link_chain(links, 41, "../new/db/orvel_memory.db");
  const std::vector<std::string> before = entries_below(dir_.path());
  for (const fs::path& target : {links / "orvel_memory.db", chain}) {
    SCOPED_TRACE(target.string());
    const std::string why = target.string() + ": too many symbolic links (a loop, or more than 40)";
    const auto r = run_cli({"import", "--db", target.string(), "--in", file.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[error] " + why + "; nothing was imported.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entries_below(dir_.path()), before);
    const std::vector<std::pair<const char*, std::function<void()>>> imports = {
        {"streamed", [&] { transfer::import_store(target, file); }},
        {"verified", [&] { transfer::import_verified(target, transfer::_read_and_verify(file)); }},
    };
    for (const auto& [name, import] : imports) {
      try {
        import();
        ADD_FAILURE() << name << " imported";
      } catch (const platform::FileError& exc) {
        EXPECT_EQ(exc.code(), ELOOP) << name;
        EXPECT_EQ(std::string(exc.what()), why) << name;
      }
      EXPECT_EQ(entries_below(dir_.path()), before) << name;
    }
  }
}

// An empty file the umask left readable, at the target or where a link to
// it leads, holds no store yet: the import fills it, and makes it owner-only
// before its first write; the link stays a link.
TEST_F(ExportImportTest, AnEmptyTargetFileIsMadeOwnerOnly) {
  const fs::path file = dir_.write("mem.jsonl", file_text(header_with_counts(1, 0, 0), {n1_line}, counts1));
  const fs::path real = dir_ / "elsewhere" / "real.db";
  const fs::path link = dir_ / "linked" / "orvel_memory.db";
  fs::create_directories(real.parent_path());
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  const fs::path plain = dir_ / "plain" / "orvel_memory.db";
  fs::create_directories(plain.parent_path());
  for (const auto& [target, made] : {std::pair{plain, plain}, std::pair{link, real}}) {
    SCOPED_TRACE(target.string());
    platform::write_file_atomic(made, "");
    fs::permissions(made, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    const auto r = run_cli({"import", "--db", target.string(), "--in", file.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(fs::symlink_status(made).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::is_symlink(target), target == link);
  }
}

// A header, footer or record line that is valid JSON but no object fails the
// import as any other error does, whole or streamed, and touches no target.
TEST_F(ExportImportTest, LinesThatAreJsonButNoObjectFailTheImport) {
  const fs::path target = dir_ / "target" / "orvel_memory.db";
  const std::string footer = transfer::_dumps(Json{{"record", "footer"}, {"sha256", "0"}, {"node_count", 0}, {"edge_count", 0}});
  const std::vector<RefusalCase> cases = {
      {"header", "[\"header\"]\n" + footer + "\n", "header line is not a JSON object"},
      {"footer", header_with_counts(0, 0, 0) + "\n\"footer\"\n", "footer line is not a JSON object"},
      {"record", file_text(header_with_counts(1, 0, 0), {"7"}, counts1), "a record line is not a JSON object"},
      {"record among others", file_text(header_with_counts(2, 0, 0), {n1_line, "null"}, counts1),
       "a record line is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, bytes] : {std::pair{"plain.jsonl", c.bytes}, std::pair{"packed.jsonl.gz", gzip(c.bytes)}}) {
      const auto file = dir_.write(name, bytes);
      const auto r = run_cli({"import", "--db", target.string(), "--in", file.string()});
      EXPECT_EQ(r.code, 1) << name;
      EXPECT_EQ(r.err, "[error] import failed: " + c.message + "\n") << name;
      EXPECT_FALSE(fs::exists(target.parent_path())) << name;
    }
    transfer::StreamingImport import(target, "stream");
    import.feed(c.bytes);
    EXPECT_THROW(import.finish(), base::TypeError);
    EXPECT_FALSE(fs::exists(target));
  }
}

// Feeds `text` to a streaming import in pieces of `piece` bytes.
transfer::ImportResult stream_import(const fs::path& db, const std::string& text, std::size_t piece,
                           const transfer::ImportOptions& options = {}) {
  transfer::StreamingImport import(db, "stream", options);
  for (std::size_t at = 0; at < text.size(); at += piece) import.feed(std::string_view(text).substr(at, piece));
  return import.finish();
}

using orvel::testing::error_of;

TEST_F(ExportImportTest, AStreamedImportRefusesAsTheWholeFileReaderDoes) {
  const fs::path target = dir_ / "target" / "orvel_memory.db";
  // Many records, so the stream writes some before the defect is found.
  std::vector<std::string> body;
  for (int i = 0; i < 1500; ++i)
    body.push_back(transfer::_dumps(Json{{"id", orvel::testing::num_id("n", i)}, {"content", "c"}, {"record", "node"}}));
  for (int i = 1; i < 4500; ++i)
    body.push_back(transfer::_dumps(Json{{"id", orvel::testing::num_id("e", i)},
                               {"source_node", orvel::testing::num_id("n", i % 1500)},
                               {"target_node", orvel::testing::num_id("n", (i + 1) % 1500)},
                               {"record", "edge"}}));
  const Json big_counts = {{"node_count", 1500}, {"edge_count", 4499}, {"tombstone_count", 0}};
  const std::string big = file_text(header_with_counts(1500, 4499, 0), body, big_counts);
  std::string big_tampered = big;
  big_tampered.replace(big_tampered.rfind("\"c\""), 3, "\"d\"");
  std::vector<std::string> corrupt_body = body;
  corrupt_body[3000] = "{\"id\":";
  std::vector<RefusalCase> cases = reader_refusal_cases();
  cases.push_back({"many records tampered", big_tampered, "content digest mismatch"});
  cases.push_back({"many records, a corrupt line", file_text(header_with_counts(1500, 4499, 0), corrupt_body, big_counts),
                   "corrupt record line: "});
  cases.push_back({"compressed", gzip(file_text(header_with_counts(0, 0, 0), {}, counts1)), "node count mismatch"});
  std::string overlong = big;
  overlong.insert(overlong.size() - 1, std::string(300, ' '));
  transfer::ImportOptions small;
  small.limits.max_line_bytes = 200;
  small.limits.max_bytes = big.size() + 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = error_of([&] { transfer::_read_and_verify_bytes(c.bytes, "stream"); });
    EXPECT_NE(whole.find(c.message), std::string::npos) << whole;
    for (const std::size_t piece : {std::size_t{3}, std::size_t{4096}})
      EXPECT_EQ(error_of([&] { stream_import(target, c.bytes, piece); }), whole) << piece;
    EXPECT_FALSE(fs::exists(target));
  }
  // Over a stream the first cap passed is the one reported: a long line
  // before the size is passed, the size before a long line comes.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {overlong, "a line longer than 200 bytes"},
           {std::string(big.size() + 401, '\n') + overlong, "larger than"}}) {
    EXPECT_NE(error_of([&] { stream_import(target, text, 1000, small); }).find(message), std::string::npos);
    EXPECT_FALSE(fs::exists(target));
  }

  // A target with memories is refused after the export's own checks.
  fill_store(store(), {node("keep", "mine")});
  EXPECT_NE(error_of([&] { stream_import(store(), big_tampered, 4096); }).find("content digest mismatch"),
            std::string::npos);
  EXPECT_NE(error_of([&] { stream_import(store(), big, 4096); }).find("the target store already has memories"),
            std::string::npos);
  {
    auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(store().string());
    EXPECT_EQ(backend->count_nodes(), 1);
    backend->close();
  }

  // Sound exports import the same rows however they are cut.
  const transfer::ImportResult streamed = stream_import(target, big, 7);
  EXPECT_EQ(streamed.node_count, 1500);
  EXPECT_EQ(streamed.edge_count, 4499);
  const std::string with_tombstone =
      file_text(header_with_counts(1, 0, 1), {n1_line, "{\"forgotten_at\":\"t\",\"id\":\"gone\",\"record\":\"tombstone\"}"},
                {{"node_count", 1}, {"edge_count", 0}, {"tombstone_count", 1}});
  const transfer::ImportResult small_one = stream_import(dir_ / "one.db", with_tombstone, 1);
  EXPECT_EQ(small_one.node_count, 1);
  EXPECT_EQ(small_one.tombstone_count, 1);
  auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(target.string());
  EXPECT_EQ(backend->count_nodes(), 1500);
  EXPECT_EQ(backend->count_edges(), 4499);
  backend->close();
}

// A tombstone that keeps the switch records its memory came from carries
// them as "switch_records" through an export and an import (both import
// roads), and the store the import fills keeps them (a record kept in part,
// whose later landing a kept memory holds, as such); one that keeps none has
// its three keys as before. A list that is no list of texts is refused.
TEST_F(ExportImportTest, TheSwitchRecordsOfATombstoneTravelWithIt) {
  const std::vector<std::string> records = {"imported_from=letta source_id=p1 source_created_at=2024-01-01",
                                            "imported_from=mem0 source_id=m2"};
  fill_store(store(),
             {node("a", "kept",
                   {{"provenance", {{"origin_id", "imported_from=letta source_id=p1 source_created_at=2024-02-01"}}}})},
             {},
             {{"gone", "2026-02-01T00:00:00+00:00", records}, {"plain", "2026-02-02T00:00:00+00:00"}});
  ASSERT_EQ(run_cli({"export", "--db", store().string(), "--out", (dir_ / "one.jsonl").string()}).code, 0);
  const auto lines = lines_of(gunzip(platform::read_file(dir_ / "one.jsonl.gz")));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2],
            "{\"forgotten_at\":\"2026-02-01T00:00:00+00:00\",\"id\":\"gone\",\"record\":\"tombstone\","
            "\"switch_records\":[\"imported_from=letta source_id=p1 source_created_at=2024-01-01\","
            "\"imported_from=mem0 source_id=m2\"]}");
  EXPECT_EQ(lines[3], "{\"forgotten_at\":\"2026-02-02T00:00:00+00:00\",\"id\":\"plain\",\"record\":\"tombstone\"}");

  const fs::path target = dir_ / "fresh" / "db" / "orvel_memory.db";
  const auto imported =
      run_cli({"import", "--data-dir", (dir_ / "fresh").string(), "--in", (dir_ / "one.jsonl.gz").string()});
  ASSERT_EQ(imported.code, 0) << imported.err;
  const auto kept = [](const fs::path& db) {
    auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(db.string());
    auto out = backend->load_tombstone_switch_records();
    std::sort(out.begin(), out.end());
    backend->close();
    return out;
  };
  EXPECT_EQ(kept(target), records);
  const auto streamed = stream_import(dir_ / "streamed.db", gunzip(platform::read_file(dir_ / "one.jsonl.gz")), 1);
  EXPECT_EQ(streamed.tombstone_count, 2);
  EXPECT_EQ(kept(dir_ / "streamed.db"), records);
  ASSERT_EQ(run_cli({"export", "--db", target.string(), "--out", (dir_ / "two.jsonl.gz").string()}).code, 0);
  EXPECT_EQ(body_and_footer(dir_ / "one.jsonl.gz"), body_and_footer(dir_ / "two.jsonl.gz"));

  for (const char* bad : {"\"switch_records\":\"imported_from=mem0 source_id=m2\"", "\"switch_records\":[7]"}) {
    SCOPED_TRACE(bad);
    const std::string line = std::string("{\"forgotten_at\":\"t\",\"id\":\"gone\",\"record\":\"tombstone\",") + bad + "}";
    const auto file = dir_.write("bad.jsonl", file_text(header_with_counts(0, 0, 1), {line},
                                                        {{"node_count", 0}, {"edge_count", 0}, {"tombstone_count", 1}}));
    const fs::path refused = dir_ / "refused" / "orvel_memory.db";
    const auto r = run_cli({"import", "--db", refused.string(), "--in", file.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("a tombstone record's 'switch_records' is not a list of texts"), std::string::npos) << r.err;
  }
}

// Every tombstone a file brings is decided by this version's rule at the
// import, by either road, whoever wrote it: each record whole (once, without
// its stamp) unless a memory of the file holds a later landing of it, its
// lines with and without a layer weighed as one record; the store the
// import makes exports the tombstones so decided, and imports again as it
// is.
TEST_F(ExportImportTest, ATombstoneOfAFileIsDecidedByThisVersionsRuleAtTheImport) {
  const std::string p1 = "imported_from=letta source_id=p1";
  const std::string t1 = "imported_from=tencentdb source_id=t1";
  const std::vector<Json> nodes = {
      node("kept", "a memory the file keeps", {{"provenance", {{"origin_id", p1 + " source_updated_at=2024-03-01"}}}}),
      node("layered", "a memory of the file in its layer",
           {{"provenance", {{"switch_records", {t1 + " source_created_at=1800 source_layer=L1"}}}}})};
  // As an earlier version wrote them: every landing stamped, and the record
  // beside its stamped landings.
  const std::vector<Json> tombstones = {
      {{"id", "stale"},
       {"forgotten_at", "2026-02-01T00:00:00+00:00"},
       {"switch_records", {p1 + " source_updated_at=2024-01-01", t1 + " source_created_at=1700"}}},
      {{"id", "whole"},
       {"forgotten_at", "2026-02-01T00:00:00+00:00"},
       {"switch_records",
        {"imported_from=mem0 source_id=m1 source_created_at=2024-01-01", "imported_from=mem0 source_id=m1",
         "imported_from=mem0 source_id=m1 source_updated_at=2024-02-01", t1 + " source_created_at=1900"}}}};
  std::vector<std::string> body;
  for (auto record : nodes) {
    record["record"] = "node";
    body.push_back(transfer::_dumps(record));
  }
  for (auto record : tombstones) {
    record["record"] = "tombstone";
    body.push_back(transfer::_dumps(record));
  }
  const auto file = dir_.write("earlier.jsonl", file_text(header_with_counts(2, 0, 2), body,
                                                          {{"node_count", 2}, {"edge_count", 0}, {"tombstone_count", 2}}));
  const std::map<std::string, std::vector<std::string>> decided = {
      {"stale", {p1 + " source_updated_at=2024-01-01", t1 + " source_created_at=1700"}},
      {"whole", {"imported_from=mem0 source_id=m1", t1}}};
  const auto kept = [](const fs::path& db) {
    auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(db.string());
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [id, rows] : backend->load_switch_identities({"stale", "whole"})) out[id] = rows;
    backend->close();
    return out;
  };
  transfer::import_verified(dir_ / "whole.db", transfer::_read_and_verify(file));
  EXPECT_EQ(kept(dir_ / "whole.db"), decided);
  stream_import(dir_ / "streamed.db", platform::read_file(file), 7);
  EXPECT_EQ(kept(dir_ / "streamed.db"), decided);
  // Holding little, the import decides each tombstone in parts, the same.
  transfer::ImportOptions holding_little;
  holding_little.limits.max_held_bytes = 700;
  stream_import(dir_ / "little.db", platform::read_file(file), 7, holding_little);
  EXPECT_EQ(kept(dir_ / "little.db"), decided);
  transfer::ExportOptions plain;
  plain.compress = false;
  transfer::export_store(dir_ / "streamed.db", dir_ / "again.jsonl", plain);
  transfer::import_store(dir_ / "again.db", dir_ / "again.jsonl");
  EXPECT_EQ(kept(dir_ / "again.db"), decided);
}

// What a store holds for one memory: its record as stored (opened in an
// encrypted store) and its identity rows, opened, in the order they went in.
struct StoredMemory {
  Json record;
  std::vector<std::string> rows;
  std::size_t sealed_rows = 0;   // rows held as sealed bytes
  std::size_t rows_open_as_another = 0;  // sealed rows that open under another memory's id
};

StoredMemory stored_memory(const fs::path& db, const std::string& id) {
  const auto con = transfer::_open_readonly(db);
  std::shared_ptr<storage::StorageEncryptionManager> enc;
  if (transfer::_is_encrypted_source(*con)) enc = transfer::_unlock_source(*con, test_unlock());
  StoredMemory out;
  const auto row = con->query_one("SELECT data, content FROM nodes WHERE id = ?", {id});
  if (!row) return out;
  out.record = transfer::_decode_data(std::get<std::string>((*row)[0]), enc.get(), "nodes", id);
  // A row in clear keeps its text in its column alone, as a save writes it.
  if (!out.record.contains("content") && std::holds_alternative<std::string>((*row)[1]))
    out.record["content"] = std::get<std::string>((*row)[1]);
  storage::SwitchIdentityRows kept(*con);
  for (const auto& value : kept.values(id)) {
    if (std::holds_alternative<storage::sqlite::Blob>(value)) {
      ++out.sealed_rows;
      if (storage::opened_switch_identity(value, enc.get(), id + "-other")) ++out.rows_open_as_another;
    }
    out.rows.push_back(storage::opened_switch_identity(value, enc.get(), id).value_or("<does not open>"));
  }
  return out;
}

// The switch identities of a memory go out in its own record
// (provenance.switch_records, where a reader of an earlier export finds
// them), each once, whether the record held them (as an earlier version
// kept them) or the rows beside it; a memory without any goes out as
// before. An import or a restore, plaintext or encrypted, files them as rows
// again (sealed, bound to the memory, in an encrypted store) and the record
// keeps none, so the store it makes exports as the one exported.
TEST_F(ExportImportTest, TheSwitchIdentitiesOfAMemoryComeBackAsItsRowsThroughAnImportOrARestore) {
  const std::string m0 = "imported_from=mem0 source_id=m0", m1 = "imported_from=mem0 source_id=m1",
                    m2 = "imported_from=mem0 source_id=m2";
  fill_store(store(), {node("a", "kept from three records", {{"provenance", {{"origin_type", "user"}}}}),
                       node("b", "the user's own")});
  {
    // The record keeps a list, as an earlier version wrote it, beside rows.
    storage::sqlite::Connection raw(store().string());
    raw.execute("UPDATE nodes SET data = json_set(data, '$.provenance.switch_records', json(?)) WHERE id = 'a'",
                {Json::array({m1, m0}).dump()});
    auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(store().string());
    backend->add_switch_identities("a", {m1, m2});
    backend->close();
  }
  ASSERT_EQ(stored_memory(store(), "a").record["provenance"]["switch_records"], Json::array({m1, m0}));
  ASSERT_EQ(run_cli({"export", "--db", store().string(), "--out", (dir_ / "one.jsonl").string()}).code, 0);
  const auto exported = body_and_footer(dir_ / "one.jsonl.gz");
  ASSERT_EQ(exported.size(), 3u);
  EXPECT_EQ(base::loads(exported[0])["provenance"]["switch_records"], Json::array({m1, m0, m2}));
  EXPECT_FALSE(base::loads(exported[1]).contains("provenance")) << exported[1];
  const fs::path container = dir_ / "src.orvelbak";
  backup::write_backup(store(), container, "pass phrase", backup::testing::cheap_write());

  struct Case {
    std::string name;
    bool restore;
    bool encrypted;
  };
  const std::vector<Case> cases = {
      {"orvel import", false, false},
      {"orvel import, encrypted", false, true},
      {"restore", true, false},
      {"restore, encrypted", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.encrypted) env_.env.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
    const fs::path folder = dir_ / c.name;
    const fs::path target = folder / "db" / "orvel_memory.db";
    if (c.restore) {
      transfer::ImportOptions options;
      options.unlock = test_unlock();
      backup::restore_backup(container, target, "pass phrase", {}, options);
    } else {
      const auto r = run_cli({"import", "--data-dir", folder.string(), "--in", (dir_ / "one.jsonl.gz").string()});
      ASSERT_EQ(r.code, 0) << r.err;
    }
    const StoredMemory a = stored_memory(target, "a");
    EXPECT_EQ(a.record["provenance"], Json({{"origin_type", "user"}})) << "the record keeps no list";
    EXPECT_EQ(a.rows, (std::vector<std::string>{m1, m0, m2}));
    EXPECT_EQ(a.sealed_rows, c.encrypted ? 3u : 0u);
    EXPECT_EQ(a.rows_open_as_another, 0u);
    EXPECT_TRUE(stored_memory(target, "b").rows.empty());
    const fs::path again = folder / "again.jsonl.gz";
    const auto r = run_cli({"export", "--db", target.string(), "--out", again.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // (The digest also covers the header's source backend.)
    auto lines = body_and_footer(again);
    if (c.encrypted) lines.back() = exported.back();
    EXPECT_EQ(lines, exported);
    env_.env.unset("ORVEL_STORAGE_PASSWORD");
  }

  // A node written twice keeps the later record's rows; an identity listed
  // twice is one row; a list that is no list of texts stays in the record
  // as it came, and so does one of a node whose id is no text.
  const auto line = [](Json record) {
    record["record"] = "node";
    return transfer::_dumps(record);
  };
  const auto listing = [](const Json& list) { return Json{{"switch_records", list}}; };
  const std::vector<std::string> body = {
      line(node("c", "written twice", {{"provenance", listing({m0})}})),
      line(node("c", "written twice", {{"provenance", listing({m1, m2, m1})}})),
      line(node("d", "written twice, then without a list", {{"provenance", listing({m0})}})),
      line(node("d", "written twice, then without a list")),
      line(node("e", "an odd list", {{"provenance", listing({m0, 7})}})),
      line({{"id", 8}, {"content", "a number for its id"}, {"provenance", listing({m2})}}),
  };
  const std::string text =
      file_text(header_with_counts(6, 0, 0), body, {{"node_count", 6}, {"edge_count", 0}, {"tombstone_count", 0}});
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "read whole");
    const fs::path target = dir_ / (streamed ? "streamed.db" : "whole.db");
    if (streamed)
      stream_import(target, text, 100);
    else
      transfer::import_verified(target, transfer::_read_and_verify_bytes(text, "f", {}), {});
    EXPECT_EQ(stored_memory(target, "c").rows, (std::vector<std::string>{m1, m2}));
    EXPECT_FALSE(stored_memory(target, "c").record["provenance"].contains("switch_records"));
    EXPECT_TRUE(stored_memory(target, "d").rows.empty());
    EXPECT_TRUE(stored_memory(target, "e").rows.empty());
    EXPECT_EQ(stored_memory(target, "e").record["provenance"]["switch_records"], Json::array({m0, 7}));
    EXPECT_TRUE(stored_memory(target, "8").rows.empty());
    EXPECT_EQ(stored_memory(target, "8").record["provenance"]["switch_records"], Json::array({m2}));
  }
}

TEST_F(ExportImportTest, ABombIsRefusedAtTheCapAndATargetWithMemoriesIsKept) {
  // 8 MiB of blanks in a few KiB: refused under a cap of 1 MiB.
  std::string bomb;
  {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string zeros(1 << 20, ' ');
    std::string out(1 << 16, '\0');
    for (int i = 0; i < 8; ++i) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = zeros.size();
      do {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = out.size();
        deflate(&z, i == 7 ? Z_FINISH : Z_NO_FLUSH);
        bomb.append(out.data(), out.size() - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
  }
  ASSERT_LT(bomb.size(), 200'000u);
  transfer::ImportOptions small;
  small.limits.max_bytes = 1 << 20;
  const auto file = dir_.write("bomb.jsonl.gz", bomb);
  try {
    transfer::import_store(dir_ / "t.db", file, small);
    ADD_FAILURE();
  } catch (const transfer::ExportFileError& exc) {
    EXPECT_NE(std::string(exc.what()).find("larger than 1048576 bytes"), std::string::npos) << exc.what();
  }
  EXPECT_FALSE(fs::exists(dir_ / "t.db"));
  small.limits.max_bytes = 1 << 30;
  small.limits.max_line_bytes = 1 << 20;
  EXPECT_THROW(transfer::import_store(dir_ / "t.db", file, small), transfer::ExportFileError);
  EXPECT_FALSE(fs::exists(dir_ / "t.db"));

  // A file larger than the cap is refused by its size before it is read.
  transfer::ImportOptions tiny;
  tiny.limits.max_bytes = 1000;
  const auto big = dir_.write("big.jsonl", std::string(1001, '\n'));
  EXPECT_EQ(error_of([&] { transfer::import_store(dir_ / "t.db", big, tiny); }),
            "import file is larger than 1000 bytes, the most this tool reads; nothing was imported");
  EXPECT_FALSE(fs::exists(dir_ / "t.db"));

  // A target that holds a node is refused and keeps it.
  fill_store(store(), {node("keep", "mine")});
  dir_.write("one.jsonl", file_text(header_with_counts(1, 0, 0), {"{\"id\":\"n1\",\"record\":\"node\"}"},
                                    {{"node_count", 1}, {"edge_count", 0}}));
  const auto r = run_cli({"import", "--db", store().string(), "--in", (dir_ / "one.jsonl").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[error] the target store already has memories in it. An import or a restore fills only an "
                       "empty store: to bring this file in, import it ('orvel import') into a new data directory, "
                       "pointing --data-dir (or --db) at a new path. 'orvel switch' reads other tools' memories, not "
                       "an Orvel export or backup.\n"),
            std::string::npos)
      << r.err;
  auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(store().string());
  EXPECT_EQ(backend->count_nodes(), 1);
  EXPECT_TRUE(backend->node_exists("keep"));
  backend->close();
}

// The import refuses a target marked encrypted, by its key envelope or by
// the older scheme's marker in any of the forms that marker takes, before
// it looks at the file (whose own refusal would come first otherwise), and
// from an export read whole as well; a marker that reads false is no mark.
TEST_F(ExportImportTest, AnEncryptedTargetIsRefusedBeforeTheFileIsLookedAt) {
  const auto file = dir_.write("short.jsonl", "one line only\n");
  const std::string file_refusal = "import file is empty or truncated (no header/footer)";
  transfer::VerifiedExport content;
  content.header = base::loads(header_with_counts(1, 0, 0));
  content.nodes.push_back(base::loads("{\"id\":\"n1\",\"content\":\"text\"}"));
  struct Case {
    std::string key;
    std::string value;
    bool encrypted;
  };
  const std::vector<Case> cases = {
      {"wrapped_dek", "d3JhcHBlZA==", true}, {"encrypted", "true", true}, {"encrypted", " Yes ", true},
      {"encrypted", "1", true},              {"encrypted", "false", false}, {"wrapped_dek", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    const fs::path target = dir_ / (c.key + c.value) / "orvel_memory.db";
    fs::create_directories(target.parent_path());
    fill_store(target, {});
    {
      storage::sqlite::Connection conn(target.string());
      conn.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", {c.key, c.value});
    }
    const std::string before = platform::read_file(target);
    const std::string refused = error_of([&] { transfer::import_store(target, file); });
    if (!c.encrypted) {
      EXPECT_EQ(refused, file_refusal);
      continue;
    }
    EXPECT_EQ(refused.rfind("the target store " + target.string() + " is already set up and encrypted", 0), 0u)
        << refused;
    EXPECT_EQ(error_of([&] { transfer::import_verified(target, content); }), refused);
    EXPECT_EQ(platform::read_file(target), before);
    EXPECT_FALSE(fs::exists(target.string() + "-wal"));
    EXPECT_FALSE(fs::exists(target.string() + "-shm"));
  }
}

// A source that never ends (a device, a pipe that keeps going) is read only
// until the first cap it passes: the import stops reading there, refuses,
// and leaves nothing behind.
TEST_F(ExportImportTest, AnEndlessSourceStopsAtTheFirstCapItPasses) {
  const fs::path target = dir_ / "t" / "orvel_memory.db";
  transfer::ImportOptions small;
  small.limits.max_bytes = 1 << 20;
  small.limits.max_line_bytes = 64 << 10;
  small.limits.max_held_bytes = 128 << 10;
  const std::string header = header_with_counts(0, 0, 0) + "\n";
  std::string empty_members, tombstones, nodes;
  while (empty_members.size() < 4096) empty_members += gzip("");
  for (int i = 0; tombstones.size() < 4096; ++i)
    tombstones += transfer::_dumps(Json{{"forgotten_at", "2026-02-01T00:00:00+00:00"},
                                        {"id", orvel::testing::num_id("t", i)},
                                        {"record", "tombstone"}}) +
                  "\n";
  for (int i = 0; nodes.size() < 4096; ++i)
    nodes +=
        transfer::_dumps(Json{{"id", orvel::testing::num_id("n", i)}, {"content", "c"}, {"record", "node"}}) + "\n";
  const std::string too_large =
      "import file is larger than 1048576 bytes, the most this tool reads; nothing was imported";
  struct Source {
    std::string name;
    std::string first;
    std::string again;  // fed over and over
    std::string message;
  };
  const std::vector<Source> sources = {
      {"zero bytes", "", std::string(4096, '\0'),
       "import file has a line longer than 65536 bytes, the most this tool reads; nothing was imported"},
      {"blank lines", "", std::string(4096, '\n'), too_large},
      {"empty gzip members", "", empty_members, too_large},
      {"padding after a gzip member", gzip(header), std::string(4096, '\0'), too_large},
      {"memories", header, nodes, too_large},
      {"deletion records", header, tombstones, too_large},
      {"a backup", "ORVELBAK", std::string(4096, '\0'), "stream is a backup, not an export."},
  };
  for (const auto& c : sources) {
    SCOPED_TRACE(c.name);
    transfer::StreamingImport import(target, "stream", small);
    std::uint64_t fed = 0;
    std::string error = "not refused";
    try {
      import.feed(c.first);
      fed += c.first.size();
      while (fed < (std::uint64_t{64} << 20)) {
        import.feed(c.again);
        fed += c.again.size();
      }
    } catch (const transfer::ExportFileError& exc) {
      error = exc.what();
    }
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_LE(fed, small.limits.max_bytes + 2 * c.again.size());
    // The refusal stands for whatever comes after.
    EXPECT_EQ(error_of([&] { import.feed("\n"); }), error);
    EXPECT_EQ(error_of([&] { import.finish(); }), error);
    import.abandon();
    EXPECT_FALSE(fs::exists(target.parent_path()));
  }
  // A device that never ends, through the import and through the command.
  EXPECT_EQ(error_of([&] { transfer::import_store(target, "/dev/zero", small); }),
            "import file has a line longer than 65536 bytes, the most this tool reads; nothing was imported");
  const auto r = run_cli({"import", "--db", target.string(), "--in", "/dev/zero"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "[error] import file has a line longer than 67108864 bytes, the most this tool reads; nothing was "
                   "imported\n");
  EXPECT_FALSE(fs::exists(target.parent_path()));
}

// Rows held until the digest is checked go into the target's open
// transaction once they fill the byte budget, however few they are; the file
// still commits whole or not at all.
TEST_F(ExportImportTest, LargeRowsStayWithinTheByteBudgetAndCommitOnlyWhole) {
  const std::string content(100 << 10, 'x');
  std::vector<std::string> body;
  for (int i = 0; i < 40; ++i)
    body.push_back(
        transfer::_dumps(node(orvel::testing::num_id("n", i), content + std::to_string(i), {{"record", "node"}})));
  for (int i = 1; i < 40; ++i) {
    Json e = edge(orvel::testing::num_id("e", i), orvel::testing::num_id("n", i - 1), orvel::testing::num_id("n", i));
    e["note"] = std::string(50 << 10, 'y');
    e["record"] = "edge";
    body.push_back(transfer::_dumps(e));
  }
  for (int i = 0; i < 3000; ++i)
    body.push_back(transfer::_dumps(Json{{"forgotten_at", "2026-02-01T00:00:00+00:00"},
                                         {"id", orvel::testing::num_id("gone", i)},
                                         {"record", "tombstone"}}));
  std::size_t longest = 0;
  for (const auto& line : body) longest = std::max(longest, line.size());
  const std::string good = file_text(header_with_counts(40, 39, 3000), body,
                                     {{"node_count", 40}, {"edge_count", 39}, {"tombstone_count", 3000}});
  std::string tampered = good;
  tampered[tampered.find("x39\"")] = 'z';  // the end of the last node's text

  transfer::ImportOptions options;
  options.limits.max_held_bytes = 512 << 10;
  const fs::path target = dir_ / "orvel_memory.db";
  fill_store(target, {});
  const auto stored = [&] {
    auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(target.string());
    const std::array<std::size_t, 3> counts = {static_cast<std::size_t>(backend->count_nodes()),
                                               static_cast<std::size_t>(backend->count_edges()),
                                               backend->load_tombstones().size()};
    backend->close();
    return counts;
  };
  for (const std::string* text : std::initializer_list<const std::string*>{&tampered, &good}) {
    const bool sound = text == &good;
    SCOPED_TRACE(sound ? "sound" : "tampered");
    transfer::StreamingImport import(target, "stream", options);
    for (std::size_t at = 0; at < text->size(); at += 64 << 10)
      import.feed(std::string_view(*text).substr(at, 64 << 10));
    const std::string outcome = error_of([&] { import.finish(); });
    EXPECT_GT(import.peak_held_bytes(), 0u);
    EXPECT_LE(import.peak_held_bytes(), options.limits.max_held_bytes + longest);
    if (sound) {
      EXPECT_EQ(outcome, "accepted");
      EXPECT_EQ(stored(), (std::array<std::size_t, 3>{40, 39, 3000}));
    } else {
      EXPECT_NE(outcome.find("content digest mismatch"), std::string::npos) << outcome;
      EXPECT_EQ(stored(), (std::array<std::size_t, 3>{0, 0, 0}));
    }
  }
}

// The check of ids shared by nodes and deletion records, made while the file
// streams (against the rows written, the rows held and the ids the target
// could not take), gives the whole-file reader's verdict wherever the ids
// stand, whatever their kind, and before a refusal of the target or a
// failed write.
TEST_F(ExportImportTest, SharedIdsAreFoundAsTheWholeFileReaderFindsThem) {
  const auto node_line = [](const Json& id) { return transfer::_dumps(Json{{"id", id}, {"record", "node"}}); };
  const auto tombstone_line = [](const Json& id, bool with_time = true) {
    Json t{{"id", id}, {"record", "tombstone"}};
    if (with_time) t["forgotten_at"] = "2026-02-01T00:00:00+00:00";
    return transfer::_dumps(t);
  };
  struct Case {
    const char* name;
    std::vector<std::string> first_nodes;  // before 1500 plain nodes
    std::vector<std::string> extra_nodes;  // after them
    std::vector<std::string> tombstones;
    bool target_has_memories;
    std::string message;  // the start of the outcome
  };
  const std::string both = "1 id(s) appear as BOTH a node and a tombstone";
  const std::vector<Case> cases = {
      {"a node written early", {}, {}, {tombstone_line(orvel::testing::num_id("n", 3))}, false, both},
      {"the last node, still held", {}, {}, {tombstone_line(orvel::testing::num_id("n", 1499))}, false, both},
      {"one id, twice a tombstone", {}, {}, {tombstone_line(orvel::testing::num_id("n", 2)),
                                             tombstone_line(orvel::testing::num_id("n", 2))}, false, both},
      {"a number id and its text", {}, {node_line(5)}, {tombstone_line("5")}, false, "accepted"},
      {"a number id twice", {}, {node_line(5)}, {tombstone_line(5, false)}, false, both},
      {"a text id, then its number, written early", {node_line("5"), node_line(5)}, {}, {tombstone_line("5")}, false,
       both},
      {"a text id without a time", {}, {}, {tombstone_line(orvel::testing::num_id("n", 7), false)}, false, both},
      {"no shared id", {}, {}, {tombstone_line("gone")}, false, "accepted"},
      {"a target with memories", {}, {}, {tombstone_line(orvel::testing::num_id("n", 9))}, true, both},
      // Its batch (n0 to n3 among it) fails to write long before the check.
      {"a node that fails to write", {node_line(Json::array({1}))}, {}, {tombstone_line(orvel::testing::num_id("n", 3))},
       false, both},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> body = c.first_nodes;
    for (int i = 0; i < 1500; ++i) body.push_back(node_line(orvel::testing::num_id("n", i)));
    body.insert(body.end(), c.extra_nodes.begin(), c.extra_nodes.end());
    body.insert(body.end(), c.tombstones.begin(), c.tombstones.end());
    const int nodes = 1500 + static_cast<int>(c.first_nodes.size() + c.extra_nodes.size());
    const int tombstones = static_cast<int>(c.tombstones.size());
    const std::string text = file_text(header_with_counts(nodes, 0, tombstones), body,
                                       {{"node_count", nodes}, {"edge_count", 0}, {"tombstone_count", tombstones}});
    const fs::path whole = dir_ / ("w" + std::to_string(n) + ".db");
    const fs::path streamed = dir_ / ("s" + std::to_string(n++) + ".db");
    if (c.target_has_memories) {
      fill_store(whole, {node("mine", "kept")});
      fill_store(streamed, {node("mine", "kept")});
    }
    const std::string expected =
        error_of([&] { transfer::import_verified(whole, transfer::_read_and_verify_bytes(text, "f")); });
    EXPECT_EQ(expected.rfind(c.message, 0), 0u) << expected;
    transfer::ImportOptions small;
    small.limits.max_held_bytes = 16 << 10;
    EXPECT_EQ(error_of([&] { stream_import(streamed, text, 4096, small); }), expected);
  }
}

// Nodes whose ids are one text and a number or truth value that the store
// keeps as that text ("5" and 5, "1" and true) share a row: whatever order
// they come in, and whether each is written as it comes or held until the
// end, the check against the deletion records gives the whole-file reader's
// verdict. A stored record whose data holds a float that JSON has no literal
// for (NaN, an infinity, which the writer spells out) is told apart as well.
TEST_F(ExportImportTest, TheSharedIdCheckAgreesWithTheWholeFileReaderInAnyOrder) {
  const auto node_line = [](const Json& id, Json extra = Json::object()) {
    extra["id"] = id;
    extra["record"] = "node";
    return transfer::_dumps(extra);
  };
  const auto tombstone_line = [](const Json& id) {
    Json t{{"id", id}, {"record", "tombstone"}};
    if (id.is_string()) t["forgotten_at"] = "2026-02-01T00:00:00+00:00";
    return transfer::_dumps(t);
  };
  struct Set {
    std::vector<std::string> records;  // taken in every order
    std::string verdict;               // the start of the whole-file reader's
  };
  const std::string both = "1 id(s) appear as BOTH a node and a tombstone";
  const std::vector<Set> sets = {
      {{node_line("5"), node_line(5), tombstone_line("5")}, both},
      {{node_line("5.0"), node_line(5.0), tombstone_line("5.0")}, both},
      {{node_line("1"), node_line(true), tombstone_line("1")}, both},
      {{node_line("5"), node_line(5), tombstone_line(5)}, both},
      {{node_line(5), node_line("x"), tombstone_line("5")}, "accepted"},
      {{node_line("5", {{"decay_rate", std::numeric_limits<double>::quiet_NaN()}}), node_line(5), tombstone_line("5")},
       both},
      {{node_line("5", {{"salience", {{"boost", -std::numeric_limits<double>::infinity()}}}}), node_line(5),
        tombstone_line("gone")},
       "accepted"},
  };
  transfer::ImportOptions each_record;  // every record written as it comes
  each_record.limits.max_held_bytes = 2;
  transfer::ImportOptions held;
  int n = 0;
  for (const auto& set : sets) {
    std::vector<std::size_t> order = {0, 1, 2};
    do {
      std::vector<std::string> body;
      std::string shown;
      for (const std::size_t i : order) {
        body.push_back(set.records[i]);
        shown += set.records[i] + " ";
      }
      SCOPED_TRACE(shown);
      const std::string text = file_text(header_with_counts(2, 0, 1), body,
                                         {{"node_count", 2}, {"edge_count", 0}, {"tombstone_count", 1}});
      const std::string expected = error_of(
          [&] { transfer::import_verified(dir_ / ("w" + std::to_string(n) + ".db"), transfer::_read_and_verify_bytes(text, "f")); });
      EXPECT_EQ(expected.rfind(set.verdict, 0), 0u) << expected;
      for (const auto* options : {&each_record, &held}) {
        const fs::path streamed = dir_ / ("s" + std::to_string(n++) + ".db");
        EXPECT_EQ(error_of([&] { stream_import(streamed, text, 7, *options); }), expected)
            << (options == &held ? "held" : "each written");
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// An import's result never depends on the order of the file's records:
// edges before their nodes, or mixed in among them, import as the writer's
// order does, whether the file streams through a small byte budget or is
// read whole. An edge naming a node the file does not hold is refused in
// words, with nothing imported.
TEST_F(ExportImportTest, RecordsImportTheSameInAnyOrder) {
  std::vector<std::string> nodes, edges;
  for (int i = 0; i < 600; ++i)
    nodes.push_back(transfer::_dumps(node(orvel::testing::num_id("n", i), "memory " + std::to_string(i),
                                          {{"record", "node"}})));
  for (int i = 0; i < 20; ++i) {
    Json e = edge(orvel::testing::num_id("e", i), orvel::testing::num_id("n", 599 - i), orvel::testing::num_id("n", i));
    e["record"] = "edge";
    edges.push_back(transfer::_dumps(e));
  }
  const std::string tombstone = "{\"forgotten_at\":\"2026-02-01T00:00:00+00:00\",\"id\":\"gone\",\"record\":\"tombstone\"}";
  const Json counts = {{"node_count", 600}, {"edge_count", 20}, {"tombstone_count", 1}};
  const auto file_of = [&](std::vector<std::string> body) {
    return file_text(header_with_counts(600, 20, 1), body, counts);
  };
  std::vector<std::string> writer = nodes, edges_first = edges, mixed;
  writer.insert(writer.end(), edges.begin(), edges.end());
  writer.push_back(tombstone);
  edges_first.push_back(tombstone);
  edges_first.insert(edges_first.end(), nodes.rbegin(), nodes.rend());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i % 30 == 0) mixed.push_back(edges[i / 30]);
    mixed.push_back(nodes[i]);
  }
  mixed.push_back(tombstone);

  // The rows of a store in a fixed order, to compare stores.
  const auto rows_of = [](const fs::path& db) {
    storage::sqlite::Connection c(db.string());
    std::string rows;
    for (const char* sql : {"SELECT id, data FROM nodes ORDER BY id", "SELECT id, source_node, target_node, data "
                                                                      "FROM edges ORDER BY id",
                            "SELECT node_id, forgotten_at FROM tombstones ORDER BY node_id"})
      for (const auto& row : c.query(sql))
        for (const auto& v : row) rows += (std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "?") + "|";
    return rows;
  };
  transfer::ImportOptions small;
  small.limits.max_held_bytes = 8 << 10;  // flushes every few records
  const fs::path reference = dir_ / "reference.db";
  stream_import(reference, file_of(writer), 4096);
  const std::string expected = rows_of(reference);
  int n = 0;
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"edges first", edges_first}, {"mixed", mixed}, {"writer's order", writer}}) {
    SCOPED_TRACE(name);
    const std::string text = file_of(body);
    const fs::path streamed = dir_ / ("s" + std::to_string(n) + ".db");
    const transfer::ImportResult r = stream_import(streamed, text, 1000, small);
    EXPECT_EQ(r.node_count, 600);
    EXPECT_EQ(r.edge_count, 20);
    EXPECT_EQ(rows_of(streamed), expected);
    const fs::path whole = dir_ / ("w" + std::to_string(n++) + ".db");
    transfer::import_verified(whole, transfer::_read_and_verify_bytes(text, "whole"));
    EXPECT_EQ(rows_of(whole), expected);
  }
  // Once an import has ended, the store's writes check links again.
  {
    auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(reference.string());
    backend->begin_raw_import();
    backend->end_raw_import(false);
    EXPECT_NE(error_of([&] { backend->save_edges_raw_bulk({edge("e-x", "nowhere", "n0")}); }).find("FOREIGN KEY"),
              std::string::npos);
    backend->close();
  }

  // A link to a memory the file does not hold, wherever it stands.
  std::vector<std::string> dangling = edges_first;
  Json lost = edge("e-lost", orvel::testing::num_id("n", 0), "nowhere");
  lost["record"] = "edge";
  dangling[0] = transfer::_dumps(lost);
  const std::string text = file_of(dangling);
  const std::string message =
      "1 link(s) point at memories the file does not hold (for example 'e-lost' -> 'nowhere') -- the file is "
      "incomplete, so nothing was imported";
  const fs::path target = dir_ / "dangling" / "orvel_memory.db";
  EXPECT_EQ(error_of([&] { stream_import(target, text, 1000, small); }), message);
  EXPECT_FALSE(fs::exists(target));
  fill_store(target, {});
  EXPECT_EQ(error_of([&] { transfer::import_verified(target, transfer::_read_and_verify_bytes(text, "whole")); }),
            message);
  auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(target.string());
  EXPECT_EQ(backend->count_nodes() + backend->count_edges(), 0);
  backend->close();
  dir_.write("dangling.jsonl", text);
  const auto r = run_cli({"import", "--db", (dir_ / "cli" / "orvel_memory.db").string(), "--in",
                          (dir_ / "dangling.jsonl").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(lines_of(r.err).back(), "[error] " + message);
}

// Lines that parse into many small values: each line is counted by what its
// parse takes, so what the import holds stays within the budget and the
// parse of one line, and a line whose parse would take more than a line is
// given is refused, naming it, before the digest is looked at; both readers
// refuse alike. The shapes of hostile files (gzip, header and footer well
// formed, the digest wrong) at a thousandth of their size, under limits
// lowered likewise.
TEST_F(ExportImportTest, ALineThatParsesIntoTooMuchIsRefusedAndTheBudgetHolds) {
  transfer::ImportOptions small;
  small.limits.max_line_bytes = 64 << 10;
  small.limits.max_line_parse_bytes = 256 << 10;
  small.limits.max_held_bytes = 64 << 10;
  const auto empty_lists = [](std::size_t bytes) {
    std::string list = "[[]";
    while (list.size() + 4 < bytes) list += ",[]";
    return list + "]";
  };
  const auto with_x = [](std::string line, const std::string& x) {
    return line.insert(line.size() - 1, ",\"x\":" + x);
  };
  const auto body_line = [&](const char* kind, int i, const std::string& x) {
    Json record{{"id", orvel::testing::num_id("r", i)}, {"record", kind}};
    if (std::string(kind) == "tombstone") record["forgotten_at"] = "2026-02-01T00:00:00+00:00";
    if (std::string(kind) == "edge") record["source_node"] = record["target_node"] = "r0";
    return with_x(transfer::_dumps(record), x);
  };
  struct Shape {
    std::string name;
    int nodes = 0;
    std::vector<std::string> body;
    std::string header_x, footer_x, before_body;
    std::string message;
  };
  const std::string digest =
      "content digest mismatch: the file is corrupt or was tampered with, so nothing was imported";
  const auto too_much = [](int line) {
    return "import file line " + std::to_string(line) +
           " would take more than 262144 bytes of memory once parsed, the most this tool gives one line; nothing was "
           "imported";
  };
  const std::string near_the_cap = empty_lists(60 << 10);
  std::vector<Shape> shapes = {
      {"2,000 node lines of 1 KiB", 2000, {}, "", "", "", digest},
      {"30 node lines of 4 KiB", 30, {}, "", "", "", digest},
      {"a node line near the line cap", 1, {body_line("node", 0, near_the_cap)}, "", "", "", too_much(2)},
      {"three such node lines", 3, {}, "", "", "", too_much(2)},
      {"the header carrying such a list", 0, {}, near_the_cap, "", "", too_much(1)},
      {"the footer carrying it", 0, {}, "", near_the_cap, "", too_much(2)},
      {"an edge line carrying it", 0, {body_line("edge", 0, near_the_cap)}, "", "", "", too_much(2)},
      {"a deletion record carrying it, after blank lines", 0, {body_line("tombstone", 0, near_the_cap)}, "", "",
       "\n \n", too_much(4)},
  };
  for (int i = 0; i < 2000; ++i) shapes[0].body.push_back(body_line("node", i, empty_lists(1 << 10)));
  for (int i = 0; i < 30; ++i) shapes[1].body.push_back(body_line("node", i, empty_lists(4 << 10)));
  for (int i = 0; i < 3; ++i) shapes[3].body.push_back(body_line("node", i, near_the_cap));

  const fs::path target = dir_ / "orvel_memory.db";
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::string text = with_x(header_with_counts(shape.nodes, 0, 0), shape.header_x.empty() ? "0" : shape.header_x);
    text += "\n" + shape.before_body;
    for (const auto& line : shape.body) text += line + "\n";
    Json footer{{"edge_count", 0}, {"node_count", shape.nodes}, {"record", "footer"},
                {"sha256", std::string(64, '0')}, {"tombstone_count", 0}};
    text += with_x(transfer::_dumps(footer), shape.footer_x.empty() ? "0" : shape.footer_x) + "\n";
    const std::string file = gzip(text);
    ASSERT_LT(file.size(), text.size() / 50);

    const std::string whole = error_of([&] { transfer::_read_and_verify_bytes(file, "stream", small.limits); });
    EXPECT_EQ(whole, shape.message);
    transfer::StreamingImport import(target, "stream", small);
    const std::string streamed = error_of([&] {
      for (std::size_t at = 0; at < file.size(); at += 4096) import.feed(std::string_view(file).substr(at, 4096));
      import.finish();
    });
    EXPECT_EQ(streamed, whole);
    EXPECT_LE(import.peak_held_bytes(), small.limits.max_held_bytes + small.limits.max_line_parse_bytes);
    // An accepted line is held as what its parse takes (for 4 KiB of empty
    // lists more than the budget), not as its length.
    if (shape.message == digest) {
      std::uint64_t parsed = 0;
      base::loads_bounded(shape.body.back(), std::uint64_t{1} << 30, &parsed);
      EXPECT_GE(import.peak_held_bytes(), parsed);
    }
    EXPECT_FALSE(fs::exists(target));
  }
  // Refused in file order among the other faults of a line, as its parse
  // error would be.
  const std::string fine = body_line("node", 1, "0");
  const std::string listed = body_line("node", 2, near_the_cap);
  const Json counts = {{"node_count", 2}, {"edge_count", 0}};
  std::string bad_footer = file_text(header_with_counts(2, 0, 0), {listed, fine}, counts);
  bad_footer.replace(bad_footer.rfind("\"footer\""), 8, "\"footnote\"");
  const std::vector<std::pair<std::string, std::string>> orders = {
      {file_text(header_with_counts(2, 0, 0), {"{\"id\":", listed}, counts), "corrupt record line: "},
      {file_text(header_with_counts(2, 0, 0), {listed, "{\"id\":"}, counts), too_much(2)},
      {bad_footer, "missing or invalid footer"},
      {file_text("{\"record\":\"header\"}", {listed, fine}, counts), "not an orvel-export file"},
  };
  for (const auto& [text, message] : orders) {
    SCOPED_TRACE(message);
    const std::string whole = error_of([&] { transfer::_read_and_verify_bytes(text, "stream", small.limits); });
    EXPECT_EQ(whole.rfind(message, 0), 0u) << whole;
    EXPECT_EQ(error_of([&] { stream_import(target, text, 4096, small); }), whole);
  }
}

// The hostile files of deletion records and of a long header, at a
// thousandth of their size under limits lowered likewise: deletion records
// carrying thousands of switch record identities, or ids near the line cap,
// whose sum passes the budget many times over, and a header and a line each
// parsing near a line's allowance. The import holds no more than its budget
// and one line's parse (a header holds its parse to the end: what it takes
// beyond the budget comes off each later line's), and both readers refuse
// alike or import alike.
TEST_F(ExportImportTest, DeletionRecordsAndTheHeaderHoldNoMoreThanTheBudgetAndOneLine) {
  transfer::ImportOptions small;
  small.limits.max_line_bytes = 64 << 10;
  small.limits.max_line_parse_bytes = 256 << 10;
  small.limits.max_held_bytes = 64 << 10;
  const std::uint64_t allowance = small.limits.max_line_parse_bytes;
  const auto parse_bytes = [](const std::string& line) {
    std::uint64_t bytes = 0;
    base::loads_bounded(line, std::uint64_t{1} << 30, &bytes);
    return bytes;
  };
  // `line(n)` with the most n whose parse stays within `most`.
  const auto widest = [&](const std::function<std::string(std::size_t)>& line, std::uint64_t most) {
    const auto fits = [&](std::size_t n) {
      try {
        base::loads_bounded(line(n), most);
        return true;
      } catch (const base::JsonTooLarge&) {
        return false;
      }
    };
    std::size_t lo = 1, hi = 1 << 16;
    while (lo + 1 < hi) {
      const std::size_t mid = (lo + hi) / 2;
      (fits(mid) ? lo : hi) = mid;
    }
    return line(lo);
  };
  const auto listed = [](const std::string& item, std::size_t n) {
    std::string list = "[" + item;
    for (std::size_t i = 1; i < n; ++i) list += "," + item;
    return list + "]";
  };
  const auto with_x = [](std::string line, const std::string& x) {
    return line.insert(line.size() - 1, ",\"x\":" + x);
  };
  const auto tombstone = [](const std::string& id, Json identities) {
    Json t{{"forgotten_at", "2026-02-01T00:00:00+00:00"}, {"id", id}, {"record", "tombstone"}};
    if (!identities.is_null()) t["switch_records"] = std::move(identities);
    return transfer::_dumps(t);
  };
  const auto node_with = [&](std::size_t n) {
    return with_x(transfer::_dumps(node("n1", "c", {{"record", "node"}})), listed("[]", n));
  };
  const auto header_with = [&](std::size_t n) { return with_x(header_with_counts(1, 0, 0), listed("[]", n)); };

  struct Shape {
    std::string name;
    std::string header;
    std::vector<std::string> body;
    bool digest_right;
    std::string message;  // "accepted", or the refusal
    bool many = false;    // the lines together take many times the budget
  };
  std::vector<Shape> shapes;
  {
    std::vector<std::string> body;
    for (int i = 0; i < 16; ++i)
      body.push_back(widest([&](std::size_t n) {
        return tombstone(orvel::testing::num_id("t", i), base::loads(listed("\"" + std::string(16, 'a') + "\"", n)));
      }, allowance));
    shapes.push_back({"16 deletion records of switch identities, the digest wrong", header_with_counts(0, 0, 16), body,
                      false, "content digest mismatch: the file is corrupt or was tampered with, so nothing was imported",
                      true});
    shapes.push_back({"the same with its digest right", header_with_counts(0, 0, 16), body, true, "accepted", true});
  }
  {
    std::vector<std::string> body;
    for (int i = 0; i < 17; ++i)
      body.push_back(tombstone(orvel::testing::num_id("t", i) + std::string((63 << 10), 'i'), nullptr));
    shapes.push_back({"17 deletion records with ids near the line cap", header_with_counts(0, 0, 17), body, true,
                      "accepted", true});
  }
  const std::string wide_header = widest(header_with, allowance);
  const std::uint64_t left = allowance - (parse_bytes(wide_header) - small.limits.max_held_bytes);
  shapes.push_back({"a header and a node line, each near a line's allowance", wide_header,
                    {widest(node_with, allowance)}, true,
                    "import file line 2 would take more than " + std::to_string(left) +
                        " bytes of memory once parsed, the most this tool gives one line; nothing was imported"});
  shapes.push_back({"such a header and a node line near what it leaves", wide_header, {widest(node_with, left)}, true,
                    "accepted"});
  shapes.push_back({"a header within the budget and a node line near the allowance",
                    widest(header_with, small.limits.max_held_bytes), {widest(node_with, allowance)}, true,
                    "accepted"});

  int n = 0;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::uint64_t sum = parse_bytes(shape.header);
    // At least what the texts of the largest deletion record take once kept
    // (each identity once).
    std::uint64_t largest = 0;
    for (const auto& line : shape.body) {
      sum += parse_bytes(line);
      const Json record = base::loads(line);
      if (record["record"] != "tombstone") continue;
      std::uint64_t texts = record["id"].get<std::string>().size();
      std::set<std::string> kept;
      for (const auto& identity : record.value("switch_records", Json::array()))
        if (kept.insert(identity.get<std::string>()).second)
          texts += sizeof(std::string) + identity.get<std::string>().size();
      largest = std::max(largest, texts);
    }
    if (shape.many) {
      EXPECT_GT(sum, 3 * (small.limits.max_held_bytes + allowance));
    }
    const Json header = base::loads(shape.header);
    Json footer = {{"node_count", header["node_count"]}, {"edge_count", 0},
                   {"tombstone_count", header["tombstone_count"]}};
    if (!shape.digest_right) footer["sha256"] = std::string(64, '0');
    const std::string file = gzip(file_text(shape.header, shape.body, footer));

    const fs::path whole = dir_ / ("w" + std::to_string(n)) / "orvel_memory.db";
    const std::string read_whole = error_of([&] {
      transfer::import_verified(whole, transfer::_read_and_verify_bytes(file, "stream", small.limits), small);
    });
    EXPECT_EQ(read_whole, shape.message);
    const fs::path streamed = dir_ / ("s" + std::to_string(n++)) / "orvel_memory.db";
    transfer::StreamingImport import(streamed, "stream", small);
    const std::string read_streaming = error_of([&] {
      for (std::size_t at = 0; at < file.size(); at += 4096) import.feed(std::string_view(file).substr(at, 4096));
      import.finish();
    });
    EXPECT_EQ(read_streaming, shape.message);
    // The deletion records are counted as they are held, and written before
    // they pass the budget.
    EXPECT_GE(import.peak_held_bytes(), largest);
    EXPECT_LE(import.peak_held_bytes(), small.limits.max_held_bytes + allowance);
    ASSERT_EQ(fs::exists(streamed), shape.message == "accepted");
    if (shape.message != "accepted") continue;
    auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(streamed.string());
    EXPECT_EQ(backend->load_tombstones().size() + backend->count_nodes(), shape.body.size());
    backend->close();
  }
}

// The writer's own longest lines are imported under limits lowered as in
// the test above: a text at the line cap, a vector of 1,024 floats, and
// lists of ids filling the line in each field that holds them.
TEST_F(ExportImportTest, TheWritersLongestLinesAreImportedUnderLoweredLimits) {
  transfer::ImportOptions small;
  small.limits.max_line_bytes = 64 << 10;
  small.limits.max_line_parse_bytes = 256 << 10;
  small.limits.max_held_bytes = 64 << 10;
  const std::size_t room = small.limits.max_line_bytes - (3 << 10);  // beside the rest of the record
  const auto ids = [room](const std::string& prefix) {
    std::vector<std::string> list;
    for (std::size_t used = 0; used + 40 + prefix.size() < room; used += 39 + prefix.size())
      list.push_back(prefix + base::uuid4());
    return list;
  };
  const auto record = [](const std::string& content) {
    Json r = core::MemoryNode::create(content)->to_dict();
    r.erase("record");
    return r;
  };
  std::vector<Json> nodes;
  nodes.push_back(record(std::string(room, 'x')));
  nodes.push_back(record("a vector"));
  std::vector<double> vector(1024);
  for (std::size_t i = 0; i < vector.size(); ++i)
    vector[i] = -1.0 + 2.0 * static_cast<double>(i * 7919 % 1024) / 1023.0 + 1e-9;
  nodes.back()["content_embedding"] = vector;
  nodes.push_back(record("derived"));
  nodes.back()["provenance"]["derived_from"] = ids("");
  nodes.push_back(record("chained"));
  nodes.back()["provenance"]["provenance_chain"] = ids("");
  nodes.push_back(record("switched"));
  nodes.back()["provenance"]["switch_records"] = ids("imported_from=mem0 source_id=");
  nodes.push_back(record("named"));
  nodes.back()["context"]["entities"] = ids("");
  storage::TombstoneEntry gone{base::uuid4(), "2026-02-01T00:00:00+00:00", ids("imported_from=mem0 source_id=")};
  fill_store(store(), nodes, {}, {gone});
  const fs::path file = dir_ / "long.jsonl.gz";
  transfer::export_store(store(), file);
  std::size_t longest = 0;
  for (const auto& line : lines_of(gunzip(platform::read_file(file)))) longest = std::max(longest, line.size());
  EXPECT_GT(longest, small.limits.max_line_bytes * 9 / 10);
  EXPECT_LT(longest, small.limits.max_line_bytes);

  EXPECT_EQ(transfer::_read_and_verify(file, small.limits).nodes.size(), nodes.size());
  const fs::path target = dir_ / "imported" / "orvel_memory.db";
  const auto result = transfer::import_store(target, file, small);
  EXPECT_EQ(result.node_count, static_cast<std::int64_t>(nodes.size()));
  EXPECT_EQ(result.tombstone_count, 1);
  const fs::path again = dir_ / "again.jsonl.gz";
  transfer::export_store(target, again);
  EXPECT_EQ(body_and_footer(again), body_and_footer(file));
}

// Deletion records go into the target as they come, like the other
// records, so the import holds no more of them than its budget however many
// a file brings: a store's export with thousands of them, each with its
// switch record identities, imports under a budget a small part of what
// they take and exports again as it was, through both readers. A repeated
// one is read and counted, and stored once. One without a usable pair still
// takes part in the checks and fails the import as the whole-file import
// fails it.
TEST_F(ExportImportTest, ManyDeletionRecordsAreWrittenAsTheyComeWithinTheBudget) {
  std::vector<Json> nodes;
  for (int i = 0; i < 300; ++i) nodes.push_back(node(orvel::testing::num_id("n", i), "memory " + std::to_string(i)));
  std::vector<storage::TombstoneEntry> gone;
  std::uint64_t identity_bytes = 0;
  for (int i = 0; i < 5000; ++i) {
    storage::TombstoneEntry t{base::uuid4(), "2026-02-01T00:00:00+00:00"};
    for (int k = 0; k < 10; ++k) t.switch_records.push_back("imported_from=mem0 source_id=" + base::uuid4());
    for (const auto& identity : t.switch_records) identity_bytes += identity.size();
    gone.push_back(std::move(t));
  }
  fill_store(store(), nodes, {}, gone);
  const fs::path file = dir_ / "many.jsonl.gz";
  transfer::export_store(store(), file);
  transfer::ImportOptions small;
  small.limits.max_line_bytes = 64 << 10;
  small.limits.max_line_parse_bytes = 256 << 10;
  small.limits.max_held_bytes = 64 << 10;
  ASSERT_GT(identity_bytes, 40 * small.limits.max_held_bytes);

  const fs::path streamed = dir_ / "streamed" / "orvel_memory.db";
  const std::string bytes = platform::read_file(file);
  transfer::StreamingImport import(streamed, "stream", small);
  for (std::size_t at = 0; at < bytes.size(); at += 64 << 10) import.feed(std::string_view(bytes).substr(at, 64 << 10));
  const transfer::ImportResult result = import.finish();
  EXPECT_EQ(result.node_count, 300);
  EXPECT_EQ(result.tombstone_count, 5000);
  EXPECT_LE(import.peak_held_bytes(), small.limits.max_held_bytes + small.limits.max_line_parse_bytes);
  const fs::path whole = dir_ / "whole-many.db";
  EXPECT_EQ(transfer::import_verified(whole, transfer::_read_and_verify(file, small.limits), small).tombstone_count,
            5000);
  for (const auto& imported : {streamed, whole}) {
    SCOPED_TRACE(imported.string());
    const fs::path again = dir_ / "again.jsonl.gz";
    transfer::export_store(imported, again);
    EXPECT_EQ(body_and_footer(again), body_and_footer(file));
  }

  std::vector<std::string> body;
  for (int i = 0; i < 20000; ++i)
    body.push_back(transfer::_dumps(Json{{"forgotten_at", "2026-02-01T00:00:00+00:00"},
                                         {"id", orvel::testing::num_id("t", i)},
                                         {"extra", "kept out"},
                                         {"record", "tombstone"}}));
  body.push_back(body.front());  // a repeat: read and counted, stored once
  const std::string text = file_text(header_with_counts(0, 0, 20001), body,
                                     {{"node_count", 0}, {"edge_count", 0}, {"tombstone_count", 20001}});
  EXPECT_EQ(stream_import(dir_ / "all.db", text, 4096, small).tombstone_count, 20000);
  EXPECT_EQ(transfer::_read_and_verify_bytes(text, "s", small.limits).tombstones.size(), 20001u);

  const std::string x_node = "{\"id\":\"x\",\"record\":\"node\"}";
  const Json one_each = {{"node_count", 1}, {"edge_count", 0}, {"tombstone_count", 1}};
  const Json one_tombstone = {{"node_count", 0}, {"edge_count", 0}, {"tombstone_count", 1}};
  const std::vector<RefusalCase> cases = {
      {"no time, the id of a node",
       file_text(header_with_counts(1, 0, 1), {x_node, "{\"id\":\"x\",\"record\":\"tombstone\"}"}, one_each),
       "1 id(s) appear as BOTH a node and a tombstone"},
      {"no id, a node without one",
       file_text(header_with_counts(1, 0, 1),
                 {"{\"record\":\"node\"}", "{\"forgotten_at\":\"t\",\"record\":\"tombstone\"}"}, one_each),
       "1 id(s) appear as BOTH a node and a tombstone"},
      {"no time",
       file_text(header_with_counts(0, 0, 1), {"{\"id\":\"y\",\"record\":\"tombstone\"}"}, one_tombstone),
       "a tombstone record has no text 'forgotten_at'"},
      {"a number for an id",
       file_text(header_with_counts(0, 0, 1), {"{\"forgotten_at\":\"t\",\"id\":5,\"record\":\"tombstone\"}"},
                 one_tombstone),
       "a tombstone record has no text 'id'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole =
        error_of([&] { transfer::import_verified(dir_ / "whole.db", transfer::_read_and_verify_bytes(c.bytes, "s")); });
    EXPECT_NE(whole.find(c.message), std::string::npos) << whole;
    EXPECT_EQ(error_of([&] { stream_import(dir_ / "stream.db", c.bytes, 7); }), whole);
    EXPECT_FALSE(fs::exists(dir_ / "stream.db"));
    fs::remove(dir_ / "whole.db");
  }
}

// Writes a gzip stream into a pipe, flushing on request so the reader gets
// everything written so far.
class PipeGzipWriter {
 public:
  // Opens the pipe for writing once a reader has it open (up to a minute).
  explicit PipeGzipWriter(const fs::path& fifo) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    deflateInit2(&z_, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  }
  ~PipeGzipWriter() {
    deflateEnd(&z_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  std::uint64_t written() const { return written_; }
  void write(const std::string& text, int flush = Z_NO_FLUSH) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    written_ += text.size();
    std::string out(1 << 16, '\0');
    do {
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(out.size());
      deflate(&z_, flush);
      const std::size_t n = out.size() - z_.avail_out;
      for (std::size_t at = 0; at < n && fd_ >= 0;) {
        const ssize_t put = ::write(fd_, out.data() + at, n - at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {  // the reader is gone
          ::close(fd_);
          fd_ = -1;
          break;
        }
        at += static_cast<std::size_t>(put);
      }
    } while (z_.avail_out == 0);
  }

 private:
  int fd_ = -1;
  z_stream z_{};
  std::uint64_t written_ = 0;
};

class ImportConcurrency : public ExportImportTest {};

// A small compressed file that inflates past the cap, read through a pipe:
// the import checks and stores the records while the file is still being
// written (the target appears before the writer goes on), and is refused at
// the cap with nothing left behind; the text past the cap is never inflated.
TEST_F(ImportConcurrency, ACompressedFileThatInflatesPastTheCapIsRefusedAsItStreams) {
  platform::ignore_sigpipe();
  const fs::path fifo = dir_ / "bomb.jsonl.gz";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path target = dir_ / "t" / "orvel_memory.db";
  transfer::ImportOptions options;
  options.limits.max_bytes = std::uint64_t{12} << 20;
  std::atomic<bool> target_seen_while_writing{false};
  std::thread writer([&] {
    PipeGzipWriter out(fifo);
    if (!out.open()) return;
    out.write(header_with_counts(100000, 0, 0) + "\n");
    const std::string filler(2000, 'a');
    long long n = 0;
    const auto nodes_until = [&](std::uint64_t bytes) {
      while (out.open() && out.written() < bytes)
        out.write(transfer::_dumps(Json{{"id", orvel::testing::num_id("n", n++)}, {"content", filler}, {"record", "node"}}) +
                  "\n");
    };
    nodes_until(std::uint64_t{9} << 20);
    out.write("", Z_SYNC_FLUSH);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(target) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    target_seen_while_writing = fs::exists(target);
    nodes_until(std::uint64_t{16} << 20);
    out.write("", Z_FINISH);
  });
  const std::string error = error_of([&] { transfer::import_store(target, fifo, options); });
  writer.join();
  EXPECT_TRUE(target_seen_while_writing.load()) << "the import waited for the whole file";
  EXPECT_EQ(error, "import file is larger than 12582912 bytes once decompressed, the most this tool reads; nothing "
                   "was imported");
  EXPECT_FALSE(fs::exists(target.parent_path()));
}

// A record that fails to write after others went in: the import stops with
// its error and the target holds nothing, so the same import can run again.
TEST_F(ExportImportTest, AFailedWriteMidwayLeavesTheTargetEmpty) {
  transfer::VerifiedExport good;
  good.header = base::loads(header_with_counts(2, 1, 1));
  good.nodes = {node("a", "first"), node("b", "second")};
  good.edges = {edge("e1", "a", "b")};
  good.tombstones = {Json{{"id", "gone"}, {"forgotten_at", "2026-02-01T00:00:00+00:00"}}};
  struct Case {
    const char* name;
    std::function<void(transfer::VerifiedExport&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"edge", [](transfer::VerifiedExport& c) { c.edges.push_back(Json{{"id", "e2"}, {"target_node", "a"}}); },
       "source_node"},
      {"tombstone", [](transfer::VerifiedExport& c) { c.tombstones.push_back(Json{{"id", "later"}}); }, "forgotten_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / (std::string(c.name) + ".db");
    transfer::VerifiedExport spoiled = good;
    c.spoil(spoiled);
    try {
      transfer::import_verified(target, spoiled);
      ADD_FAILURE() << "the import succeeded";
    } catch (const base::Error& exc) {
      EXPECT_NE(std::string(exc.what()).find(c.error), std::string::npos) << exc.what();
    }
    {
      auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(target.string());
      EXPECT_EQ(backend->count_nodes(), 0);
      EXPECT_EQ(backend->count_edges(), 0);
      EXPECT_TRUE(backend->load_tombstones().empty());
      backend->close();
    }
    const transfer::ImportResult again = transfer::import_verified(target, good);
    EXPECT_EQ(again.node_count, 2);
    EXPECT_EQ(again.edge_count, 1);
    EXPECT_EQ(again.tombstone_count, 1);
  }
}

TEST_F(ExportImportTest, AMissingStoreIsReportedAndNothingIsWritten) {
  const auto r = run_cli({"export", "--db", (dir_ / "none.db").string(), "--out", (dir_ / "out" / "x").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "[error] store not found: " + (dir_ / "none.db").string() + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "out" / "x.gz"));
  EXPECT_FALSE(fs::exists(dir_ / "none.db"));
  if (fs::exists(dir_ / "out")) {
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));
  }
}

TEST_F(ExportImportTest, AnInterruptedExportLeavesNoTemporaryFileAndKeepsTheOldOutput) {
  fill_sample();
  dir_.write("out.jsonl.gz", "previous export");
  platform::raise_interrupt_flag();
  const auto r = run_cli({"export", "--db", store().string(), "--out", (dir_ / "out.jsonl.gz").string()});
  platform::clear_interrupt_flag();
  EXPECT_EQ(r.code, platform::EXIT_INTERRUPTED);
  EXPECT_EQ(platform::read_file(dir_ / "out.jsonl.gz"), "previous export");
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
}

// The folder of the output swapped for a link to another folder while the
// export runs (once its snapshot is made, or once the output is written
// under its temporary name): the export fails and says why, and neither the
// moved folder (where its work files were made) nor the link's target keeps
// a file of it; the earlier output stays as it was.
TEST_F(ExportImportTest, AFolderMovedDuringAnExportFailsItAndLeavesNothingOfItAnywhere) {
  fill_sample();
  struct Case {
    const char* name;
    bool snapshot;
    bool at_snapshot;  // moved once the snapshot is made, else before the rename
    bool command;      // through `orvel export`
  };
  const Case cases[] = {
      {"moved once the snapshot is made", true, true, false},
      {"moved before the rename, with a snapshot", true, false, false},
      {"moved before the rename, the store read itself", false, false, false},
      {"orvel export, moved before the rename", true, false, true},
  };
  const fs::path out = dir_ / "out";
  const fs::path moved = dir_ / "moved";
  const fs::path elsewhere = dir_ / "elsewhere";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& folder : {out, moved, elsewhere}) fs::remove_all(folder);
    fs::create_directories(out);
    fs::create_directories(elsewhere);
    platform::write_file_atomic(out / "s.jsonl.gz", "previous export");
    int swaps = 0;
    const auto swap = [&] {
      ++swaps;
      fs::rename(out, moved);
      fs::create_directory_symlink(elsewhere, out);
    };
    transfer::ExportSteps steps;
    (c.at_snapshot ? steps.snapshot_made : steps.before_rename) = swap;
    const std::string expected = out.string() +
                                 " was moved or replaced meanwhile: it no longer leads to the folder it named, so the "
                                 "export stopped; nothing was written";
    if (c.command) {
      CliSettings settings;
      settings.export_options.steps = &steps;
      const auto r = run_cli({"export", "--db", store().string(), "--out", (out / "s.jsonl").string()}, {}, settings);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "[error] export failed: " + expected + "\n");
      EXPECT_EQ(r.out, "");
    } else {
      transfer::ExportOptions options;
      options.snapshot_first = c.snapshot;
      options.steps = &steps;
      try {
        transfer::export_store(store(), out / "s.jsonl.gz", options);
        ADD_FAILURE() << "the export went through";
      } catch (const platform::FolderMoved& e) {
        EXPECT_EQ(std::string(e.what()), expected);
      }
    }
    EXPECT_EQ(swaps, 1);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(moved)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"s.jsonl.gz"});
    EXPECT_EQ(platform::read_file(moved / "s.jsonl.gz"), "previous export");
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

// The export's work files lie beside the output, named after it: one that
// would be the store read (or a file of it), another program's database or
// a store in use is refused as the output itself would be, and nothing is
// written; what killed exports left there (a body, a snapshot, an
// unfinished output under its temporary name) goes, and other files stay.
TEST_F(ExportImportTest, AnExportsWorkFilesNeverLandOnAStoreAndWhatKilledExportsLeftGoes) {
  fill_sample();
  const fs::path at = dir_ / "beside";
  struct Case {
    const char* name;
    std::string store_name;  // the store exported, in `at`
    std::string foreign;     // another database there, by this name
    bool in_use;             // the store `foreign` is in use
    std::string refusal;     // the start of the refusal after the path; empty: exported
  };
  const std::vector<Case> cases = {
      {"the store is named as the body", "s.jsonl.gz.body-tmp", "", false, " is the store itself"},
      {"the store is named as the snapshot", "s.jsonl.gz.snapshot-tmp.db", "", false, " is the store itself"},
      {"the store is named as the snapshot's log", "s.jsonl.gz.snapshot-tmp.db-wal", "", false,
       "-wal is the store itself"},
      {"another program's database as the body", "src.db", "s.jsonl.gz.body-tmp", false,
       " is an SQLite database (a store)"},
      {"a store in use as the snapshot", "src.db", "s.jsonl.gz.snapshot-tmp.db", true, " is a store in use"},
      {"a snapshot a killed export left", "src.db", "s.jsonl.gz.snapshot-tmp.db", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at);
    fs::create_directories(at);
    const fs::path db = at / c.store_name;
    fs::copy_file(store(), db);
    const std::string store_bytes = platform::read_file(db);
    std::optional<storage::StoreLock> held;
    if (!c.foreign.empty()) {
      fs::copy_file(store(), at / c.foreign);
      if (c.in_use) held.emplace(storage::StoreLock::acquire(at / c.foreign, "another program"));
    }
    const std::string foreign_bytes = c.foreign.empty() ? "" : platform::read_file(at / c.foreign);
    const auto r = run_cli({"export", "--db", db.string(), "--out", (at / "s.jsonl").string()});
    EXPECT_EQ(platform::read_file(db), store_bytes);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_FALSE(fs::exists(at / c.foreign));
      continue;
    }
    EXPECT_EQ(r.code, 1);
    const std::string work = c.foreign.empty() ? (at / c.store_name).string() : (at / c.foreign).string();
    const std::string named = c.store_name.ends_with("-wal") ? (at / "s.jsonl.gz.snapshot-tmp.db").string() : work;
    EXPECT_EQ(r.err.rfind("[error] " + named + c.refusal, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("(the export works in that file beside " + (at / "s.jsonl.gz").string() +
                         "), and an export never replaces a store or one of its files; nothing was written.\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(at / "s.jsonl.gz"));
    if (!c.foreign.empty()) {
      EXPECT_EQ(platform::read_file(at / c.foreign), foreign_bytes);
    }
  }

  // What killed exports left beside the output goes; their look-alikes stay.
  fs::remove_all(at);
  fs::create_directories(at);
  const std::vector<std::string> killed = {".s.jsonl.gz.tmp-0123456789ab", ".s.jsonl.gz.tmp-00000000beef",
                                           "s.jsonl.gz.body-tmp"};
  const std::vector<std::string> kept = {".s.jsonl.gz.tmp-notes", ".other.jsonl.gz.tmp-0123456789ab",
                                         ".s.jsonl.gz.tmp-0123456789ab.bak", "s.jsonl.gz.tmp-0123456789ab"};
  for (const auto& name : killed) platform::write_file_atomic(at / name, "a killed export's memories");
  for (const auto& name : kept) platform::write_file_atomic(at / name, "not an export's");
  orvel::testing::LogCapture logs;
  const auto r = run_cli({"export", "--db", store().string(), "--out", (at / "s.jsonl").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(at)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept;
  expected.push_back("s.jsonl.gz");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  for (const auto& name : {killed[0], killed[1]})
    EXPECT_EQ(logs.count(spdlog::level::warn, "removed " + (at / name).string() +
                                                  ", the unfinished output of an export that was killed while it "
                                                  "wrote it"),
              1u)
        << logs.text();
}

// Encrypted stores: an import under an encryption configuration leaves no
// plaintext in the file or its log, and an export of a store with damaged
// rows reports them and ends with 2.
class EncryptedExportTest : public ExportImportTest {
 protected:
  static constexpr const char* kCanary = "CANARY-7f3a-plaintext-memory";

  // An export of `n` memories that hold the canary, and one link.
  fs::path canary_export(int n) {
    std::vector<Json> nodes;
    for (int i = 0; i < n; ++i)
      nodes.push_back(node(orvel::testing::num_id("n", i), std::string(kCanary) + " " + std::to_string(i)));
    fill_store(store(), nodes, {edge("e", "n0", "n1")});
    transfer::ExportOptions plain;
    plain.snapshot_first = false;
    const fs::path file = dir_ / "x.jsonl.gz";
    transfer::export_store(store(), file, plain);
    return file;
  }
};

TEST_F(EncryptedExportTest, ImportEncryptsAndLeavesNoPlaintext) {
  canary_export(40);

  env_.env.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
  const fs::path target = dir_ / "enc" / "orvel_memory.db";
  // An empty store, and another connection that keeps its write-ahead log
  // from being removed when the import's connections close.
  fill_store(target, {});
  storage::sqlite::Connection keeper(target.string());
  keeper.query_one("SELECT count(*) FROM nodes");
  const auto r = run_cli({"import", "--db", target.string(), "--in", (dir_ / "x.jsonl.gz").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(fs::exists(fs::path(target.string() + "-wal")));
  // The key first: it is shown before the store's sealing commits.
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0].rfind("[important] the restored store is encrypted.", 0), 0u);
  EXPECT_EQ(lines[1].rfind("    ", 0), 0u);
  EXPECT_GT(lines[1].size(), 40u);
  EXPECT_EQ(lines[2], "[ok] imported 40 nodes and 1 edges into " + target.string() + " (encrypted_sqlite)");
  for (const char* suffix : {"", "-wal", "-journal"}) {
    fs::path file = target;
    file += suffix;
    if (!fs::exists(file)) continue;
    EXPECT_EQ(platform::read_file(file).find(kCanary), std::string::npos) << "plaintext in " << file;
  }

  // The encrypted store exports again with the passphrase, and by the
  // recovery key alone.
  const auto back = run_cli({"export", "--db", target.string(), "--out", (dir_ / "back.jsonl.gz").string()},
                            {}, test_settings());
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(body_and_footer(dir_ / "back.jsonl.gz").size(), 42u);
  env_.env.unset("ORVEL_STORAGE_PASSWORD");
  env_.env.set("ORVEL_RECOVERY_KEY", lines[1].substr(4));
  const auto by_key = run_cli({"export", "--db", target.string(), "--out", (dir_ / "key.jsonl.gz").string()});
  EXPECT_EQ(by_key.code, 0) << by_key.err;
  EXPECT_EQ(body_and_footer(dir_ / "back.jsonl.gz"), body_and_footer(dir_ / "key.jsonl.gz"));
}

// A clock whose reading stands for a step of the store's encryption: its
// `at`-th reading raises the interrupt flag (Ctrl+C), fails, or runs `act`.
class StepClock : public base::Clock {
 public:
  enum class Act { interrupt, fail };
  StepClock(int at, std::function<void()> act) : at_(at), act_(std::move(act)) {}
  StepClock(int at, Act act)
      : StepClock(at, [act] {
          if (act == Act::fail) throw base::Error("the disk went away");
          platform::raise_interrupt_flag();
        }) {}
  base::Timestamp now() const override {
    if (++readings_ == at_) act_();
    return base::Clock::now();
  }

 private:
  int at_;
  std::function<void()> act_;
  mutable int readings_ = 0;
};

// Ctrl+C or a failure at each step of an encrypted import: before the commit
// nothing is imported; after it the store is encrypted (its recovery key
// shown) or taken away again. The memories' text never stays in clear.
TEST_F(EncryptedExportTest, AnInterruptOrFailureAroundTheCommitNeverLeavesPlaintext) {
  const fs::path file = canary_export(30);
  env_.env.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");

  enum class Outcome { nothing, sealed, taken_away };
  struct Case {
    const char* name;
    int clock_at;  // 1: the key set-up before the encryption commits, 2: the check after it
    StepClock::Act clock_act;
    bool interrupt_in_probe;    // before the commit
    bool fail_in_probe;         // before the commit
    bool interrupt_in_scrub;    // after the encryption
    bool target_exists;         // an empty store is there before
    int code;
    Outcome outcome;
  };
  using A = StepClock::Act;
  const std::vector<Case> cases = {
      {"Ctrl+C in the hardware probe", 0, A::interrupt, true, false, false, false, 130, Outcome::nothing},
      {"the hardware probe fails", 0, A::interrupt, false, true, false, false, 1, Outcome::nothing},
      {"Ctrl+C while the key is set up", 1, A::interrupt, false, false, false, false, 130, Outcome::sealed},
      {"Ctrl+C while the encryption is checked", 2, A::interrupt, false, false, false, false, 130, Outcome::sealed},
      {"Ctrl+C while the free pages are cleared", 0, A::interrupt, false, false, true, false, 130, Outcome::sealed},
      {"Ctrl+C into an empty store that was there", 1, A::interrupt, false, false, false, true, 130, Outcome::sealed},
      {"the encryption fails", 1, A::fail, false, false, false, false, 1, Outcome::taken_away},
      {"the encryption fails in a store that was there", 1, A::fail, false, false, false, true, 1,
       Outcome::taken_away},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    const fs::path target = folder / "orvel_memory.db";
    if (c.target_exists) fill_store(target, {});
    StepClock clock(c.clock_at, c.clock_act);
    auto settings = test_settings();
    settings.import_options.unlock.encryption.clock = &clock;
    settings.import_options.unlock.fingerprint = [&c](std::string_view uuid) {
      if (c.interrupt_in_probe) {
        // As a real probe whose wait Ctrl+C ended.
        platform::raise_interrupt_flag();
        throw security::crypto::ProbeInterrupted("the hardware probe ['lsblk', '-dno', 'SERIAL'] was interrupted");
      }
      if (c.fail_in_probe) throw base::Error("no machine identity");
      return test_fingerprint(uuid);
    };
    settings.import_options.scrub_free_pages = [&c](const fs::path& db) {
      if (c.interrupt_in_scrub) platform::raise_interrupt_flag();
      storage::sqlite::Connection conn(db.string());
      conn.exec("VACUUM");
      conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    };
    const auto r = run_cli({"import", "--db", target.string(), "--in", file.string()}, {}, settings);
    platform::clear_interrupt_flag();
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_FALSE(any_file_holds(folder, kCanary)) << "plaintext under " << folder;
    switch (c.outcome) {
      case Outcome::nothing:
      case Outcome::taken_away:
        EXPECT_EQ(r.out, "");
        if (c.target_exists) {
          auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(target.string());
          EXPECT_EQ(backend->count_nodes() + backend->count_edges(), 0);
          backend->close();
        } else {
          EXPECT_FALSE(fs::exists(target));
        }
        if (c.fail_in_probe) {
          EXPECT_EQ(lines_of(r.err).back(),
                    "[error] could not encrypt the restored store: no machine identity. Nothing was imported.");
        }
        if (c.outcome == Outcome::taken_away) {
          EXPECT_NE(r.err.find("[error] could not encrypt the restored store: "), std::string::npos) << r.err;
          EXPECT_NE(r.err.find("Nothing was imported: the unencrypted copy was taken away again."),
                    std::string::npos)
              << r.err;
        }
        break;
      case Outcome::sealed: {
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[2], "[ok] imported 30 nodes and 1 edges into " + target.string() + " (encrypted_sqlite)");
        EXPECT_NE(r.err.find("[note] interrupted after the import was committed: " + target.string() +
                             " holds every record of the file, encrypted, and the recovery key above opens it."),
                  std::string::npos)
            << r.err;
        // The key shown opens the store.
        env_.env.unset("ORVEL_STORAGE_PASSWORD");
        env_.env.set("ORVEL_RECOVERY_KEY", lines[1].substr(4));
        const auto back = run_cli({"export", "--db", target.string(), "--out", (folder / "back").string()});
        EXPECT_EQ(back.code, 0) << back.err;
        env_.env.unset("ORVEL_RECOVERY_KEY");
        env_.env.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
        break;
      }
    }
  }
}

// When the encryption after the commit fails, the command says what became
// of the store, and no memory stays in clear where it claims otherwise: a
// store made through a link to nothing is taken away where it was written
// (the link stays as it was); one whose envelope went in all the same is
// kept, its old plaintext cleared away, and opens with the passphrase; one
// whose state cannot be read is kept and named. A link to nothing that the
// import succeeds through holds an owner-only store at its target.
TEST_F(EncryptedExportTest, AFailedEncryptionSaysWhatBecameOfTheStore) {
  const fs::path file = canary_export(30);
  env_.env.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");

  const auto fail = [] { throw base::Error("the disk went away"); };
  const std::string why = "[error] could not encrypt the restored store: Migration failed: the disk went away. ";
  struct Case {
    const char* name;
    bool through_link;  // the target path is a link to a store not made yet
    // An empty store is there, and another connection keeps its write-ahead
    // log from going away with the import's connections.
    bool kept_log;
    std::function<void(const fs::path& written)> act;
    int code;
    std::function<std::string(const fs::path& written)> last_error;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"a link to nothing, imported", true, false, [](const fs::path&) {}, 0, nullptr},
      {"a link to nothing, the encryption fails", true, false, [&](const fs::path&) { fail(); }, 1,
       [&](const fs::path&) { return why + "Nothing was imported: the unencrypted copy was taken away again."; }},
      {"the envelope went in all the same", false, true,
       [&](const fs::path& written) {
         transfer::_encrypt_target(written, test_unlock());
         fail();
       },
       1,
       [](const fs::path& written) {
         return "[error] encrypting the restored store failed (Migration failed: the disk went away), yet its "
                "encryption went in: " +
                written.string() +
                " is kept, encrypted, and your passphrase opens it, but its new recovery key was lost. Run 'orvel "
                "rotate-key' for it now to get a new recovery key, and save that one.";
       }},
      {"whether the envelope went in cannot be read", false, false,
       [&](const fs::path& written) {
         fs::rename(written, written.string() + ".aside");
         fail();
       },
       1,
       [&](const fs::path& written) {
         return why + "Whether " + written.string() +
                " was encrypted all the same could not be read (source store not found: " + written.string() +
                "), so it was kept: it may hold the memories unencrypted. Delete it (with its -wal and -shm files), "
                "or start the daemon on it with the passphrase set (on a terminal), which encrypts it.";
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / ("case" + std::to_string(n++));
    fs::create_directories(folder);
    const fs::path target = folder / "orvel_memory.db";
    fs::path written = target;
    if (c.through_link) {
      written = folder / "elsewhere" / "memories.db";
      fs::create_directories(written.parent_path());
      fs::create_symlink("elsewhere/memories.db", target);
    }
    std::optional<storage::sqlite::Connection> keeper;
    if (c.kept_log) {
      fill_store(target, {});
      keeper.emplace(target.string());
      keeper->query_one("SELECT count(*) FROM nodes");
    }
    // Its first reading is in the encryption's key set-up.
    StepClock clock(1, [&] { c.act(written); });
    auto settings = test_settings();
    settings.import_options.unlock.encryption.clock = &clock;
    const auto r = run_cli({"import", "--db", target.string(), "--in", file.string()}, {}, settings);
    EXPECT_EQ(r.code, c.code) << r.err;
    // The store moved aside is the test's doing, and the message says it may be in clear.
    if (!fs::exists(written.string() + ".aside")) {
      EXPECT_FALSE(any_file_holds(folder, kCanary)) << "plaintext under " << folder;
    }
    if (c.through_link) {
      EXPECT_TRUE(fs::is_symlink(target));
    }
    if (c.last_error) {
      EXPECT_EQ(lines_of(r.err).back(), c.last_error(written));
      EXPECT_EQ(r.out, "");
    }
    if (c.code == 0) {
      EXPECT_TRUE(cli::_store_is_encrypted(written));
      EXPECT_EQ(fs::status(written).permissions() & (fs::perms::group_all | fs::perms::others_all),
                fs::perms::none);
    } else if (c.through_link) {
      EXPECT_FALSE(fs::exists(written));
    } else if (fs::exists(written)) {
      // Kept, encrypted: the passphrase opens it.
      EXPECT_TRUE(cli::_store_is_encrypted(written));
      const auto back = run_cli({"export", "--db", written.string(), "--out", (folder / "back").string()});
      EXPECT_EQ(back.code, 0) << back.err;
    }
  }
}

TEST_F(EncryptedExportTest, DamagedRowsAreSkippedAndReported) {
  std::vector<Json> nodes;
  for (int i = 0; i < 15; ++i) nodes.push_back(node(orvel::testing::num_id("n", i), "memory"));
  fill_store(store(), nodes);
  env_.env.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
  transfer::_encrypt_target(store(), test_unlock());
  {
    storage::sqlite::Connection c(store().string());
    // Twelve rows sealed for another id no longer open.
    c.exec("UPDATE nodes SET data = (SELECT data FROM nodes WHERE id = 'n14') WHERE id NOT IN ('n0', 'n1', 'n14')");
    c.close();
  }
  const auto r = run_cli({"export", "--db", store().string(), "--out", (dir_ / "x.jsonl.gz").string()});
  EXPECT_EQ(r.code, 2);
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "[ok] exported 3 nodes and 0 edges to " + (dir_ / "x.jsonl.gz").string());
  const auto err = lines_of(r.err);
  ASSERT_EQ(err.size(), 11u) << r.err;
  EXPECT_EQ(err[0], "[warning] 12 record(s) could not be decrypted and were skipped (export is INCOMPLETE):");
  EXPECT_EQ(err[1].rfind("    n10: Decryption failed", 0), 0u) << err[1];
  // The incomplete file is consistent: it verifies.
  EXPECT_EQ(transfer::_read_and_verify(dir_ / "x.jsonl.gz").nodes.size(), 3u);
}

// ---- what an import writes, and stores that forgot -----------------------------------------------

std::uint64_t store_bytes(const fs::path& db) { return orvel::testing::store_and_log_bytes(db); }

// The uncompressed bytes of an export file.
std::uint64_t read_bytes_of(const fs::path& file) {
  const std::string bytes = platform::read_file(file);
  return bytes.rfind("\x1f\x8b", 0) == 0 ? gunzip(bytes).size() : bytes.size();
}

// Where an import or a restore leads, and how it ends: "accepted", or the
// refusal's text (as the command prints it, without "[error] ").
struct ImportRoad {
  std::string name;
  bool restore;
  bool encrypted;
};

class StoreBoundTest : public ExportImportTest {
 protected:
  static constexpr const char* kPassphrase = "correct horse battery";

  const std::vector<ImportRoad>& roads() const {
    static const std::vector<ImportRoad> all = {{"orvel import", false, false},
                                                {"orvel import, encrypted", false, true},
                                                {"restore", true, false},
                                                {"orvel restore, encrypted", true, true}};
    return all;
  }

  // Imports the export `file` (or restores the backup `container`) into
  // `target` under `limits` by `road`.
  std::string run_road(const ImportRoad& road, const fs::path& file, const fs::path& container, const fs::path& target,
                       const transfer::ReadLimits& limits,
                       std::function<void(const fs::path&)> before_seal = {}) {
    orvel::testing::EnvScope env;
    if (road.encrypted) env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
    transfer::ImportOptions options;
    options.limits = limits;
    options.unlock = test_unlock();
    options.before_seal = std::move(before_seal);
    // The one line the command writes beside the log's.
    const auto printed = [](const Captured& r) {
      if (r.code == 0) return std::string("accepted");
      std::vector<std::string> said;
      for (const auto& line : lines_of(r.err))
        if (line.rfind("[", 0) == 0) said.push_back(line);
      EXPECT_EQ(said.size(), 1u) << r.err;
      if (said.empty() || said.front().rfind("[error] ", 0) != 0) return r.err;
      return said.front().substr(8);
    };
    if (!road.restore) {
      CliSettings settings = test_settings();
      settings.import_options = options;
      return printed(run_cli({"import", "--db", target.string(), "--in", file.string()}, {}, settings));
    }
    if (!road.encrypted) return error_of([&] { backup::restore_backup(container, target, kPassphrase, {}, options); });
    CommandHandlers handlers;
    cli::BackupSettings settings = backup::testing::cheap_settings();
    settings.import_options = options;
    add_backup_handlers(handlers, settings);
    return printed(run_cli({"restore", "--db", target.string(), "--in", container.string()}, handlers));
  }

  // Whether the store a road made at `target` exports again as the body and
  // footer `first` of the file it came from (the digest line aside for an
  // encrypted store: the digest covers the source backend it names).
  void expect_exports_as(const ImportRoad& road, const fs::path& target, const std::vector<std::string>& first) {
    orvel::testing::EnvScope env;
    if (road.encrypted) env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
    transfer::ExportOptions plain;
    plain.compress = false;
    plain.unlock = test_unlock();
    const fs::path again = dir_ / ("again-" + std::to_string(++exported_again_) + ".jsonl");
    transfer::export_store(target, again, plain);
    auto lines = body_and_footer(again);
    if (road.encrypted && !first.empty()) lines.back() = first.back();
    EXPECT_EQ(lines, first);
  }
  int exported_again_ = 0;

  // The export and the backup of the store at `db`.
  std::pair<fs::path, fs::path> export_and_backup(const fs::path& db, const std::string& name) {
    const fs::path file = dir_ / (name + ".jsonl");
    transfer::ExportOptions plain;
    plain.compress = false;
    transfer::export_store(db, file, plain);
    const fs::path container = dir_ / (name + ".orvelbak");
    backup::write_backup(db, container, kPassphrase, backup::testing::cheap_write());
    return {file, container};
  }
};

// What an import writes is bounded by what it reads (scaled down here):
// counted as the records go in, the store and its log stay within 8 times
// the bytes read and 1 MiB besides, or the file is refused there, however
// few its lines, by an import and a restore alike, plaintext or encrypted,
// and nothing of the import is left. A memory's long id is kept once however
// many identities it has, so a line that gives a long id many identities is
// imported within the bound; one that lists thousands of tiny identities
// takes more beside each than the line gives it, and is refused. A line
// that lists an identity many times keeps it once, so such a file is
// written small: refused by its digest when that is wrong, imported when it
// is right. A genuine export imports within the bound. Where a file is
// imported, the most its store and log took at once stays within the bound.
TEST_F(StoreBoundTest, AFileThatWouldMakeTooLargeAStoreIsRefusedAsItGoes) {
  transfer::ReadLimits scaled;
  scaled.max_store_times_read = 8;
  scaled.max_store_extra_bytes = 1 << 20;
  const auto too_large = [](const ImportRoad& road) {
    return road.restore ? std::string("the backup would make the store more than 8 times the size of what was read; "
                                      "nothing was restored")
                        : std::string("import file would make the store more than 8 times the size of what was "
                                      "read; nothing was imported");
  };
  const std::string long_id(32 << 10, 'i');
  std::vector<std::string> distinct, tiny;
  for (int k = 0; k < 300; ++k) distinct.push_back("imported_from=mem0 source_id=0-" + std::to_string(k));
  const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int k = 0; k < 40000; ++k)
    tiny.push_back(std::string{digits[k / 1296 % 36], digits[k / 36 % 36], digits[k % 36]});

  struct Row {
    std::string name;
    std::function<void(const fs::path&)> fill;  // the source store, for the export and the backup
    bool refused;
  };
  const std::vector<Row> rows = {
      {"one node: a long id and many distinct identities",
       [&](const fs::path& db) {
         fill_store(db, {node(long_id, "one memory", {{"provenance", {{"switch_records", distinct}}}})});
       },
       false},
      {"the same as one tombstone",
       [&](const fs::path& db) { fill_store(db, {}, {}, {{long_id, "2026-02-01T00:00:00+00:00", distinct}}); },
       false},
      {"one node listing tens of thousands of tiny identities",
       [&](const fs::path& db) { fill_store(db, {node("n", "one memory", {{"provenance", {{"switch_records", tiny}}}})}); },
       true},
      {"the same as one tombstone", [&](const fs::path& db) { fill_store(db, {}, {}, {{"t", "2026-02-01T00:00:00+00:00", tiny}}); },
       true},
      {"a genuine store",
       [&](const fs::path& db) {
         std::vector<Json> nodes, edges;
         std::vector<storage::TombstoneEntry> tombstones;
         for (int i = 0; i < 200; ++i) {
           nodes.push_back(node(orvel::testing::num_id("n", i), "memory " + std::to_string(i),
                                {{"provenance", {{"switch_records", {"imported_from=mem0 source_id=n" +
                                                                     std::to_string(i)}}}}}));
           if (i > 0) edges.push_back(edge(orvel::testing::num_id("e", i), orvel::testing::num_id("n", i - 1),
                                           orvel::testing::num_id("n", i)));
           tombstones.push_back({orvel::testing::num_id("gone", i), "2026-02-01T00:00:00+00:00",
                                 {distinct.begin() + i % 290, distinct.begin() + i % 290 + 10}});
         }
         fill_store(db, nodes, edges, tombstones);
       },
       false},
  };
  int n = 0;
  for (const auto& row : rows) {
    const fs::path source = dir_ / ("source" + std::to_string(n)) / "orvel_memory.db";
    fs::create_directories(source.parent_path());
    row.fill(source);
    const auto [file, container] = export_and_backup(source, "row" + std::to_string(n++));
    const std::uint64_t most = transfer::most_store_bytes(scaled, read_bytes_of(file));
    for (const auto& road : roads()) {
      SCOPED_TRACE(row.name + ", " + road.name);
      const fs::path folder = dir_ / ("target" + std::to_string(n++));
      const fs::path target = folder / "db" / "orvel_memory.db";
      {
        orvel::testing::DiskPeak disk(folder);
        EXPECT_EQ(run_road(road, file, container, target, scaled), row.refused ? too_large(road) : "accepted");
        if (!row.refused) {
          EXPECT_LE(disk.peak(), most);
          EXPECT_GE(disk.peak(), store_bytes(target));
        }
      }
      if (row.refused) {
        EXPECT_FALSE(fs::exists(folder)) << orvel::testing::entries_below(folder).size();
        continue;
      }
      EXPECT_LE(store_bytes(target), most);
      // Without the bound lowered the same file imports as well.
      const fs::path again = folder / "again" / "orvel_memory.db";
      EXPECT_EQ(run_road(road, file, container, again, {}), "accepted");
    }
  }

  // Lines that list one identity many times, each kept once: written small
  // (the bound left to the extra megabyte alone, which the repeats would
  // pass many times over), so the wrong digest is what refuses the file.
  transfer::ReadLimits tight = scaled;
  tight.max_store_times_read = 0;
  std::vector<std::string> body;
  for (int i = 0; i < 16; ++i)
    body.push_back(transfer::_dumps(Json{{"forgotten_at", "2026-02-01T00:00:00+00:00"},
                                         {"id", orvel::testing::num_id("t", i)},
                                         {"record", "tombstone"},
                                         {"switch_records", std::vector<std::string>(20000, std::string(16, 'r'))}}));
  const Json counts = {{"node_count", 0}, {"edge_count", 0}, {"tombstone_count", 16}};
  Json wrong = counts;
  wrong["sha256"] = std::string(64, '0');
  const auto repeats = dir_.write("repeats.jsonl", file_text(header_with_counts(0, 0, 16), body, counts));
  const auto repeats_wrong = dir_.write("repeats-wrong.jsonl", file_text(header_with_counts(0, 0, 16), body, wrong));
  for (const auto& road : {roads()[0], roads()[1]}) {
    SCOPED_TRACE(road.name);
    const fs::path refused = dir_ / ("refused-" + road.name) / "orvel_memory.db";
    EXPECT_EQ(run_road(road, repeats_wrong, {}, refused, tight),
              "content digest mismatch: the file is corrupt or was tampered with, so nothing was imported");
    EXPECT_FALSE(fs::exists(refused.parent_path()));
    const fs::path target = dir_ / ("repeats-" + road.name) / "orvel_memory.db";
    EXPECT_EQ(run_road(road, repeats, {}, target, tight), "accepted");
    EXPECT_LE(store_bytes(target), tight.max_store_extra_bytes);
    const auto con = transfer::_open_readonly(target);
    EXPECT_EQ(std::get<std::int64_t>(con->query("SELECT count(*) FROM switch_identities")[0][0]), 16);
  }
}

// The store an encrypted import makes is sealed after the commit; the
// sealing's rewrite is held to the same bound, and a file whose store would
// pass it only once sealed is refused then, the store taken away.
TEST_F(StoreBoundTest, TheSealingAfterTheCommitIsHeldToTheBoundToo) {
  // Many short identities: sealing one adds more than it holds.
  std::vector<storage::TombstoneEntry> tombstones;
  for (int i = 0; i < 300; ++i) {
    storage::TombstoneEntry t{orvel::testing::num_id("t", i), "2026-02-01T00:00:00+00:00"};
    for (int k = 0; k < 40; ++k) t.switch_records.push_back("r" + std::to_string(k));
    tombstones.push_back(std::move(t));
  }
  fill_store(store(), {node("a", "kept")}, {}, tombstones);
  const auto [file, container] = export_and_backup(store(), "short");
  // The footprints (each page in the file and in the log), plain and sealed.
  const auto pages_of = [](const fs::path& db) {
    const auto con = transfer::_open_readonly(db);
    return static_cast<std::uint64_t>(std::get<std::int64_t>(con->query("PRAGMA page_count")[0][0]));
  };
  std::uint64_t plain_pages = 0, sealed_pages = 0;
  for (const auto& road : {roads()[0], roads()[1]}) {
    const fs::path target = dir_ / ("unbounded-" + road.name) / "orvel_memory.db";
    ASSERT_EQ(run_road(road, file, container, target, {}), "accepted");
    (road.encrypted ? sealed_pages : plain_pages) = pages_of(target);
  }
  // Far enough apart that a bound between them holds the import and not the
  // sealing, the target's own pages aside.
  ASSERT_GT(sealed_pages, plain_pages + 50);
  transfer::ReadLimits between;
  between.max_store_times_read = 0;
  between.max_store_extra_bytes = 32 + (plain_pages + sealed_pages) / 2 * (2 * 4096 + 24);
  for (const auto& road : roads()) {
    SCOPED_TRACE(road.name);
    const fs::path folder = dir_ / ("between-" + road.name);
    const std::string outcome = run_road(road, file, container, folder / "orvel_memory.db", between);
    if (!road.encrypted) {
      EXPECT_EQ(outcome, "accepted");
      continue;
    }
    EXPECT_EQ(outcome, road.restore ? "the backup would make the store more than 0 times the size of what was read; "
                                      "nothing was restored"
                                    : "import file would make the store more than 0 times the size of what was "
                                      "read; nothing was imported");
    EXPECT_FALSE(fs::exists(folder)) << orvel::testing::entries_below(folder).size();
  }
}

// The sealing is held to the bound on the store and its log together, not
// by giving the file alone half of it: a file of many forgotten memories,
// each with identities of 28 characters (sealing each adds as much again),
// imports encrypted within the bound, the most the files took at once
// counted.
TEST_F(StoreBoundTest, ForgottenMemoriesWithShortIdentitiesImportEncryptedWithinTheBound) {
  std::vector<storage::TombstoneEntry> tombstones;
  for (int i = 0; i < 3000; ++i) {
    storage::TombstoneEntry t{base::uuid4(), "2026-02-01T00:00:00+00:00"};
    for (int k = 0; k < 10; ++k) t.switch_records.push_back(orvel::testing::num_id("imported_from=x source_id=", i * 10 + k).substr(0, 28));
    tombstones.push_back(std::move(t));
  }
  fill_store(store(), {node("a", "kept")}, {}, tombstones);
  const auto [file, container] = export_and_backup(store(), "short-identities");
  transfer::ReadLimits no_allowance;
  no_allowance.max_store_extra_bytes = 0;
  const std::uint64_t most = transfer::most_store_bytes(no_allowance, read_bytes_of(file));
  for (const auto& road : roads()) {
    SCOPED_TRACE(road.name);
    const fs::path folder = dir_ / ("short-identities-" + road.name);
    orvel::testing::DiskPeak disk(folder);
    EXPECT_EQ(run_road(road, file, container, folder / "orvel_memory.db", no_allowance), "accepted");
    EXPECT_LE(disk.peak(), most);
  }
}

// A memory's text takes in the store what it takes in its export line, in
// every script: with the bound's allowance cut to what an empty store takes,
// so that the bytes read alone must pay for the store, one memory of a few
// hundred kilobytes of one- to four-byte text (a letter repeated, prose,
// ideographs, emoji), and links between memories under long names in those
// scripts, import and restore, plaintext and encrypted, the most their store
// and log took at once within the bound; the hostile shapes the bound is
// there for are refused beside them.
TEST_F(StoreBoundTest, ALongTextInEveryScriptImportsAndRestoresWithinTheBound) {
  const fs::path empty = dir_ / "empty" / "orvel_memory.db";
  fs::create_directories(empty.parent_path());
  fill_store(empty, {});
  transfer::ReadLimits cut;
  cut.max_store_extra_bytes = store_bytes(empty);
  std::vector<std::string> tiny;
  const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int k = 0; k < 40000; ++k) tiny.push_back(std::string{digits[k / 1296 % 36], digits[k / 36 % 36], digits[k % 36]});
  const auto long_text = [](const std::string& unit) {
    std::string text;
    while (text.size() < (std::size_t{384} << 10)) text += unit;
    return text;
  };
  // The source as the switch and a remember write it, a short memory beside.
  const auto saved = [](const std::string& text) {
    return [text](const fs::path& db) {
      auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(db.string());
      for (const std::string& content : {text, std::string("a short one")}) {
        auto memory = core::MemoryNode::create(content);
        memory->state = core::NodeState::ACTIVE;
        ASSERT_TRUE(backend->save_node(memory));
      }
      backend->close();
    };
  };
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> fill;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"one-byte text", saved(long_text("plain words and more of them, ")), false},
      {"a two-byte letter repeated", saved(long_text("\xc3\xa9")), false},
      {"two-byte prose", saved(long_text("\xd0\xa1\xd1\x8a\xd0\xb5\xd1\x88\xd1\x8c \xd0\xb6\xd0\xb5 "
                                         "\xd0\xb5\xd1\x89\xd1\x91 \xd1\x8d\xd1\x82\xd0\xb8\xd1\x85, "
                                         "\xd0\xb4\xd0\xb0 \xd0\xb2\xd1\x8b\xd0\xbf\xd0\xb5\xd0\xb9 "
                                         "\xd1\x87\xd0\xb0\xd1\x8e. ")),
       false},
      {"three-byte ideographs", saved(long_text("\xe6\x98\xa5\xe7\x9c\xa0\xe4\xb8\x8d\xe8\xa7\x89\xe6\x99\x93\xe3\x80\x82")),
       false},
      {"four-byte emoji", saved(long_text("\xf0\x9f\x94\x91\xf0\x9f\x98\x80")), false},
      {"links between memories a host keeps under long names in several scripts",
       [&](const fs::path& db) {
         const auto name = [](int i) {
           std::string id = "/notes/" + std::to_string(i) + "/";
           while (id.size() < 4000) id += "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x94\x91 ";
           return id;
         };
         std::vector<Json> nodes, edges;
         for (int i = 0; i < 12; ++i) nodes.push_back(node(name(i), "memory " + std::to_string(i)));
         for (int i = 0; i < 12; ++i)
           for (int j = 0; j < 12; ++j)
             if (i != j) edges.push_back(edge(orvel::testing::num_id("e", i * 12 + j), name(i), name(j)));
         fill_store(db, nodes, edges);
       },
       false},
      {"one node listing tens of thousands of tiny identities",
       [&](const fs::path& db) { fill_store(db, {node("n", "one memory", {{"provenance", {{"switch_records", tiny}}}})}); },
       true},
      {"the same as one tombstone",
       [&](const fs::path& db) { fill_store(db, {}, {}, {{"t", "2026-02-01T00:00:00+00:00", tiny}}); }, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    const fs::path source = dir_ / ("script-source" + std::to_string(n)) / "orvel_memory.db";
    fs::create_directories(source.parent_path());
    row.fill(source);
    const auto [file, container] = export_and_backup(source, "script" + std::to_string(n++));
    const std::uint64_t most = transfer::most_store_bytes(cut, read_bytes_of(file));
    for (const auto& road : roads()) {
      SCOPED_TRACE(row.name + ", " + road.name);
      const fs::path folder = dir_ / ("script-target" + std::to_string(n++));
      const fs::path target = folder / "db" / "orvel_memory.db";
      orvel::testing::DiskPeak disk(folder);
      const std::string outcome = run_road(road, file, container, target, cut);
      if (row.refused) {
        EXPECT_NE(outcome.find("more than 8 times the size of what was read"), std::string::npos) << outcome;
        EXPECT_FALSE(fs::exists(folder)) << orvel::testing::entries_below(folder).size();
        continue;
      }
      EXPECT_EQ(outcome, "accepted");
      EXPECT_LE(disk.peak(), most);
      if (!::testing::Test::HasFailure()) expect_exports_as(road, target, body_and_footer(file));
    }
  }
}

// One real row of 16 MB of a two-byte letter, as the switch writes it,
// imports and restores under the reader's own limits, plaintext and
// encrypted, within the bound.
TEST_F(StoreBoundTest, SlowSixteenMegabytesOfATwoByteLetterImportAndRestore) {
  const fs::path source = dir_ / "sixteen" / "orvel_memory.db";
  fs::create_directories(source.parent_path());
  {
    auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(source.string());
    std::string text;
    text.reserve(std::size_t{16} << 20);
    while (text.size() < (std::size_t{16} << 20)) text += "\xc3\xa9";
    auto memory = core::MemoryNode::create(text);
    memory->state = core::NodeState::ACTIVE;
    ASSERT_TRUE(backend->save_node(memory));
    backend->close();
  }
  const auto [file, container] = export_and_backup(source, "sixteen");
  const std::uint64_t most = transfer::most_store_bytes({}, read_bytes_of(file));
  int n = 0;
  for (const auto& road : roads()) {
    SCOPED_TRACE(road.name);
    const fs::path folder = dir_ / ("sixteen-target" + std::to_string(n++));
    orvel::testing::DiskPeak disk(folder);
    EXPECT_EQ(run_road(road, file, container, folder / "db" / "orvel_memory.db", {}), "accepted");
    EXPECT_LE(disk.peak(), most);
  }
}

// A store whose identity table is still in the form an earlier version
// wrote (its folder lacked the room to move it) is exported and backed up
// as it stands, read-only, so it stays in that form; the export is the one
// the moved store makes, and the backup restores to it.
TEST_F(StoreBoundTest, AStoreInTheEarlierFormIsExportedAndBackedUpAsItStands) {
  std::vector<Json> nodes;
  std::vector<storage::TombstoneEntry> tombstones;
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> identities;
    for (int k = 0; k < 3; ++k) identities.push_back("imported_from=mem0 source_id=" + std::to_string(i * 3 + k));
    nodes.push_back(node(orvel::testing::num_id("/notes/", i) + std::string(300, 'p'), "memory " + std::to_string(i),
                         {{"provenance", {{"switch_records", identities}}}}));
    tombstones.push_back({orvel::testing::num_id("/gone/", i), "2026-02-01T00:00:00+00:00", identities});
  }
  fill_store(store(), nodes, {}, tombstones);
  const auto [moved_file, moved_container] = export_and_backup(store(), "moved");
  {
    storage::sqlite::Connection raw(store().string());
    orvel::testing::put_identities_in_earlier_form(raw);
  }
  const auto form = [&] { return storage::switch_identity_form(*transfer::_open_readonly(store())); };
  ASSERT_EQ(form(), storage::SwitchIdentityForm::by_node_id);
  const auto [file, container] = export_and_backup(store(), "earlier");
  EXPECT_EQ(form(), storage::SwitchIdentityForm::by_node_id);
  EXPECT_EQ(body_and_footer(file), body_and_footer(moved_file));
  for (const auto& road : roads()) {
    SCOPED_TRACE(road.name);
    const fs::path target = dir_ / ("from-earlier-" + road.name) / "orvel_memory.db";
    ASSERT_EQ(run_road(road, file, container, target, {}), "accepted");
    expect_exports_as(road, target, body_and_footer(file));
  }
}

// The room a seal asks for is counted from the store's pages, not from a
// log that the full disk kept from folding in beside them.
TEST_F(ExportImportTest, TheRoomToSealLeavesOutALogKeptFromFolding) {
  const fs::path app = dir_ / "kept" / "app.db";
  const fs::path copy = dir_ / "copy" / "app.db";
  fs::create_directories(app.parent_path());
  fs::create_directories(copy.parent_path());
  std::uint64_t page_bytes = 0;
  {
    storage::sqlite::Connection con(app.string());
    con.exec("PRAGMA journal_mode = WAL");
    con.exec("PRAGMA wal_autocheckpoint = 0");
    con.exec("CREATE TABLE t (x BLOB)");
    con.exec("INSERT INTO t VALUES (randomblob(200000))");
    // The same pages written again and again: a log many times the store.
    for (int i = 0; i < 20; ++i) con.exec("UPDATE t SET x = randomblob(200000)");
    const auto pages = std::get<std::int64_t>((*con.query_one("PRAGMA page_count"))[0]);
    const auto size = std::get<std::int64_t>((*con.query_one("PRAGMA page_size"))[0]);
    page_bytes = static_cast<std::uint64_t>(pages * size);
    fs::copy_file(app, copy);
    fs::copy_file(app.string() + "-wal", copy.string() + "-wal");
  }
  const std::uint64_t files = fs::file_size(copy) + fs::file_size(copy.string() + "-wal");
  ASSERT_GT(files, 4 * page_bytes);
  EXPECT_EQ(transfer::_room_to_seal(copy), page_bytes / 10 * 22);
}

// An import or a restore whose store's disk fills up says that the disk
// holding the store's folder is full, and the room it needs, not that the
// file would make too large a store: as the records go in (plaintext), and
// as the committed store is sealed (encrypted), the store taken away again
// in both, and nothing of it left. On a file system of its own, where the
// machine allows one.
TEST_F(StoreBoundTest, AFullDiskIsToldFromTheBound) {
  std::vector<Json> nodes;
  for (int i = 0; i < 400; ++i) {
    std::vector<std::string> identities;
    for (int k = 0; k < 10; ++k) identities.push_back("imported_from=mem0 source_id=" + base::uuid4());
    Json record = core::MemoryNode::create("a memory of this test, number " + std::to_string(i))->to_dict();
    record["provenance"]["switch_records"] = identities;
    nodes.push_back(std::move(record));
  }
  fill_store(store(), nodes);
  const auto [file, container] = export_and_backup(store(), "genuine");
  const fs::path mount = dir_ / "small";
  fs::create_directories(mount);
  const fs::path report = dir_ / "report.txt";
  const auto child = orvel::testing::reported_by_child(report, [&](std::ostream& out) -> int {
    if (const int mounted = orvel::testing::mount_small_file_system(mount, "24m"); mounted != 0) return mounted;
    const fs::path ballast = mount / "ballast";
    for (std::size_t i = 0; i < roads().size(); ++i) {
      const ImportRoad& road = roads()[i];
      fs::remove(ballast);
      fs::remove_all(mount / "db");
      const fs::path target = mount / "db" / "orvel_memory.db";
      // Plaintext: too little room for the records. Encrypted: room for
      // them, and then too little to seal them.
      orvel::testing::fill_leaving(mount, ballast, road.encrypted ? 12'000'000 : 400'000);
      const auto before_seal = [&](const fs::path&) { orvel::testing::fill_leaving(mount, ballast, 300'000); };
      out << "said-" << i << " " << std::quoted(run_road(road, file, container, target, {}, before_seal)) << "\n";
      out << "left-" << i << " " << fs::exists(target.parent_path()) << "\n";
    }
    return 0;
  });
  if (child.status == 77) GTEST_SKIP() << "this machine allows no file system of a test's own";
  ASSERT_EQ(child.status, 0);
  ASSERT_FALSE(child.seen.contains("error")) << child.seen.at("error");
  for (std::size_t i = 0; i < roads().size(); ++i) {
    const ImportRoad& road = roads()[i];
    SCOPED_TRACE(road.name);
    ASSERT_TRUE(child.seen.contains("said-" + std::to_string(i)));
    const std::string& said = child.seen.at("said-" + std::to_string(i));
    const std::string head = "the disk holding " + (mount / "db").string() + " is full: the store and its log ";
    EXPECT_EQ(said.rfind(head, 0), 0u) << said;
    EXPECT_NE(said.find(road.encrypted ? " MB there to be encrypted, and " : " MB there when it filled up, and need more;"),
              std::string::npos)
        << said;
    const std::string tail = road.restore ? "; nothing was restored" : "; nothing was imported";
    EXPECT_EQ(said.substr(said.size() - std::min(said.size(), tail.size())), tail) << said;
    EXPECT_EQ(child.seen.at("left-" + std::to_string(i)), "0") << "the store's folder is left";
  }
}

// A file that lists a node, an edge and a deletion record twice is taken (its
// counts are those of its lines), the later record of an id kept; what the
// import says it stored is what the store holds: each listed twice counts
// once, by either reader, with batches as small as a line, plaintext and
// encrypted.
TEST_F(ExportImportTest, WhatAnImportSaysItStoredIsWhatTheStoreHolds) {
  const auto line = [](const char* kind, Json record) {
    record["record"] = kind;
    return transfer::_dumps(record);
  };
  const Json later_edge = [&] {
    Json e = edge("e1", "a", "b");
    e["weight"] = {{"current", 0.9}};
    return e;
  }();
  std::vector<std::string> body = {
      line("node", node("a", "written first")),
      line("node", node("b", "written once")),
      line("edge", edge("e1", "a", "b")),
      line("tombstone", Json{{"id", "gone-1"}, {"forgotten_at", "2026-02-01T00:00:00+00:00"}}),
      line("tombstone", Json{{"id", "gone-2"}, {"forgotten_at", "2026-02-02T00:00:00+00:00"}}),
      line("edge", edge("e2", "b", "a")),
      line("node", node("a", "written again")),
      line("edge", later_edge),
      line("tombstone", Json{{"id", "gone-1"}, {"forgotten_at", "2026-02-01T00:00:00+00:00"}}),
  };
  const std::string text = file_text(header_with_counts(3, 3, 3), body,
                                     {{"node_count", 3}, {"edge_count", 3}, {"tombstone_count", 3}});
  const auto file = dir_.write("twice.jsonl", text);
  const auto expect_held = [](const fs::path& db) {
    const auto con = transfer::_open_readonly(db);
    const auto count = [&](const char* table) {
      return std::get<std::int64_t>(con->query(std::string("SELECT count(*) FROM ") + table)[0][0]);
    };
    EXPECT_EQ(count("nodes"), 2);
    EXPECT_EQ(count("edges"), 2);
    EXPECT_EQ(count("tombstones"), 2);
  };
  transfer::ImportOptions small;
  small.limits.max_held_bytes = 1;  // every line written as it comes
  struct Road {
    const char* name;
    std::function<transfer::ImportResult(const fs::path&)> run;
  };
  const std::vector<Road> roads = {
      {"read whole",
       [&](const fs::path& db) { return transfer::import_verified(db, transfer::_read_and_verify(file)); }},
      {"streamed", [&](const fs::path& db) { return transfer::import_store(db, file); }},
      {"streamed a line at a time", [&](const fs::path& db) { return stream_import(db, text, 7, small); }},
  };
  int n = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const fs::path target = dir_ / ("road-" + std::to_string(n++)) / "orvel_memory.db";
    const transfer::ImportResult result = road.run(target);
    EXPECT_EQ(result.node_count, 2);
    EXPECT_EQ(result.edge_count, 2);
    EXPECT_EQ(result.tombstone_count, 2);
    expect_held(target);
    EXPECT_EQ(stored_memory(target, "a").record["content"], "written again");
  }
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "orvel import, encrypted" : "orvel import");
    if (encrypted) env_.env.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
    const fs::path target = dir_ / (encrypted ? "sealed" : "plain") / "orvel_memory.db";
    const auto r = run_cli({"import", "--db", target.string(), "--in", file.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto printed = lines_of(r.out);
    const auto ok = std::find_if(printed.begin(), printed.end(),
                                 [](const std::string& l) { return l.rfind("[ok] imported ", 0) == 0; });
    ASSERT_NE(ok, printed.end()) << r.out;
    EXPECT_EQ(*ok, "[ok] imported 2 nodes and 2 edges and 2 forget tombstone(s) into " + target.string() +
                       (encrypted ? " (encrypted_sqlite)" : " (sqlite)"));
    expect_held(target);
  }
}

// A genuine export whose lines list identities more than once imports with
// each kept once, and exports again byte for byte as the file would be with
// each identity listed once (its digest too).
TEST_F(ExportImportTest, RepeatedIdentitiesAreKeptOnceAndExportAgainAsListedOnce) {
  std::vector<Json> nodes;
  std::vector<storage::TombstoneEntry> tombstones;
  for (int i = 0; i < 50; ++i) {
    std::vector<std::string> identities;
    for (int k = 0; k < 6; ++k)
      identities.push_back("imported_from=mem0 source_id=" + std::to_string(i) + "-" + std::to_string(k));
    nodes.push_back(node(orvel::testing::num_id("n", i), "memory " + std::to_string(i),
                         {{"provenance", {{"switch_records", identities}}}}));
    tombstones.push_back({orvel::testing::num_id("gone", i), "2026-02-01T00:00:00+00:00", identities});
  }
  fill_store(store(), nodes, {}, tombstones);
  transfer::ExportOptions plain;
  plain.compress = false;
  transfer::export_store(store(), dir_ / "once.jsonl", plain);
  const auto once = lines_of(platform::read_file(dir_ / "once.jsonl"));
  // The same lines, each list written as [a, b, a, c, b, ...].
  std::vector<std::string> body;
  for (std::size_t i = 1; i + 1 < once.size(); ++i) {
    Json record = base::loads(once[i]);
    Json& list = record["record"] == "node" ? record["provenance"]["switch_records"] : record["switch_records"];
    Json repeated = Json::array();
    for (std::size_t k = 0; k < list.size(); ++k) {
      repeated.push_back(list[k]);
      if (k > 0) repeated.push_back(list[k - 1]);
      repeated.push_back(list[0]);
    }
    list = repeated;
    body.push_back(transfer::_dumps(record));
  }
  const Json header = base::loads(once.front());
  Json footer = base::loads(once.back());
  footer.erase("sha256");
  const auto file = dir_.write("repeated.jsonl", file_text(once.front(), body, footer));
  ASSERT_NE(platform::read_file(file), platform::read_file(dir_ / "once.jsonl"));
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "read whole");
    const fs::path target = dir_ / (streamed ? "streamed.db" : "whole.db");
    if (streamed)
      transfer::import_store(target, file);
    else
      transfer::import_verified(target, transfer::_read_and_verify(file));
    const auto con = transfer::_open_readonly(target);
    EXPECT_EQ(std::get<std::int64_t>(con->query("SELECT count(*) FROM switch_identities")[0][0]), 600);
    transfer::export_store(target, dir_ / "again.jsonl", plain);
    auto again = lines_of(platform::read_file(dir_ / "again.jsonl"));
    EXPECT_EQ(std::vector<std::string>(again.begin() + 1, again.end()),
              std::vector<std::string>(once.begin() + 1, once.end()));
  }
}

// The stores a switch makes where the host names its memories (ids of
// any length: a path, a digest, thousands of characters) come back from
// their own export and backup, by an import and a restore, plaintext and
// encrypted: the store and its log never take more than 6 times the bytes
// read at once (the bound's allowance set to nothing, so the bound is 8
// times), and the store exports again as it was. So does a store of uuid
// ids, and one that holds more forgotten memories than kept ones (their
// tombstones as a forget here leaves them: each record forgotten whole, once
// and without its stamp, which an import keeps as it stands).
TEST_F(StoreBoundTest, StoresOfLongHostIdsWithSwitchedRecordsComeBackWithinSixTimesWhatWasRead) {
  transfer::ReadLimits no_allowance;
  no_allowance.max_store_extra_bytes = 0;
  const auto identity = [](int memory, int record) {
    return "imported_from=mem0 source_id=" + base::uuid4() + " source_updated_at=2024-03-0" +
           std::to_string(1 + record % 9) + "T08:00:0" + std::to_string(memory % 10) + "+00:00";
  };
  const auto memory = [](const std::string& id, int i, const std::vector<std::string>& identities) {
    Json record = core::MemoryNode::create("a memory the host keeps under its own name, number " + std::to_string(i))
                      ->to_dict();
    record["id"] = id;
    record["provenance"]["switch_records"] = identities;
    return record;
  };
  struct Shape {
    std::string name;
    int memories;
    std::size_t id_chars;  // 0: a uuid
    int records;           // landed on each
    int tombstones = 0;    // forgotten memories, each with its records
  };
  const std::vector<Shape> shapes = {
      {"uuid ids", 200, 0, 10},
      {"320-character ids", 120, 320, 30},
      {"4,000-character ids", 200, 4000, 10},
      {"uuid ids, most of them forgotten", 100, 0, 5, 600},
  };
  int n = 0;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto id_of = [&](const std::string& prefix, int i) {
      std::string id = prefix + "-" + std::to_string(i) + "-";
      if (shape.id_chars == 0) return base::uuid4();
      id += std::string(shape.id_chars - id.size(), 'p');
      return id;
    };
    std::vector<Json> nodes;
    std::vector<storage::TombstoneEntry> tombstones;
    for (int i = 0; i < shape.memories; ++i) {
      std::vector<std::string> identities;
      for (int r = 0; r < shape.records; ++r) identities.push_back(identity(i, r));
      nodes.push_back(memory(id_of("/home/user/notes/memory", i), i, identities));
    }
    for (int i = 0; i < shape.tombstones; ++i) {
      storage::TombstoneEntry t{id_of("/home/user/notes/gone", i), "2026-02-01T00:00:00+00:00"};
      for (int r = 0; r < shape.records; ++r)
        t.switch_records.push_back("imported_from=mem0 source_id=" + base::uuid4());
      tombstones.push_back(std::move(t));
    }
    const fs::path source = dir_ / ("long-ids-" + std::to_string(n)) / "orvel_memory.db";
    fs::create_directories(source.parent_path());
    fill_store(source, nodes, {}, tombstones);
    const auto [file, container] = export_and_backup(source, "long-ids-" + std::to_string(n++));
    const std::uint64_t read = read_bytes_of(file);
    const auto first = body_and_footer(file);
    for (const auto& road : roads()) {
      SCOPED_TRACE(road.name);
      const fs::path folder = dir_ / ("long-ids-target" + std::to_string(n++));
      const fs::path target = folder / "orvel_memory.db";
      std::uint64_t peak = 0;
      {
        orvel::testing::DiskPeak disk(folder);
        ASSERT_EQ(run_road(road, file, container, target, no_allowance), "accepted");
        peak = disk.peak();
      }
      EXPECT_LE(peak, 6 * read);
      EXPECT_LE(store_bytes(target), peak);
      expect_exports_as(road, target, first);
    }
  }
}

// A store a switch made from records with 5,000-character ids (each
// identity some 5,100 bytes) exports, imports (and restores) and exports
// again byte for byte, under the import's own bounds.
TEST_F(StoreBoundTest, ASwitchMadeStoreWithLongRecordIdsComesBackByteForByte) {
  // Records of one text land on one memory, each identity kept beside it.
  std::string entries;
  for (int i = 0; i < 6; ++i) {
    const std::string text = i < 4 ? std::string("the memory four records share") : "memory " + std::to_string(i);
    Json entry = {{"id", std::string(5000, static_cast<char>('a' + i))}, {"memory", text}};
    if (i == 5) entry["isForgotten"] = true;
    entries += entry.dump() + "\n";
  }
  const auto source = dir_.write("supermemory.jsonl", entries);
  CommandHandlers handlers;
  SwitchSettings switching;
  switching.open_writer = [](const Options& options, const std::shared_ptr<storage::StoreLock>& store_lock)
      -> std::unique_ptr<interchange::MemoryWriter> {
    return interchange::EngineWriter::open(*options.db, "mock", {}, store_lock);
  };
  add_switch_handlers(handlers, switching);
  const auto made = run_cli({"switch", "--from", "supermemory", "--path", source.string(), "--db", store().string(),
                             "--include-deleted"},
                            handlers);
  ASSERT_EQ(made.code, 0) << made.err;
  {
    const auto con = transfer::_open_readonly(store());
    std::int64_t longest = 0;
    for (const auto& row : con->query("SELECT length(identity) FROM switch_identities"))
      longest = std::max(longest, std::get<std::int64_t>(row[0]));
    ASSERT_GT(longest, 5000);
  }
  const auto [file, container] = export_and_backup(store(), "long");
  const auto first = body_and_footer(file);
  for (const auto& road : roads()) {
    SCOPED_TRACE(road.name);
    const fs::path target = dir_ / road.name / "orvel_memory.db";
    ASSERT_EQ(run_road(road, file, container, target, {}), "accepted");
    expect_exports_as(road, target, first);
  }
}

// An import or a restore into a store that forgot the file's memories is
// refused, the store as it was, with a text that says so and where the file
// can go; a store that forgot other memories is filled.
TEST_F(StoreBoundTest, AStoreThatForgotTheFilesMemoriesIsRefusedNotEmptied) {
  fill_store(store(), {node("A", "first"), node("B", "second"), node("C", "third")}, {edge("e1", "A", "B")});
  const auto [file, container] = export_and_backup(store(), "before");
  {
    auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(store().string());
    for (const char* id : {"A", "B", "C"}) backend->forget_node({id, "2026-03-01T00:00:00+00:00"});
    backend->close();
  }
  const auto contents = [](const fs::path& db) {
    const auto con = transfer::_open_readonly(db);
    std::string out;
    for (const char* sql : {"SELECT id FROM nodes ORDER BY id", "SELECT id FROM edges ORDER BY id",
                            "SELECT node_id, forgotten_at FROM tombstones ORDER BY node_id",
                            "SELECT key, value FROM metadata WHERE key <> 'last_modified' ORDER BY key"})
      for (const auto& row : con->query(sql)) {
        for (const auto& value : row)
          out += (std::holds_alternative<std::string>(value) ? std::get<std::string>(value) : "?") + std::string(" ");
        out += "\n";
      }
    return out;
  };
  const std::string before = contents(store());
  ASSERT_NE(before.find("C 2026-03-01T00:00:00+00:00 \n"), std::string::npos) << before;
  const std::string refusal =
      "the target store has forgotten 3 of the memories in the file (for example 'A', 'B', 'C'), and what a store "
      "forgot stays forgotten there, so nothing was imported. To have them back, import or restore the file into a "
      "new data directory: point --data-dir (or --db) at a new path.";
  for (const auto& road : roads()) {
    SCOPED_TRACE(road.name);
    EXPECT_EQ(run_road(road, file, container, store(), {}), refusal);
    EXPECT_EQ(contents(store()), before);
    // Into a new data directory the memories come back.
    const fs::path fresh = dir_ / ("fresh-" + road.name) / "orvel_memory.db";
    EXPECT_EQ(run_road(road, file, container, fresh, {}), "accepted");
    auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(fresh.string());
    EXPECT_EQ(backend->count_nodes(), 3);
    backend->close();
  }
  // Also read whole; and a store that forgot only other memories is filled.
  EXPECT_EQ(error_of([&] { transfer::import_verified(store(), transfer::_read_and_verify(file)); }), refusal);
  EXPECT_EQ(contents(store()), before);
  const fs::path other = dir_ / "other" / "orvel_memory.db";
  fill_store(other, {}, {}, {{"X", "2026-03-01T00:00:00+00:00"}});
  EXPECT_EQ(run_road(roads()[0], file, container, other, {}), "accepted");
}

// A tombstone row without a node id (a damaged store) no longer empties an
// export or a backup: every memory goes out, with its links, and the file
// restores; the damaged row alone is left out. A forget cut short is still
// told apart.
TEST_F(StoreBoundTest, ATombstoneWithoutAnIdEmptiesNoExport) {
  fill_store(store(), {node("a", "one"), node("b", "two"), node("c", "three"), node("cut", "cut short")},
             {edge("e1", "a", "b"), edge("e2", "b", "cut")},
             {{"gone", "2026-02-01T00:00:00+00:00"}, {"cut", "2026-02-02T00:00:00+00:00"}});
  storage::sqlite::Connection(store().string())
      .exec("INSERT INTO tombstones (node_id, forgotten_at) VALUES (NULL, '2026-02-03T00:00:00+00:00')");
  const auto exported = run_cli({"export", "--db", store().string(), "--out", (dir_ / "x.jsonl").string()});
  EXPECT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(lines_of(exported.out).front(),
            "[ok] exported 3 nodes and 1 edges and 2 forget tombstone(s) to " + (dir_ / "x.jsonl.gz").string());
  EXPECT_NE(exported.err.find("1 tombstone row(s) of the store name no memory and are left out: the store is damaged "
                              "(orvel-store-health names them)"),
            std::string::npos)
      << exported.err;
  const auto container = dir_ / "x.orvelbak";
  {
    orvel::testing::EnvScope env;
    env.set("ORVEL_STORAGE_PASSWORD", kPassphrase);
    CommandHandlers handlers;
    add_backup_handlers(handlers, backup::testing::cheap_settings());
    const auto backed_up = run_cli({"backup", "--db", store().string(), "--out", container.string()}, handlers);
    EXPECT_EQ(backed_up.code, 0) << backed_up.err;
    EXPECT_EQ(lines_of(backed_up.out).front().rfind("[ok] backed up 3 nodes and 1 edges to ", 0), 0u) << backed_up.out;
  }
  for (const auto& road : {roads()[0], roads()[2]}) {
    SCOPED_TRACE(road.name);
    const fs::path target = dir_ / road.name / "orvel_memory.db";
    ASSERT_EQ(run_road(road, dir_ / "x.jsonl.gz", container, target, {}), "accepted");
    auto backend = storage::SQLiteBackend::open<storage::SQLiteBackend>(target.string());
    EXPECT_EQ(backend->count_nodes(), 3);
    EXPECT_EQ(backend->count_edges(), 1);
    EXPECT_EQ(backend->load_tombstones().size(), 2u);
    backend->close();
  }
}

}  // namespace
}  // namespace orvel::cli::testing
