#include "orvel/platform/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvel::platform {

bool say_checked(std::string_view line) {
  // What earlier lines left in the buffer goes first. The line itself is
  // written past stdio, which gives up on a write that a signal interrupted.
  std::clearerr(stdout);
  std::fflush(stdout);
  std::clearerr(stdout);
  std::string text(line);
  text += '\n';
  const int fd = ::fileno(stdout);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace orvel::platform
