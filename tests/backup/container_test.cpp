// The backup container: layout, key doors, the reader's refusals, the deep
// check and the writer's work files.
#include <nlohmann/json.hpp>

#include "backup/backup_fixture.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/transfer/gzip_stream.hpp"
#include "orvel/security/crypto/key_derivation.hpp"
#include "orvel/security/crypto/symmetric.hpp"
#include "orvel/platform/threads.hpp"
#include "orvel/storage/export_caps.hpp"
#include "orvel/storage/sqlite_db.hpp"
#include "support/error_of.hpp"
#include "support/log_capture.hpp"
#include "support/refused_thread_starts.hpp"
#include "support/temp_dir.hpp"
#include "transfer/export_text.hpp"

namespace orvel::backup::testing {
namespace {

class ContainerTest : public ::testing::Test {
 protected:
  fs::path store() const { return dir_ / "db" / "orvel_memory.db"; }
  fs::path out() const { return dir_ / "backups" / "x.orvelbak"; }
  void SetUp() override { fs::create_directories(store().parent_path()); }

  orvel::testing::TempDir dir_;
  cli::testing::SecretFreeEnv env_;
};

TEST_F(ContainerTest, PlainStoreRoundTripByPassphraseWithItsLayout) {
  chain_store(store(), 30);
  const WriteResult w = write_backup(store(), out(), "pass phrase", cheap_write());
  EXPECT_EQ(w.node_count, 30);
  EXPECT_EQ(w.edge_count, 29);
  EXPECT_EQ(w.doors, std::vector<std::string>{"passphrase"});
  const std::string bytes = platform::read_file(out());
  EXPECT_EQ(w.bytes, bytes.size());
  const ContainerParts parts = split_container(bytes);
  EXPECT_EQ(parts.prefix.substr(0, 9), std::string("ORVELBAK\x01", 9));

  // The header: eleven keys, sorted, ASCII, no line break.
  const Json header = base::loads(parts.header_bytes);
  std::vector<std::string> keys;
  for (auto it = header.begin(); it != header.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"container_version", "edge_count", "engine_version", "format", "kdf",
                                            "node_count", "payload_salt", "sha256", "tombstone_count",
                                            "wrapped_key_passphrase", "wrapped_key_recovery"}));
  EXPECT_EQ(parts.header_bytes.find("\"container_version\": 1, \"edge_count\": 29"), 1u);
  EXPECT_TRUE(header["wrapped_key_recovery"].is_null());
  EXPECT_EQ(header["kdf"]["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(header["payload_salt"].get<std::string>().substr(22), "==");
  EXPECT_EQ(header["wrapped_key_passphrase"].get<std::string>().size(), 56u);

  // The payload is nonce || AES-GCM(gzip(export)) || tag under the payload
  // key, with the header as associated data: bytes = 13 + L + 28 + gzip.
  const SecureBuffer base_key = _recover_base_key(header, "pass phrase", "");
  const SecureBuffer key = _payload_key(base_key, _unb64(header["payload_salt"].get<std::string>()));
  const SecureBuffer gz =
      security::crypto::decrypt_aes_gcm(ByteView(parts.payload), key, ByteView(parts.header_bytes));
  EXPECT_EQ(w.bytes, 13 + parts.header_bytes.size() + 28 + gz.size());
  const std::string raw = transfer::gunzip_all(gz.str(), std::uint64_t{1} << 30);
  EXPECT_EQ(w.raw_bytes, raw.size());
  EXPECT_EQ(header["sha256"], base::sha256_hex(raw));

  const BackupContents read = read_backup(out(), "pass phrase");
  EXPECT_EQ(read.raw, raw);
  const auto lines = cli::testing::lines_of(raw);
  EXPECT_EQ(lines.size(), 30u + 29u + 2u);  // header, records, footer
  const VerifyResult v = verify_backup(out(), "pass phrase");
  EXPECT_EQ(v.records_read, 61);
  EXPECT_EQ(v.bytes, w.bytes);
  // No work file stays beside the container.
  for (const auto& entry : fs::directory_iterator(out().parent_path()))
    EXPECT_EQ(entry.path().filename(), "x.orvelbak") << entry.path();
}

TEST_F(ContainerTest, EncryptedStoreOpensByRecoveryKeyAndSharesItsDataKey) {
  chain_store(store(), 12);
  env_.env.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
  const std::string recovery = transfer::_encrypt_target(store(), cli::testing::test_unlock());
  const WriteResult w = write_backup(store(), out(), "door phrase", cheap_write());
  EXPECT_EQ(w.doors, (std::vector<std::string>{"passphrase", "recovery key"}));
  const BackupContents by_key = read_backup(out(), "", recovery);
  const BackupContents by_phrase = read_backup(out(), "door phrase");
  EXPECT_EQ(by_key.raw, by_phrase.raw);
  EXPECT_EQ(_store_key_material(store(), cli::testing::test_unlock()).data_key->str(),
            _recover_base_key(by_key.header, "", recovery).str());
  // A wrong recovery key fails although the passphrase beside it is right.
  const auto [wrong_key, wrong_display] = storage::StorageEncryptionManager::generate_recovery_key();
  try {
    read_backup(out(), "door phrase", wrong_display);
    FAIL() << "opened with a wrong recovery key";
  } catch (const BackupError& e) {
    EXPECT_STREQ(e.what(),
                 "that secret does not open this backup (wrong passphrase or recovery key, or the file was altered)");
  }
  // The container holds no byte of the store's plaintext.
  EXPECT_EQ(platform::read_file(out()).find("memory 3"), std::string::npos);
}

TEST_F(ContainerTest, RefusalsAndTamperedContainers) {
  chain_store(store(), 5);
  write_backup(store(), out(), "pass phrase", cheap_write());
  const std::string good = platform::read_file(out());
  const ContainerParts parts = split_container(good);
  const std::size_t L = parts.header_bytes.size();
  std::string digit_changed = good;
  const std::size_t count_at = good.find("\"node_count\": 5");
  digit_changed[count_at + 14] = '6';
  std::string version2 = good;
  version2[8] = 2;

  struct Case {
    std::string name;
    std::string bytes;
    std::string passphrase;
    std::string recovery;
    std::string message_start;
  };
  const std::string bad_magic = " is not an Orvel backup (bad magic).";
  const std::string truncated = "backup file is truncated (header incomplete)";
  const auto [other_key, other_display] = storage::StorageEncryptionManager::generate_recovery_key();
  const std::vector<Case> cases = {
      {"cut at 7", good.substr(0, 7), "pass phrase", "", "PATH" + bad_magic},
      {"cut at 8", good.substr(0, 8), "pass phrase", "", truncated},
      {"cut at 12", good.substr(0, 12), "pass phrase", "", truncated},
      {"cut inside the header", good.substr(0, 13 + L - 1), "pass phrase", "", truncated},
      {"cut inside the payload", good.substr(0, good.size() - 5), "pass phrase", "",
       "backup payload could not be read (truncated or altered): Decryption failed: authentication error"},
      {"version 2", version2, "pass phrase", "",
       "backup container version 2 is not one this tool reads (reads 1)"},
      {"a header digit changed", digit_changed, "pass phrase", "",
       "backup payload could not be read (truncated or altered): Decryption failed: authentication error"},
      {"wrong passphrase", good, "pass phrase!", "",
       "that secret does not open this backup (wrong passphrase or recovery key, or the file was altered)"},
      {"recovery key without a recovery door", good, "pass phrase", other_display,
       "this backup carries no recovery-key door"},
      {"no secret", good, "", "",
       "opening a backup needs your passphrase (ORVEL_STORAGE_PASSWORD) or your recovery key (ORVEL_RECOVERY_KEY)"},
      {"an export file", cli::testing::lines_of("x")[0] + "\x1f\x8b", "pass phrase", "", "PATH" + bad_magic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "case.orvelbak";
    platform::write_file_atomic(file, c.bytes);
    std::string expected = c.message_start;
    if (expected.rfind("PATH", 0) == 0) expected = file.string() + expected.substr(4);
    try {
      verify_backup(file, c.passphrase, c.recovery);
      FAIL() << "accepted";
    } catch (const BackupError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
    }
  }
}

// The same container with another header (its length field set to match).
std::string with_header(const std::string& container, const std::string& header) {
  const ContainerParts parts = split_container(container);
  std::string out = parts.prefix.substr(0, 9);
  const auto length = static_cast<std::uint32_t>(header.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  return out + header + parts.payload;
}

// The header is read before anything authenticates it: key costs out of
// bounds and an oversized header are refused before any key is derived.
TEST_F(ContainerTest, HeadersOutOfBoundsAreRefusedBeforeAnyDerivation) {
  chain_store(store(), 2);
  write_backup(store(), out(), "pass phrase", cheap_write());
  const std::string good = platform::read_file(out());
  const Json header = base::loads(split_container(good).header_bytes);
  // A short salt makes a derivation that does start fail at once, rather
  // than run for years.
  const auto kdf_header = [&](const char* key, const Json& value, bool short_salt) {
    Json h = header;
    h["kdf"][key] = value;
    if (short_salt) h["kdf"]["salt"] = _b64(Bytes{1, 2, 3, 4});
    return base::dumps(h);
  };
  struct Case {
    std::string name;
    std::string header;
    std::string message_start;  // of the BackupError; "" for another error
    bool derives;
  };
  const std::string refused = "this backup asks for a key-derivation ";
  const std::string wrong = "that secret does not open this backup";
  std::string padded = base::dumps(header);
  padded.insert(padded.size() - 1, std::string(_MAX_HEADER_SIZE - padded.size(), ' '));
  std::string oversized = padded;
  oversized.insert(oversized.size() - 1, " ");
  const std::vector<Case> cases = {
      {"time_cost 4294967295", kdf_header("time_cost", 4294967295u, true),
       refused + "time_cost of 4294967295, outside the 1 to 16 this tool accepts", false},
      {"time_cost 0", kdf_header("time_cost", 0, true), refused + "time_cost of 0", false},
      {"time_cost -1", kdf_header("time_cost", -1, true), refused + "time_cost of -1", false},
      {"time_cost 2^40", kdf_header("time_cost", std::int64_t{1} << 40, true), refused + "time_cost of 1099511627776",
       false},
      {"memory_cost 4294967295", kdf_header("memory_cost", 4294967295u, true),
       refused + "memory_cost of 4294967295, outside the 8 to 1048576 this tool accepts", false},
      {"memory_cost below 8 KiB a lane", kdf_header("memory_cost", 7, true), refused + "memory_cost of 7", false},
      {"parallelism 0", kdf_header("parallelism", 0, true), refused + "parallelism of 0", false},
      {"parallelism 4096", kdf_header("parallelism", 4096, true), refused + "parallelism of 4096", false},
      {"time_cost as text", kdf_header("time_cost", "3", true), "", false},
      {"a header past the cap", oversized,
       "backup header is " + std::to_string(_MAX_HEADER_SIZE + 1) + " bytes long, more than the 65536", false},
      // In bounds: the door key is derived, and the door stays shut.
      {"memory_cost 512", kdf_header("memory_cost", 512, false), wrong, true},
      {"a header at the cap", padded, "backup payload could not be read (truncated or altered): ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "case.orvelbak";
    platform::write_file_atomic(file, with_header(good, c.header));
    const std::uint64_t before = _argon2_derivations();
    try {
      read_backup(file, "pass phrase");
      ADD_FAILURE() << "accepted";
    } catch (const BackupError& e) {
      EXPECT_FALSE(c.message_start.empty()) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.message_start.empty()) << e.what();
    }
    EXPECT_EQ(_argon2_derivations() - before, c.derives ? 1u : 0u);
  }
  // The container as written still opens.
  EXPECT_EQ(read_backup(out(), "pass phrase").header, header);
}

TEST_F(ContainerTest, ARestoreFromADamagedContainerLeavesNothingBehind) {
  // Enough records that the restore writes some before the damage shows.
  chain_store(store(), 1500);
  write_backup(store(), out(), "pass phrase", cheap_write());
  const std::string good = platform::read_file(out());
  const fs::path target = dir_ / "restored" / "deep" / "orvel_memory.db";
  struct Case {
    std::string name;
    std::string bytes;
    std::string message_start;
  };
  std::string flipped = good;
  flipped[good.size() - 40] = static_cast<char>(flipped[good.size() - 40] ^ 0x01);
  const std::vector<Case> cases = {
      {"cut inside the payload", good.substr(0, good.size() - 5),
       "backup payload could not be read (truncated or altered): Decryption failed: authentication error"},
      {"a payload byte changed", flipped, "backup payload could not be read (truncated or altered): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "case.orvelbak";
    platform::write_file_atomic(file, c.bytes);
    try {
      restore_backup(file, target, "pass phrase", "");
      FAIL() << "accepted";
    } catch (const BackupError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir_ / "restored"));
  }
  // The sound container restores every record.
  const transfer::ImportResult restored = restore_backup(out(), target, "pass phrase", "");
  EXPECT_EQ(restored.node_count, 1500);
  EXPECT_EQ(restored.edge_count, 1499);
}

TEST_F(ContainerTest, RecordedKeyCostsOpenTheContainer) {
  chain_store(store(), 3);
  WriteOptions w = cheap_write();
  w.kdf_params = cheap_kdf(32768);
  write_backup(store(), out(), "pass phrase", w);
  EXPECT_EQ(read_backup(out(), "pass phrase").header["kdf"]["memory_cost"], 32768);
}

TEST_F(ContainerTest, DeepCheckFindsDanglingEdges) {
  // a -> b without b: fails; with b's tombstone: passes.
  const auto drop_b = [](const fs::path& db) {
    storage::sqlite::Connection c(db.string());
    c.exec("DELETE FROM nodes WHERE id = 'b'");
    c.close();
  };
  fill_store(store(), {memory_node("a", "x"), memory_node("b", "y")}, {memory_edge("e1", "a", "b")});
  drop_b(store());
  write_backup(store(), out(), "p", cheap_write());
  try {
    verify_backup(out(), "p", "", true);
    FAIL() << "dangling edge passed";
  } catch (const BackupError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("this backup is NOT internally consistent: 1 of 1 link(s) point at memories "
                                          "the file does not hold (for example [('a', 'b')]). That is what",
                                          0),
              0u)
        << e.what();
  }
  const fs::path tomb = dir_ / "tomb.db";
  fill_store(tomb, {memory_node("a", "x"), memory_node("b", "y")}, {memory_edge("e1", "a", "b")},
             {storage::TombstoneEntry{"b", "2026-01-01T00:00:00+00:00"}});
  drop_b(tomb);
  write_backup(tomb, dir_ / "tomb.orvelbak", "p", cheap_write());
  const VerifyResult ok = verify_backup(dir_ / "tomb.orvelbak", "p", "", true);
  EXPECT_TRUE(ok.deep);
  EXPECT_EQ(ok.edges_checked, 1);
  EXPECT_EQ(ok.dangling_edges, 0);

  // Six dangling edges name the first five; blank and foreign lines are skipped.
  std::string raw = "{\"record\": \"node\", \"id\": \"a\"}\n\n not json\n\xff\xfe\n";
  for (int i = 0; i < 6; ++i) raw += "{\"record\": \"edge\", \"source_node\": \"a\", \"target_node\": \"m" + std::to_string(i) + "\"}\n";
  raw += "{\"record\": \"edge\", \"target_node\": \"a\"}\n";
  const DanglingReport report = _dangling_edges(raw);
  EXPECT_EQ(report.edges, 7);
  EXPECT_EQ(report.dangling, 7);
  ASSERT_EQ(report.sample.size(), 5u);
  EXPECT_EQ(report.sample[4].second, "m4");
}

// A container sealed by hand (passphrase door "p") around an export that
// `produce` hands out in pieces, so a large export is never held whole.
std::string seal_export(const std::function<void(const std::function<void(std::string_view)>&)>& produce) {
  base::Sha256Stream sha;
  std::string gz;
  transfer::GzipWriter writer([&gz](std::string_view chunk) { gz += chunk; }, 6);
  produce([&](std::string_view piece) {
    sha.update(piece);
    writer.write(piece);
  });
  writer.finish();
  const Bytes base_key = security::crypto::generate_salt(_KEY_SIZE);
  const Bytes kdf_salt = security::crypto::generate_salt(_SALT_SIZE);
  const Bytes payload_salt = security::crypto::generate_salt(_SALT_SIZE);
  Json kdf = cheap_kdf();
  kdf["salt"] = _b64(kdf_salt);
  Json header = Json::object();
  header["format"] = "orvel-backup";
  header["container_version"] = 1;
  header["kdf"] = kdf;
  header["wrapped_key_passphrase"] = _b64(_wrap(_argon2_key("p", kdf_salt, kdf), base_key));
  header["wrapped_key_recovery"] = nullptr;
  header["payload_salt"] = _b64(payload_salt);
  header["sha256"] = sha.hex_digest();
  const std::string header_bytes = base::dumps(header);
  const Bytes payload =
      security::crypto::encrypt_aes_gcm(ByteView(gz), _payload_key(base_key, payload_salt), ByteView(header_bytes));
  std::string out(MAGIC);
  out += static_cast<char>(CONTAINER_VERSION);
  const auto length = static_cast<std::uint32_t>(header_bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  return out + header_bytes + std::string(payload.begin(), payload.end());
}

// The deep check keeps what it reads: a line longer than a restore reads is
// refused, as the restore refuses it, however little the container weighs.
TEST_F(ContainerTest, TheDeepCheckReadsNoLongerLineThanARestore) {
  const std::string container = seal_export([](const std::function<void(std::string_view)>& put) {
    put("{\"record\": \"header\"}\n");
    const std::string mib(std::size_t{1} << 20, 'x');
    for (std::uint64_t i = 0; i <= (transfer::MAX_IMPORT_LINE_BYTES >> 20); ++i) put(mib);
    put("\n{\"record\": \"footer\"}\n");
  });
  ASSERT_LT(container.size(), std::size_t{1} << 20);
  const fs::path file = dir_ / "long.orvelbak";
  platform::write_file_atomic(file, container);
  // Deep or not, it is said to be too large for a restore, not damaged.
  for (const bool deep : {true, false}) {
    SCOPED_TRACE(deep ? "deep" : "plain");
    try {
      verify_backup(file, "p", "", deep);
      ADD_FAILURE() << "accepted";
    } catch (const BackupError& e) {
      EXPECT_STREQ(e.what(),
                   "this backup is too large for a restore (what was read of it is as it was written, not damaged): "
                   "the export has a line longer than the 64 MiB a restore reads");
    }
  }
  EXPECT_THROW(restore_backup(file, dir_ / "t" / "orvel_memory.db", "p", ""), transfer::ExportFileError);
  EXPECT_FALSE(fs::exists(dir_ / "t"));
  // The same check over an export in one piece.
  std::string raw = "{\"record\": \"node\", \"id\": \"a\"}\n" + std::string(transfer::MAX_IMPORT_LINE_BYTES + 1, ' ');
  EXPECT_THROW(_dangling_edges(raw), base::ValueError);
  raw.pop_back();
  EXPECT_EQ(_dangling_edges(raw).edges, 0);
}

// A line of opened lists longer than the line cap is refused as deep as a
// whole line is read, in the whole-line reader's words, by the verify (deep
// or not) and by the restore, which leaves nothing; however long the line,
// what is held of it stays small.
TEST_F(ContainerTest, ALongLineOfOpenedListsIsRefusedAtTheDeepestLevel) {
  transfer::ImportOptions small;
  small.limits.max_line_bytes = 16 << 10;
  small.limits.max_line_parse_bytes = 64 << 10;
  const std::string container = seal_export([](const std::function<void(std::string_view)>& put) {
    put("{\"edge_count\":0,\"exported_at\":\"\",\"format\":\"orvel-export\",\"format_version\":\"1.1\","
        "\"node_count\":1,\"record\":\"header\",\"tombstone_count\":0}\n");
    put(std::string(std::size_t{64} << 10, '['));
    put("\n{\"record\":\"footer\",\"sha256\":\"x\"}\n");
  });
  const fs::path file = dir_ / "opened.orvelbak";
  platform::write_file_atomic(file, container);
  const std::string words = "Maximum nesting depth exceeded: line 1 column 1001 (char 1000)";
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "deep" : "not deep");
    try {
      verify_backup(file, "p", "", deep, small.limits);
      ADD_FAILURE() << "accepted";
    } catch (const BackupError& e) {
      EXPECT_EQ(std::string(e.what()),
                "backup payload could not be read (truncated or altered): line 2 of the export is not valid JSON: " +
                    words);
    }
  }
  const fs::path target = dir_ / "t" / "orvel_memory.db";
  try {
    restore_backup(file, target, "p", "", small);
    ADD_FAILURE() << "restored";
  } catch (const transfer::ExportFileError& e) {
    EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(target.parent_path()));
}

// The deep check gives each line the parse a restore gives it: a line that
// would take more is refused, naming it, as the restore refuses it; a line
// within it is read.
TEST_F(ContainerTest, TheDeepCheckParsesNoLineIntoMoreThanARestore) {
  transfer::ImportOptions small;
  small.limits.max_line_bytes = 64 << 10;
  small.limits.max_line_parse_bytes = 256 << 10;
  const auto empty_lists = [](std::size_t bytes) {
    std::string list = "[[]";
    while (list.size() + 4 < bytes) list += ",[]";
    return list + "]";
  };
  const std::string header = "{\"format\":\"orvel-export\",\"format_version\":\"1.1\",\"record\":\"header\"";
  const std::string footer = "{\"record\":\"footer\",\"sha256\":\"x\"";
  const std::string node = "{\"id\":\"a\",\"record\":\"node\"";
  const std::string many = ",\"x\":" + empty_lists(60 << 10) + "}\n";
  const std::string few = ",\"x\":" + empty_lists(4 << 10) + "}\n";
  const auto refusal = [](int line) {
    return "line " + std::to_string(line) +
           " of the export would take more memory once parsed than the 262144 bytes a restore gives one line";
  };
  struct Case {
    std::string name;
    std::string raw;
    std::string refused;  // empty: read
  };
  const std::vector<Case> cases = {
      {"a node line", header + "}\n" + node + many + footer + "}\n", refusal(2)},
      {"the header, after a blank line", "\n" + header + many + footer + "}\n", refusal(2)},
      {"the footer", header + "}\n" + node + "}\n" + footer + many, refusal(3)},
      {"a node line within it", header + "}\n" + node + few + footer + "}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DanglingEdgeCheck check(small.limits.max_line_bytes, small.limits.max_line_parse_bytes);
    std::string error;
    try {
      for (std::size_t at = 0; at < c.raw.size(); at += 4096) check.feed(std::string_view(c.raw).substr(at, 4096));
      check.finish();
    } catch (const base::ValueError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.refused);
    // Through a container, verified deep and restored.
    const fs::path file = dir_ / "lists.orvelbak";
    platform::write_file_atomic(file,
                                seal_export([&](const std::function<void(std::string_view)>& put) { put(c.raw); }));
    try {
      verify_backup(file, "p", "", true, small.limits);
      EXPECT_EQ(c.refused, "");
    } catch (const BackupError& e) {
      EXPECT_EQ(std::string(e.what()),
                "this backup is too large for a restore (what was read of it is as it was written, not damaged): " +
                    c.refused);
    }
    const fs::path target = dir_ / "t" / "orvel_memory.db";
    const std::string restored = [&]() -> std::string {
      try {
        restore_backup(file, target, "p", "", small);
        return "restored";
      } catch (const transfer::ExportFileError& e) {
        return e.what();
      }
    }();
    EXPECT_EQ(restored.find("would take more than 262144 bytes of memory once parsed") != std::string::npos,
              !c.refused.empty())
        << restored;
    EXPECT_FALSE(fs::exists(dir_ / "t"));
  }
}

// The verify, plain and deep, refuses what the restore refuses of a record
// that its store's export would write back past a cap (a node line without
// its vector key, one whose vector's numbers come back longer, an edge whose
// numbers do), in the restore's own words, on the restore's thread or on
// the opener's; the same lines just inside are verified and restored.
TEST_F(ContainerTest, VerifyRefusesWhatTheRestoreRefusesOfARecordWrittenBackPastACap) {
  constexpr std::size_t cap = 16 << 10;
  transfer::ImportOptions small;
  small.limits.max_line_bytes = cap;
  // Room to parse any such line many times over: the line's own parse is
  // never what stops it.
  small.limits.max_line_parse_bytes = 64 << 20;
  // `record` with its content filled until the line is `length` bytes long.
  const auto line_of = [](Json record, std::size_t length) {
    record["content"] = "";
    const std::size_t bare = storage::export_dumps(record).size();
    record["content"] = std::string(length - bare, 'a');
    return storage::export_dumps(record);
  };
  const Json plain = {{"record", "node"}, {"id", "n"}, {"content_embedding", nullptr}};
  Json without_key = plain;
  without_key.erase("content_embedding");
  Json short_numbers = plain;
  short_numbers["content_embedding"] = Json(Json::array_t(200, 0.1));
  std::string edge = R"({"id":"e","record":"edge","source_node":"n","target_node":"n","weights":[1e2)";
  while (edge.size() + 6 < cap) edge += ",1e2";
  edge += "]}";
  // A line past the cap by its switch record identities, read as the
  // restore reads it: its rest `rest` bytes long, without the vector key.
  const auto identities_aside = [&](std::size_t rest) {
    Json record = without_key;
    record["provenance"] = {{"switch_records", Json::array()}};
    std::string line = line_of(record, rest);
    std::string items;
    for (int i = 0; i < 400; ++i) items += (i == 0 ? "\"" : ",\"") + std::string(40, 'i') + "\"";
    const std::string empty = "\"switch_records\":[]";
    line.insert(line.find(empty) + empty.size() - 1, items);
    EXPECT_GT(line.size(), cap);
    return line;
  };
  const auto refusal = [](int line, const std::string& record, const std::string& tail = "") {
    return "import file line " + std::to_string(line) + ": as the export writes it back, " + record +
           " would take a line of the export longer than the 16384 bytes an import or a restore reads in one line" +
           tail + "; nothing was imported";
  };
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    int edges;
    std::string refused;  // empty: verified and restored
  };
  const std::string node = storage::export_dumps(Json{{"record", "node"}, {"id", "n"}, {"content", "a memory"}});
  const std::vector<Case> cases = {
      {"a node at the cap as written back", {line_of(plain, cap)}, 0, ""},
      // ,"content_embedding":null (25 bytes) comes in on the way back.
      {"no content_embedding key, 10 bytes under", {line_of(without_key, cap - 10)}, 0, refusal(2, "the memory 'n'")},
      {"no content_embedding key, 24 bytes under", {line_of(without_key, cap - 24)}, 0, refusal(2, "the memory 'n'")},
      {"no content_embedding key, 25 bytes under", {line_of(without_key, cap - 25)}, 0, ""},
      // 0.1 comes back as 0.10000000149011612.
      {"a vector in short numbers, 1000 bytes under", {line_of(short_numbers, cap - 1000)}, 0,
       refusal(2, "the memory 'n'")},
      // 1e2 comes back as 100.0.
      {"an edge of short numbers", {node, edge}, 1, refusal(3, "the link 'e'")},
      {"a line past the cap by its identities, its rest 24 bytes under without the key", {identities_aside(cap - 24)},
       0, refusal(2, "the memory 'n'", ", even without its switch record identities")},
      {"a line past the cap by its identities, its rest 25 bytes under without the key", {identities_aside(cap - 25)},
       0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = orvel::testing::export_text(c.lines, 1, 0, c.edges);
    const fs::path file = dir_ / ("c" + std::to_string(n++) + ".orvelbak");
    platform::write_file_atomic(file, seal_export([&](const std::function<void(std::string_view)>& put) {
                                  for (std::size_t at = 0; at < raw.size(); at += 4096)
                                    put(std::string_view(raw).substr(at, 4096));
                                }));
    const std::string expected = c.refused.empty() ? "accepted" : c.refused;
    for (const bool deep : {false, true}) {
      SCOPED_TRACE(deep ? "deep" : "plain");
      EXPECT_EQ(orvel::testing::error_of([&] { verify_backup(file, "p", "", deep, small.limits); }), expected);
    }
    for (const bool own_thread : {false, true}) {
      SCOPED_TRACE(own_thread ? "the restore's own thread" : "the opener's thread");
      const fs::path target = dir_ / "t" / "orvel_memory.db";
      const std::string restored = orvel::testing::error_of([&] {
        const orvel::testing::LogCapture logs(spdlog::level::warn);
        const orvel::testing::RefusedThreadStarts refused(own_thread ? std::optional<std::size_t>(0) : std::nullopt);
        restore_backup(file, target, "p", "", small);
      });
      EXPECT_EQ(restored, expected);
      EXPECT_EQ(fs::exists(target), c.refused.empty());
      fs::remove_all(target.parent_path());
    }
  }
}

// However small the container, no more of its export is inflated than a
// restore reads, with or without the deep check.
TEST_F(ContainerTest, VerifyInflatesNoMoreThanARestoreReadsDeepOrNot) {
  const std::string container = seal_export([](const std::function<void(std::string_view)>& put) {
    const std::string blank_lines(std::size_t{1} << 20, '\n');
    for (int i = 0; i < 3; ++i) put(blank_lines);
  });
  ASSERT_LT(container.size(), std::size_t{64} << 10);
  const fs::path file = dir_ / "bomb.orvelbak";
  platform::write_file_atomic(file, container);
  transfer::ReadLimits limits;
  limits.max_bytes = std::uint64_t{1} << 20;
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "deep" : "plain");
    try {
      verify_backup(file, "p", "", deep, limits);
      ADD_FAILURE() << "accepted";
    } catch (const BackupError& e) {
      EXPECT_STREQ(e.what(),
                   "this backup is too large for a restore (what was read of it is as it was written, not damaged): "
                   "the export is larger than the 1 MiB a restore reads");
    }
    // Under the cap it is sound.
    limits.max_bytes = std::uint64_t{3} << 20;
    EXPECT_EQ(verify_backup(file, "p", "", deep, limits).records_read, 3 << 20);
    limits.max_bytes = std::uint64_t{1} << 20;
  }
}

// The deep check over many edges keeps only those whose ends it has not met
// yet, whatever the order of the lines, and judges every edge at the end.
TEST_F(ContainerTest, TheDeepCheckKeepsOnlyEdgesItCannotJudgeYet) {
  constexpr int n = 5000;
  std::string nodes, edges, tombstones;
  for (int i = 0; i < n; ++i) {
    nodes += "{\"id\":\"" + orvel::testing::num_id("n", i) + "\",\"record\":\"node\"}\n";
    edges += "{\"record\":\"edge\",\"source_node\":\"" + orvel::testing::num_id("n", i) +
             "\",\"target_node\":\"" + orvel::testing::num_id(i % 10 == 0 ? "gone" : "n", (i + 1) % n) + "\"}\n";
  }
  for (int i = 0; i < n; i += 10)
    tombstones += "{\"id\":\"" + orvel::testing::num_id("gone", (i + 1) % n) + "\",\"record\":\"tombstone\"}\n";
  struct Order {
    std::string name;
    std::string raw;
    std::size_t held;        // edges waiting at the end
    std::int64_t dangling;
  };
  const std::vector<Order> orders = {
      {"as the writer orders them", nodes + edges + tombstones, n / 10, 0},
      {"edges first", edges + nodes + tombstones, n, 0},
      {"without the tombstones", nodes + edges, n / 10, n / 10},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(o.name);
    DanglingEdgeCheck check;
    for (std::size_t at = 0; at < o.raw.size(); at += 4096) check.feed(std::string_view(o.raw).substr(at, 4096));
    check.finish();
    EXPECT_EQ(check.edges(), n);
    EXPECT_EQ(check.edges_held(), o.held);
    const auto [dangling, sample] = check.dangling();
    EXPECT_EQ(dangling, o.dangling);
    if (o.dangling != 0) {
      ASSERT_EQ(sample.size(), 5u);
      EXPECT_EQ(sample[0],
                std::make_pair(Json(orvel::testing::num_id("n", 0)), Json(orvel::testing::num_id("gone", 1))));
    }
  }
  // Through a container of a store with many links.
  chain_store(store(), 1000);
  write_backup(store(), out(), "p", cheap_write());
  const VerifyResult deep = verify_backup(out(), "p", "", true);
  EXPECT_EQ(deep.edges_checked, 999);
  EXPECT_EQ(deep.dangling_edges, 0);
}

TEST_F(ContainerTest, WriterRefusalsLeaveNothingBehindAndKeepAnOldContainer) {
  chain_store(store(), 4);
  try {
    write_backup(store(), out(), "", cheap_write());
    FAIL();
  } catch (const BackupError& e) {
    EXPECT_STREQ(e.what(), "a backup is encrypted, so it needs your passphrase; set ORVEL_STORAGE_PASSWORD");
  }
  EXPECT_FALSE(fs::exists(out().parent_path()));

  // An existing container stays whole when a later write fails.
  write_backup(store(), out(), "p", cheap_write());
  const std::string before = platform::read_file(out());
  EXPECT_THROW(write_backup(dir_ / "missing.db", out(), "p", cheap_write()), transfer::FileNotFoundError);
  EXPECT_EQ(platform::read_file(out()), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out().parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"x.orvelbak"});
}

