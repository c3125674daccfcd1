// What the store's tests share: short names and fixed actors.
#pragma once

#include <cstdint>

#include "automerge/document.hpp"

namespace am = automerge;
using am::Document;
using am::ObjId;
using am::ObjType;
using am::ROOT;

// A fixed actor: 16 copies of `b` (actors sort by it).
inline am::ActorId actor(std::uint8_t b) {
  return am::ActorId(am::Bytes(16, b));
}
