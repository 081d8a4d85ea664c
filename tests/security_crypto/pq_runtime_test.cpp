/*
 * Runs the liboqs loader, the binding's size and name checks and the process-wide back-end
 * override against a fake library, so real liboqs is not needed. Loader tests build a LoaderWorld
 * in a temporary folder, control OQS_INSTALL_PATH through an EnvScope and pass places() to an
 * OqsLoader, then inspect the returned binding, the captured log or the environment overlay. The
 * world must be arranged before the first get_oqs() call, because the loader searches once and
 * keeps the result, even a failure. Binding tests share fake_oqs_binding() and bend its answers
 * with FakeOqsSettings, which last for one block.
 */
#include "orvel/security/crypto/pq_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvel/base/env.hpp"
#include "orvel/platform/shared_library.hpp"
#include "security_crypto/fake_oqs/fake_oqs.hpp"
#include "security_crypto/pq_test_support.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace crypto = orvel::security::crypto;
namespace fs = std::filesystem;
using orvel::testing::EnvScope;
using orvel::testing::LogCapture;
using orvel::testing::TempDir;

namespace {

const char* const kNotFound =
    "[SEC-PQ] native liboqs not found (no auto-install will run) -- post-quantum KEM unavailable";
// Only the start of the message: the cause follows the colon, so the tests count partial matches,
// and one appends the expected cause.
const char* const kImportFailed = "[SEC-PQ] liboqs present but import failed: ";

// A program folder, a home folder and a system search, all under one
// temporary folder, with copies of the test library put where a case wants.
class LoaderWorld {
 public:
  // Two levels below the temporary root, so that the second local folder, reached through the
  // parent as app/lib/orvel/_vendor/oqs, still lies inside it.
  fs::path program_dir() const { return tmp_.path() / "app" / "bin"; }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path dir(const std::string& name) const { return tmp_.path() / name; }

  // Copies the test library to <install_dir>/<sub>/liboqs.so; returns it.
  fs::path put_library(const fs::path& install_dir, const std::string& sub = "lib") const {
    fs::create_directories(install_dir / sub);
    const fs::path target = install_dir / sub / "liboqs.so";
    // Overwriting lets a test replace the file put_garbage() left at the same path; a plain copy
    // would fail on an existing target.
    fs::copy_file(orvel::testing::fake_oqs_library(), target, fs::copy_options::overwrite_existing);
    return target;
  }
  // Writes a file that the system loader cannot open.
  fs::path put_garbage(const fs::path& install_dir) const {
    fs::create_directories(install_dir / "lib");
    const fs::path target = install_dir / "lib" / "liboqs.so";
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before a loader can open it.
    std::ofstream(target) << "not a shared library";
    return target;
  }

  // The search callback keeps a pointer to this world, so the world must outlive every loader
  // built from the result. The home path is copied instead.
  crypto::OqsSearchPlaces places() {
    crypto::OqsSearchPlaces p;
    p.program_dir = program_dir();
    p.home_dir = [h = home()] { return h; };
    // Records each name before answering, and gives a hit for "oqs" alone. "liboqs" finds nothing
    // even when system_hit is set.
    p.system_search = [this](std::string_view name) -> std::optional<fs::path> {
      asked.emplace_back(name);
      if (system_hit && name == "oqs") return system_hit;
      return std::nullopt;
    };
    return p;
  }

  // Read when the search runs, not when places() is called; empty means the system has no library.
  std::optional<fs::path> system_hit;
  std::vector<std::string> asked;

