// Sets environment variables for one test and puts the old values back when it goes.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace chat::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or unsets it for std::nullopt; the first call for a name remembers
  // the value it had.
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace chat::testing
