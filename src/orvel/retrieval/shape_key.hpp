#pragma once
// A short key that identifies a recall context's parameters, so that a
// cached result is served only to a recall made with exactly the same ones.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace orvel::retrieval {

class RetrievalContext;

// 16 lowercase hex digits: the start of the SHA-256 of the context's
// canonical JSON (sorted keys, compact, ASCII). On any failure it logs a
// warning and returns "unhashable-" followed by the monotonic clock in
// nanoseconds, a key no other recall presents.
std::string context_shape_key(const RetrievalContext& context);
// The same for any field map (used by tests and by hosts with their own maps).
std::string shape_key_of(const nlohmann::ordered_json& field_map);
// Canonical form: objects with keys sorted by code point, arrays item by item.
nlohmann::ordered_json canonical(const nlohmann::ordered_json& value);

}  // namespace orvel::retrieval
