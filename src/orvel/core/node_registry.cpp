#include "orvel/core/node_registry.hpp"


#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/shared_slot.hpp"

namespace orvel::core {

namespace {

SharedSlot<const NodeClass>& registry_slot() {
  // Read on every node build from any thread, replaced by a host in one step.
  // Never destroyed: threads and destructors that run as the process ends use it.
  static SharedSlot<const NodeClass>& slot = *new SharedSlot<const NodeClass>{memory_node_class()};
  return slot;
}

}  // namespace

std::string new_node_id() { return base::uuid4(); }

std::shared_ptr<const NodeClass> memory_node_class() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static const std::shared_ptr<const NodeClass>& cls = *new std::shared_ptr<const NodeClass>(
      std::make_shared<const NodeClassOf<MemoryNode>>());
  return cls;
}

std::shared_ptr<const NodeClass> get_node_class() { return registry_slot().load(); }

void set_node_class(std::shared_ptr<const NodeClass> cls) {
  if (!cls) throw base::TypeError("node class must be a MemoryNode subclass, got None");
  registry_slot().store(std::move(cls));
}

}  // namespace orvel::core
