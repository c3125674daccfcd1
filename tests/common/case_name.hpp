// Names the cases of a parameterised test after a text field of their case record, so that ctest
// lists "Table/DecodeRefusalTest.Refused/trailing_data" instead of an index or the parameter's
// bytes: stable from run to run and selectable with `ctest -R`.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace test_common {

// Letters and digits kept, every other run of characters one underscore.
inline std::string case_identifier(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c))
      out += static_cast<char>(c);
    else if (!out.empty() && out.back() != '_')
      out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? std::string("case") : out;
}

// INSTANTIATE_TEST_SUITE_P(Table, SomeTest, ::testing::Values(...), NameBy<&Case::what>{});
template <auto Field>
struct NameBy {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return case_identifier(std::string_view(info.param.*Field));
  }
};

}  // namespace test_common
