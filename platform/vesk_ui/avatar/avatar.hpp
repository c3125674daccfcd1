// The avatar widget: a coloured disc with a person's initials.
#pragma once

#include <string>
#include <string_view>

namespace vesk_ui::widget::avatar {

class Avatar {
 public:
  // The first character of each of the first two words, upper-cased; one word gives one letter,
  // no words the empty text. Words are separated by white space. Input that is not valid UTF-8
  // gives the empty text.
  static std::string initials_for_name(std::string_view name);
};

}  // namespace vesk_ui::widget::avatar
