// What painting measured in earlier frames and may reuse: message body heights, keyed by what
// changes them. Not state: dropping it only costs measuring again.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace chat {

struct BodyMeasure {
  std::string id;
  std::string text;
  double width = 0;
  float text_scale = 1;
  bool rich = false;  // measured as rich text (the message has mentions)
  double height = 0;
};

struct ViewCache {
  // Aligned with the message list of the last frame; `by_id` catches rows that moved.
  std::vector<BodyMeasure> bodies;
  std::unordered_map<std::string, BodyMeasure> by_id;
};

}  // namespace chat
