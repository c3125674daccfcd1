/*
 * Creates a unique directory with mkdtemp and deletes its whole tree on destruction, ignoring
 * removal errors.
 */
#include "common/temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace chat::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp rewrites the trailing XXXXXX in place, so templ then holds the created path; failure
  // aborts.
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace chat::testing
