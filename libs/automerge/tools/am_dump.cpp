// am-dump FILE: prints an Automerge file's content as typed JSON (heads, actors, counts, typed
// value, plain value). Exit 0 on success (and for --help), 1 on read errors, 2 on usage errors or
// when the file does not load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "automerge/document.hpp"
#include "automerge/dump.hpp"

namespace {

// Reads a regular file; directories, FIFOs, sockets and devices are refused without blocking.
bool read_regular_file(const char* path, automerge::Bytes& out, std::string& error) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
    ok = false;
  }
  char buf[1 << 16];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ok = false;
    }
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return ok;
}

}  // namespace

constexpr const char* kUsage =
    "usage: am-dump FILE\n"
    "Prints the content of an Automerge document or change file as JSON: heads, actors, counts,\n"
    "the typed value and the plain value.\n"
    "  -h, --help   show this help\n"
    "Exit status: 0 printed, 1 the file cannot be read, 2 usage error or the file does not load.\n";

int usage_error(const std::string& message) {
  std::cerr << "am-dump: " << message << "\n"
            << "Try 'am-dump --help' for the options.\n";
  return 2;
}

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc != 2) return usage_error(argc < 2 ? "missing FILE" : "more than one FILE given");
  // A file whose name starts with '-' is given as ./-name.
  const std::string arg = argv[1];
  if (arg.size() > 1 && arg[0] == '-') return usage_error("unknown option '" + arg + "'");
  automerge::Bytes bytes;
  std::string error;
  if (!read_regular_file(argv[1], bytes, error)) {
    std::cerr << "am-dump: cannot read " << argv[1] << ": " << error << "\n";
    return 1;
  }
  auto doc = automerge::Document::load(bytes);
  if (!doc) {
    std::cerr << "am-dump: " << argv[1] << " does not load: " << doc.error() << "\n";
    return 2;
  }
  auto json = automerge::describe_json(*doc);
  if (!json) {
    std::cerr << "am-dump: " << argv[1] << ": " << json.error() << "\n";
    return 2;
  }
  std::cout << *json << "\n";
  return 0;
}
