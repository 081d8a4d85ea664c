#pragma once
// The crypto package in one include: symmetric sealing, key derivation and
// the key manager, post-quantum and hybrid key encapsulation and signatures,
// the hybrid facade, sensitivity profiles, key rotation policies, in-memory
// sealing and key containers, with the availability flags.
//
// Every name exists whatever the process can use: where a flag is false
// (no liboqs, say) the names it guards still compile and fail when called,
// so callers test the flag first. The rotation policies' key types are
// offered here as PolicyKeyType only. Policy files (policy_config.hpp), the
// machine fingerprint and the store's rotation scheduler are included by
// their own users.
#include "orvel/security/crypto/availability.hpp"
#include "orvel/security/crypto/hybrid.hpp"
#include "orvel/security/crypto/in_memory.hpp"
#include "orvel/security/crypto/key_derivation.hpp"
#include "orvel/security/crypto/key_encapsulation.hpp"
#include "orvel/security/crypto/key_management.hpp"
#include "orvel/security/crypto/memory_protection.hpp"
#include "orvel/security/crypto/profiles.hpp"
#include "orvel/security/crypto/rotation_policy.hpp"
#include "orvel/security/crypto/signatures.hpp"
#include "orvel/security/crypto/symmetric.hpp"

namespace orvel::security::crypto {

using PolicyKeyType = rotation::KeyType;
using rotation::check_signing_key_before_package;
using rotation::ComplianceReport;
using rotation::ComplianceStatus;
using rotation::create_default_bios_policy;
using rotation::create_default_kem_policy;
using rotation::create_default_signing_policy;
using rotation::create_strict_policy;
using rotation::PolicyAction;
using rotation::PolicyEnforcer;
using rotation::PolicyViolation;
using rotation::RotationPolicy;
using rotation::ViolationType;

}  // namespace orvel::security::crypto
