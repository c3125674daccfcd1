/*
 * Checks, case by case, that each ActionError factory sets the matching kind, fills type_id only
 * for unknown_type and decode and leaves it empty otherwise, and builds its display text from a
 * fixed prefix followed by its argument.
 */
#include <gtest/gtest.h>

#include "vesk_actions/error.hpp"

namespace va = vesk_actions;

TEST(ActionError, KindsAndDisplayTexts) {
  struct Case {
    va::ActionError error;
    va::ActionErrorKind kind;
    const char* type_id;
    const char* display;
  } cases[] = {
      {va::ActionError::automerge("list index 4 out of range"), va::ActionErrorKind::Automerge, "",
       "document error: list index 4 out of range"},
      {va::ActionError::unknown_type("chat.nothing"), va::ActionErrorKind::UnknownType,
       "chat.nothing", "unknown action type \"chat.nothing\""},
      {va::ActionError::decode("chat.action", "expected value at line 1 column 1"),
       va::ActionErrorKind::Decode, "chat.action",
       "cannot decode \"chat.action\" action: expected value at line 1 column 1"},
      {va::ActionError::encode("invalid UTF-8 byte at index 3: 0xFF"), va::ActionErrorKind::Encode,
       "", "cannot encode action: invalid UTF-8 byte at index 3: 0xFF"},
      {va::ActionError::refused("message text is empty"), va::ActionErrorKind::Refused, "",
       "action refused: message text is empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind);
    // An empty string in a case means the factory sets no type id. For decode, type_id is the
    // first argument and does not appear in the message part.
    EXPECT_EQ(c.error.type_id, c.type_id);
    EXPECT_EQ(c.error.display(), c.display);
  }
}
