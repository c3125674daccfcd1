// A fresh private directory under the system's temporary directory, removed with everything in it
// when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace chat::testing {

class TempDir {
 public:
  // The directory is named `prefix` followed by six random characters.
  explicit TempDir(std::string_view prefix = "chat-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace chat::testing
