// The terminal side of opening the store: the passphrase prompt and the
// recovery-key banner.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orvel/base/errors.hpp"
#include "orvel/platform/terminal.hpp"
#include "orvel/security/crypto/bytes.hpp"
#include "orvel/server/setup.hpp"

namespace orvel::server {

namespace {

constexpr std::string_view FIRST_BOOT_NOTICE =
    "[orvel.server] First boot: memory is encrypted at rest by default.\n"
    "Choose a passphrase (min 8 chars; leave empty to decide via ORVEL_ALLOW_PLAINTEXT instead).\n";
constexpr std::string_view NEW_PASSPHRASE_PROMPT = "New storage passphrase (hidden): ";
constexpr std::string_view CONFIRM_PROMPT = "Confirm passphrase: ";
constexpr std::string_view PASSPHRASE_PROMPT = "Storage passphrase (hidden): ";
constexpr std::string_view BACKUP_GUIDE_URL = "https://orvel.dev/guide/backup-restore";

// Writes the whole text or throws, so a caller that returns from here knows the bytes left the
// stdio buffer. Empty text still flushes.
void write_stdout(std::string_view text) {
  // The flush is part of the check: fwrite may only fill the buffer, and a full disk or closed
  // pipe then shows up first in fflush. A short write skips the flush.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    throw base::Error(std::string("cannot write to standard output: ") + std::strerror(errno));
}

}  // namespace

// Reads into a buffer of the full size, then returns one cut to the typed length. A 12-byte
// passphrase comes back as 12 bytes, not 4096, which the empty() tests and the comparison in
// passphrase_prompt rely on.
std::optional<SecureBuffer> hidden_answer(const PromptTerminal& terminal, std::string_view prompt) {
  SecureBuffer line(MAX_PASSPHRASE_BYTES);
  const auto read = terminal.read_hidden(
      prompt, std::span<char>(reinterpret_cast<char*>(line.data()), line.size()));
  // End of input, interrupt and read error all become nullopt here, so callers cannot tell them
  // apart. Only an empty line still arrives as a buffer, of size 0.
  if (read.status != platform::HiddenRead::Status::ok) return std::nullopt;
  return SecureBuffer(line.view().first(read.length));
}

PromptTerminal system_prompt_terminal() {
  PromptTerminal terminal;
  terminal.interactive = [] { return platform::stdin_is_terminal() && platform::stderr_is_terminal(); };
  terminal.read_hidden = [](std::string_view prompt, std::span<char> buffer) {
    return platform::read_hidden_line(prompt, buffer);
  };
  terminal.print = write_stdout;
  return terminal;
}

std::optional<SecureBuffer> passphrase_prompt(bool is_first_boot, const PromptTerminal& terminal) {
  if (!terminal.interactive()) return std::nullopt;
  if (!is_first_boot) {
    auto answer = hidden_answer(terminal, PASSPHRASE_PROMPT);
    // An empty line is folded into nullopt, so the caller has a single form of "no passphrase" to
    // handle.
    if (!answer || answer->empty()) return std::nullopt;
    return answer;
  }
  terminal.print(FIRST_BOOT_NOTICE);
  auto first = hidden_answer(terminal, NEW_PASSPHRASE_PROMPT);
  // Tested before the confirmation, so declining takes one Enter and no second prompt.
  if (!first || first->empty()) return std::nullopt;
  auto confirm = hidden_answer(terminal, CONFIRM_PROMPT);
  // A confirmation that was cut off counts as no answer, not as a mismatch. An empty line does
  // reach the comparison: "abcdefgh" followed by a bare Enter throws.
  if (!confirm) return std::nullopt;
  // Both buffers are wiped when they go out of scope, on every way out.
  if (!security::crypto::constant_time_equal(first->view(), confirm->view())) throw PassphraseMismatch();
  return first;
}

std::optional<SecureBuffer> tty_passphrase_prompt(bool is_first_boot) {
  return passphrase_prompt(is_first_boot, system_prompt_terminal());
}

std::string recovery_banner_text(std::string_view recovery_key, bool rebound, std::string_view headline) {
  const std::string rule(64, '=');
  std::string out = rule + "\n";
  // A headline wins over `rebound`, and its text always declares the old key invalid, even when
  // `rebound` is false. Pass one only where an earlier key has been replaced.
  if (!headline.empty()) {
    out.append(headline).append("\n(the old recovery key is now INVALID)\n");
  } else if (rebound) {
    out += "RECOVERY REBIND COMPLETE -- NEW RECOVERY KEY:\n(the old recovery key is now INVALID)\n";
  } else {
    out += "FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:\n";
  }
  out += "\n    ";
  out.append(recovery_key);
  out +=
      "\n\n"
      "It is shown ONLY THIS ONCE. Store it somewhere OTHER than the\n"
      "machine you are on (a password manager or a paper copy). If your\n"
      "hardware ever dies or changes, this key is the ONLY way back\n"
      "into your memory:\n"
      "    orvel restore --db <new store> --in <your backup>\n"
      "with ORVEL_RECOVERY_KEY set to the key above, then 'orvel start'.\n"
      "Lose your passphrase AND this key and the data is gone BY DESIGN:\n"
      "we keep no copy of either. There are no back doors.\n"
      "Guide: the README.md of the Orvel repository, its sections\n"
      "\"Backups: orvel backup, orvel verify, orvel restore\" and\n"
      "\"Store encryption\", or\n";
  out.append(BACKUP_GUIDE_URL).append("\n");
  out += rule + "\n";
  return out;
}

// Throws if the banner cannot be written. Called from a show_recovery_key callback, that throw
// keeps the new envelope from being committed.
void print_recovery_banner(std::string_view recovery_key, bool rebound, std::string_view headline) {
  write_stdout(recovery_banner_text(recovery_key, rebound, headline));
}

}  // namespace orvel::server
