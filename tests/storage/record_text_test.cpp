// Every writer of a node's record keeps its texts as UTF-8, and the content
// once: a row in clear in its content column alone, a sealed row in its
// record alone. So a memory takes in the store what its text takes, not up
// to three times that as escapes, nor that twice.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/storage/encrypted_sqlite_backend.hpp"
#include "orvel/storage/unlock.hpp"
#include "security_crypto/fake_oqs/fake_oqs.hpp"
#include "storage/encrypted_fixture.hpp"
#include "storage/migration_fixture.hpp"

namespace orvel::testing {
namespace {

using storage::sqlite::Value;

// The upgrade cases pass this both directly and through machine_fingerprint, so the two arguments
// describe the same machine. Keep them on one constant.
const std::string kUuid = "0e8d8f6e-1111-4222-8333-444455556666";

// One text per width of UTF-8, each a few thousand bytes.
struct Script {
  const char* name;
  std::string unit;
};
// Built on the first call and kept until the program ends, so the returned reference stays valid
// in the loops that hold it.
const std::vector<Script>& scripts() {
  static const std::vector<Script> all = {{"ASCII", "plain words, "},
                                          {"two-byte", "caf\xc3\xa9 \xd0\xbf\xd0\xb0\xd0\xbc\xd1\x8f\xd1\x82\xd1\x8c "},
                                          {"three-byte", "\xe8\xae\xb0\xe5\xbf\x86\xe3\x81\xae\xe7\xb5\x8c "},
                                          {"four-byte", "\xf0\x9f\x94\x91\xf0\x9f\x98\x80 "}};
  return all;
}

// Appends whole units, so no character is cut in half and the result can run slightly past 6000
// bytes: the 13-byte ASCII unit is repeated 462 times, giving 6006.
std::string text_of(const Script& script) {
  std::string text;
  while (text.size() < 6000) text += script.unit;
  return text;
}

// Counts matches that do not overlap, because each search resumes after the end of the last match.
// The needle must not be empty, or the search would never advance.
std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

// The writers run as lambdas that reach the fixture through a RecordTextTest reference. Protected
// members could not be reached that way from the class TEST_F derives, so these are public.
class RecordTextTest : public MigrationTest {
 public:
  std::shared_ptr<core::MemoryNode> memory(const std::string& text) {
    auto n = node("n", text);
    // Entities stay in the record even when the content does not, so a row in clear still has
    // non-ASCII text there to check. A hex escape takes in every hex digit after it; these end
    // correctly because an "r" or another escape follows.
    n->context.mut().entities = {"Z\xc3\xbcrich", "\xe6\x9d\xb1\xe4\xba\xac"};
    return n;
  }
  std::shared_ptr<storage::EncryptedSQLiteBackend> open_sealed(std::shared_ptr<storage::StorageEncryptionManager> m) {
    return storage::EncryptedSQLiteBackend::open(path(), std::move(m), options());
  }
  // Reads the stored value past the backend, so a sealed column comes back still sealed. The name
  // is spliced into the SQL and must be a plain column name. No row gives an empty string, while a
  // value that is not text makes std::get throw.
  std::string column(const char* name) {
    const auto row = raw_connection(5000)->query_one(std::string("SELECT ") + name + " FROM nodes WHERE id = 'n'");
    return row ? std::get<std::string>((*row)[0]) : std::string();
  }
};

// Where a writer leaves the row, and the manager that opens it (none: in clear).
struct Writer {
  const char* name;
  std::function<std::shared_ptr<storage::StorageEncryptionManager>(RecordTextTest&, const std::string&)> write;
};

TEST_F(RecordTextTest, EveryWriterKeepsTheTextAsItStandsAndOnce) {
  const auto keys = [] { return EncryptedStoreTest::keys().by_passphrase(); };
  const auto by_envelope = [](RecordTextTest& t) {
    return storage::unlock_from_db_metadata(t.store_path(), kPassphrase, fast_manager());
  };
  // The memory as its export line gives it to an import.
  const auto imported = [](RecordTextTest& t, const std::string& text) {
    // An ASSERT returns from the enclosing function, so it needs a lambda that returns void, and a
    // failure here ends only this lambda. The writers below return a manager and therefore use
    // EXPECT.
    auto b = t.open_store();
    ASSERT_EQ(b->save_nodes_raw_bulk({base::loads(base::dumps(t.memory(text)->to_dict()))}), 1);
    b->close();
  };
  const std::vector<Writer> writers = {
      {"a save, in clear",
       [](RecordTextTest& t, const std::string& text) {
         auto b = t.open_store();
         EXPECT_TRUE(b->save_node(t.memory(text)));
         b->close();
         return std::shared_ptr<storage::StorageEncryptionManager>();
       }},
      {"an import's row, in clear",
       [&](RecordTextTest& t, const std::string& text) {
         imported(t, text);
         return std::shared_ptr<storage::StorageEncryptionManager>();
       }},
      {"a save, sealed",
       [&](RecordTextTest& t, const std::string& text) {
         auto b = t.open_sealed(keys());
         EXPECT_TRUE(b->save_node(t.memory(text)));
         b->close();
         return keys();
       }},
      {"a counter update, sealed",
       [&](RecordTextTest& t, const std::string& text) {
         auto b = t.open_sealed(keys());
         EXPECT_TRUE(b->save_node(t.memory(text)));
         // The count proves that the update reached the row. With 0, the checks below would only
         // see the record left by the save before it.
         EXPECT_EQ(b->batch_update_counters({{"n", 7, "2025-01-03T00:00:00+00:00"}}), 1);
         b->close();
         return keys();
       }},
      {"an accessibility update, sealed",
       [&](RecordTextTest& t, const std::string& text) {
         auto b = t.open_sealed(keys());
         EXPECT_TRUE(b->save_node(t.memory(text)));
         EXPECT_EQ(b->update_accessibility_bulk({{"n", 0.25}}), std::vector<std::string>{"n"});
         b->close();
         return keys();
       }},
      {"the heal of a row in clear at open",
       [&](RecordTextTest& t, const std::string& text) {
         // The row has to be in the store in clear before the sealed open, since opening and
         // closing is all this case does to get it sealed.
         imported(t, text);
         t.open_sealed(keys())->close();
         return keys();
       }},
      {"encrypting a store in place",
       [&](RecordTextTest& t, const std::string& text) {
         imported(t, text);
         t.encrypt_store(kUuid);
         return by_envelope(t);
       }},
      {"the upgrade of a 1.0 store to the envelope",
       [&](RecordTextTest& t, const std::string& text) {
         // Lives until the lambda returns, so the import, the old sealing, the upgrade and the
         // final unlock all run while it exists.
         WithoutOqs no_library;
         imported(t, text);
         t.seal_as_v1("1.0", /*placeholder_content=*/false);
         storage::upgrade_to_envelope(t.store_path(), kPassphrase, machine_fingerprint(kUuid), kUuid, fast());
         return by_envelope(t);
       }},
  };
  int n = 0;
  for (const auto& writer : writers) {
    for (const auto& script : scripts()) {
      SCOPED_TRACE(std::string(writer.name) + ", " + script.name);
      // Every round writes the same id "n" to the same path, so a store left over, perhaps already
      // sealed, would mix into the next writer's result.
      std::filesystem::remove_all(store_path().parent_path());  // a new store each time
      const std::string text = text_of(script);
      const auto manager = writer.write(*this, text);
      const std::string data = column("data");
      std::string record = data;
      if (manager) {
        EXPECT_EQ(column("content"), "[ENCRYPTED]");
        // The record is opened under the table and id it belongs to. From here on, the checks
        // treat a sealed and a clear record alike.
        record = manager->decrypt_record(data, "nodes", "n").get_str();
        EXPECT_EQ(occurrences(record, text), 1u);
      } else {
        EXPECT_EQ(column("content"), text);
        EXPECT_EQ(occurrences(record, text), 0u);
        // The search above finds only the raw bytes, so a copy of the content written as escapes
        // would pass it. Looking for the key catches that copy too.
        EXPECT_FALSE(base::loads(record).contains("content"));
      }
      // None of the test texts holds a backslash, so a match can only be a JSON escape. Such an
      // escape takes six bytes for a character like é that needs two in UTF-8.
      EXPECT_EQ(record.find("\\u"), std::string::npos);
      // Matches the serialized form exactly, including the space after the colon and the comma, so
      // a change in the writer's spacing fails here as well.
      EXPECT_NE(record.find("\"entities\": [\"Z\xc3\xbcrich\", \"\xe6\x9d\xb1\xe4\xba\xac\"]"), std::string::npos);
      // And it reads back as written.
      const auto back = manager ? open_sealed(manager)->load_node("n") : open_store()->load_node("n");
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(back->content, text);
      EXPECT_EQ(back->context->entities, memory(text)->context->entities);
      ++n;
    }
  }
  // Eight writers times four scripts. A writer or script added or dropped must change this number,
  // so a shortened table cannot pass unnoticed.
  EXPECT_EQ(n, 32);
}

// A link between memories a host keeps under long names of its own, in
// every script: each writer of its record keeps the names as they stand.
TEST_F(RecordTextTest, EveryWriterOfALinkKeepsItsEndsAsTheyStand) {
  // The distinct part comes first, so neither name contains the other and each can be counted
  // alone. Units of 20 bytes follow: "from" starts at 12 bytes and ends at 3012, "to" starts at 10
  // and ends at 3010.
  const auto name = [](const std::string& first) {
    std::string id = "/notes/" + first + "/";
    while (id.size() < 3000) id += "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x94\x91 ";
    return id;
  };
  const std::string from = name("from"), to = name("to");
  const auto link = [&](RecordTextTest& t) { return t.edge("e", from, to); };
  const auto ends = [&](RecordTextTest& t) {
    return std::vector<std::shared_ptr<core::MemoryNode>>{t.node(from, "one memory"), t.node(to, "another")};
  };
  const auto keys = [] { return EncryptedStoreTest::keys().by_passphrase(); };
  const auto by_envelope = [](RecordTextTest& t) {
    return storage::unlock_from_db_metadata(t.store_path(), kPassphrase, fast_manager());
  };
  // Takes the base class so that one body serves clear and sealed stores. Callers pass a
  // dereferenced temporary pointer, which keeps the store alive until the call has finished.
  const auto saved = [&](storage::SQLiteBackend& b, RecordTextTest& t, bool bulk) {
    for (const auto& n : ends(t)) EXPECT_TRUE(b.save_node(n));
    if (bulk)
      EXPECT_EQ(b.save_edges_bulk({link(t)}), 1);
    else
      EXPECT_TRUE(b.save_edge(link(t)));
    b.close();
  };
  // The records as their export lines give them to an import.
  const auto imported = [&](RecordTextTest& t) {
    auto b = t.open_store();
    std::vector<base::Json> nodes;
    for (const auto& n : ends(t)) nodes.push_back(base::loads(base::dumps(n->to_dict())));
    ASSERT_EQ(b->save_nodes_raw_bulk(nodes), 2);
    ASSERT_EQ(b->save_edges_raw_bulk({base::loads(base::dumps(link(t)->to_dict()))}), 1);
    b->close();
  };
  using Made = std::shared_ptr<storage::StorageEncryptionManager>;
  const std::vector<std::pair<const char*, std::function<Made(RecordTextTest&)>>> writers = {
      {"a save, in clear", [&](RecordTextTest& t) { saved(*t.open_store(), t, false); return Made(); }},
      {"a bulk save, in clear", [&](RecordTextTest& t) { saved(*t.open_store(), t, true); return Made(); }},
      {"an import's row, in clear", [&](RecordTextTest& t) { imported(t); return Made(); }},
      {"a save, sealed", [&](RecordTextTest& t) { saved(*t.open_sealed(keys()), t, false); return keys(); }},
      {"a bulk save, sealed", [&](RecordTextTest& t) { saved(*t.open_sealed(keys()), t, true); return keys(); }},
      {"the heal of a row in clear at open",
       [&](RecordTextTest& t) {
         imported(t);
         t.open_sealed(keys())->close();
         return keys();
       }},
      {"encrypting a store in place",
       [&](RecordTextTest& t) {
         imported(t);
         t.encrypt_store(kUuid);
         return by_envelope(t);
       }},
      {"the upgrade of a 1.0 store to the envelope",
       [&](RecordTextTest& t) {
         WithoutOqs no_library;
         imported(t);
         t.seal_as_v1("1.0", /*placeholder_content=*/false);
         storage::upgrade_to_envelope(t.store_path(), kPassphrase, machine_fingerprint(kUuid), kUuid, fast());
         return by_envelope(t);
       }},
  };
  for (const auto& [writer, write] : writers) {
    SCOPED_TRACE(writer);
    std::filesystem::remove_all(store_path().parent_path());
    const auto manager = write(*this);
    const auto row = raw_connection(5000)->query_one("SELECT source_node, target_node, data FROM edges WHERE id = 'e'");
    ASSERT_TRUE(row.has_value());
    // Both ends are expected in their columns as plain text for every writer, sealed stores
    // included.
    EXPECT_EQ(std::get<std::string>((*row)[0]), from);
    EXPECT_EQ(std::get<std::string>((*row)[1]), to);
    const std::string data = std::get<std::string>((*row)[2]);
    const std::string record = manager ? manager->decrypt_record(data, "edges", "e").get_str() : data;
    // Unlike a node's content, the ends belong in the record as well as in their columns, so one
    // occurrence is expected with or without a manager.
    EXPECT_EQ(occurrences(record, from), 1u);
    EXPECT_EQ(occurrences(record, to), 1u);
    EXPECT_EQ(record.find("\\u"), std::string::npos);
    const auto back = manager ? open_sealed(manager)->load_edge("e") : open_store()->load_edge("e");
    ASSERT_NE(back, nullptr);
    // Compares with a link built anew, so edge() has to give an equal link each time it gets the
    // same arguments.
    EXPECT_EQ(*back, *link(*this));
  }
}

}  // namespace
}  // namespace orvel::testing
