#pragma once
// An export file written by hand: a header, the body's lines and a footer
// whose digest covers them, as an import checks it.
#include <string>
#include <vector>

#include "orvel/base/digest.hpp"
#include "orvel/base/json.hpp"
#include "orvel/transfer/export_file.hpp"

namespace orvel::testing {

// The file's text, its header and footer counting `nodes` nodes, `edges`
// edges and `tombstones` tombstones.
inline std::string export_text(const std::vector<std::string>& body, int nodes, int tombstones, int edges = 0) {
  using base::Json;
  const Json header = {{"record", "header"},   {"format", "orvel-export"}, {"format_version", "1.1"},
                       {"engine_version", "t"}, {"exported_at", ""},        {"node_count", nodes},
                       {"edge_count", edges},   {"tombstone_count", tombstones}};
  base::Sha256Stream digest;
  std::string text = transfer::_dumps(header) + "\n";
  digest.update(text);
  for (const auto& line : body) {
    digest.update(line + "\n");
    text += line + "\n";
  }
  const Json footer = {{"record", "footer"},
                       {"node_count", nodes},
                       {"edge_count", edges},
                       {"tombstone_count", tombstones},
                       {"sha256", digest.hex_digest()}};
  return text + transfer::_dumps(footer) + "\n";
}

}  // namespace orvel::testing
