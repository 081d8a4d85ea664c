// The passphrase prompt against a scripted terminal, and the recovery banner.
#include <deque>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/platform/files.hpp"
#include "orvel/server/setup.hpp"
#include "support/temp_dir.hpp"

namespace orvel::server::testing {
namespace {

using platform::HiddenRead;

// A terminal that answers hidden reads from a script and records what was
// asked and printed.
struct ScriptedTerminal {
  // The text counts only beside an ok status; read_hidden leaves it out for the others.
  struct Answer {
    HiddenRead::Status status = HiddenRead::Status::ok;
    std::string text;
  };
  bool interactive = true;
  std::deque<Answer> answers;
  std::vector<std::string> prompts;
  std::string printed;

  // The callbacks capture this and work on the struct's own fields, so a ScriptedTerminal has to
  // stay in place while the returned PromptTerminal is in use.
  PromptTerminal terminal() {
    PromptTerminal t;
    t.interactive = [this] { return interactive; };
    t.read_hidden = [this](std::string_view prompt, std::span<char> buffer) {
      prompts.emplace_back(prompt);
      HiddenRead read;
      // A script that has run out answers end_of_input instead of stopping the test. The prompt is
      // recorded before this, so a question too many still shows in prompts.
      if (answers.empty()) {
        read.status = HiddenRead::Status::end_of_input;
        return read;
      }
      const Answer a = answers.front();
      answers.pop_front();
      read.status = a.status;
      if (a.status == HiddenRead::Status::ok) {
        // No terminator is written: read.length alone tells how much of the buffer is the answer.
        // A scripted text must be no longer than the buffer passed in.
        std::copy(a.text.begin(), a.text.end(), buffer.begin());
        read.length = a.text.size();
      }
      return read;
    };
    t.print = [this](std::string_view text) { printed += text; };
    return t;
  }
};

// Keeps no answer (nullopt) apart from an empty one, in a type gtest can compare and print.
std::optional<std::string> text_of(const std::optional<SecureBuffer>& buffer) {
  if (!buffer) return std::nullopt;
  return std::string(buffer->str());
}

TEST(PassphrasePrompt, WithoutATerminalNothingIsAskedOrShown) {
  for (bool first_boot : {true, false}) {
    ScriptedTerminal s;
    s.interactive = false;
    // A usable answer is queued, so the nullopt below has to come from the interactive check and
    // not from an empty script.
    s.answers.push_back({HiddenRead::Status::ok, "password1"});
    EXPECT_EQ(text_of(passphrase_prompt(first_boot, s.terminal())), std::nullopt);
    EXPECT_TRUE(s.prompts.empty());
    EXPECT_TRUE(s.printed.empty());
  }
}

TEST(PassphrasePrompt, FirstBootAsksTwiceAfterTheNotice) {
  ScriptedTerminal s;
  // Each answer is six characters between two blanks, eight in all. Trimmed to "seven7" it would
  // fall under the minimum the notice names, so the blanks have to count and come back in the
  // result.
  s.answers = {{HiddenRead::Status::ok, " seven7 "}, {HiddenRead::Status::ok, " seven7 "}};
  EXPECT_EQ(text_of(passphrase_prompt(true, s.terminal())), " seven7 ");
  EXPECT_EQ(s.printed,
            "[orvel.server] First boot: memory is encrypted at rest by default.\n"
            "Choose a passphrase (min 8 chars; leave empty to decide via ORVEL_ALLOW_PLAINTEXT instead).\n");
  EXPECT_EQ(s.prompts, (std::vector<std::string>{"New storage passphrase (hidden): ", "Confirm passphrase: "}));
}

TEST(PassphrasePrompt, FirstBootWithoutAnAnswerAsksNoConfirmation) {
  for (const auto status : {HiddenRead::Status::ok, HiddenRead::Status::interrupted,
                            HiddenRead::Status::end_of_input, HiddenRead::Status::failed}) {
    ScriptedTerminal s;
    // The second answer is there to be taken if a confirmation were asked; the single recorded
    // prompt shows that none was.
    s.answers = {{status, ""}, {HiddenRead::Status::ok, "never asked"}};
    EXPECT_EQ(text_of(passphrase_prompt(true, s.terminal())), std::nullopt);
    EXPECT_EQ(s.prompts.size(), 1u);
  }
  // Breaking off at the confirmation counts as no answer, not as a mismatch, so nothing is thrown.
  ScriptedTerminal interrupted;
  interrupted.answers = {{HiddenRead::Status::ok, "password1"}, {HiddenRead::Status::interrupted, ""}};
  EXPECT_EQ(text_of(passphrase_prompt(true, interrupted.terminal())), std::nullopt);
}

TEST(PassphrasePrompt, FirstBootAnswersThatDifferByABlankAreAMismatch) {
  ScriptedTerminal s;
  s.answers = {{HiddenRead::Status::ok, "password1"}, {HiddenRead::Status::ok, "password1 "}};
  try {
    passphrase_prompt(true, s.terminal());
    FAIL() << "a mismatch was accepted";
  } catch (const PassphraseMismatch& e) {
    EXPECT_STREQ(e.what(), "[orvel.server] Passphrases do not match.");
  }
}

TEST(PassphrasePrompt, EncryptedStoreAsksOnce) {
  ScriptedTerminal s;
  s.answers = {{HiddenRead::Status::ok, "  spaced out  "}};
  EXPECT_EQ(text_of(passphrase_prompt(false, s.terminal())), "  spaced out  ");
  EXPECT_EQ(s.prompts, std::vector<std::string>{"Storage passphrase (hidden): "});
  EXPECT_TRUE(s.printed.empty());
  ScriptedTerminal empty;
  empty.answers = {{HiddenRead::Status::ok, ""}};
  EXPECT_EQ(text_of(passphrase_prompt(false, empty.terminal())), std::nullopt);
}

TEST(RecoveryBanner, HeadingsAndTheKeyLine) {
  const std::string rule(64, '=');
  const std::string first = recovery_banner_text("ABCD-EFGH", false);
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with".
  EXPECT_EQ(first.rfind(rule + "\nFIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:\n\n    ABCD-EFGH\n\n", 0), 0u)
      << first;
  EXPECT_EQ(first.find("INVALID"), std::string::npos);
  EXPECT_TRUE(first.ends_with("\n" + rule + "\n"));
  EXPECT_NE(first.find("\n    orvel restore --db <new store> --in <your backup>\n"), std::string::npos);

  const std::string rebound = recovery_banner_text("KEY", true);
  EXPECT_EQ(rebound.rfind(rule + "\nRECOVERY REBIND COMPLETE -- NEW RECOVERY KEY:\n"
                                 "(the old recovery key is now INVALID)\n\n    KEY\n\n",
                          0),
            0u);
  // The third argument replaces the heading alone; the line about the old key stays, because the
  // second is still true.
  const std::string headline = recovery_banner_text("KEY", true, "PASSPHRASE CHANGED -- NEW RECOVERY KEY:");
  EXPECT_EQ(headline.rfind(rule + "\nPASSPHRASE CHANGED -- NEW RECOVERY KEY:\n(the old recovery key is now INVALID)\n",
                           0),
            0u);
  EXPECT_EQ(headline.find("REBIND"), std::string::npos);
  // Rule, heading(s), blank, key, blank, eight lines, three naming the
  // guide's sections, its address, rule.
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 18);
}

// The guide the banner names is the README's: each section it quotes is a
// heading there (its code marks dropped).
TEST(RecoveryBanner, TheGuideIsSectionsOfTheReadme) {
  const std::string banner = recovery_banner_text("KEY", false);
  EXPECT_NE(banner.find("\nGuide: the README.md of the Orvel repository, its sections\n"), std::string::npos)
      << banner;
  std::set<std::string> headings;
  std::istringstream readme(platform::read_file(orvel::testing::source_path("README.md")));
  for (std::string line; std::getline(readme, line);) {
    // Only level-two headings pass: "### " has a third # where the blank is expected.
    if (!line.starts_with("## ")) continue;
    std::erase(line, '`');
    headings.insert(line.substr(3));
  }
  // Cut here so that quotes earlier in the banner are not taken for section names.
  const std::string guide = banner.substr(banner.find("Guide:"));
  std::vector<std::string> named;
  // at stands on an opening quote and end on its closing one, so the quotes must come in pairs.
  // Moving at to end makes the next search start behind the closing quote; otherwise the text
  // between two names would be read as a name.
  for (std::size_t at = guide.find('"'); at != std::string::npos; at = guide.find('"', at + 1)) {
    const std::size_t end = guide.find('"', at + 1);
    named.push_back(guide.substr(at + 1, end - at - 1));
    at = end;
  }
  EXPECT_EQ(named, (std::vector<std::string>{"Backups: orvel backup, orvel verify, orvel restore",
                                             "Store encryption"}));
  for (const auto& section : named) EXPECT_TRUE(headings.contains(section)) << section;
}

}  // namespace
}  // namespace orvel::server::testing
