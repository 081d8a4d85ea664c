/*
 * Tests the containers that keep secrets in memory: they must wipe their storage, lock it where
 * the system allows, and keep copies apart from lent views. The WipeObserved fixture installs a
 * hook that records the buffers being released, so a test notes a storage address while the secret
 * is alive and looks it up once it is gone. Whether memory can be locked depends on the machine,
 * so tests either accept both results, skip, or run in a child process whose limit is zero.
 */
#include "orvel/security/crypto/memory_protection.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/platform/memory_lock.hpp"
#include "orvel/security/crypto/symmetric.hpp"
#include "support/log_capture.hpp"
#include "security_crypto/crypto_test_util.hpp"

namespace crypto = orvel::security::crypto;
using crypto::ByteView;
using crypto::Bytes;
using crypto::ProtectedKeyMaterial;
using crypto::SecureBuffer;
using crypto::SecureContent;

namespace {

using crypto::testing::hex;

using crypto::testing::error_of;

// Records every buffer released by a SecureBuffer: where it was, how long,
// and whether every byte was zero at release.
struct Released {
  // Kept for comparing addresses. The memory behind it is not read again after the release.
  const std::uint8_t* data;
  std::size_t size;
  bool all_zero;
};
// Taken by the observer, the set-up and the lookup before they touch g_released.
std::mutex g_released_mu;
std::vector<Released> g_released;

void observe(const std::uint8_t* data, std::size_t size) {
  // The bytes must be examined during the call, because the storage may be gone once the observer
  // returns.
  const bool zero = std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; });
  std::lock_guard<std::mutex> guard(g_released_mu);
  g_released.push_back({data, size, zero});
}

class WipeObserved : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> guard(g_released_mu);
    // The heap can hand out an address again, so entries from an earlier test could otherwise
    // match a buffer of this one.
    g_released.clear();
    crypto::detail::set_wipe_observer(&observe);
  }
  void TearDown() override { crypto::detail::set_wipe_observer(nullptr); }

  // Whether the storage at `data` was released, and released as zeros.
  static bool released_zeroed(const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> guard(g_released_mu);
    // The first entry with this address and size decides. The result is false both for a buffer
    // released with data left in it and for one not released at all.
    for (const Released& r : g_released) {
      if (r.data == data && r.size == size) return r.all_zero;
    }
    return false;
  }
};

// Locked memory of this process in KiB (VmLck), or -1 where unknown.
long locked_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmLck:" has six characters. stol skips the blanks after it and stops at the unit, so
    // "VmLck:      64 kB" gives 64.
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}


// Must differ from 0 and 1, the results of the child's checks, and from 90 to 92, which report
// that the child could not be prepared or that fn threw.
constexpr int kChildCouldNotBeRefused = 77;

// Runs `fn` in a child process whose locked-memory limit is 0 and that has
// no privilege to exceed it; returns the child's exit code.
int run_without_lockable_memory(const std::function<int()>& fn) {
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The braces set both the soft and the hard limit to 0, so an unprivileged child cannot raise
    // the limit again. The parent keeps its own limits.
    struct rlimit none {};
    if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) _exit(90);
    // Root may lock past the limit; nobody may not.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(91);
    // Stays 92 if fn throws, so an exception is told apart from a failed check.
    int rc = 92;
    try {
      rc = fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
    }
    std::fflush(stderr);
    // _exit ends the child without running exit handlers or static destructors, and keeps it from
    // returning into the test runner. It flushes no streams, hence the fflush before it.
    _exit(rc);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal is reported as 128 plus the signal number, as shells do: signal 11
  // gives 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// ---------------------------------------------------------------------------
// SecureBuffer and wiping

TEST_F(WipeObserved, BufferIsWipedOnDestructionAndOnRequest) {
  const std::uint8_t* storage = nullptr;
  {
    SecureBuffer buf(ByteView("top secret"));
    // The address outlives the buffer on purpose. It is looked up in the list of releases and not
    // read through.
    storage = buf.data();
  }
  EXPECT_TRUE(released_zeroed(storage, 10));

  SecureBuffer buf(ByteView("another"));
  storage = buf.data();
  buf.wipe();
  EXPECT_TRUE(buf.empty());
  EXPECT_TRUE(released_zeroed(storage, 7));
  EXPECT_NO_THROW(buf.wipe());
}