 private:
  TempDir tmp_;
};

// One row of the search table. The arrange step is a plain function pointer, so its lambdas
// capture nothing and get the world and environment as arguments. A row with exports set must
// return a path, because the test derives the install folder from it.
struct FoundCase {
  const char* name;
  // Sets the world up; returns the library path the loader must open, or
  // nothing when it must find none.
  std::optional<fs::path> (*arrange)(LoaderWorld&, EnvScope&);
  bool exports;  // OQS_INSTALL_PATH written to the overlay
};

// Where a row places several copies, the returned one must win over the others, which is how the
// order of the places is proved.
const FoundCase kFoundCases[] = {
    {"install path without the library beats every other place",
     [](LoaderWorld& w, EnvScope& env) -> std::optional<fs::path> {
       // The folder exists but holds no library. Copies in a local folder, the home folder and the
       // system must all be passed over, so a set install path ends the search.
       fs::create_directories(w.dir("empty"));
       env.set("OQS_INSTALL_PATH", w.dir("empty").string());
       w.put_library(w.program_dir() / "_vendor" / "oqs");
       w.put_library(w.home() / "_oqs");
       w.system_hit = w.put_library(w.dir("system"));
       return std::nullopt;
     },
     false},
    {"install path with lib/liboqs.so",
     [](LoaderWorld& w, EnvScope& env) -> std::optional<fs::path> {
       env.set("OQS_INSTALL_PATH", w.dir("inst").string());
       return w.put_library(w.dir("inst"));
     },
     false},
    {"install path holding only lib64/liboqs.so",
     [](LoaderWorld& w, EnvScope& env) -> std::optional<fs::path> {
       // With no lib/liboqs.so present, the loader has to go on to the second candidate file.
       env.set("OQS_INSTALL_PATH", w.dir("inst").string());
       return w.put_library(w.dir("inst"), "lib64");
     },
     false},
    {"an empty install path is ignored",
     [](LoaderWorld& w, EnvScope& env) -> std::optional<fs::path> {
       // The variable is set but empty, and the search must go on to the home folder as if it were
       // unset.
       env.set("OQS_INSTALL_PATH", "");
       return w.put_library(w.home() / "_oqs");
     },
     false},
    {"first local folder, exported",
     [](LoaderWorld& w, EnvScope&) -> std::optional<fs::path> {
       // A lower-ranked copy that must lose to the one beside the program.
       w.put_library(w.home() / "_oqs");
       return w.put_library(w.program_dir() / "_vendor" / "oqs");
     },
     true},
    {"second local folder, exported",
     [](LoaderWorld& w, EnvScope&) -> std::optional<fs::path> {
       // With the program in app/bin, this resolves to app/lib/orvel/_vendor/oqs/lib/liboqs.so.
       return w.put_library(w.program_dir().parent_path() / "lib" / "orvel" / "_vendor" / "oqs");
     },
     true},
    {"home folder, not exported",
     [](LoaderWorld& w, EnvScope&) -> std::optional<fs::path> {
       // The system copy is a decoy: the home folder comes first.
       w.system_hit = w.put_library(w.dir("system"));
       return w.put_library(w.home() / "_oqs");
     },
     false},
    {"system search",
     [](LoaderWorld& w, EnvScope&) -> std::optional<fs::path> {
       // The system search yields the library file itself, not an install folder, so no lib or
       // lib64 is added to it.
       w.system_hit = w.put_library(w.dir("system"));
       return w.system_hit;
     },
     false},
    {"nowhere", [](LoaderWorld&, EnvScope&) -> std::optional<fs::path> { return std::nullopt; }, false},
};

TEST(PqLoader, FindsTheLibraryInItsPlacesInOrder) {
  for (const auto& c : kFoundCases) {
    SCOPED_TRACE(c.name);
    LoaderWorld world;
    EnvScope env;
    // Clears any value from the machine running the tests, which would otherwise decide the cases
    // that leave the variable alone.
    env.unset("OQS_INSTALL_PATH");
    const auto expected = c.arrange(world, env);
    // Taken after arrange, which may set the variable itself, so that a later difference can only
    // come from the loader.
    const auto overlay_before = orvel::base::get_env_overlay("OQS_INSTALL_PATH");
    LogCapture logs;

    crypto::OqsLoader loader(world.places());
    const crypto::OqsBinding* oqs = loader.get_oqs();

    // Fatal on mismatch, because the checks below dereference oqs whenever a path is expected.
    ASSERT_EQ(oqs != nullptr, expected.has_value());
    if (expected) {
      EXPECT_EQ(oqs->path(), fs::absolute(*expected));
      EXPECT_EQ(oqs->version(), "0.0.0-fake");
      EXPECT_EQ(logs.count(kNotFound), 0u);
    } else {
      EXPECT_EQ(logs.count(spdlog::level::debug, kNotFound), 1u) << logs.text();
    }
    const auto overlay_after = orvel::base::get_env_overlay("OQS_INSTALL_PATH");
    if (c.exports) {
      // Two steps up from <dir>/lib/liboqs.so gives <dir>, the value to be exported.
      const fs::path install_dir = expected->parent_path().parent_path();
      // Both optional levels must be engaged: the overlay has an entry, and that entry holds the
      // folder.
      EXPECT_EQ(overlay_after, std::optional<std::optional<std::string>>(install_dir.string()));
      EXPECT_EQ(loader.local_native_dir(), install_dir);
    } else {
      EXPECT_EQ(overlay_after, overlay_before);
      EXPECT_FALSE(loader.local_native_dir().has_value());
    }
  }
}

TEST(PqLoader, SystemSearchAsksBothShortNamesWithoutOpening) {
  LoaderWorld world;
  EnvScope env;
  env.unset("OQS_INSTALL_PATH");
  crypto::OqsLoader loader(world.places());
  EXPECT_EQ(loader.get_oqs(), nullptr);
  // With no hit for "oqs", the search goes on to "liboqs", in that order and once each.
  EXPECT_EQ(world.asked, (std::vector<std::string>{"oqs", "liboqs"}));
}

TEST(PqLoader, LibraryFilesPerSystem) {
  const fs::path d = "/opt/oqs";
  using Pair = std::array<fs::path, 2>;
  // Windows libraries sit in bin under two file names; the other systems keep one name and vary
  // the folder between lib and lib64.
  EXPECT_EQ(crypto::lib_files_for(d, "Windows"), (Pair{d / "bin/oqs.dll", d / "bin/liboqs.dll"}));
  EXPECT_EQ(crypto::lib_files_for(d, "Darwin"), (Pair{d / "lib/liboqs.dylib", d / "lib64/liboqs.dylib"}));
  EXPECT_EQ(crypto::lib_files_for(d, "Linux"), (Pair{d / "lib/liboqs.so", d / "lib64/liboqs.so"}));
  // A system name other than Windows or Darwin gets the same .so layout as Linux.
  EXPECT_EQ(crypto::lib_files_for(d, "FreeBSD"), (Pair{d / "lib/liboqs.so", d / "lib64/liboqs.so"}));
}

TEST(PqLoader, LocalFoldersFollowTheProgram) {
  LoaderWorld world;
  crypto::OqsLoader loader(world.places());
  const fs::path bin = world.program_dir();
  // Nothing has been created under the program folder, so the list holds candidates whether or not
  // they exist.
  EXPECT_EQ(loader.local_install_dirs(),
            (std::vector<fs::path>{bin / "_vendor/oqs", bin.parent_path() / "lib/orvel/_vendor/oqs"}));
  auto places = world.places();
  // Without a known program folder there is nothing to build local candidates from, and the list
  // is empty rather than an error.
  places.program_dir.reset();
  EXPECT_TRUE(crypto::OqsLoader(places).local_install_dirs().empty());
}

TEST(PqLoader, UnloadableLibraryWarnsOnceAndStaysAbsent) {
  LoaderWorld world;
  EnvScope env;
  env.set("OQS_INSTALL_PATH", world.dir("inst").string());
  world.put_garbage(world.dir("inst"));
  LogCapture logs;
  crypto::OqsLoader loader(world.places());

  EXPECT_EQ(loader.get_oqs(), nullptr);
  EXPECT_EQ(logs.count(spdlog::level::warn, kImportFailed), 1u) << logs.text();
  // Comparing the total later shows that the repeated calls log nothing at all, not merely no
  // second warning.
  const auto seen = logs.records().size();

  // The file is fixed, but the loader does not look again.
  world.put_library(world.dir("inst"));
  EXPECT_EQ(loader.get_oqs(), nullptr);
  EXPECT_FALSE(loader.is_pq_available());
  EXPECT_EQ(logs.records().size(), seen);
}

// Here the file opens properly and the load fails at symbol lookup, a later stage than the garbage
// file reaches. The message must name the missing function.
TEST(PqLoader, LibraryWithoutTheFunctionsWarns) {
  // Any shared library that is not liboqs: the first required function is missing.
  const auto other = orvel::platform::find_shared_library("z");
  if (!other) GTEST_SKIP() << "no libz on this machine";
  LoaderWorld world;
  EnvScope env;
  env.set("OQS_INSTALL_PATH", world.dir("inst").string());
  fs::create_directories(world.dir("inst") / "lib");
  // Copied under the name the loader looks for, since it would not pick up libz under its own
  // name.
  fs::copy_file(*other, world.dir("inst") / "lib" / "liboqs.so");
  LogCapture logs;
  crypto::OqsLoader loader(world.places());
  EXPECT_EQ(loader.get_oqs(), nullptr);
  EXPECT_EQ(logs.count(spdlog::level::warn, std::string(kImportFailed) + "liboqs has no function OQS_KEM_alg_count"),
            1u)
      << logs.text();
}

TEST(PqLoader, SearchErrorReachesTheFirstCallerOnly) {
  LoaderWorld world;
  EnvScope env;
  env.unset("OQS_INSTALL_PATH");
  auto places = world.places();
  // The variable is unset and the local folders are empty, so the search reaches the home folder
  // and the exception passes out through get_oqs().
  places.home_dir = []() -> fs::path { throw orvel::base::Error("no home"); };
  crypto::OqsLoader loader(places);
  EXPECT_EQ(pqt::error_of<orvel::base::Error>([&] { loader.get_oqs(); }), "no home");
  // The attempt counts as made although it threw, so the next call returns null without running
  // the search again.
  EXPECT_TRUE(loader.load_attempted());
  EXPECT_EQ(loader.get_oqs(), nullptr);
}

TEST(PqLoader, AvailabilityAsksForExactNames) {
  LoaderWorld world;
  EnvScope env;
  env.set("OQS_INSTALL_PATH", world.dir("inst").string());
  world.put_library(world.dir("inst"));
  crypto::OqsLoader loader(world.places());
  {
    orvel::testing::FakeOqsSettings fake;
    // With this single name listed, a different case or the older name Kyber1024 must not match.
    fake.kems("ML-KEM-1024");
    EXPECT_TRUE(loader.is_pq_available());
    EXPECT_TRUE(loader.is_pq_available("ML-KEM-1024"));
    EXPECT_FALSE(loader.is_pq_available("ml-kem-1024"));
    EXPECT_FALSE(loader.is_pq_available("Kyber1024"));
  }
  {
    orvel::testing::FakeOqsSettings fake;
    // A failure while listing the mechanisms is reported as unavailable, not thrown to the caller.
    fake.fail("kem_list");
    EXPECT_FALSE(loader.is_pq_available());
  }
  // The list is asked for afresh.
  EXPECT_TRUE(loader.is_pq_available("Kyber1024"));
}

TEST(PqLoaderConcurrency, FirstUseFromManyThreadsLoadsOnce) {
  LoaderWorld world;
  EnvScope env;
  env.set("OQS_INSTALL_PATH", world.dir("inst").string());
  const fs::path library = world.put_library(world.dir("inst"));
  crypto::OqsLoader loader(world.places());

  constexpr int kThreads = 8;
  // Sized up front so that each thread writes its own element without a lock; the elements are
  // read only after the joins.
  std::vector<const crypto::OqsBinding*> seen(kThreads, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread announces itself and spins until all eight have, so the first get_oqs() calls
      // overlap as closely as possible.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      seen[i] = loader.get_oqs();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const auto* b : seen) EXPECT_EQ(b, seen[0]);
  // Equal pointers alone would not rule out a repeated initialisation, so the count for this copy
  // of the library is checked too.
  EXPECT_EQ(orvel::testing::fake_oqs_init_count(library), 1);
}

TEST(PqBindingLog, RecordsBelowWarningAreDroppedWhateverTheLevel) {
  // Capturing from trace up means a missing debug or info record was dropped by the binding's own
  // filter, not by the capture level.
  LogCapture logs(spdlog::level::trace);
  crypto::detail::oqs_binding_log(spdlog::level::debug, "binding debug");
  crypto::detail::oqs_binding_log(spdlog::level::info, "binding info");
  crypto::detail::oqs_binding_log(spdlog::level::warn, "binding warning");
  crypto::detail::oqs_binding_log(spdlog::level::err, "binding error");
  EXPECT_FALSE(logs.contains("binding debug"));
  EXPECT_FALSE(logs.contains("binding info"));
  EXPECT_EQ(logs.count(spdlog::level::warn, "binding warning"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::err, "binding error"), 1u);
  for (const auto& r : logs.records()) EXPECT_EQ(r.logger, "oqs.oqs");
}

// --- the binding's length checks -------------------------------------------------

TEST(PqBinding, KemRefusesInputsOfTheWrongLength) {
  const auto& oqs = orvel::testing::fake_oqs_binding();
  crypto::OqsKem kem(oqs, "ML-KEM-1024");
  const crypto::Bytes pk = kem.generate_keypair();
  ASSERT_EQ(pk.size(), 1568u);

  // Empty, one byte short and one byte long: the length must match exactly, and the error states
  // both the required and the given size.
  for (std::size_t n : {std::size_t{0}, std::size_t{1567}, std::size_t{1569}}) {
    const crypto::Bytes key(n, 7);
    EXPECT_EQ(pqt::error_of<crypto::OqsError>([&] { kem.encap_secret(key); }),
              "Public key must be 1568 bytes, got " + std::to_string(n));
  }
  const crypto::Bytes short_ct(1567, 1);
  EXPECT_EQ(pqt::error_of<crypto::OqsError>([&] { kem.decap_secret(short_ct); }),
            "Ciphertext must be 1568 bytes, got 1567");
  // A supplied secret key is checked in the constructor, so a bad one never yields an instance.
  const crypto::Bytes short_sk(3167, 1);
  EXPECT_EQ(pqt::error_of<crypto::OqsError>([&] { crypto::OqsKem(oqs, "ML-KEM-1024", short_sk); }),
            "Secret key must be 3168 bytes, got 3167");
  // A bare instance has no secret key to decapsulate with.
  crypto::OqsKem bare(oqs, "Kyber1024");
  // The ciphertext has the right length, so the throw comes from the absent secret key and not
  // from the length check.
  const crypto::Bytes ct(1568, 1);
  EXPECT_THROW(bare.decap_secret(ct), crypto::OqsError);
}

TEST(PqBinding, SignatureChecksLengthsBeforeLiboqs) {
  const auto& oqs = orvel::testing::fake_oqs_binding();
  crypto::OqsSig sig(oqs, "ML-DSA-65");
  const crypto::Bytes pk = sig.generate_keypair();
  const crypto::Bytes signature = sig.sign(crypto::ByteView("msg"));
  ASSERT_EQ(signature.size(), 3309u);
  EXPECT_TRUE(sig.verify(crypto::ByteView("msg"), signature, pk));

  // In verify, a wrong length gives false instead of an exception: here a key one byte short, then
  // a signature of 3310 bytes instead of 3309. A secret key of the wrong length, by contrast,
  // throws at construction.
  const crypto::Bytes short_pk(pk.begin(), pk.end() - 1);
  EXPECT_FALSE(sig.verify(crypto::ByteView("msg"), signature, short_pk));
  crypto::Bytes long_sig = signature;
  long_sig.push_back(0);
  EXPECT_FALSE(sig.verify(crypto::ByteView("msg"), long_sig, pk));
  const crypto::Bytes short_sk(4031, 1);
  EXPECT_EQ(pqt::error_of<crypto::OqsError>([&] { crypto::OqsSig(oqs, "ML-DSA-65", short_sk); }),
            "Secret key must be 4032 bytes, got 4031");
}

TEST(PqBinding, UnexpectedSizesOrNamesFailClosed) {
  const auto& oqs = orvel::testing::fake_oqs_binding();
  {
    orvel::testing::FakeOqsSettings fake;
    // The fake now reports sizes that differ from those the binding expects, and construction must
    // stop instead of adopting them.
    fake.fail("kem_sizes");
    EXPECT_EQ(pqt::error_of<crypto::OqsError>([&] { crypto::OqsKem(oqs, "ML-KEM-1024"); }),
              "liboqs states unexpected sizes for ML-KEM-1024");
  }
  {
    orvel::testing::FakeOqsSettings fake;
    fake.fail("sig_sizes");
    EXPECT_EQ(pqt::error_of<crypto::OqsError>([&] { crypto::OqsSig(oqs, "Dilithium3"); }),
              "liboqs states unexpected sizes for Dilithium3");
  }
  {
    orvel::testing::FakeOqsSettings fake;
    fake.kems("ml-kem-1024");
    // liboqs itself would accept either case; the binding asks for the exact name.
    EXPECT_EQ(pqt::error_of<crypto::OqsError>([&] { crypto::OqsKem(oqs, "ML-KEM-1024"); }),
              "KEM mechanism ML-KEM-1024 is not enabled by liboqs");
  }
  {
    orvel::testing::FakeOqsSettings fake;
    fake.fail("sig_list");
    // The binding itself throws when a list cannot be read; turning such a failure into false is
    // left to the loader's is_pq_available().
    EXPECT_THROW(oqs.enabled_sig_mechanisms(), crypto::OqsError);
  }
}

// --- the process's back ends ------------------------------------------------------

TEST(PqBackends, ScopedOverrideSetsTheBindingAndTheFlags) {
  const auto& fake = orvel::testing::fake_oqs_binding();
  {
    crypto::ScopedCryptoBackends outer(&fake, true, true);
    EXPECT_EQ(crypto::get_oqs(), &fake);
    EXPECT_TRUE(crypto::LIBOQS_AVAILABLE);
    EXPECT_TRUE(crypto::is_pq_available());
    {
      // A null binding hides the outer one instead of falling back to it, and the availability
      // flag follows the inner scope.
      crypto::ScopedCryptoBackends inner(nullptr, false, true);
      EXPECT_EQ(crypto::get_oqs(), nullptr);
      EXPECT_FALSE(crypto::LIBOQS_AVAILABLE);
      EXPECT_FALSE(crypto::is_pq_available());
    }
    // Ending the inner scope brings back the outer binding, so overrides have to nest and end in
    // reverse order.
    EXPECT_EQ(crypto::get_oqs(), &fake);
  }
}

}  // namespace
