// orvel: start, stop and query the memory daemon; export and import stores.
#include <string>
#include <vector>

#include "orvel/cli.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/platform/signals.hpp"

int main(int argc, char** argv) {
  orvel::platform::ignore_sigpipe();
  // Ctrl+C unwinds the command through its clean-up (status 130).
  orvel::platform::install_interrupt_flag();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return orvel::cli::main(args);
}
