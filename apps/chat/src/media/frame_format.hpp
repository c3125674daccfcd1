// The byte format in which call members exchange media frames. Little-endian throughout:
//   kind u8 | sequence u64 | time stamp ms u64 | label length u16 | label | payload length u32 |
//   payload
// A frame is exactly 23 + label + payload bytes; nothing may follow it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/media_frame.hpp"

namespace chat {

// True when the label is 1..256 bytes, the payload at most 2,097,152 bytes and the time stamp
// in milliseconds fits in 64 bits.
bool validate_media_frame(const MediaFrame& frame);

// The wire bytes of a valid frame; none when validate_media_frame refuses it.
std::optional<std::vector<std::uint8_t>> encode_media_frame(const MediaFrame& frame);

// Writes the layout into a buffer of the exact final size. The frame must be valid (callers go
// through encode_media_frame); this only serialises.
std::vector<std::uint8_t> write_media_frame(const MediaFrame& frame);

// The frame held by exactly these bytes, or none when they are not one valid frame. The time
// stamp comes back with millisecond precision.
std::optional<MediaFrame> decode_media_frame(std::span<const std::uint8_t> bytes);

// Milliseconds of a time stamp, none when it does not fit in 64 bits.
std::optional<std::uint64_t> media_timestamp_millis(const MediaTimestamp& timestamp);
MediaTimestamp media_timestamp_from_millis(std::uint64_t millis);

}  // namespace chat
