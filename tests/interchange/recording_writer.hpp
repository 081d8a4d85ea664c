#pragma once
// A MemoryWriter that records every call and answers as told.
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/interchange/switch.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/server/engine.hpp"

namespace orvel::interchange::testing {

class RecordingWriter : public MemoryWriter {
 public:
  Landing remember(const std::string& content, const std::string& context) override {
    calls.push_back("remember " + content + " | " + context);
    if (interrupted_at == calls.size()) throw platform::Interrupted();
    if (fail_content.contains(content)) throw std::runtime_error("boom");
    Landing landing;
    if (forgotten.contains(std::string(*server::switch_record_of(context)))) {
      landing.forgotten = true;
      return landing;
    }
    const std::string node = same_node.contains(content) ? content : "node-" + content;
    // As an engine does: the node keeps the context line of the remember
    // that made it, and is answered in its state.
    const auto [kept, made] = kept_context.emplace(node, context);
    const auto state = states.find(node);
    landing.node_id = node;
    landing.created = made;
    landing.written_from_record = server::switch_record_of(kept->second) == server::switch_record_of(context);
    landing.state = state == states.end() ? "active" : state->second;
    landing.superseded_by = superseded_by[node];
    return landing;
  }
  bool supersede(const std::string& predecessor_id, const std::string& successor_id) override {
    calls.push_back("supersede " + predecessor_id + " " + successor_id);
    if (interrupted_at == calls.size()) throw platform::Interrupted();
    if (supersede_throws) throw std::runtime_error("link broke");
    if (supersede_answer) {
      if (states[predecessor_id] != "retracted") states[predecessor_id] = "historical";
      superseded_by[predecessor_id] = successor_id;
    }
    return supersede_answer;
  }
  bool retract(const std::string& node_id, const std::string& reason) override {
    calls.push_back("retract " + node_id + " | " + reason);
    if (interrupted_at == calls.size()) throw platform::Interrupted();
    if (retract_throws) throw std::runtime_error("no retract");
    if (retract_answer) states[node_id] = "retracted";
    return retract_answer;
  }
  void close() override { ++closed; }

  std::vector<std::string> calls;
  std::set<std::string> fail_content;
  std::set<std::string> same_node;  // contents answered with the content itself as node id
  // Records ("imported_from=… source_id=…") answered as forgotten here.
  std::set<std::string> forgotten;
  // Node id -> the context line it keeps; preset for a node the store held
  // before the run (a user's own memory keeps "").
  std::map<std::string, std::string> kept_context;
  // Node id -> its state ("active" when absent); the writer's own links and
  // retractions change it, as an engine's do.
  std::map<std::string, std::string> states;
  std::map<std::string, std::string> superseded_by;  // node id -> what supersedes it
  bool supersede_answer = true;
  bool supersede_throws = false;
  bool retract_answer = true;
  bool retract_throws = false;
  int closed = 0;
  std::size_t interrupted_at = 0;  // the call (counted from 1) whose wait an interrupt ends; 0: none
};

}  // namespace orvel::interchange::testing
