// The workspace the chat search benchmarks search: 100,000 messages in 40 channels of four
// workspaces, with categories and people, from the shared benchmark vocabulary.
#pragma once

#include <vector>

#include "doc/view_model.hpp"

namespace bench {

inline constexpr int kChatMessages = 100'000;

struct ChatSnapshot {
  std::vector<chat::Category> categories;
  std::vector<chat::Channel> channels;
  std::vector<chat::Workspace> workspaces;
  std::vector<chat::Message> messages;
  std::vector<chat::Person> users;
};

// Made once, on first use.
const ChatSnapshot& chat_snapshot();

}  // namespace bench
