#pragma once
// The memory graph's node map under in-memory sealing: nodes whose
// sensitivity the manager selects are kept as copies whose content is their
// sentinel "[ENCRYPTED:<id>]", the text itself sealed in the manager; reads
// open a fresh copy, which is wiped when its last holder lets it go. Other
// nodes are kept as they are. Log lines carry the tag "[F18]".
//
// Hand it to the graph as its encryption manager:
//   auto manager = std::make_shared<security::crypto::InMemoryEncryptionManager>();
//   MemoryGraph graph(nullptr, std::make_shared<EncryptedNodeStore>(manager));
// The host sets the manager's session key and shuts it down.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "orvel/core/graph.hpp"

namespace orvel::security::crypto {
class InMemoryEncryptionManager;
}

namespace orvel::core {

class EncryptedNodeStore final : public NodeContentSealer {
 public:
  explicit EncryptedNodeStore(std::shared_ptr<security::crypto::InMemoryEncryptionManager> manager);

  const std::shared_ptr<security::crypto::InMemoryEncryptionManager>& manager() const { return manager_; }

  // Element write. A node that carries its own sentinel (a copy whose
  // opening failed) comes back as it is and the id keeps its entry, so the
  // sealed text is never replaced by the sentinel. The manager's errors
  // (no key, shut down) reach the caller; nothing changes then.
  std::shared_ptr<MemoryNode> seal_for_storage(const std::shared_ptr<MemoryNode>& node) override;
  // A fresh opened copy of a sealed node (purpose "node_store_access",
  // delayed re-encryption); the stored node itself when it is plain or
  // cannot be opened (logged).
  std::shared_ptr<MemoryNode> open_for_read(const std::shared_ptr<MemoryNode>& stored) override;
  void drop(const std::string& node_id) override;
  // Drops the entries of the ids this map sealed, and no others: a manager
  // shared with other maps keeps theirs.
  void clear() override;
  // "[ENCRYPTED]" for a sealed node, "" for empty content, else the first
  // `max_len` characters. Never opens anything.
  std::string content_preview(const MemoryNode& stored, std::size_t max_len) override;
  bool should_encrypt(const std::optional<std::string>& sensitivity) override;

 private:
  std::shared_ptr<security::crypto::InMemoryEncryptionManager> manager_;
  std::mutex ids_mu_;
  // The ids whose content this map sealed in the manager.
  std::unordered_set<std::string> sealed_ids_;
};

}  // namespace orvel::core
