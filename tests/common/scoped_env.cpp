/*
 * Saves each variable's value before its first change and, when the ScopedEnv is destroyed, sets
 * or unsets every saved name back to how it was.
 */
#include "common/scoped_env.hpp"

#include <cstdlib>

namespace chat::testing {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) put(name, value);
}

void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  // Only the first set of a name saves it; a later save would record a test value as the original.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  put(name, value);
}

}  // namespace chat::testing
