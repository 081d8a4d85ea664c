/*
 * Plants a uniquely marked memory in the live store, records what can be seen of it before and
 * after a forget, and turns the records into named checks and a text report. prove_deletion drives
 * this in a fixed order: plant and link, scan, forget, scan, drop the tombstone and vacuum, scan,
 * then run the control. The raw-byte evidence comes from _scan_files, which reads the store's
 * files directly instead of asking the engine. Results collect in one DeletionProof, which
 * build_checks judges at the very end, while passed() and to_report() only read it.
 */
#include "orvel/maintenance/deletion_proof.hpp"

#include <algorithm>
#include <fstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/storage/backend.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::maintenance {

namespace fs = std::filesystem;
using base::Json;

namespace {

const base::Logger& deletion_proof_logger() {
  static const base::Logger& l = base::get_logger("orvel.deletion_proof");
  return l;
}

// 1,048,576 bytes a read, so memory use stays near one piece plus the carried tail however large
// the store file is.
constexpr std::size_t kScanPiece = std::size_t{1} << 20;
constexpr std::string_view kPeerContent = "peer node -- kept, must not be orphaned";
constexpr std::string_view kForgetReason = "PRD-1 demonstrator";

// Sixteen random bytes become 32 hex digits behind the prefix, so a match in the raw files can
// hardly come from anything but this run.
std::string random_marker(std::string_view prefix) {
  const auto bytes = base::random_bytes(16);
  return std::string(prefix) + base::hex_encode(bytes.data(), bytes.size());
}

// The scans look for the marker alone, not for this wrapper, so the wrapper's text can change
// without touching them.
std::string planted(std::string_view marker) { return "SECRET::" + std::string(marker) + "::END"; }

// Non-overlapping occurrences of `marker` in the file, read in pieces; the
// tail a piece could share with the next is carried over.
std::optional<std::int64_t> count_in_file(const fs::path& file, std::string_view marker) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::int64_t count = 0;
  std::string window;
  std::string piece(kScanPiece, '\0');
  // The last read usually comes up short and puts the stream in a failed state, yet gcount() still
  // reports its bytes; they are searched before the loop condition ends the loop.
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    window.append(piece.data(), static_cast<std::size_t>(got));
    std::size_t keep_from = 0;
    // Searching on from the end of a match is what makes the count non-overlapping.
    for (std::size_t at = window.find(marker); at != std::string::npos; at = window.find(marker, at + marker.size())) {
      ++count;
      keep_from = at + marker.size();
    }
    const std::size_t overlap = marker.size() > 0 ? marker.size() - 1 : 0;
    // Keeps at most marker length minus one bytes: enough to complete a split occurrence, too few
    // to hold a whole one and count it twice. With marker "ABCD" and a piece ending in "AB", three
    // bytes stay and a next piece starting with "CD" completes the match. Taking the maximum with
    // keep_from drops bytes already counted: for "aba" in "xaba", keep_from is 4, so nothing stays
    // and a following "ba" cannot reuse the old ending.
    if (window.size() > overlap) keep_from = std::max(keep_from, window.size() - overlap);
    window.erase(0, std::min(keep_from, window.size()));
  }
  if (in.bad()) return std::nullopt;
  return count;
}

std::string repr_quoted(std::string_view text) { return base::py_repr(text); }

// Written like a Python list of strings: "[]" when empty, otherwise quoted ids with ", " between
// them.
std::string list_form(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + repr_quoted(ids[i]);
  return out + "]";
}

// Written like a Python dict, for example {'orvel_memory.db': 2}; a scan that found nothing gives
// "{}".
std::string hits_form(const ResidueScan& scan) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, n] : scan.hits.items()) {
    out += (first ? "" : ", ") + repr_quoted(name) + ": " + std::to_string(n);
    first = false;
  }
  return out + "}";
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

// Fills the title with dashes up to 72 characters, the width of the report's rules: "-- CHECKS "
// has 10, so 62 dashes follow. A longer title is left as it is.
std::string header(std::string_view text) {
  std::string line(text);
  if (line.size() < 72) line.append(72 - line.size(), '-');
  return line;
}