TEST_F(WipeObserved, MovingLeavesNothingBehind) {
  SecureBuffer a(ByteView("key bytes"));
  const std::uint8_t* storage = a.data();
  SecureBuffer b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.data(), nullptr);
  // A move passes the storage on instead of copying it. The source must give up its pointer, or
  // both buffers would release the same memory.
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b.str(), "key bytes");

  // Assigning over a buffer wipes what it held.
  SecureBuffer c(ByteView("old"));
  const std::uint8_t* old_storage = c.data();
  c = std::move(b);
  EXPECT_TRUE(released_zeroed(old_storage, 3));
  EXPECT_EQ(c.str(), "key bytes");

  c.append(ByteView("!"));
  EXPECT_EQ(c.str(), "key bytes!");
  // This is still the storage first allocated for a, handed on through b to c. Its nine bytes no
  // longer suffice for ten, so the text moves to new storage and the old must be zeroed before
  // release.
  EXPECT_TRUE(released_zeroed(storage, 9)) << "growing wipes the old storage";
}

TEST(SecureWipe, PlainContainersAreWipedAndEmptied) {
  Bytes bytes = {1, 2, 3};
  std::string text = "passphrase";
  crypto::secure_wipe_bytes(bytes);
  crypto::secure_wipe_bytes(text);
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(text.empty());
  // A default-constructed buffer holds nothing, and wiping it must be harmless.
  SecureBuffer empty;
  EXPECT_NO_THROW(crypto::secure_wipe_bytes(empty));
}

TEST(PasswordToBytearray, CopiesIntoAFreshBuffer) {
  EXPECT_EQ(hex(crypto::password_to_bytearray("\xc3\xa4")), "c3a4");  // U+00E4 as UTF-8

  SecureBuffer caller(ByteView("hunter2"));
  SecureBuffer copy = crypto::password_to_bytearray(caller);
  // Different addresses show that the buffer was copied, and wiping the copy must then leave the
  // caller's text intact.
  EXPECT_NE(copy.data(), caller.data());
  copy.wipe();
  EXPECT_EQ(caller.str(), "hunter2");

  // Empty input is refused whatever it was viewed from: a literal, a vector or a buffer.
  for (ByteView empty : {ByteView(""), ByteView(Bytes{}), ByteView(SecureBuffer())}) {
    EXPECT_EQ(error_of<orvel::base::ValueError>([&] { crypto::password_to_bytearray(empty); }),
              "Password cannot be empty");
  }
}

// ---------------------------------------------------------------------------
// ProtectedKeyMaterial

TEST_F(WipeObserved, ProtectedKeyMaterialLifecycle) {
  // Must exist before the key does, because a refused lock is logged while the key is being
  // constructed.
  orvel::testing::LogCapture logs;
  ProtectedKeyMaterial key(Bytes(32, 0xab));
  EXPECT_FALSE(key.wiped());
  EXPECT_EQ(key.size(), 32u);
  EXPECT_TRUE(static_cast<bool>(key));
  // The machine's limits decide whether the lock succeeds, so both states are accepted. What must
  // hold is that a locked key has logged no lock failure.
  if (key.locked()) {
    EXPECT_EQ(key.repr(), "ProtectedKeyMaterial(32 bytes, locked)");
    EXPECT_FALSE(logs.contains("[F18]")) << logs.text();
  } else {
    EXPECT_EQ(key.repr(), "ProtectedKeyMaterial(32 bytes, unlocked)");
  }

  const ByteView lent = key.as_bytes();
  EXPECT_EQ(lent.size(), 32u);
  EXPECT_EQ(key.use([](ByteView k) { return hex(k); }), hex(Bytes(32, 0xab)));
  // Taken before the wipe, since as_bytes() throws afterwards.
  const std::uint8_t* storage = lent.data();

  key.wipe();
  EXPECT_TRUE(released_zeroed(storage, 32));
  EXPECT_TRUE(key.wiped());
  // Wiping also gives up the lock, so a wiped key no longer counts as locked.
  EXPECT_FALSE(key.locked());
  EXPECT_EQ(key.size(), 0u);
  EXPECT_FALSE(static_cast<bool>(key));
  EXPECT_EQ(key.repr(), "ProtectedKeyMaterial(wiped)");
  EXPECT_EQ(error_of<orvel::base::ValueError>([&] { (void)key.as_bytes(); }), "Key material has been wiped");
  EXPECT_EQ(error_of<orvel::base::ValueError>([&] { (void)key.as_bytearray(); }), "Key material has been wiped");
  // A second wipe, explicit or by the destructor, must find nothing left to do.
  EXPECT_NO_THROW(key.wipe());
  EXPECT_EQ(key.repr(), "ProtectedKeyMaterial(wiped)");
}

