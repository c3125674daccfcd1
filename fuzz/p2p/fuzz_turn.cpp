// Random datagrams from a "relay server" into the relay client, in every state it can reach:
// before the challenge, after it, allocated. Each piece that looks like STUN is given the
// transaction id of the client's latest request, so answers reach the answer handling rather
// than being dropped as unknown. Whatever decodes must encode and decode again to the same
// attributes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "p2p/stun.hpp"
#include "p2p/turn_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p;
  auto server = *SocketAddr::parse("192.0.2.1:3478");
  TurnClient client(server, {"user", "pass"});
  auto now = TurnClient::Clock::now();
  client.start(now);
  stun::TransactionId last{};
  auto remember = [&] {
    for (auto& d : client.take_outgoing())
      if (auto m = stun::decode(d)) last = m->txid;
  };
  remember();
  // Pieces: one length byte, then that many bytes.
  size_t pos = 0;
  while (pos < size) {
    size_t n = std::min<size_t>(data[pos], size - pos - 1);
    std::vector<uint8_t> piece(data + pos + 1, data + pos + 1 + n);
    pos += 1 + n;
    if (piece.size() >= stun::kHeaderSize && (piece[0] & 0xC0) == 0) {
      piece[4] = 0x21, piece[5] = 0x12, piece[6] = 0xA4, piece[7] = 0x42;
      std::copy(last.begin(), last.end(), piece.begin() + 8);
    }
    if (auto m = stun::decode(piece)) {
      auto again = stun::decode(stun::encode(*m));
      if (!again || again->attrs != m->attrs || again->method != m->method ||
          again->cls != m->cls)
        std::abort();
    }
    client.receive(piece, now);
    now += std::chrono::milliseconds(300);
    client.on_timer(now);
    if (client.state() == TurnClient::State::Ready)
      client.wrap(*SocketAddr::parse("198.51.100.7:4000"), piece, now);
    remember();
  }
  return 0;
}
