// H.264 decoding of Annex-B access units with OpenH264, into RGBA pictures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "vesk_callstream/picture.hpp"

class ISVCDecoder;

namespace vesk_callstream::decoder {

class H264Decoder {
 public:
  H264Decoder();
  H264Decoder(H264Decoder&&) noexcept;
  H264Decoder& operator=(H264Decoder&&) noexcept;
  ~H264Decoder();

  // The picture this access unit completes; none when it completes none, or when it is damaged
  // (a damaged unit is refused rather than shown half-concealed).
  std::optional<Picture> decode(std::span<const std::uint8_t> access_unit);

  bool valid() const { return codec_ != nullptr; }

 private:
  struct Deleter {
    void operator()(ISVCDecoder* decoder) const;
  };
  std::unique_ptr<ISVCDecoder, Deleter> codec_;
};

}  // namespace vesk_callstream::decoder
