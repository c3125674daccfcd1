/*
 * Binds a Unix stream socket at a path and then closes it, which leaves the socket file in place.
 */
#include "common/special_files.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace chat::testing {

bool make_socket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path that exactly fills it is refused.
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path.c_str());
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) return false;
  bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return bound;
}

}  // namespace chat::testing
