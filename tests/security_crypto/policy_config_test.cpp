// Policy files: entry validation, YAML 1.1 typing, the reader chosen by
// suffix, applying (merge, replace, and nothing changed when an entry
// fails), loading with a message, writers that read back, and outside
// input that is refused (FIFO, oversize, deep nesting).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "orvel/base/errors.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/security/crypto/policy_config.hpp"
#include "security_crypto/crypto_test_util.hpp"
#include "security_crypto/policy_test_support.hpp"
#include "support/temp_dir.hpp"

namespace orvel::security::crypto::rotation {
namespace {

namespace fs = std::filesystem;
using security::crypto::testing::error_of;
using policy_testing::EventRecorder;
using policy_testing::policy;

// Holds just the four required keys, so the optional ones take their defaults. The 30-day interval
// is above the default warning threshold of 14, which lets the entry also pass to_rotation_policy
// until a test alters it.
base::Json minimal_entry(const std::string& id = "x") {
  return {{"policy_id", id}, {"name", "X"}, {"key_type", "signing"}, {"rotation_interval_days", 30}};
}

// Binary mode writes the bytes exactly as given. The stream closes when the function returns, so a
// loader called right afterwards reads the complete text.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Gives each test its own temporary folder. file() writes the text and hands back the path, so it
// can sit inside a loader call; using the same name again overwrites the earlier content.
struct FilesFixture : ::testing::Test {
  orvel::testing::TempDir dir;
  fs::path file(const std::string& name, const std::string& text) {
    const fs::path p = dir.path() / name;
    write_text(p, text);
    return p;
  }
};

// --- entries -------------------------------------------------------------------------------

TEST(PolicyConfigEntryRecord, FieldChecksAndDefaults) {
  // No optional key is given here, so the values checked below are the ones from_data fills in by
  // itself.
  auto e = PolicyConfigEntry::from_data(minimal_entry());
  EXPECT_EQ(e.description, "");
  EXPECT_EQ(e.warning_threshold_days, 14);
  EXPECT_EQ(e.grace_period_days, 7);
  EXPECT_EQ(e.action_on_overdue, "warn");
  EXPECT_EQ(e.action_on_expired, "block");
  EXPECT_TRUE(e.enabled);
  EXPECT_TRUE(e.metadata.empty());

  // The validators fold case and return the lower-case form, but they do not trim: "signing " with
  // a trailing blank is refused, and the message repeats the input unchanged, blank included.
  EXPECT_EQ(PolicyConfigEntry::validate_key_type("SIGNING"), "signing");
  EXPECT_EQ(PolicyConfigEntry::validate_key_type("kek"), "kek");
  EXPECT_EQ(PolicyConfigEntry::validate_action("AUTO_ROTATE"), "auto_rotate");
  EXPECT_EQ(error_of<base::ValueError>([] { PolicyConfigEntry::validate_key_type("signing "); }),
            "Invalid key_type: signing . Must be one of: {'signing', 'kem', 'bios', 'dek', 'kek', 'all'}");
  EXPECT_EQ(error_of<base::ValueError>([] { PolicyConfigEntry::validate_action("rotate"); }),
            "Invalid action: rotate. Must be one of: {'warn', 'block', 'auto_rotate'}");

  // One row replaces one field of a minimal entry. The expected message leaves out the heading
  // line with the error count, which the loop puts in front.
  struct Case {
    const char* field;
    base::Json value;
    const char* message;  // null: accepted
  };
  // Types are strict: "90" and even 90.0 are no integers, and "yes" is no boolean once it arrives
  // as text. An interval of 1 passes although the default warning threshold is 14, because
  // from_data checks each field alone. An unknown key such as created_at is ignored.
  const Case cases[] = {
      {"rotation_interval_days", 0, "rotation_interval_days: Input should be greater than or equal to 1"},
      {"rotation_interval_days", 1, nullptr},
      {"warning_threshold_days", 0, nullptr},
      {"grace_period_days", -1, "grace_period_days: Input should be greater than or equal to 0"},
      {"rotation_interval_days", "90", "rotation_interval_days: Input should be a valid integer"},
      {"rotation_interval_days", 90.0, "rotation_interval_days: Input should be a valid integer"},
      {"enabled", "yes", "enabled: Input should be a valid boolean"},
      {"metadata", base::Json::array(), "metadata: Input should be a valid dictionary"},
      {"name", 5, "name: Input should be a valid string"},
      {"created_at", "ignored", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // A fresh entry for each row keeps one row's bad value from adding a second error to the next.
    base::Json m = minimal_entry();
    m[c.field] = c.value;
    if (c.message)
      EXPECT_EQ(error_of<PolicyConfigValidationError>([&] { PolicyConfigEntry::from_data(m); }),
                std::string("1 validation error for PolicyConfigEntry\n") + c.message);
    else
      EXPECT_NO_THROW(PolicyConfigEntry::from_data(m));
  }
  // Every failure at once, in field order.
  base::Json bad = minimal_entry();
  // Four different kinds of fault go in at once: a missing field, an unknown key type, a number
  // below its range and an unknown action. from_data has to gather them instead of stopping at the
  // first.
  bad.erase("name");
  bad["key_type"] = "rsa";
  bad["rotation_interval_days"] = 0;
  bad["action_on_expired"] = "later";
  try {
    PolicyConfigEntry::from_data(bad);
    ADD_FAILURE();
  } catch (const PolicyConfigValidationError& err) {
    // ASSERT ends the test on a wrong count, so the indexing below cannot run past the end of the
    // list.
    ASSERT_EQ(err.failures().size(), 4u);
    EXPECT_EQ(err.failures()[0].location, "name");
    EXPECT_EQ(err.failures()[0].message, "Field required");
    EXPECT_EQ(err.failures()[1].location, "key_type");
    // The failure at index 3 belongs to action_on_expired because rotation_interval_days comes
    // before it in the field order and takes index 2.
    EXPECT_EQ(err.failures()[3].location, "action_on_expired");
    EXPECT_TRUE(std::string(err.what()).starts_with("4 validation errors for PolicyConfigEntry\nname: "));
  }
}

TEST(PolicyConfigEntryRecord, ToRotationPolicyRunsThePolicyChecks) {
  base::Json m = minimal_entry();
  m["rotation_interval_days"] = 90;
  m["warning_threshold_days"] = 90;
  // Reading succeeds with 90 and 90, since each number is in range by itself. The comparison
  // between the two fields is made only when the entry is turned into a policy.
  const auto entry = PolicyConfigEntry::from_data(m);
  EXPECT_EQ(error_of<base::ValueError>([&] { entry.to_rotation_policy(); }),
            "warning_threshold_days must be less than rotation_interval_days");
  // 89 is the largest warning threshold that a 90-day interval accepts, as the rule is strictly
  // less than.
  m["warning_threshold_days"] = 89;
  m["key_type"] = "KEM";
  m["metadata"] = {{"team", "ops"}};
  const auto p = PolicyConfigEntry::from_data(m).to_rotation_policy();
  EXPECT_EQ(p.key_type, KeyType::KEM);
  EXPECT_EQ(p.metadata["team"], "ops");
  EXPECT_FALSE(p.updated_at);

  // An empty object is a valid file: no policies, and merging instead of replacing.
  const auto file = PolicyConfigFile::from_data(base::Json::object());
  EXPECT_TRUE(file.policies.empty());
  EXPECT_FALSE(file.replace_defaults);
  base::Json bad_file = {{"policies", {minimal_entry(), minimal_entry(), minimal_entry(), minimal_entry()}}};
  // Entry 3 is spoiled before entry 1, yet the errors come out by position in the list. The
  // location joins the list name, the index and the field, as in policies.3.key_type; an entry
  // that is no map has no field part.
  bad_file["policies"][3]["key_type"] = "rsa";
  bad_file["policies"][1] = "not a map";
  EXPECT_EQ(error_of<PolicyConfigValidationError>([&] { PolicyConfigFile::from_data(bad_file); }),
            "2 validation errors for PolicyConfigFile\npolicies.1: Input should be a valid dictionary\n"
            "policies.3.key_type: Invalid key_type: rsa. Must be one of: {'signing', 'kem', 'bios', 'dek', "
            "'kek', 'all'}");
}

// --- reading -------------------------------------------------------------------------------

TEST_F(FilesFixture, SuffixChoosesTheReader) {
  // The accepted YAML names and the refused names that are created all hold this same valid text,
  // so a refusal can only come from the suffix.
  const std::string yaml = "policies:\n  - policy_id: a\n    name: A\n    key_type: kem\n    rotation_interval_days: 30\n";
  // The suffix is matched without regard to case, and only the last one counts: p.json.yaml goes
  // to the YAML reader.
  EXPECT_EQ(load_policies_from_file(file("POLICIES.YML", yaml)).policies.at(0).key_type, "kem");
  EXPECT_EQ(load_policies_from_file(file("p.json.yaml", yaml)).policies.size(), 1u);
  EXPECT_EQ(load_policies_from_file(file("p.Json", R"({"replace_defaults": true})")).replace_defaults, true);
  struct Case {
    const char* name;
    const char* suffix;
  };
  // The message shows the suffix in lower case, so P.TXT is reported as .txt. A name like .yaml
  // has no extension for std::filesystem, only a stem, and is therefore refused with an empty
  // suffix.
  const Case refused[] = {{"policies.txt", ".txt"}, {"P.TXT", ".txt"}, {"policies", ""},
                          {"p.yaml.bak", ".bak"},   {".yaml", ""},     {"missing.ini", ".ini"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / c.name;
    // missing.ini is deliberately not created. It still gets the format error, which shows that
    // the suffix is judged before the file is looked up.
    if (std::string(c.name) != "missing.ini") write_text(p, yaml);
    EXPECT_EQ(error_of<base::ValueError>([&] { load_policies_from_file(p); }),
              std::string("Unsupported file format: ") + c.suffix + ". Use .yaml, .yml, or .json");
  }
  // Called directly on a path that does not exist, the YAML reader throws a FileError, a different
  // type from the ValueError used for bad content.
  EXPECT_EQ(error_of<platform::FileError>([&] { load_policies_from_yaml(dir.path() / "none.yaml"); }),
            "Policy configuration file not found: " + (dir.path() / "none.yaml").string());
}

TEST_F(FilesFixture, EmptyDocumentsAndWrongShapes) {
  // In YAML an empty file, a comment alone and both spellings of null all give no value, and the
  // reader takes that as a file without policies.
  for (const char* text : {"", "# only a comment\n", "null\n", "~\n"})
    EXPECT_TRUE(load_policies_from_yaml(file("e.yaml", text)).policies.empty());
  // The JSON reader has no such allowance: empty text is not a JSON document, and a literal null
  // is refused as the wrong shape.
  EXPECT_THROW(load_policies_from_json(file("e.json", "")), base::ValueError);
  for (const char* text : {"null", "[1, 2]"})
    EXPECT_TRUE(error_of<base::ValueError>([&] { load_policies_from_json(file("e.json", text)); })
                    .starts_with("Invalid policy configuration: "));
  // These texts parse without trouble, but the top level is a list or a string where a map is
  // needed.
  for (const char* text : {"- a\n- b\n", "just text\n"})
    EXPECT_TRUE(error_of<base::ValueError>([&] { load_policies_from_yaml(file("e.yaml", text)); })
                    .starts_with("Invalid policy configuration: "));
  // Three refusals at the parsing stage: a list that is never closed, a second document in the
  // same file, and an explicit language tag, which must not be turned into an object.
  EXPECT_THROW(load_policies_from_yaml(file("bad.yaml", "policies: [\n")), base::ValueError);
  EXPECT_THROW(load_policies_from_yaml(file("two.yaml", "a: 1\n---\nb: 2\n")), base::ValueError);
  EXPECT_THROW(load_policies_from_yaml(file("tag.yaml", "policies: !!python/object:os.system x\n")),
               base::ValueError);
}

TEST_F(FilesFixture, YamlPlainScalarsAreTypedQuotedOnesStayText) {
  const auto config = load_policies_from_yaml(file("t.yaml", R"(replace_defaults: yes
policies:
  - policy_id: a
    name: A
    key_type: signing
    rotation_interval_days: 1_000
    enabled: off
    metadata: {flag: On, none: ~, octal: 010, hex: 0x1F, float: 1.5, sexa: 1:30, text: "yes", num: '12', date: 2024-01-01}
)"));
  // The plain word yes becomes a boolean before the strict field check sees it, so it is accepted
  // here, whereas the text "yes" given to from_data is not.
  EXPECT_TRUE(config.replace_defaults);
  const auto& e = config.policies.at(0);
  // YAML 1.1 allows underscores inside numbers, so 1_000 reads as 1000.
  EXPECT_EQ(e.rotation_interval_days, 1000);
  EXPECT_FALSE(e.enabled);
  // 010 is octal, 1*8+0 = 8; 0x1F is 1*16+15 = 31; 1:30 is base sixty, 1*60+30 = 90. Quoted "yes"
  // and '12' stay text, and the unquoted date is kept as text too.
  const base::Json expected = {{"flag", true},   {"none", nullptr}, {"octal", 8},   {"hex", 31},
                               {"float", 1.5},   {"sexa", 90},      {"text", "yes"}, {"num", "12"},
                               {"date", "2024-01-01"}};
  EXPECT_EQ(e.metadata, expected);
  // Quoted numbers are text, so the strict reader refuses them.
  EXPECT_TRUE(error_of<base::ValueError>([&] {
                load_policies_from_yaml(file("q.yaml", "policies:\n  - {policy_id: a, name: A, key_type: kem, "
                                                      "rotation_interval_days: '30'}\n"));
              }).ends_with("policies.0.rotation_interval_days: Input should be a valid integer"));
}

TEST_F(FilesFixture, OutsideInputIsBounded) {
  // A FIFO is refused without blocking.
  const fs::path fifo = dir.path() / "p.yaml";
  // Opening a FIFO for reading normally waits for a writer, and there is none here. A reader that
  // did not check the file kind first would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(error_of<base::ValueError>([&] { load_policies_from_yaml(fifo); }).find("not a regular file") !=
              std::string::npos);
  EXPECT_THROW(load_policies_from_file(dir.path()), base::ValueError);  // a folder (no suffix)
  // Oversize, valid otherwise.
  std::string big = "policies: []\n# ";
  // The text before the padding is 15 bytes long, so the file ends up 15 bytes over the limit. The
  // padding sits in a comment, so size is the only reason to refuse it.
  big.append(MAX_POLICY_FILE_BYTES, 'x');
  EXPECT_TRUE(error_of<base::ValueError>([&] { load_policies_from_yaml(file("big.yaml", big)); })
                  .find("larger than 1048576 bytes") != std::string::npos);
  // The same shape with a short comment is accepted, so the refusal above is not caused by the
  // long comment line as such.
  EXPECT_NO_THROW(load_policies_from_yaml(file("edge.yaml", "policies: []\n# " + std::string(1000, 'x'))));
  // Nesting: 64 levels pass, 65 do not.
  const auto nested = [](int levels) {
    std::string open, close;
    // Counting starts at 1 because the outer object is already one level. nested(64) therefore
    // adds 63 pairs of brackets, and nested(65) adds 64.
    for (int i = 1; i < levels; ++i) {
      open += "[";
      close += "]";
    }
    return "{\"metadata_only\": " + open + close + "}";
  };
  // metadata_only is an unknown key and is ignored, so this text loads as a file with no policies
  // once the depth check has passed.
  EXPECT_NO_THROW(load_policies_from_json(file("n64.json", nested(64))));
  EXPECT_TRUE(error_of<base::ValueError>([&] { load_policies_from_json(file("n65.json", nested(65))); })
                  .find("deeper than 64 levels") != std::string::npos);
  // The same text is also valid YAML in flow style, which makes it a test that the depth limit
  // holds for that reader as well.
  EXPECT_THROW(load_policies_from_yaml(file("n65.yaml", nested(65))), base::ValueError);
  // Aliases cannot expand a small file into a huge one.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each list names the one before it ten times. The list a holds 10 strings, b stands for 100,
  // and h, the eighth, for 10^8, all from well under a kilobyte of text.
  for (char c = 'b'; c <= 'h'; ++c)
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) +
            ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  EXPECT_TRUE(error_of<base::ValueError>([&] { load_policies_from_yaml(file("bomb.yaml", bomb)); })
                  .find("expands to more than") != std::string::npos);
  // Few values but many bytes: one long anchored text named through a short
  // chain of alias lists stays under the value count and is refused by size.
  std::string text_bomb = "a: &a " + std::string(500'000, 'y') + "\n";
  // The 500,000 bytes grow tenfold on each line: b stands for 5 million, c for 50 million and d
  // for 500 million, so the 16,777,216-byte limit is already passed within c.
  text_bomb += "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n";
  text_bomb += "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n";
  text_bomb += "d: [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n";
  // The file must stay under the file size limit, or it would be turned away for its own length
  // and the limit on expanded text would go untested.
  ASSERT_LT(text_bomb.size(), MAX_POLICY_FILE_BYTES);
  EXPECT_TRUE(error_of<base::ValueError>([&] { load_policies_from_yaml(file("text_bomb.yaml", text_bomb)); })
                  .find("expands to more than 16777216 bytes") != std::string::npos);
  // An ordinary file that shares values through aliases is still read.
  const PolicyConfigFile shared = load_policies_from_yaml(file("shared.yaml",
                                                               "common: &common {team: keys}\n"
                                                               "policies:\n"
                                                               "  - {policy_id: a, name: A, key_type: kem, rotation_interval_days: 30, metadata: *common}\n"
                                                               "  - {policy_id: b, name: B, key_type: kem, rotation_interval_days: 30, metadata: *common}\n"));
  ASSERT_EQ(shared.policies.size(), 2u);
  // The second user of the alias is the one checked, so the shared map has to be available more
  // than once. The top-level key common is unknown to the file record and is ignored.
  EXPECT_EQ(shared.policies[1].metadata, base::Json({{"team", "keys"}}));
}

// The field tables carry each field's description, and a validation error
// reports failures in their order.
TEST(PolicyConfigEntryRecord, FieldTableDescribesAndOrdersTheFields) {
  // Collected from the table itself. The literal list below pins the order, and the last part of
  // the test then compares the failures with these names.
  std::vector<std::string> names;
  for (const PolicyConfigField& f : POLICY_CONFIG_ENTRY_FIELDS) {
    EXPECT_FALSE(f.description.empty()) << f.name;
    names.emplace_back(f.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"policy_id", "name", "key_type", "rotation_interval_days", "description",
                                             "warning_threshold_days", "grace_period_days", "action_on_overdue",
                                             "action_on_expired", "enabled", "metadata"}));
  EXPECT_EQ(POLICY_CONFIG_ENTRY_FIELDS[0].description, "Unique identifier for the policy");
  EXPECT_EQ(POLICY_CONFIG_ENTRY_FIELDS[3].description, "Days between rotations");
  EXPECT_EQ(POLICY_CONFIG_FILE_FIELDS[1].description,
            "If True, replace default policies. If False, merge with defaults.");

  // Every field given a value of the wrong kind fails once, in table order.
  base::Json bad = base::Json::object();
  // Text fields get a number and the others get text. Both are wrong by type, so each field yields
  // exactly one failure and the count can be compared with the table size.
  for (const PolicyConfigField& f : POLICY_CONFIG_ENTRY_FIELDS)
    bad[std::string(f.name)] = f.kind == PolicyConfigField::Kind::text ? base::Json(1) : base::Json("x");
  try {
    PolicyConfigEntry::from_data(bad);
    FAIL() << "accepted";
  } catch (const PolicyConfigValidationError& e) {
    ASSERT_EQ(e.failures().size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(e.failures()[i].location, names[i]);
  }
}

// --- applying --------------------------------------------------------------------------------

PolicyEnforcer five_policies() {
  // The ids are added in a fixed order because the tests below compare policy_ids() as an ordered
  // list.
  PolicyEnforcer e;
  for (const char* id : {"p1", "p2", "p3", "p4", "p5"}) e.add_policy(policy(id, KeyType::SIGNING));
  return e;
}

// One id, p3, is already held by five_policies and the other is not, so a merge has one update and
// one addition to count.
PolicyConfigFile two_entries(bool replace) {
  base::Json data = {{"policies", {minimal_entry("p3"), minimal_entry("new")}}, {"replace_defaults", replace}};
  return PolicyConfigFile::from_data(data);
}

TEST(PolicyConfigApply, ReplaceAndMergeCounts) {
  auto replaced = five_policies();
  replaced.assign_policy_to_key("k", "p3");
  // Replacing clears the registry first, so p3 counts as added although it existed before: two
  // added, none updated.
  EXPECT_EQ(apply_config_to_enforcer(replaced, two_entries(true)), (ApplyCounts{2, 0}));
  EXPECT_EQ(replaced.policy_ids(), (std::vector<std::string>{"p3", "new"}));
  // The key was assigned to p3, and a p3 exists again after the replacement, yet the assignment is
  // gone. Replacing drops the assignments along with the old policies.
  EXPECT_TRUE(replaced.key_assignments().empty());

  auto merged = five_policies();
  EXPECT_EQ(apply_config_to_enforcer(merged, two_entries(false)), (ApplyCounts{1, 1}));
  // When merging, p3 keeps its third place and takes the file's values, while the new id goes to
  // the end.
  EXPECT_EQ(merged.policy_ids(), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "new"}));
  EXPECT_EQ(merged.get_policy("p3")->rotation_interval_days, 30);

  PolicyEnforcer empty;
  auto twice = PolicyConfigFile::from_data({{"policies", {minimal_entry("d"), minimal_entry("d")}}});
  // The second entry is changed after reading so that the two entries with the same id can be told
  // apart. The first one counts as added, the second updates it, and the last one's 45 days
  // remain.
  twice.policies[1].rotation_interval_days = 45;
  EXPECT_EQ(apply_config_to_enforcer(empty, twice), (ApplyCounts{1, 1}));
  EXPECT_EQ(empty.get_policy("d")->rotation_interval_days, 45);
}

TEST(PolicyConfigApply, AFailingEntryChangesNothing) {
  base::Json data = {{"policies", {minimal_entry("first"), minimal_entry("bad")}}, {"replace_defaults", true}};
  data["policies"][1]["rotation_interval_days"] = 7;  // the default warning threshold 14 is not below it
  // Reading accepts the bad entry, because 7 days is in range by itself; it fails only when it
  // becomes a policy during applying.
  const auto config = PolicyConfigFile::from_data(data);
  auto e = five_policies();
  e.assign_policy_to_key("k", "p1");
  EventRecorder rec;
  // The callback is set after the setup, so an event recorded here could only come from the failed
  // apply.
  e.set_event_callback(rec.callback());
  EXPECT_EQ(error_of<base::ValueError>([&] { apply_config_to_enforcer(e, config); }),
            "warning_threshold_days must be less than rotation_interval_days");
  // A valid entry precedes the bad one and replace_defaults is on. Clearing the registry or adding
  // "first" before all entries were converted would show up in this list.
  EXPECT_EQ(e.policy_ids(), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
  EXPECT_EQ(e.key_assignments().size(), 1u);
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(FilesFixture, LoadAndApplyReportsAMessage) {
  auto e = five_policies();
  const fs::path none = dir.path() / "none.yaml";
  // A missing file is a normal outcome with its own message, not an error, and looking for it must
  // not create it.
  auto r = load_and_apply_policies(e, none);
  EXPECT_EQ(r.message, "No configuration file found at " + none.string());
  EXPECT_FALSE(fs::exists(none));

  const fs::path good = file("good.json", R"({"policies": [{"policy_id": "p3", "name": "X", "key_type": "kem",
      "rotation_interval_days": 30}, {"policy_id": "n", "name": "N", "key_type": "all", "rotation_interval_days": 60}]})");
  r = load_and_apply_policies(e, good);
  // p3 is already registered and n is not. The enforcer now holds six policies, the number the
  // failed load further down must leave in place.
  EXPECT_EQ(r.added, 1);
  EXPECT_EQ(r.updated, 1);
  EXPECT_EQ(r.message, "Loaded 2 policies from " + good.string());

