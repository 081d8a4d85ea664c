// orvel-store-health: how the bytes of a store's node records are spread over
// its nodes, read-only and without a passphrase.
//
//   orvel-store-health <store.db> [--top N]
//
// Prints the report on standard output. Exit status: 0 when the store is not
// alarming, 1 when it is, and when the store's file has another name that it
// is not served through (that finding alone is printed), 2 for a malformed
// command line, 3 when the store cannot be read (the reason on standard
// error).
#include "orvel/storage/store_health.hpp"

int main(int argc, char** argv) { return orvel::storage::store_health_main(argc, argv); }
