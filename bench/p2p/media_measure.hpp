#pragma once
// Media measurements between two connected-to-be QUIC media transports, shared by the benchmarks
// of the direct and the relayed paths: frame throughput with a bounded number in flight, and the
// send-to-poll latency of audio-sized frames sent every 2 ms.

#include <cstddef>
#include <string>

#include "quic_transport/quic_transport.hpp"

namespace bench {

chat::MediaFrame frame_of(std::size_t payload, std::uint64_t seq);

struct Throughput {
  double mbps = 0;  // media bytes (frame and record framing) per second, in MB
  double frames_per_s = 0;
  std::string error;  // set when the measure failed
};
// `a` has been told to connect to `b`; the connection is made (and not timed) before counting.
Throughput media_throughput(chat::QuicMediaTransport& a, chat::QuicMediaTransport& b,
                            std::size_t payload, std::size_t total);

struct Latency {
  double p50_us = 0;
  double p99_us = 0;
  std::string error;
};
Latency audio_latency(chat::QuicMediaTransport& a, chat::QuicMediaTransport& b, int count = 2000);

}  // namespace bench
