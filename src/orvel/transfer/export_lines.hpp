#pragma once
// Lines of an export longer than the reader's line cap, read as they come
// (storage::LongLine): the names the export's readers use.
#include "orvel/storage/export_lines.hpp"

namespace orvel::transfer {

using storage::IdentityListAt;
using storage::LongLine;
using storage::LongLineRefused;
using storage::takes_identity_list;

}  // namespace orvel::transfer
