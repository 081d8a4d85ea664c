#pragma once
// The storage package in one include: the contract and its metadata record,
// the backends, and the backend factory. Hosts and tools take storage from
// here.
//
// Names of the package surface, in order: StorageBackend, StorageMetadata,
// SQLiteBackend, JSONBackend, EncryptedSQLiteBackend, StorageEncryptionManager,
// StorageEncryptionError, FirstBootResult, AutoPersistManager, PersistMode,
// FlushResult, AutoPersistStats, create_storage_backend,
// create_auto_persist_manager, open_encrypted_backend_for_tooling. Beside
// them: the plaintext gate, the unlock from store metadata and the in-place
// encryption migrations.
#include "orvel/storage/backend.hpp"           // StorageBackend, PermanentPersistError
#include "orvel/storage/storage_metadata.hpp"  // StorageMetadata
#include "orvel/storage/json_backend.hpp"      // JSONBackend
#include "orvel/storage/sqlite_backend.hpp"    // SQLiteBackend
#include "orvel/storage/encrypted_sqlite_backend.hpp"  // EncryptedSQLiteBackend
#include "orvel/storage/factory.hpp"           // create_storage_backend
#include "orvel/storage/encryption.hpp"        // StorageEncryptionManager, StorageEncryptionError, FirstBootResult
#include "orvel/storage/plaintext_gate.hpp"    // enforce_plaintext_gate, PlaintextRefused, PlaintextDecision
#include "orvel/storage/unlock.hpp"            // unlock_from_db_metadata, read_unlock_metadata, UnlockMetadata
#include "orvel/storage/migration.hpp"         // encrypt_database, verify_database, decrypt_database, upgrades
#include "orvel/storage/offline_opener.hpp"    // open_encrypted_backend_for_tooling
#include "orvel/storage/auto_persist.hpp"      // AutoPersistManager, PersistMode, FlushResult, AutoPersistStats, create_auto_persist_manager