TEST_F(WipeObserved, ProtectedKeyMaterialIsWipedWhenItsScopeEnds) {
  const std::uint8_t* storage = nullptr;
  {
    ProtectedKeyMaterial key(Bytes(32, 1));
    storage = key.as_bytes().data();
  }
  EXPECT_TRUE(released_zeroed(storage, 32));

  // A holder that outlives the scope: WipeOnExit wipes it, and an error that
  // ends the scope still reaches the caller.
  ProtectedKeyMaterial held(Bytes(16, 2));
  storage = held.as_bytes().data();
  EXPECT_THROW(
      {
        crypto::WipeOnExit<ProtectedKeyMaterial> scope(held);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  // The exception has left the inner block, but held belongs to the outer one, so its state can
  // still be examined.
  EXPECT_TRUE(held.wiped());
  EXPECT_TRUE(released_zeroed(storage, 16));
}

TEST(ProtectedKeyMaterialTest, OwnsItsCopyAndLendsIt) {
  Bytes caller(32, 7);
  ProtectedKeyMaterial key(caller);
  // Overwriting the source shows whether the key has bytes of its own: they must still be 7, not
  // 0.
  std::fill(caller.begin(), caller.end(), 0);
  EXPECT_EQ(hex(key.as_bytes()), hex(Bytes(32, 7)));
  key.wipe();
  // Vectors compare equal only with equal sizes, so this also shows that the caller's buffer was
  // not emptied.
  EXPECT_EQ(caller, Bytes(32, 0)) << "wiping the container leaves the caller's buffer alone";

  ProtectedKeyMaterial other(Bytes(8, 9));
  SecureBuffer copy1 = other.as_bytearray();
  SecureBuffer copy2 = other.as_bytearray();
  EXPECT_NE(copy1.data(), copy2.data());
  copy1.wipe();
  EXPECT_EQ(hex(other.as_bytes()), "0909090909090909");
  // Lending hands out the container's own storage, never a copy.
  EXPECT_EQ(other.as_bytes().data(), other.as_bytes().data());
}

TEST(ProtectedKeyMaterialTest, RefusesEmptyKeys) {
  EXPECT_EQ(error_of<orvel::base::ValueError>([] { ProtectedKeyMaterial k(Bytes{}); }),
            "Key material cannot be empty");
}

TEST(ProtectedKeyMaterialTest, MovedFromContainerHoldsNothing) {
  ProtectedKeyMaterial a(Bytes(32, 3));
  // Remembered because either state is possible. The move must carry it along with the storage.
  const bool was_locked = a.locked();
  ProtectedKeyMaterial b(std::move(a));
  EXPECT_TRUE(a.wiped());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.size(), 0u);
  EXPECT_FALSE(a.locked());
  EXPECT_THROW((void)a.as_bytes(), orvel::base::ValueError);
  EXPECT_EQ(b.locked(), was_locked);
  EXPECT_EQ(hex(b.as_bytes()), hex(Bytes(32, 3)));

  ProtectedKeyMaterial c(Bytes(4, 4));
  c = std::move(b);
  EXPECT_TRUE(b.wiped());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.size(), 32u);
}

