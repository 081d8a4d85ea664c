#include "orvel/core/node_registry.hpp"


#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/shared_slot.hpp"

namespace orvel::core {

namespace {

SharedSlot<const NodeClass>& registry_slot() {
  // Read on every node build from any thread, replaced by a host in one step.
  static SharedSlot<const NodeClass> slot{memory_node_class()};
  return slot;
}

}  // namespace

std::string new_node_id() { return base::uuid4(); }

std::shared_ptr<const NodeClass> memory_node_class() {
  static const std::shared_ptr<const NodeClass> cls =
      std::make_shared<const NodeClassOf<MemoryNode>>();
  return cls;
}

std::shared_ptr<const NodeClass> get_node_class() { return registry_slot().load(); }

void set_node_class(std::shared_ptr<const NodeClass> cls) {
  if (!cls) throw base::TypeError("node class must be a MemoryNode subclass, got None");
  registry_slot().store(std::move(cls));
}

}  // namespace orvel::core
