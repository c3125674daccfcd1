// One side of the two-program exchange: publish the own ticket to a file, read the other's, send
// frames and collect what arrives. Shared by the test and its peer program.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace chat::two_process {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr int kFrames = 5;

inline void write_atomically(const fs::path& path, const std::string& text) {
  fs::path tmp = path.string() + ".partial";
  std::ofstream(tmp) << text;
  fs::rename(tmp, path);
}

inline std::optional<std::string> wait_file(const fs::path& path, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(path)) {
      std::stringstream s;
      s << std::ifstream(path).rdbuf();
      return s.str();
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// One side: publish own ticket, read the other's, exchange frames. Returns the frames received.
inline std::vector<ReceivedMediaFrame> exchange(const fs::path& dir, const std::string& me,
                                         const std::string& other, p2p::PublicKey* other_key) {
  auto t = *QuicMediaTransport::start();
  write_atomically(dir / (me + ".ticket"), *t->ticket());
  auto ticket = wait_file(dir / (other + ".ticket"));
  if (!ticket) return {};
  *other_key = p2p::EndpointAddr::from_json(*ticket)->id;
  t->set_call_tickets({*ticket});
  EXPECT_TRUE(t->connect(*ticket));
  for (int i = 0; i < kFrames; ++i)
    t->send(test::make_frame(me, static_cast<std::uint64_t>(i), 2000));
  auto got = test::poll_until(*t, kFrames);
  // Stay until the other side has its frames too.
  write_atomically(dir / (me + ".done"), "done");
  wait_file(dir / (other + ".done"));
  return got;
}

}  // namespace chat::two_process
