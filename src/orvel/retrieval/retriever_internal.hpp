#pragma once
// Helpers shared by the retriever's stage files (not part of the public API).
#include <string>

#include "orvel/base/digest.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"

namespace orvel::retrieval::detail {

inline const base::Logger& logger() {
  static const base::Logger& l = base::get_logger("orvel.agents.gossip_retriever");
  return l;
}

// A query as it may appear in a log line at INFO: its length and a short
// fingerprint, never the text (the text goes to DEBUG lines only).
inline std::string query_tag(const std::string& query) {
  return base::pct("<query len=%d sha=%s>", base::cp_len(query), base::sha256_hex(query).substr(0, 8));
}
// The query cut to `n` characters, quoted, for DEBUG lines.
inline std::string query_repr(const std::string& query, std::size_t n = 50) {
  return base::py_repr(base::cp_cut(query, n));
}

}  // namespace orvel::retrieval::detail
