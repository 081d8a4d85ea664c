#pragma once
// The fixed labels of storage encryption. Every derived key and the
// associated data of every sealed record depend on them: once a store has
// been written with these values they can never change.
#include <string_view>

namespace orvel::storage {

// HKDF info of the legacy (1.0) record key derived from the master key.
inline constexpr std::string_view STORAGE_HKDF_CONTEXT_V1 = "orvel:storage:legacy:records:v1";
// The label inside the HKDF info of the key-encryption key.
inline constexpr std::string_view STORAGE_HKDF_CONTEXT_V2 = "orvel:storage:key-encryption:v2";
// HKDF info of the key that wraps the data key in a 3.0 envelope.
inline constexpr std::string_view STORAGE_PQ_DEK_WRAP_CONTEXT = "orvel:storage:pq-dek:v3";
// HKDF info of the key that seals the two KEM secret keys of a 3.0 envelope.
inline constexpr std::string_view STORAGE_PQ_KEM_SK_WRAP_CONTEXT = "orvel:storage:pq-kem-sk:v3";
// Associated data of that sealing.
inline constexpr std::string_view STORAGE_PQ_KEM_SK_AAD = "orvel:pq-kem-sk-ad:v3";
// First component of the associated data of every sealed record and blob:
// "<prefix>:<record type>:<record id>".
inline constexpr std::string_view STORAGE_AAD_PREFIX = "orvel-2";

static_assert(STORAGE_HKDF_CONTEXT_V1.size() == 31);
static_assert(STORAGE_HKDF_CONTEXT_V2.size() == 31);
static_assert(STORAGE_PQ_DEK_WRAP_CONTEXT.size() == 23);
static_assert(STORAGE_PQ_KEM_SK_WRAP_CONTEXT.size() == 26);
static_assert(STORAGE_PQ_KEM_SK_AAD.size() == 21);
static_assert(STORAGE_AAD_PREFIX.size() == 7);

}  // namespace orvel::storage
