// The store at a real team's size: a document of 8M ops (about 110,000 chat messages) saves and
// loads back equal. Minutes under the sanitizers, so it is its own test with a long timeout.
#include <gtest/gtest.h>

#include "scale_workspace.hpp"

namespace {

using namespace am_scale;

TEST(AutomergeScale, EightMillionOpsSaveAndLoadBackEqual) {
  Document d = workspace(8'000'000);
  ASSERT_GE(d.op_count(), 8'000'000u);
  am::Bytes bytes = d.save();
  auto back = Document::load(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->op_count(), d.op_count());
  EXPECT_EQ(back->change_count(), d.change_count());
  // The load rebuilt every change from the ops and hashed it: equal heads, equal history.
  EXPECT_EQ(back->get_heads(), d.get_heads());
  auto channels = am::as_object(*back->get(ROOT, "messages"))->id;
  auto list = am::as_object(*back->get(channels, "c_3"))->id;
  ASSERT_EQ(back->length(list), d.length(list));
  auto last = am::as_object(*back->get(list, back->length(list) - 1))->id;
  auto text = am::as_object(*back->get(last, "text"))->id;
  EXPECT_EQ(back->text(text), d.text(text));
}

}  // namespace
