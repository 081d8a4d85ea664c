#pragma once
// The argument and environment arrays of an execve(2) of a program the test
// starts itself (after a fork, where nothing may be allocated).
#include <string>
#include <vector>

#include "orvel/platform/process.hpp"

namespace orvel::testing {

class ExecVectors {
 public:
  ExecVectors(std::string program, const std::vector<std::string>& args, const platform::Environment& env)
      : program_(std::move(program)), args_(args) {
    for (const auto& [name, value] : env) entries_.push_back(name + "=" + value);
    for (auto& e : entries_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    argv_.push_back(program_.data());
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
  }
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

  const char* program() const { return program_.c_str(); }
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::string> entries_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace orvel::testing
