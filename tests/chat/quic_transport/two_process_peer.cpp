// The peer program of TwoProcessTest: exchanges frames with the test through the directory given
// as its argument. Exits 0 when every frame arrived with the sender's proven key.
#include <cstdio>

#include "two_process_exchange.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: two_process_peer DIR\n");
    return 2;
  }
  p2p::PublicKey key;
  auto got = chat::two_process::exchange(argv[1], "child", "parent", &key);
  if (got.size() != static_cast<std::size_t>(chat::two_process::kFrames)) return 1;
  for (const auto& f : got)
    if (f.sender_key != key.to_string()) return 1;
  return 0;
}
