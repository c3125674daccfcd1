// Running the chat program as a child process with its own environment.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"

namespace chat::testing {

namespace fs = std::filesystem;

// A fresh private directory, removed at the end.
struct AppDir : TempDir {
  AppDir() : TempDir("chat_app_") {}
};

struct Child {
  pid_t pid = -1;
  fs::path out, err;
};

// Starts `binary` with `args`; `env` entries ("NAME=value", or "NAME" to unset) change the
// inherited environment. Standard output and error go to files in `dir`.
inline Child spawn(const fs::path& binary, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const fs::path& dir,
                   const std::string& tag = "run") {
  Child c;
  c.out = dir / (tag + ".out");
  c.err = dir / (tag + ".err");
  // Everything the child needs is made before the fork: a test may run threads of its own, and
  // a child that allocates before exec can wait forever for a lock one of them held.
  std::vector<std::string> environment;
  for (char** e = ::environ; *e; ++e) environment.emplace_back(*e);
  for (const auto& e : env) {
    const std::string name = e.substr(0, e.find('='));
    std::erase_if(environment, [&](const std::string& have) {
      return have.size() > name.size() && have[name.size()] == '=' && have.starts_with(name);
    });
    if (e.find('=') != std::string::npos) environment.push_back(e);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string out = c.out.string(), err = c.err.string(), cwd = dir.string();
  c.pid = ::fork();
  if (c.pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int r = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(r, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return c;
}

// The exit code, or 128 + the signal.
inline int wait_for(const Child& c) {
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RunResult {
  int code = -1;
  std::string out, err;
};

inline RunResult run(const fs::path& binary, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const fs::path& dir,
                     const std::string& tag = "run") {
  Child c = spawn(binary, args, env, dir, tag);
  int code = wait_for(c);
  return {code, slurp(c.out), slurp(c.err)};
}

inline constexpr int kTimedOut = -2;

// As run, but a child still running after `limit` is killed and the code is kTimedOut.
inline RunResult run_limited(const fs::path& binary, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const fs::path& dir,
                             const std::string& tag,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  Child c = spawn(binary, args, env, dir, tag);
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0, code = kTimedOut;
  for (;;) {
    pid_t done = ::waitpid(c.pid, &status, WNOHANG);
    if (done == c.pid) {
      code = WIFEXITED(status)     ? WEXITSTATUS(status)
             : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                   : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {code, slurp(c.out), slurp(c.err)};
}

// Waits until `pred` holds, at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace chat::testing
