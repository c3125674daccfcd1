// A fresh workspace document and small helpers to build the odd shapes other writers leave.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "doc/access.hpp"
#include "doc/apply.hpp"
#include "doc/readers.hpp"
#include "doc/writers.hpp"

namespace chat::testing {

using automerge::ObjType;
using automerge::ScalarValue;

class DocTest : public ::testing::Test {
 protected:
  Document doc;

  ObjId map_at(const ObjId& parent, std::string_view key) {
    return *doc.put_object(parent, key, ObjType::Map);
  }
  ObjId list_at(const ObjId& parent, std::string_view key) {
    return *doc.put_object(parent, key, ObjType::List);
  }
  ObjId append_map(const ObjId& list) {
    return *doc.insert_object(list, doc.length(list), ObjType::Map);
  }
  void put(const ObjId& obj, std::string_view key, ScalarValue v) {
    ASSERT_TRUE(doc.put(obj, key, std::move(v)).has_value());
  }
  ObjId text_at(const ObjId& parent, std::string_view key, std::string_view content) {
    ObjId t = *doc.put_object(parent, key, ObjType::Text);
    if (!content.empty()) (void)doc.splice_text(t, 0, 0, content);
    return t;
  }

  // A text channel in workspace "ws" (category "cat") that messages can be sent to.
  void channel(std::string_view id, std::string_view category = "cat", std::uint32_t order = 0,
               std::string_view workspace = "ws") {
    doc_write_channel(doc, id, workspace, category, id, "", ChannelKind::Text, order);
  }

  void apply(ChatAction action) { ASSERT_TRUE(apply_chat_action(action, doc).has_value()); }

  void send(std::string_view channel, std::string_view id, std::string_view text = "hi",
            std::optional<std::string> parent = {}, std::optional<Attachment> attachment = {}) {
    apply(ChatAction{ChatAction::SendMessage{
        .channel = std::string(channel),
        .id = std::string(id),
        .author = "u_a",
        .ts = 1,
        .text = std::string(text),
        .parent = std::move(parent),
        .attachment = std::move(attachment),
        .mentions = {},
        .reference = {},
    }});
  }

  // Everything written so far becomes one change, so a later pending_ops() counts new writes.
  void settle() { doc.commit(); }
  std::size_t writes() const { return doc.pending_ops(); }

  std::vector<std::string> message_ids(std::string_view channel) {
    std::vector<std::string> ids;
    for (const Message& m : doc_read_messages(doc, channel)) ids.push_back(m.id);
    return ids;
  }
};

}  // namespace chat::testing
