#pragma once
// Helpers the update command's files share.
#include <ostream>
#include <string>
#include <string_view>

namespace orvel::update::detail {

// Refuses an address that is neither https nor plain http on this machine's
// loopback (UpdateError).
void require_release_address(const std::string& url);

// The text of bytes read as UTF-8, every undecodable byte replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// One output line, ended and flushed (the streams may be a terminal).
inline void put_line(std::ostream* stream, std::string_view line) {
  *stream << line << '\n' << std::flush;
}

}  // namespace orvel::update::detail