// The passphrase door's key is derived on a thread of its own while the
// export runs, or on the backup's thread where the system refuses that one;
// what the derivation throws is the backup's error either way, and the
// backup then leaves nothing behind.
TEST_F(ContainerTest, TheDoorKeyIsDerivedWhereAThreadCanRunAndItsErrorIsTheBackups) {
  chain_store(store(), 12);
  struct Case {
    const char* name;
    std::optional<std::size_t> refused_from;  // the first thread start the system refuses
    Json kdf;
    const char* error;  // none: the backup is written
  };
  Json no_lanes = cheap_kdf();
  no_lanes["parallelism"] = 0;
  const Case cases[] = {
      {"its thread", std::nullopt, cheap_kdf(), nullptr},
      {"the backup's thread", 0, cheap_kdf(), nullptr},
      {"its thread, failing", std::nullopt, no_lanes,
       "this backup asks for a key-derivation parallelism of 0, outside the 1 to 16 this tool accepts (the file is "
       "damaged or was not written by Orvel)"},
      {"the backup's thread, failing", 0, no_lanes,
       "this backup asks for a key-derivation parallelism of 0, outside the 1 to 16 this tool accepts (the file is "
       "damaged or was not written by Orvel)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteOptions w = cheap_write(0);
    w.kdf_params = c.kdf;
    const std::size_t running_before = platform::started_threads_running();
    orvel::testing::LogCapture logs(spdlog::level::warn);
    std::string error;
    try {
      const orvel::testing::RefusedThreadStarts refused(c.refused_from);
      write_backup(store(), out(), "pass phrase", w);
    } catch (const BackupError& e) {
      error = e.what();
    }
    EXPECT_EQ(platform::started_threads_running(), running_before);
    EXPECT_EQ(logs.contains("the thread of the key derivation could not be started"), c.refused_from.has_value())
        << logs.text();
    if (c.error) {
      EXPECT_EQ(error, c.error);
      EXPECT_FALSE(fs::exists(out().parent_path()));
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(read_backup(out(), "pass phrase").header["node_count"], 12);
      fs::remove_all(out().parent_path());
    }
    // The store and its own log and index, no snapshot.
    for (const std::string& name : orvel::testing::entries_below(store().parent_path()))
      EXPECT_TRUE(name == "orvel_memory.db" || name == "orvel_memory.db-wal" || name == "orvel_memory.db-shm") << name;
  }
}

TEST_F(ContainerTest, ParallelAndSerialDeflateGiveTheSameExport) {
  std::vector<Json> nodes;
  for (int i = 0; i < 400; ++i) nodes.push_back(memory_node(orvel::testing::num_id("n", i), std::string(3000, 'a' + i % 26)));
  fill_store(store(), nodes);
  write_backup(store(), dir_ / "one.orvelbak", "p", cheap_write(0));
  write_backup(store(), dir_ / "many.orvelbak", "p", cheap_write(4));
  const auto one = read_backup(dir_ / "one.orvelbak", "p");
  const auto many = read_backup(dir_ / "many.orvelbak", "p");
  EXPECT_GT(one.raw.size(), std::size_t{1} << 20);
  // The same records (the header lines differ in their time stamp).
  EXPECT_EQ(one.raw.substr(one.raw.find('\n')), many.raw.substr(many.raw.find('\n')));
}

// The backup's export formats its records on worker threads; the lines, their
// order, the counts and the unreadable rows are those of the serial export
// for any number of threads, also where the system refuses some of them or
// all, and a row that breaks the export breaks it after the same lines.
class ExportLinesConcurrency : public ContainerTest {};

TEST_F(ExportLinesConcurrency, TheSameOnAnyNumberOfThreads) {
  struct Store {
    const char* name;
    int nodes;
    bool encrypted_and_damaged;
    const char* broken_row;  // a node whose data is no JSON object, or null
    int too_long_row = -1;   // a node whose line passes the (lowered) line cap
  };
  const Store stores[] = {
      {"plain, many batches", 1100, false, nullptr},
      {"encrypted, damaged rows", 420, true, nullptr},
      {"a row that is no object", 900, false, "n00777"},
      {"a row past the line cap", 900, false, nullptr, 555},
  };
  // Zero-padded, so that the ids sort as their numbers do.
  const auto pid = [](const char* prefix, int n) {
    std::string digits = std::to_string(n);
    std::string id = prefix;
    id.append(5 - digits.size(), '0');
    id += digits;
    return id;
  };
  for (const Store& st : stores) {
    SCOPED_TRACE(st.name);
    const fs::path db = dir_ / st.name / "orvel_memory.db";
    fs::create_directories(db.parent_path());
    std::vector<Json> nodes, edges;
    std::vector<storage::TombstoneEntry> tombstones;
    for (int i = 0; i < st.nodes; ++i) {
      Json n = memory_node(pid("n", i), std::string(i == st.too_long_row ? std::size_t{20} << 10
                                                                             : static_cast<std::size_t>(i % 300),
                                                      'a' + i % 26));
      if (i % 3 != 0) {
        Json embedding = Json::array();
        for (int d = 0; d < 48; ++d) embedding.push_back(static_cast<double>((i * 31 + d * 7) % 1000) / 997.0 - 0.5);
        n["content_embedding"] = embedding;
      }
      nodes.push_back(std::move(n));
    }
    for (int i = 1; i < st.nodes; i += 2)
      edges.push_back(memory_edge(pid("e", i), pid("n", i - 1),
                                  pid("n", i)));
    for (int i = 0; i < 5; ++i) tombstones.push_back({orvel::testing::num_id("gone", i), "2026-02-03T04:05:06+00:00"});
    cli::testing::fill_store(db, nodes, edges, tombstones);

    transfer::ExportOptions options;
    options.unlock = cli::testing::test_unlock();
    if (st.too_long_row >= 0) options.limits.max_line_bytes = 16 << 10;
    if (st.encrypted_and_damaged) {
      env_.env.set("ORVEL_STORAGE_PASSWORD", "correct horse battery");
      transfer::_encrypt_target(db, options.unlock);
      storage::sqlite::Connection c(db.string());
      // Rows sealed for another id no longer open: every 50th node, every 40th edge.
      c.exec("UPDATE nodes SET data = (SELECT data FROM nodes WHERE id = 'n00001') WHERE CAST(substr(id, 2) AS "
             "INTEGER) % 50 = 7");
      c.exec("UPDATE edges SET data = (SELECT data FROM edges WHERE id = 'e00001') WHERE CAST(substr(id, 2) AS "
             "INTEGER) % 40 = 3");
      c.close();
    }
    if (st.broken_row) {
      storage::sqlite::Connection c(db.string());
      c.exec((std::string("UPDATE nodes SET data = '[1, 2]' WHERE id = '") + st.broken_row + "'").c_str());
      c.close();
    }

    // The body lines between the header and the footer.
    const auto body_of = [](const std::string& text) {
      const std::size_t start = text.find('\n') + 1;
      const std::size_t end = text.rfind("{\"edge_count\"");
      return text.substr(start, (end == std::string::npos || end < start ? text.size() : end) - start);
    };
    std::string serial;
    transfer::ExportResult serial_result;
    std::string serial_error;
    try {
      serial_result = transfer::export_to_sink(
          db, platform::Folder::open(dir_.path()), "body-tmp", [&](std::string_view piece) { serial.append(piece); },
          options);
    } catch (const std::exception& e) {
      serial_error = e.what();
    }
    if (st.broken_row) {
      EXPECT_EQ(serial_error, "the nodes row n00777 does not hold a JSON object");
    } else if (st.too_long_row >= 0) {
      EXPECT_EQ(serial_error, "the memory 'n00555' would take a line of the export longer than the 16384 bytes an "
                              "import or a restore reads in one line; nothing was written. To carry the store "
                              "whole again, remember what the memory holds (20480 bytes of text) again in smaller "
                              "memories, then forget it");
    } else {
      EXPECT_EQ(serial_error, "");
      EXPECT_GT(serial.size(), std::size_t{256} << 10);  // several batches of each kind
    }

    std::string first_streamed;
    struct Threads {
      unsigned asked;
      std::optional<std::size_t> refused_from;  // the first start the system refuses
    };
    for (const Threads threads : {Threads{0, std::nullopt}, Threads{1, std::nullopt}, Threads{3, std::nullopt},
                                  Threads{8, std::nullopt}, Threads{8, 0}, Threads{8, 3}}) {
      SCOPED_TRACE(std::to_string(threads.asked) + " threads, refused from " +
                   (threads.refused_from ? std::to_string(*threads.refused_from) : std::string("none")));
      std::string streamed;
      transfer::ExportResult result;
      std::string error;
      const std::size_t running_before = platform::started_threads_running();
      try {
        const orvel::testing::RefusedThreadStarts refused(threads.refused_from);
        result = transfer::export_counted_to_sink(
            db, [&](std::string_view piece) { streamed.append(piece); }, options, threads.asked);
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Every thread that started was joined.
      EXPECT_EQ(platform::started_threads_running(), running_before);
      EXPECT_EQ(error, serial_error);
      if (first_streamed.empty()) first_streamed = streamed;
      // Every thread count hands out the same bytes, also up to a failure.
      EXPECT_EQ(body_of(streamed), body_of(first_streamed));
      if (!error.empty()) {
        // The lines of the rows before the failing one, and nothing after it.
        const int failing = st.broken_row ? 777 : st.too_long_row;
        EXPECT_NE(streamed.find("\"" + pid("n", failing - 1) + "\""), std::string::npos);
        EXPECT_EQ(streamed.find("\"" + pid("n", failing + 1) + "\""), std::string::npos);
        continue;
      }
      EXPECT_EQ(body_of(streamed), body_of(serial));
      EXPECT_EQ(result.node_count, serial_result.node_count);
      EXPECT_EQ(result.edge_count, serial_result.edge_count);
      EXPECT_EQ(result.tombstone_count, 5);
      EXPECT_EQ(result.skipped, serial_result.skipped);
      if (st.encrypted_and_damaged) {
        EXPECT_EQ(result.skipped.size(), 9u + 11u);
      }
    }
  }
}

}  // namespace
}  // namespace orvel::backup::testing