// The system locks whole pages, not byte ranges, so unlocking for one key could expose another key
// on the same page. A page must stay locked until the last key on it has gone.
TEST(ProtectedKeyMaterialTest, KeysSharingAPageDoNotUnlockEachOther) {
  // Small keys land next to each other on the heap; find two on one page.
  const std::uintptr_t page = orvel::platform::page_size();
  std::vector<ProtectedKeyMaterial> keys;
  // Room for all 64 keys, so the vector does not move its elements during the search.
  keys.reserve(64);
  int first = -1, second = -1;
  for (int i = 0; i < 64 && second < 0; ++i) {
    keys.emplace_back(Bytes(32, static_cast<std::uint8_t>(i + 1)));
    // Dividing an address by the page size gives its page number: with 4096-byte pages, 0x5010 and
    // 0x5ff0 are both on page 5.
    const auto pi = reinterpret_cast<std::uintptr_t>(keys.back().as_bytes().data()) / page;
    for (int j = 0; j < i; ++j) {
      const auto pj = reinterpret_cast<std::uintptr_t>(keys[j].as_bytes().data()) / page;
      // The page of the key's last byte, at offset 31. A key that starts at offset 4080 of a
      // 4096-byte page ends at 4111, on the next page.
      const auto pj_end = (reinterpret_cast<std::uintptr_t>(keys[j].as_bytes().data()) + 31) / page;
      // The earlier key is the one wiped below, so it must lie on the shared page entirely. If it
      // reached into a second page, wiping it could lower the page count for a reason this test is
      // not about.
      if (pi == pj && pj == pj_end) {
        first = j;
        second = i;
        break;
      }
    }
  }
  ASSERT_GE(second, 0) << "no two keys on one page";
  if (!keys[first].locked() || !keys[second].locked()) GTEST_SKIP() << "page locking refused here";

  // Two views of the same fact: the library's own count of pages and the kernel's figure for the
  // process. The second is skipped where it cannot be read (-1).
  const std::size_t pages_before = orvel::platform::locked_page_count();
  const long kib_before = locked_kib();
  keys[first].wipe();
  EXPECT_EQ(orvel::platform::locked_page_count(), pages_before) << "the shared page is still held";
  if (kib_before >= 0) {
    EXPECT_EQ(locked_kib(), kib_before) << "the OS still has the shared page locked";
  }
  // Key i was filled with the value i + 1, so the neighbour's content can be worked out from its
  // index.
  EXPECT_EQ(hex(keys[second].as_bytes()), hex(Bytes(32, static_cast<std::uint8_t>(second + 1))));
}

TEST(ProtectedKeyMaterialTest, RefusedLockIsLoggedAndTheKeyStillWorks) {
  const int rc = run_without_lockable_memory([] {
    orvel::testing::LogCapture logs;
    int failures = 0;
    // A failed gtest assertion in the child would not reach the parent. Failures are therefore
    // counted and printed with the captured log, and the exit code carries the result.
    auto check = [&](bool ok, const char* what) {
      if (!ok) {
        std::fprintf(stderr, "child check failed: %s\n%s\n", what, logs.text().c_str());
        ++failures;
      }
    };
    // The capture spans both rounds, so the expected counts are 1 and then 2. The second round
    // shows that the message is logged for every refused container and not once per process.
    for (int round = 1; round <= 2; ++round) {
      ProtectedKeyMaterial key(crypto::generate_symmetric_key());
      // Locking worked in spite of the limit, so there is nothing to test here and the parent
      // skips.
      if (key.locked()) return kChildCouldNotBeRefused;
      check(key.repr() == "ProtectedKeyMaterial(32 bytes, unlocked)", "repr");
      // One debug line and one warning per refused container.
      check(logs.count(spdlog::level::debug,
                       "[F18] Memory lock failed for 32 bytes (insufficient privilege or quota)") ==
                static_cast<std::size_t>(round),
            "debug line");
      check(logs.count(spdlog::level::warn,
                       "[F18] Could not lock 32 bytes of key material in memory (swap protection unavailable)") ==
                static_cast<std::size_t>(round),
            "warning");
      // Encrypting through use() and decrypting through as_bytes() shows that an unlocked key
      // remains usable by both ways of access.
      const Bytes blob = key.use([](ByteView k) { return crypto::encrypt_aes_gcm("still works", k); });
      check(crypto::decrypt_aes_gcm(blob, key.as_bytes()).str() == "still works", "key use");
      key.wipe();
      check(key.wiped() && !key.locked(), "wipe");
    }
    return failures == 0 ? 0 : 1;
  });
  if (rc == kChildCouldNotBeRefused) GTEST_SKIP() << "this process may lock memory despite a zero limit";
  EXPECT_EQ(rc, 0);
}

