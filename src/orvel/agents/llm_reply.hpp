#pragma once
// Reading the values of a language model's parsed reply.
#include "orvel/base/json.hpp"

namespace orvel::agents {

// The reply's "confidence": `missing` when the key is absent; otherwise a
// number, a boolean (1.0 / 0.0) or a text holding a number. Any other kind
// throws base::TypeError, a text that is no number base::ValueError, and so
// does a value outside 0.0..1.0 (NaN included): such a reply is unreadable.
double reply_confidence(const base::Json& data, double missing);

}  // namespace orvel::agents