// "  label:" padded to 33 characters, then the value.
std::string labelled(std::string_view label, const std::string& rest) {
  std::string line = "  " + std::string(label);
  if (line.size() < 33) line.append(33 - line.size(), ' ');
  return line + rest;
}

// A result without a string "node_id" ends the demonstration with a KeyError, as no later step can
// work without the id. The engine's own "error" text, when there is one, goes into the message in
// parentheses.
std::string node_id_of(const Json& result) {
  auto it = result.find("node_id");
  if (it == result.end() || !it->is_string()) {
    const auto error = result.find("error");
    throw base::KeyError(error != result.end() && error->is_string() ? "node_id (" + error->get<std::string>() + ")"
                                                                     : std::string("node_id"));
  }
  return it->get<std::string>();
}

bool shows(server::OrvelEngine& engine, const std::string& id) { return !engine.show(id).contains("error"); }

// A failed read gives -1 rather than 0, because 0 is the wanted answer for the peer after the
// forget. With -1, both the "at least one edge" check and the "0 dangling edges" check fail.
std::int64_t stored_edge_count(storage::StorageBackend& storage, const std::string& id) {
  try {
    return static_cast<std::int64_t>(storage.load_edges_for_node(id).size());
  } catch (const std::exception& e) {
    deletion_proof_logger()->debug("edge read failed: {}", e.what());
    return -1;
  }
}

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are skipped.
std::vector<std::string> id_list(const Json& r, const char* key) {
  std::vector<std::string> out;
  if (auto it = r.find(key); it != r.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// An absent or non-integer field counts as 0, which fails the checks that ask for at least 1.
std::int64_t int_field(const Json& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Deletes the control's row the way a store without secure delete would: the
// store zeroes freed bytes (secure_delete), which would leave the control
// nothing to find, so it is switched off on the backend's connection for this
// one delete, under the connection's lock, and put back before the lock goes.
void delete_leaving_residue(storage::StorageBackend& storage, const std::string& node_id) {
  auto* sqlite_store = dynamic_cast<storage::SQLiteBackend*>(&storage);
  if (sqlite_store == nullptr) {
    storage.delete_node(node_id);
    return;
  }
  std::lock_guard<storage::InstrumentedRLock> hold(sqlite_store->db_lock());
  storage::sqlite::Connection& c = sqlite_store->conn();
  const auto row = c.query_one("PRAGMA secure_delete");
  const std::int64_t previous =
      row && !row->empty() && std::holds_alternative<std::int64_t>((*row)[0]) ? std::get<std::int64_t>((*row)[0]) : 1;
  const char* restore = previous == 0 ? "PRAGMA secure_delete = OFF"
                        : previous == 2 ? "PRAGMA secure_delete = FAST"
                                        : "PRAGMA secure_delete = ON";
  c.exec("PRAGMA secure_delete = OFF");
  // The old setting has to return on the failure path too; otherwise later deletes on this
  // connection would go on leaving their bytes behind.
  try {
    storage.delete_node(node_id);
  } catch (...) {
    c.exec(restore);
    throw;
  }
  c.exec(restore);
}

}  // namespace

// Adds up the files' counts: 2 in the store file and 1 in its "-wal" file give 3. No entry at all
// gives 0, which makes present() false.
std::int64_t ResidueScan::total() const {
  std::int64_t t = 0;
  for (const auto& [name, n] : hits.items()) t += n;
  return t;
}

// The test for emptiness matters: a proof whose checks were not built yet would otherwise pass,
// since no check in it is false.
bool DeletionProof::passed() const {
  if (checks.empty()) return false;
  for (const auto& [name, ok] : checks.items())
    if (!ok) return false;
  return true;
}

std::string DeletionProof::one_line() const {
  return passed() ? "delete means gone: content unrecoverable after forget+VACUUM; the one remainder is an id-only "
                    "tombstone, and dropping it leaves zero trace"
                  : "DELETION NOT PROVEN -- residue detected (see checks)";
}

// Works only on the observations in the proof, so they must all be filled in first. An encrypted
// store gets 12 checks, an unencrypted one 16. The names are also the text shown in the report.
base::OrderedMap<std::string, bool> build_checks(const DeletionProof& p) {
  base::OrderedMap<std::string, bool> c;
  const bool erased =
      std::find(p.erased_node_ids.begin(), p.erased_node_ids.end(), p.node_id) != p.erased_node_ids.end();
  c.insert_or_assign("before: node present", p.before_shows);
  c.insert_or_assign("before: edge present", p.before_edge_count >= 1);
  // The "before" scans give the "after" scans their meaning: not finding the id later says
  // something only if the same search found it earlier.
  c.insert_or_assign("before: canary ID found in raw bytes (probe has teeth)", p.before_id_scan.present());
  c.insert_or_assign("forget: node erased in result", erased);
  c.insert_or_assign("forget: >=1 edge cascaded", p.erased_edge_count >= 1);
  c.insert_or_assign("forget: storage row deleted", p.storage_deletions >= 1);
  c.insert_or_assign("after: node gone (show)", !p.after_shows);
  c.insert_or_assign("after: peer preserved (no over-delete)", p.after_peer_shows);
  c.insert_or_assign("after: peer not orphaned (0 dangling edges)", p.after_peer_edge_count == 0);
  c.insert_or_assign("after: forget left its id-only tombstone (portable 'forgotten')", p.tombstone_present);
  // Here a hit is wanted, unlike in the next check: the tombstone row still holds the id, and only
  // dropping that row should remove it.
  c.insert_or_assign("after: canary ID still on disk (the tombstone row, deliberately)", p.after_id_scan.present());
  c.insert_or_assign("after tombstone drop + VACUUM: canary ID absent from ALL on-disk bytes",
                     !p.after_tombstone_drop_id_scan.present());
  // The marker's plain bytes are not expected in the files of an encrypted store, so a content
  // search there would fail beforehand and mean nothing afterwards. The control searches for
  // content as well and is left out for the same reason.
  if (!p.encrypted) {
    c.insert_or_assign("before: canary CONTENT found in raw bytes (plaintext)", p.before_content_scan.present());
    c.insert_or_assign("after: canary CONTENT absent from ALL on-disk bytes", !p.after_content_scan.present());
    c.insert_or_assign("control: residue lingers after delete-without-VACUUM", p.control_residue_after_delete);
    c.insert_or_assign("control: residue reclaimed after VACUUM", p.control_clean_after_vacuum);
  }
  return c;
}

// Prints the stored observations and checks without measuring anything again. For an encrypted
// store the content and control lines still appear, though no check rests on them; the blocked ids
// are likewise shown without a check of their own.
std::string DeletionProof::to_report() const {
  const std::string rule(72, '=');
  std::vector<std::string> l;
  l.push_back(rule);
  l.push_back("PROVABLE-DELETION DEMONSTRATOR (PRD-1)");
  l.push_back("  'we CAN'T recover it' -- shown, not asserted.");
  l.push_back(rule);
  l.push_back("  DB: " + db_path + "  (encrypted store: " + py_bool(encrypted) + ")");
  l.push_back("  canary node: " + node_id);
  l.push_back("  peer node (edge cascade target): " + peer_id);
  l.push_back("  canary marker: " + canary);
  l.push_back("");
  l.push_back(header("-- BEFORE forget "));
  l.push_back(labelled("node present (show):", py_bool(before_shows)));
  l.push_back(labelled("edges on canary:", std::to_string(before_edge_count)));
  l.push_back(labelled("canary CONTENT in raw files:",
                       hits_form(before_content_scan) + "  (total " + std::to_string(before_content_scan.total()) + ")"));
  l.push_back(labelled("canary ID in raw files:",
                       hits_form(before_id_scan) + "  (total " + std::to_string(before_id_scan.total()) + ")"));
  l.push_back("");
  l.push_back(header("-- FORGET (real path: graph.forget cascade + delete + VACUUM) "));
  l.push_back(labelled("erased node ids:", list_form(erased_node_ids)));
  l.push_back(labelled("erased edge count:", std::to_string(erased_edge_count)));
  l.push_back(labelled("blocked (crime-exception):", list_form(blocked_node_ids)));
  l.push_back(labelled("storage row deletions:", std::to_string(storage_deletions)));
  l.push_back("");
  l.push_back(header("-- AFTER forget+VACUUM "));
  l.push_back(labelled("node present (show):", std::string(py_bool(after_shows)) + "   (want False)"));
  l.push_back(labelled("peer still present:", std::string(py_bool(after_peer_shows)) + "   (want True)"));
  l.push_back(labelled("peer edges (orphan check):", std::to_string(after_peer_edge_count) + "   (want 0)"));
  l.push_back(labelled("canary CONTENT in raw files:", hits_form(after_content_scan) + "  (total " +
                                                           std::to_string(after_content_scan.total()) + ", want 0)"));
  l.push_back(labelled("id-only tombstone recorded:",
                       std::string(py_bool(tombstone_present)) + "   (want True: the ONE deliberate remainder)"));
  l.push_back(labelled("canary ID in raw files:", hits_form(after_id_scan) + "  (total " +
                                                      std::to_string(after_id_scan.total()) +
                                                      ", want >0: the tombstone row)"));
  l.push_back("");
  l.push_back(header("-- AFTER dropping the tombstone + VACUUM "));
  l.push_back(labelled("canary ID in raw files:", hits_form(after_tombstone_drop_id_scan) + "  (total " +
                                                      std::to_string(after_tombstone_drop_id_scan.total()) +
                                                      ", want 0: the tombstone was the only trace)"));
  l.push_back("");
  l.push_back(header("-- NEGATIVE CONTROL (proves the probe has teeth) "));
  l.push_back(labelled("residue AFTER delete-only:", std::string(py_bool(control_residue_after_delete)) +
                                                         "   (want True: bytes linger in the free-list)"));
  l.push_back(labelled("clean AFTER the VACUUM:",
                       std::string(py_bool(control_clean_after_vacuum)) + "   (want True: VACUUM reclaims them)"));
  l.push_back("");
  l.push_back(header("-- CHECKS "));
  for (const auto& [name, ok] : checks.items()) l.push_back(std::string("  [") + (ok ? "PASS" : "FAIL") + "] " + name);
  l.push_back("");
  l.push_back(std::string("  VERDICT: ") + (passed() ? "PROVEN" : "NOT PROVEN") + " -- " + one_line());
  l.push_back(rule);
  std::string out;
  for (std::size_t i = 0; i < l.size(); ++i) out += (i ? "\n" : "") + l[i];
  return out;
}

// Only counts above zero are entered, so a file without a match looks the same as one that does
// not exist. Entries are keyed by bare file name, without the folder.
ResidueScan _scan_files(const fs::path& db_path, std::string_view marker, std::string label) {
  ResidueScan scan;
  scan.marker = std::move(label);
  for (std::string_view suffix : _SIDECAR_SUFFIXES) {
    fs::path file = db_path;
    // += appends to the file name itself, giving "orvel_memory.db-wal"; the / operator would look
    // for a file inside a folder of that name.
    if (!suffix.empty()) file += std::string(suffix);
    std::error_code ec;
    // The error_code overload keeps a failing lookup from throwing; the file is then skipped.
    if (!fs::exists(file, ec)) continue;
    const auto n = count_in_file(file, marker);
    if (n && *n > 0) scan.hits.insert_or_assign(file.filename().string(), *n);
  }
  return scan;
}

// The order of the steps is the proof: each scan has to run before the next step changes the
// files. Failures in reading or dropping tombstones are logged and the run goes on, so that they
// show up in the checks instead of hiding the rest of the results.
DeletionProof prove_deletion(server::OrvelEngine& engine, const std::optional<std::string>& canary) {
  engine._ensure();
  const std::shared_ptr<storage::StorageBackend> storage = engine.storage();
  const fs::path db_path = engine.db_path();
  DeletionProof p;
  // An empty canary text is treated like none and replaced by a random marker.
  p.canary = canary && !canary->empty() ? *canary : random_marker("PRD1-CANARY-");
  p.db_path = engine.db_path();
  p.encrypted = storage->is_encrypted_database();
  auto scan = [&](std::string_view marker, const char* label) { return _scan_files(db_path, marker, label); };

  p.node_id = node_id_of(engine.remember(planted(p.canary)));
  // The peer's text does not contain the canary, so this memory can stay in the store without
  // adding a hit to the content scans.
  p.peer_id = node_id_of(engine.remember(std::string(kPeerContent)));
  engine.connect(p.node_id, p.peer_id, "semantic");
  // Has the write-ahead log brought into the main file before the first scan, so the "before"
  // picture is taken from settled files.
  storage->checkpoint_truncate();
  p.before_shows = shows(engine, p.node_id);
  p.before_edge_count = stored_edge_count(*storage, p.node_id);
  p.before_content_scan = scan(p.canary, "canary-content");
  p.before_id_scan = scan(p.node_id, "canary-id");

  // What forget itself leaves on disk: its own reclaim, nothing added here.
  const Json forgotten = engine.forget(p.node_id, std::string(kForgetReason), true);
  p.after_shows = shows(engine, p.node_id);
  p.after_peer_shows = shows(engine, p.peer_id);
  p.after_peer_edge_count = stored_edge_count(*storage, p.peer_id);
  p.after_content_scan = scan(p.canary, "canary-content");
  p.after_id_scan = scan(p.node_id, "canary-id");
  // If the tombstones cannot be read, tombstone_present stays false and its check fails.
  try {
    for (const Json& t : storage->load_tombstones())
      if (t.value("id", std::string()) == p.node_id) p.tombstone_present = true;
  } catch (const std::exception& e) {
    deletion_proof_logger()->debug("tombstone read failed: {}", e.what());
  }
  try {
    storage->drop_tombstones({p.node_id});
  } catch (const std::exception& e) {
    deletion_proof_logger()->debug("tombstone drop failed: {}", e.what());
  }
  // Deleting the tombstone row alone may leave its bytes in free pages; VACUUM rebuilds the
  // database file without them, so the next scan can expect no id.
  storage->vacuum();
  p.after_tombstone_drop_id_scan = scan(p.node_id, "canary-id-after-tombstone-drop");

  // The control has a marker of its own, so leftovers of the canary cannot be taken for residue of
  // the control.
  const std::string control = random_marker("PRD1-CONTROL-");
  const std::string control_id = node_id_of(engine.remember(planted(control)));
  storage->checkpoint_truncate();
  delete_leaving_residue(*storage, control_id);
  // The delete has to reach the main file before the scan. Otherwise the marker might be found
  // merely because the live row is still there, which would say nothing about residue.
  storage->checkpoint_truncate();
  p.control_residue_after_delete = scan(control, "control").present();
  storage->vacuum();
  // The same marker is searched before and after this VACUUM, so a change from found to not found
  // is the work of the VACUUM.
  p.control_clean_after_vacuum = !scan(control, "control").present();
  // The control's row went behind the engine's back: let the engine forget
  // it too, so it neither serves it nor writes it back, and leave no tombstone.
  engine.forget(control_id, std::string(kForgetReason), false);
  try {
    storage->drop_tombstones({control_id});
  } catch (const std::exception& e) {
    deletion_proof_logger()->debug("control tombstone drop failed: {}", e.what());
  }
  storage->checkpoint_truncate();

  // These fields come from the canary's forget result, saved before the control ran, and not from
  // the control's own forget.
  p.erased_node_ids = id_list(forgotten, "erased_node_ids");
  p.erased_edge_count = int_field(forgotten, "erased_edge_count");
  p.blocked_node_ids = id_list(forgotten, "blocked_node_ids");
  p.storage_deletions = int_field(forgotten, "storage_deletions");
  // Must stay last: build_checks copies its verdicts from the fields above, and a field set later
  // would not be judged.
  p.checks = build_checks(p);
  return p;
}

}  // namespace orvel::maintenance