TEST(ProtectedKeyMaterialTest, LockOperationsOnEmptyBuffers) {
  // With no bytes to lock, the result tells only whether locking is supported, for unlocking as
  // well.
  EXPECT_EQ(crypto::lock_memory(ByteView()), crypto::MEMORY_LOCK_AVAILABLE);
  EXPECT_EQ(crypto::unlock_memory(ByteView()), crypto::MEMORY_LOCK_AVAILABLE);
}

// ---------------------------------------------------------------------------
// SecureContent

TEST(SecureContentTest, TextBytesAndLengths) {
  // Empty is not the same as wiped: reading gives an empty string instead of an error, although
  // the conversion to bool is false for both.
  SecureContent empty(ByteView(""));
  EXPECT_FALSE(empty.wiped());
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_FALSE(static_cast<bool>(empty));
  EXPECT_EQ(empty.repr(), "SecureContent(0 bytes)");
  EXPECT_EQ(empty.get_str(), "");

  SecureContent accented(ByteView("\xc3\xa9"));  // U+00E9: one character, two bytes
  EXPECT_EQ(accented.size(), 2u);
  EXPECT_EQ(accented.repr(), "SecureContent(2 bytes)");
  EXPECT_EQ(accented.get_str(), "\xc3\xa9");
  EXPECT_EQ(accented.view_str(), "\xc3\xa9");

  SecureContent binary(Bytes{0xff});
  EXPECT_EQ(binary.get_bytes(), Bytes{0xff});
  // 0xff is not valid UTF-8, so the bytes can be read but not as text. The next check shows that a
  // handler for ValueError catches this error too.
  EXPECT_THROW(binary.get_str(), orvel::base::UnicodeError);
  EXPECT_THROW(binary.get_str(), orvel::base::ValueError);
}

TEST_F(WipeObserved, SecureContentTakesOverABufferAndWipesIt) {
  SecureBuffer caller(ByteView("hello"));
  const std::uint8_t* storage = caller.data();
  SecureContent content(std::move(caller));
  EXPECT_TRUE(caller.empty());  // NOLINT(bugprone-use-after-move): taken over, not copied
  EXPECT_EQ(content.view().data(), storage);
  EXPECT_EQ(content.repr(), "SecureContent(5 bytes)");

  SecureBuffer copy = content.get_bytearray();
  EXPECT_NE(copy.data(), storage);

  content.wipe();
  EXPECT_TRUE(released_zeroed(storage, 5));
  EXPECT_EQ(content.size(), 0u);
  EXPECT_EQ(content.repr(), "SecureContent(wiped)");
  // Every way of reading must throw after a wipe, so that lost content cannot be mistaken for
  // empty content.
  for (auto read : std::vector<std::function<void()>>{[&] { (void)content.get_str(); },
                                                       [&] { (void)content.get_bytes(); },
                                                       [&] { (void)content.get_bytearray(); },
                                                       [&] { (void)content.view(); }}) {
    EXPECT_EQ(error_of<orvel::base::ValueError>(read), "SecureContent has been wiped");
  }
  EXPECT_NO_THROW(content.wipe());
  // The copy made before the wipe has its own storage and keeps its text.
  EXPECT_EQ(copy.str(), "hello");
}

TEST_F(WipeObserved, SecureContentIsWipedAtScopeEndAndMovesEmpty) {
  const std::uint8_t* storage = nullptr;
  {
    SecureContent content(ByteView("plaintext"));
    storage = content.view().data();
    // The storage changes owner within the block, so its address stays the same. At the end moved
    // is destroyed first and wipes the nine bytes, while content has nothing left to release.
    SecureContent moved(std::move(content));
    EXPECT_TRUE(content.wiped());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(content.size(), 0u);
    EXPECT_EQ(moved.get_str(), "plaintext");
  }
  EXPECT_TRUE(released_zeroed(storage, 9));
}
