/*
 * Keeps the content of nodes sealed under one session key and hands out plaintext on request. A
 * key must be set first; encrypt_content then stores a blob per node, and decrypt_content opens it
 * while the stored blob stays sealed. The PLAINTEXT state is therefore a mark for an opening that
 * still counts, and re-encryption just clears it, often from a delayed task matched to its entry
 * by a generation number. A key change reseals the entries before the old key is wiped. The mutex
 * mu_ guards entries, key and counters, and methods ending in _locked expect the caller to hold
 * it.
 */
#include "orvel/security/crypto/in_memory.hpp"

#include <exception>
#include <list>
#include <unordered_map>
#include <utility>

#include "orvel/base/log.hpp"

namespace orvel::security::crypto {

namespace {

// Looked up on first use and then kept, so it does not depend on the order in which static objects
// are built.
const base::Logger& in_memory_logger() {
  static const base::Logger& log = base::get_logger("orvel.security.crypto.in_memory");
  return log;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sentinels and records

std::string make_sentinel(std::string_view node_id) {
  std::string out;
  out.reserve(ENCRYPTED_SENTINEL_PREFIX.size() + node_id.size() + ENCRYPTED_SENTINEL_SUFFIX.size());
  out.append(ENCRYPTED_SENTINEL_PREFIX).append(node_id).append(ENCRYPTED_SENTINEL_SUFFIX);
  return out;
}

// Tests the two ends only, so a text with nothing between them still counts as a sentinel.
bool is_sentinel(std::string_view content) noexcept {
  return content.starts_with(ENCRYPTED_SENTINEL_PREFIX) && content.ends_with(ENCRYPTED_SENTINEL_SUFFIX);
}

// Gives nullopt for text that is no sentinel, but an empty string for a sentinel without an id;
// callers can tell the two apart.
std::optional<std::string> extract_node_id_from_sentinel(std::string_view content) {
  if (!is_sentinel(content)) return std::nullopt;
  const std::size_t start = ENCRYPTED_SENTINEL_PREFIX.size();
  // For a prefix of P characters, a suffix of S and an id of 4, start is P and end is P + 4, so
  // the slice is the 4 characters of the id.
  const std::size_t end = content.size() - ENCRYPTED_SENTINEL_SUFFIX.size();
  // "[ENCRYPTED:]" overlaps prefix and suffix only when the text is shorter
  // than both together; the slice is then empty.
  if (end <= start) return std::string();
  return std::string(content.substr(start, end - start));
}

const char* to_string(EncryptedNodeState state) noexcept {
  return state == EncryptedNodeState::ENCRYPTED ? "encrypted" : "plaintext";
}

// The acquire load pairs with the release store in the setter: a reader that sees the flag also
// sees the time. This lets holders of a record read it without the manager's mutex.
std::optional<double> DecryptionRecord::re_encrypted_at() const noexcept {
  if (!has_re_encrypted_at_.load(std::memory_order_acquire)) return std::nullopt;
  return re_encrypted_at_.load(std::memory_order_relaxed);
}

void DecryptionRecord::set_re_encrypted_at(double t) noexcept {
  // The time must be stored before the flag is raised, or a reader could see the flag and still
  // get the old time.
  re_encrypted_at_.store(t, std::memory_order_relaxed);
  has_re_encrypted_at_.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Manager state

struct InMemoryEncryptionManager::Entry {
  // The part that encrypt_content and get_entry return as a copy; the generation stays inside.
  EncryptedContentEntry e;
  // Raised at every schedule and cancel: a delayed task runs only while the
  // entry still carries the generation it was made for.
  std::uint64_t generation = 0;
};

// The index keys are views of the node_id strings inside the list nodes. A node_id must not change
// while it is indexed, and an index element has to go before its list node.
struct InMemoryEncryptionManager::Entries {
  std::list<Entry> list;  // insertion order; nodes never move
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
};

// Everything that belongs to one key, built as a unit so that a key change swaps holder and cipher
// together.
struct InMemoryEncryptionManager::KeyState {
  std::optional<ProtectedKeyMaterial> holder;  // with memory protection only
  std::unique_ptr<AESCipher> cipher;
};

InMemoryEncryptionManager::InMemoryEncryptionManager(std::optional<InMemoryEncryptionConfig> config,
                                                     const base::Clock& clock)
    : config_(config ? std::move(*config) : InMemoryEncryptionConfig{}),
      clock_(clock),
      entries_(std::make_unique<Entries>()) {}

// Waiting tasks hold only a weak pointer, so one that fires after this finds no manager and does
// nothing.
InMemoryEncryptionManager::~InMemoryEncryptionManager() {
  std::lock_guard lock(mu_);
  for (Entry& entry : entries_->list) cancel_task_locked(entry);
  wipe_key_material_locked();
}

// Returns null for an unknown node. The pointer refers to a list node, so adding or removing other
// entries leaves it valid.
InMemoryEncryptionManager::Entry* InMemoryEncryptionManager::find_locked(std::string_view node_id) const {
  const auto it = entries_->index.find(node_id);
  return it == entries_->index.end() ? nullptr : &*it->second;
}

// ---------------------------------------------------------------------------
// Session key

std::unique_ptr<InMemoryEncryptionManager::KeyState> InMemoryEncryptionManager::make_key_state(
    ByteView key, bool after_rotation) const {
  auto state = std::make_unique<KeyState>();
  if (config_.use_memory_protection) {
    // A failure to create the holder is logged and not passed on: the cipher is built from the
    // same key either way, and key_protected then answers false.
    try {
      state->holder.emplace(key);
    } catch (const std::exception& e) {
      if (after_rotation)
        in_memory_logger()->warn("[F18] Could not create ProtectedKeyMaterial after rotation: {}", e.what());
      else
        in_memory_logger()->warn("[F18] Could not create ProtectedKeyMaterial: {}", e.what());
    }
  }
  state->cipher = std::make_unique<AESCipher>(key, config_.use_memory_protection);
  return state;
}

// Accepts a first key as well as a replacement. Validation, key setup and resealing come before
// the first change, so an exception from them leaves the old key and its blobs in place. A
// replacement made here does not raise total_key_rotations.
void InMemoryEncryptionManager::set_session_key(ByteView key) {
  std::lock_guard lock(mu_);
  if (shutdown_) throw InMemoryEncryptionError("Manager is shut down");
  validate_key(key);
  auto next = make_key_state(key, false);
  // Entries sealed under the previous key move to the new one; none can
  // exist without a previous key.
  std::vector<Bytes> blobs;
  if (key_ && !entries_->list.empty()) blobs = reseal_all_locked(*next->cipher);
  if (!blobs.empty()) install_reseal_locked(std::move(blobs));
  wipe_key_material_locked();
  key_ = std::move(next);
}

bool InMemoryEncryptionManager::has_key() const {
  std::lock_guard lock(mu_);
  return key_ != nullptr && !shutdown_;
}

// Both the holder and the cipher must report their key locked; one alone is not enough.
bool InMemoryEncryptionManager::key_protected() const {
  std::lock_guard lock(mu_);
  if (!key_ || !key_->holder || key_->holder->wiped()) return false;
  return key_->holder->locked() && key_->cipher->key_locked();
}

// The reference is valid only until the key is wiped or replaced, so callers use it under the same
// lock.
AESCipher& InMemoryEncryptionManager::get_key_locked() const {
  if (!key_) throw NoKeyError("No session key set");
  return *key_->cipher;
}

// Does nothing without a key, which lets the destructor run after shutdown has already wiped it.
void InMemoryEncryptionManager::wipe_key_material_locked() noexcept {
  if (!key_) return;
  if (key_->holder) key_->holder->wipe();
  if (key_->cipher) key_->cipher->secure_wipe();
  key_.reset();
}

// ---------------------------------------------------------------------------
// Sealing

EncryptedContentEntry InMemoryEncryptionManager::encrypt_content(const std::string& node_id, ByteView content) {
  std::lock_guard lock(mu_);
  if (shutdown_) throw InMemoryEncryptionError("Manager is shut down");
  AESCipher& cipher = get_key_locked();
  const double start = clock_.monotonic();
  // Sealed straight from the caller's bytes: the manager makes no plaintext
  // copy of its own.
  Bytes blob = cipher.encrypt(content, ByteView(node_id));
  // The lookup follows the sealing, so an exception from the cipher leaves an existing entry
  // untouched and adds no half-made one.
  Entry* entry = find_locked(node_id);
  if (entry) {
    // Cancelling also raises the generation, so a task already waiting for mu_ finds itself
    // outdated and leaves the new sealing alone.
    cancel_task_locked(*entry);
    if (entry->e.state == EncryptedNodeState::PLAINTEXT) --plaintext_count_;
  } else {
    auto& list = entries_->list;
    list.emplace_back();
    list.back().e.node_id = node_id;
    // The key is taken from the list node's own string, not from the parameter, because the view
    // must last as long as the entry.
    entries_->index.emplace(list.back().e.node_id, std::prev(list.end()));
    entry = &list.back();
  }
  EncryptedContentEntry& e = entry->e;
  e.encrypted_data = std::move(blob);
  e.state = EncryptedNodeState::ENCRYPTED;
  // The per-entry history starts over with new content, while the totals in stats_ keep counting.
  e.decrypt_count = 0;
  e.last_decrypted_at.reset();
  e.last_encrypted_at = clock_.monotonic();
  e._re_encrypt_task.reset();
  // Seconds become milliseconds: 0.002 s adds 2.0. With samples of 2.0 and 4.0 the average below
  // is 6.0 / 2 = 3.0.
  encrypt_latency_sum_ += (clock_.monotonic() - start) * 1000.0;
  ++encrypt_latency_count_;
  ++stats_.total_encryptions;
  stats_.total_entries = static_cast<std::int64_t>(entries_->list.size());
  stats_.currently_decrypted = plaintext_count_;
  stats_.avg_encrypt_latency_ms = encrypt_latency_sum_ / static_cast<double>(encrypt_latency_count_);
  return e;
}

// ---------------------------------------------------------------------------
// Opening and re-encryption

SecureContent InMemoryEncryptionManager::decrypt_content(const std::string& node_id, std::string_view purpose,
                                                         bool schedule_re_encrypt) {
  std::lock_guard lock(mu_);
  if (shutdown_) throw InMemoryEncryptionError("Manager is shut down");
  AESCipher& cipher = get_key_locked();
  Entry* entry = find_locked(node_id);
  if (!entry) throw EntryNotFoundError("No encrypted entry for node: " + node_id);
  const double start = clock_.monotonic();
  // The node id is passed as it was at sealing, which ties the blob to its node. An exception here
  // leaves state, counters and audit log unchanged.
  SecureBuffer plain = cipher.decrypt(entry->e.encrypted_data, ByteView(node_id));
  decrypt_latency_sum_ += (clock_.monotonic() - start) * 1000.0;
  ++decrypt_latency_count_;
  ++stats_.total_decryptions;
  stats_.avg_decrypt_latency_ms = decrypt_latency_sum_ / static_cast<double>(decrypt_latency_count_);

  const double now = clock_.monotonic();
  EncryptedContentEntry& e = entry->e;
  // plaintext_count_ counts nodes, not openings: a node opened twice in a row adds 1 here but 2 to
  // decrypt_count.
  if (e.state != EncryptedNodeState::PLAINTEXT) ++plaintext_count_;
  e.state = EncryptedNodeState::PLAINTEXT;
  ++e.decrypt_count;
  e.last_decrypted_at = now;
  auto record = std::make_shared<DecryptionRecord>(node_id, std::string(purpose), now);
  // The oldest record makes room for the new one. A dropped record lives on while a waiting task
  // or a caller still shares it.
  if (audit_log_.size() >= AUDIT_LOG_MAX_RECORDS) audit_log_.pop_front();
  audit_log_.push_back(record);
  stats_.currently_decrypted = plaintext_count_;
  // Warns at each opening that finds the count at or above the threshold, not just when it is
  // crossed. With a threshold of 10, the tenth open node warns, and so does opening one of those
  // ten again.
  if (plaintext_count_ >= config_.concurrent_warning_threshold) {
    ++stats_.warnings_issued;
    in_memory_logger()->warn("[F18] {} nodes currently decrypted (threshold: {})", plaintext_count_,
                             config_.concurrent_warning_threshold);
  }
  // Runs after the counting above, since without an executor it clears the mark at once and lowers
  // the count again.
  if (schedule_re_encrypt) schedule_re_encrypt_locked(*entry, record);
  // The plaintext moves to the caller, so a later re-encryption, rotation or shutdown does not
  // reach it.
  return SecureContent(std::move(plain), config_.use_memory_protection);
}

// The generation rises even when there is no task, or when the cancel comes too late because the
// task has started and waits for mu_; run_delayed then turns it away.
void InMemoryEncryptionManager::cancel_task_locked(Entry& entry) {
  ++entry.generation;
  if (entry.e._re_encrypt_task && !entry.e._re_encrypt_task->done()) entry.e._re_encrypt_task->cancel();
}

void InMemoryEncryptionManager::schedule_re_encrypt_locked(Entry& entry, const DecryptionRecordPtr& record) {
  cancel_task_locked(entry);
  platform::DelayedExecutor* executor = platform::current_delayed_executor();
  std::weak_ptr<InMemoryEncryptionManager> self = weak_from_this();
  // With no executor, or a manager not owned by a shared_ptr, a delayed task could not run or
  // could not find its way back, so the mark is cleared right away.
  if (executor == nullptr || self.expired()) {
    re_encrypt_locked(entry, record);
    return;
  }
  // Read after the cancel has raised it. If that made it 5, the task carries 5; another scheduled
  // opening makes it 6, and the task with 5 does nothing.
  const std::uint64_t generation = entry.generation;
  // The task takes a copy of the id and a weak pointer, not the entry's address: the entry may be
  // removed during the delay, and a waiting task must not keep the manager alive.
  entry.e._re_encrypt_task = executor->schedule(
      config_.re_encrypt_delay_s, [self, node_id = entry.e.node_id, generation, record] {
        if (auto manager = self.lock()) manager->run_delayed(node_id, generation, record);
      });
}

void InMemoryEncryptionManager::run_delayed(const std::string& node_id, std::uint64_t generation,
                                            const DecryptionRecordPtr& record) {
  std::lock_guard lock(mu_);
  Entry* entry = find_locked(node_id);
  // A newer opening, a rotation, a new sealing or a removal came first.
  if (!entry || entry->generation != generation) return;
  re_encrypt_locked(*entry, record);
}

// Skips the generation test, so it clears the mark whichever opening set it. An unknown node is
// ignored.
void InMemoryEncryptionManager::re_encrypt_now(const std::string& node_id, const DecryptionRecordPtr& record) {
  std::lock_guard lock(mu_);
  if (Entry* entry = find_locked(node_id)) re_encrypt_locked(*entry, record);
}

// Needs neither key nor cipher, because encrypted_data was never replaced by plaintext. The state
// test lets a repeated call pass without effect and keeps plaintext_count_ from falling twice for
// one node.
void InMemoryEncryptionManager::re_encrypt_locked(Entry& entry, const DecryptionRecordPtr& record) {
  EncryptedContentEntry& e = entry.e;
  if (e.state != EncryptedNodeState::PLAINTEXT) return;
  e.state = EncryptedNodeState::ENCRYPTED;
  e.last_encrypted_at = clock_.monotonic();
  --plaintext_count_;
  ++stats_.total_re_encryptions;
  // The record may be null. Otherwise it gets the same time as the entry, so the two can be
  // matched.
  if (record) record->set_re_encrypted_at(e.last_encrypted_at);
  stats_.currently_decrypted = plaintext_count_;
}

// ---------------------------------------------------------------------------
// Rotation

std::vector<Bytes> InMemoryEncryptionManager::reseal_all_locked(AESCipher& next) const {
  // Only collects the new blobs, in list order, and changes no entry. If one entry fails to open,
  // all of them are still sealed under the current key.
  AESCipher& current = get_key_locked();
  std::vector<Bytes> blobs;
  blobs.reserve(entries_->list.size());
  for (const Entry& entry : entries_->list) {
    const ByteView ad(entry.e.node_id);
    // Declared inside the loop, so the plaintext of one entry is gone before the next is opened.
    SecureBuffer plain = current.decrypt(entry.e.encrypted_data, ad);
    if (config_.use_memory_protection) lock_memory(plain);
    Bytes blob = next.encrypt(plain, ad);
    if (config_.use_memory_protection) unlock_memory(plain);
    blobs.push_back(std::move(blob));
  }
  return blobs;
}

// The blob at position i belongs to the i-th entry of the list. That holds only because the caller
// keeps mu_ from the resealing up to here, so no entry can come or go in between.
void InMemoryEncryptionManager::install_reseal_locked(std::vector<Bytes> blobs) {
  std::size_t i = 0;
  for (Entry& entry : entries_->list) {
    // Openings made before the key change end here without a task, so their audit records get no
    // re-encryption time.
    cancel_task_locked(entry);
    entry.e._re_encrypt_task.reset();
    entry.e.encrypted_data = std::move(blobs[i++]);
    if (entry.e.state == EncryptedNodeState::PLAINTEXT) --plaintext_count_;
    entry.e.state = EncryptedNodeState::ENCRYPTED;
    entry.e.last_encrypted_at = clock_.monotonic();
  }
  stats_.currently_decrypted = plaintext_count_;
}

// Returns the number of resealed entries, 0 when there are none; the key still changes then.
std::int64_t InMemoryEncryptionManager::rotate_key(ByteView new_key) {
  std::lock_guard lock(mu_);
  if (shutdown_) throw InMemoryEncryptionError("Manager is shut down");
  // Called for its exception alone: rotation needs a current key, and NoKeyError comes before the
  // new key is looked at.
  get_key_locked();
  validate_key(new_key);
  auto next = make_key_state(new_key, true);
  std::vector<Bytes> blobs = reseal_all_locked(*next->cipher);
  const auto count = static_cast<std::int64_t>(blobs.size());
  install_reseal_locked(std::move(blobs));
  // The old key may go only now, since resealing had to open the blobs with it.
  wipe_key_material_locked();
  key_ = std::move(next);
  ++stats_.total_key_rotations;
  in_memory_logger()->info("[F18] Key rotated, {} entries re-encrypted", count);
  return count;
}

// ---------------------------------------------------------------------------
// Entries, decisions, statistics

bool InMemoryEncryptionManager::has_entry(const std::string& node_id) const {
  std::lock_guard lock(mu_);
  return find_locked(node_id) != nullptr;
}

std::optional<EncryptedContentEntry> InMemoryEncryptionManager::get_entry(const std::string& node_id) const {
  std::lock_guard lock(mu_);
  const Entry* entry = find_locked(node_id);
  if (!entry) return std::nullopt;
  // A copy, sealed blob included, so later changes to the entry do not show in it.
  return entry->e;
}

bool InMemoryEncryptionManager::remove_entry(const std::string& node_id) {
  std::lock_guard lock(mu_);
  const auto it = entries_->index.find(node_id);
  if (it == entries_->index.end()) return false;
  // Saved first because erasing the index element invalidates the iterator that leads to the list
  // node.
  auto pos = it->second;
  cancel_task_locked(*pos);
  if (pos->e.state == EncryptedNodeState::PLAINTEXT) --plaintext_count_;
  // The index goes before the list here too, as its key is a view into the node about to be freed.
  entries_->index.erase(it);
  entries_->list.erase(pos);
  stats_.total_entries = static_cast<std::int64_t>(entries_->list.size());
  return true;
}

bool InMemoryEncryptionManager::should_encrypt(SensitivityLevel level) const {
  // Reads only config_, so mu_ is not taken.
  return config_.enabled && config_.apply_to_levels.count(level) > 0;
}

// A missing text, or one that maps to no level, means no encryption.
bool InMemoryEncryptionManager::should_encrypt(const std::optional<std::string>& sensitivity) const {
  if (!config_.enabled || !sensitivity) return false;
  const auto level = sensitivity_from_text(*sensitivity);
  return level && config_.apply_to_levels.count(*level) > 0;
}

std::int64_t InMemoryEncryptionManager::entry_count() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(entries_->list.size());
}

// Ids come in order of first sealing; sealing a known node again keeps its place.
std::vector<std::string> InMemoryEncryptionManager::node_ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_->list.size());
  for (const Entry& entry : entries_->list) out.push_back(entry.e.node_id);
  return out;
}

InMemoryEncryptionStats InMemoryEncryptionManager::get_stats() const {
  std::lock_guard lock(mu_);
  InMemoryEncryptionStats out = stats_;
  out.total_entries = static_cast<std::int64_t>(entries_->list.size());
  out.currently_decrypted = plaintext_count_;
  return out;
}

// Copies the pointers, not the records, so a record in the returned list can still gain its
// re-encryption time later.
std::vector<DecryptionRecordPtr> InMemoryEncryptionManager::audit_log() const {
  std::lock_guard lock(mu_);
  return std::vector<DecryptionRecordPtr>(audit_log_.begin(), audit_log_.end());
}

// ---------------------------------------------------------------------------
// Shutdown

void InMemoryEncryptionManager::shutdown() {
  std::lock_guard lock(mu_);
  if (shutdown_) return;
  // From here on, setting a key, sealing, opening and rotating throw, while the queries still
  // answer. A second shutdown returns above.
  shutdown_ = true;
  for (Entry& entry : entries_->list) cancel_task_locked(entry);
  // Cleared before the list so that no key is left viewing a freed string.
  entries_->index.clear();
  entries_->list.clear();
  plaintext_count_ = 0;
  stats_.total_entries = 0;
  stats_.currently_decrypted = 0;
  wipe_key_material_locked();
  audit_log_.clear();
  // Only the running sums are reset; the totals and averages in stats_ can still be read
  // afterwards.
  encrypt_latency_sum_ = decrypt_latency_sum_ = 0.0;
  encrypt_latency_count_ = decrypt_latency_count_ = 0;
  in_memory_logger()->info("[F18] InMemoryEncryptionManager shut down, all material wiped");
}

// Swaps the blob alone, leaving state, generation and counters as they are. An unknown node is
// ignored.
void InMemoryEncryptionManager::_set_encrypted_data_for_test(const std::string& node_id, Bytes blob) {
  std::lock_guard lock(mu_);
  if (Entry* entry = find_locked(node_id)) entry->e.encrypted_data = std::move(blob);
}

bool InMemoryEncryptionManager::is_shutdown() const {
  std::lock_guard lock(mu_);
  return shutdown_;
}

}  // namespace orvel::security::crypto
