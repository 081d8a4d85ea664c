#pragma once
// The process-wide node-class registry. Every component that builds nodes asks
// get_node_class() at the moment it builds and builds through the class it
// gets, so a host can substitute a class derived from MemoryNode.
#include <concepts>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::core {

// A fresh node id: a UUID4 in canonical lower-case text.
std::string new_node_id();

// A node class as a factory.
class NodeClass {
 public:
  virtual ~NodeClass() = default;
  // "MemoryNode", or the derived class's name.
  virtual std::string_view name() const = 0;
  // A new node of this class: fresh id, defaults, the given content.
  virtual MemoryNodePtr create(std::string content,
                               const base::Clock& clock = base::system_clock()) const = 0;
  // Validated rebuilding from a record form; throws ValidationError.
  virtual MemoryNodePtr from_dict(const base::Json& data,
                                  const base::Clock& clock = base::system_clock()) const = 0;
  // Unvalidated stub node from a stub row; never fails.
  virtual MemoryNodePtr from_stub(const StubRow& row,
                                  const base::Clock& clock = base::system_clock()) const = 0;
  MemoryNodePtr from_stub(const base::Json& stub,
                          const base::Clock& clock = base::system_clock()) const {
    return from_stub(StubRow::from_json(stub), clock);
  }
  // SPEC_FIELD_NAMES of the class (storage's has-spec test and spec back-fill).
  virtual std::span<const std::string_view> spec_field_names() const = 0;
};

// The factory of MemoryNode or of a class T derived from it. T must be
// constructible from MemoryNode::Bare, declare CLASS_NAME and SPEC_FIELD_NAMES
// (inherited ones will do), and override clone(), and, when it adds fields,
// write_extra_fields / read_extra_fields / extra_fields_equal and the spec hooks.
template <typename T>
  requires std::derived_from<T, MemoryNode>
class NodeClassOf final : public NodeClass {
 public:
  std::string_view name() const override { return T::CLASS_NAME; }
  MemoryNodePtr create(std::string content, const base::Clock& clock) const override {
    auto node = std::make_shared<T>(MemoryNode::Bare{});
    node->id = new_node_id();
    node->content = std::move(content);
    node->temporal = TemporalMetadata(clock.now());
    return node;
  }
  MemoryNodePtr from_dict(const base::Json& data, const base::Clock& clock) const override {
    auto node = std::make_shared<T>(MemoryNode::Bare{});
    FieldErrors errors;
    MemoryNode::read_dict_into(*node, data, errors, clock);
    errors.raise_if_any(T::CLASS_NAME);
    return node;
  }
  MemoryNodePtr from_stub(const StubRow& row, const base::Clock& clock) const override {
    auto node = std::make_shared<T>(MemoryNode::Bare{});
    MemoryNode::fill_from_stub(*node, row, clock);
    return node;
  }
  using NodeClass::from_stub;
  std::span<const std::string_view> spec_field_names() const override {
    return T::SPEC_FIELD_NAMES;
  }
};

// The class registered now (MemoryNode's factory until a host registers another).
std::shared_ptr<const NodeClass> get_node_class();
// Registers `cls`. A null class is refused with base::TypeError
// "node class must be a MemoryNode subclass, got None" and the registry stays
// as it was. Safe against concurrent get_node_class().
void set_node_class(std::shared_ptr<const NodeClass> cls);
// MemoryNode's own factory (registering it again restores the default).
std::shared_ptr<const NodeClass> memory_node_class();

}  // namespace orvel::core