  const fs::path empty = file("empty.yaml", "");
  EXPECT_EQ(load_and_apply_policies(e, empty).message, "Loaded 0 policies from " + empty.string());

  const fs::path bad = file("bad.yaml", "replace_defaults: true\npolicies:\n  - {policy_id: a, name: A, "
                                        "key_type: kem, rotation_interval_days: 7}\n");
  // The function turns the failure into a message with zero counts instead of throwing, even
  // though the file asks for the existing policies to be replaced.
  r = load_and_apply_policies(e, bad);
  EXPECT_EQ(r.added + r.updated, 0);
  EXPECT_EQ(r.message, "Error loading policies: warning_threshold_days must be less than rotation_interval_days");
  EXPECT_EQ(e.policy_ids().size(), 6u);  // nothing removed

  EXPECT_TRUE(load_and_apply_policies(e, file("x.txt", "")).message.starts_with("Error loading policies: Unsupported"));
}

TEST_F(FilesFixture, DefaultPathComesFromTheHostsHome) {
  PolicyEnforcer e;
  // The provider is shared by the whole process, so the test clears it first to start from a known
  // state.
  set_policy_home_provider(nullptr);
  EXPECT_THROW(default_policy_config_path(), base::RuntimeError);
  // Without a provider there is no path to report on, so this error leaves the function as an
  // exception and is not turned into a message.
  EXPECT_THROW(load_and_apply_policies(e), base::RuntimeError);
  int calls = 0;
  set_policy_home_provider([&] {
    ++calls;
    return dir.path() / "home";
  });
  EXPECT_EQ(default_policy_config_path(), dir.path() / "home" / "policies.yaml");
  EXPECT_EQ(load_and_apply_policies(e).message,
            "No configuration file found at " + (dir.path() / "home" / "policies.yaml").string());
  // The home is asked for anew on each use and not remembered: one call for the path itself and
  // one for the load.
  EXPECT_EQ(calls, 2);
  // The provider captures dir and calls by reference. It must be removed before the test ends, or
  // a later call would reach objects that no longer exist.
  set_policy_home_provider(nullptr);
}

// --- writing ---------------------------------------------------------------------------------

TEST_F(FilesFixture, WritersReadBackIntoTheSamePolicies) {
  PolicyEnforcer source;
  auto tricky = policy("t", KeyType::BIOS, 365, 30, 14);
  tricky.description = "yes";  // would read back as a truth value unquoted
  // The name holds a non-ASCII letter as UTF-8 and a colon followed by a blank, which in unquoted
  // YAML would start a map.
  tricky.name = "caf\xc3\xa9: 12";
  tricky.enabled = false;
  // Values that are easily lost in YAML 1.1: on, ~ and empty text read as true and null when
  // unquoted, and 1e-05 without a decimal point is text, not a number. An empty map must stay a
  // map.
  tricky.metadata = {{"n", 1.0}, {"small", 1e-05}, {"list", {"on", "~", ""}}, {"nested", base::Json::object()}};
  source.add_policy(tricky);
  source.add_policy(create_default_signing_policy());
  // Neither out nor out/deep exists at the start, so the writer has to create the parent folders
  // itself.
  for (const char* name : {"out/deep/p.yaml", "out/p.json"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir.path() / name;
    write_text(dir.path() / "stale", "");
    if (fs::path(name).extension() == ".yaml")
      save_policies_to_yaml(source, path, true);
    else
      save_policies_to_json(source, path, true);
    const auto config = load_policies_from_file(path);
    EXPECT_TRUE(config.replace_defaults);
    ASSERT_EQ(config.policies.size(), 2u);
    // The writers keep the registry order, so index 0 is the tricky policy and index 1 the default
    // one.
    const auto back = config.policies[0].to_rotation_policy();
    EXPECT_EQ(back.name, tricky.name);
    EXPECT_EQ(back.description, "yes");
    EXPECT_FALSE(back.enabled);
    EXPECT_EQ(back.metadata, tricky.metadata);
    EXPECT_EQ(back.key_type, KeyType::BIOS);
    EXPECT_EQ(config.policies[1].policy_id, "default-signing");
    // Applied back: every policy is an update.
    PolicyEnforcer again;
    again.add_policy(tricky);
    again.add_policy(create_default_signing_policy());
    // The flag is set to false here although the file says true. With replacing on, the registry
    // would be cleared first and both policies would count as added instead of updated.
    EXPECT_EQ(apply_config_to_enforcer(again, PolicyConfigFile{config.policies, false}), (ApplyCounts{0, 2}));
  }
  PolicyEnforcer none;
  save_policies_to_yaml(none, dir.path() / "empty.yaml");
  // The exact bytes are fixed for both formats: the YAML text ends with a newline and the JSON
  // text does not. Leaving out the last argument writes replace_defaults as false.
  EXPECT_EQ(platform::read_file(dir.path() / "empty.yaml"), "policies: []\nreplace_defaults: false\n");
  save_policies_to_json(none, dir.path() / "empty.json");
  EXPECT_EQ(platform::read_file(dir.path() / "empty.json"), "{\n  \"policies\": [],\n  \"replace_defaults\": false\n}");
}

}  // namespace
}  // namespace orvel::security::crypto::rotation
