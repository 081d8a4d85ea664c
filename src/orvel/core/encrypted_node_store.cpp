/*
 * Swaps the text of nodes selected by sensitivity for a sentinel on write, and gives back a
 * decrypted copy on read. The manager holds the sealed text under the node id, while sealed_ids_
 * remembers which ids were put there, so that clear can remove just those. ids_mu_ guards that set
 * alone and is not held across calls into the manager. A failed decryption is logged and yields
 * the stored node, sentinel included, whereas a failed seal throws to the caller.
 */
#include "orvel/core/encrypted_node_store.hpp"

#include <exception>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/security/crypto/in_memory.hpp"
#include "orvel/security/crypto/memory_protection.hpp"

namespace orvel::core {

namespace crypto = security::crypto;

namespace {

const base::Logger& encrypted_node_store_logger() {
  static const base::Logger& log = base::get_logger("orvel.core.encrypted_node_store");
  return log;
}

// An opened copy: its text is wiped when the last holder releases it.
std::shared_ptr<MemoryNode> opened_copy(const MemoryNode& stored, std::string&& text) {
  std::shared_ptr<MemoryNode> copy = stored.clone();
  copy->content = std::move(text);
  MemoryNode* raw = copy.get();
  // The deleter keeps the clone alive through owner. The wipe must come before owner.reset(),
  // which can free the node and its text.
  return std::shared_ptr<MemoryNode>(raw, [owner = std::move(copy)](MemoryNode* node) mutable {
    crypto::secure_wipe_bytes(node->content);
    owner.reset();
  });
}

}  // namespace

EncryptedNodeStore::EncryptedNodeStore(std::shared_ptr<crypto::InMemoryEncryptionManager> manager)
    : manager_(std::move(manager)) {
  if (!manager_) throw base::ValueError("EncryptedNodeStore needs an encryption manager");
}

std::shared_ptr<MemoryNode> EncryptedNodeStore::seal_for_storage(const std::shared_ptr<MemoryNode>& node) {
  if (is_own_sealed_sentinel(node->id, node->content)) {
    // Never seal a sentinel over the real text; the entry (if any) stays.
    return node;
  }
  if (manager_->should_encrypt(node->sensitivity)) {
    std::shared_ptr<MemoryNode> stored = node->clone();
    stored->content = crypto::make_sentinel(node->id);
    // Sealing comes before the id is recorded: if encrypt_content throws, sealed_ids_ gains no id
    // and no sentinel copy reaches the caller.
    manager_->encrypt_content(node->id, crypto::ByteView(node->content));
    std::lock_guard lk(ids_mu_);
    sealed_ids_.insert(node->id);
    return stored;
  }
  // A node sealed by an earlier write and now stored plain would otherwise leave its old text in
  // the manager under the same id.
  drop(node->id);
  return node;
}

std::shared_ptr<MemoryNode> EncryptedNodeStore::open_for_read(const std::shared_ptr<MemoryNode>& stored) {
  if (!crypto::is_sentinel(stored->content)) return stored;
  const std::string& node_id = stored->id;
  if (!manager_->has_entry(node_id)) {
    encrypted_node_store_logger()->error("[F18] Node {} has sentinel but no encrypted entry", node_id);
    return stored;
  }
  try {
    crypto::SecureContent opened = manager_->decrypt_content(node_id, "node_store_access", true);
    return opened_copy(*stored, opened.get_str());
  } catch (const std::exception& e) {
    encrypted_node_store_logger()->error("[F18] Failed to decrypt node {}: {}", node_id, e.what());
    return stored;
  }
}

void EncryptedNodeStore::drop(const std::string& node_id) {
  {
    std::lock_guard lk(ids_mu_);
    sealed_ids_.erase(node_id);
  }
  manager_->remove_entry(node_id);
}

void EncryptedNodeStore::clear() {
  std::unordered_set<std::string> ids;
  {
    std::lock_guard lk(ids_mu_);
    // The swap empties the set in one step, so an id sealed by another thread during the loop
    // below is recorded in the emptied set and stays tracked.
    ids.swap(sealed_ids_);
  }
  for (const std::string& id : ids) manager_->remove_entry(id);
}

std::string EncryptedNodeStore::content_preview(const MemoryNode& stored, std::size_t max_len) {
  if (crypto::is_sentinel(stored.content)) return std::string(ENCRYPTED_CONTENT_SENTINEL);
  if (stored.content.empty()) return "";
  return base::cp_cut(stored.content, max_len);
}

bool EncryptedNodeStore::should_encrypt(const std::optional<std::string>& sensitivity) {
  return manager_->should_encrypt(sensitivity);
}

}  // namespace orvel::core
