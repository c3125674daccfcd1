#pragma once
// Table-driven read checks: each case is an input and either the record it must give or the
// message (without its position) that the read must fail with.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "records/json_forms.hpp"

namespace chat::test {

template <class T>
struct ReadCase {
  std::string name;
  std::string input;
  std::variant<T, std::string> expect;  // the record, or the error message
};

template <class T, class Reader>
void run_read_cases(const std::vector<ReadCase<T>>& cases, Reader reader) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.input);
    auto got = reader(c.input);
    if (const T* want = std::get_if<T>(&c.expect)) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value()) << "read unexpectedly";
      EXPECT_EQ(got.error().message, std::get<std::string>(c.expect));
      EXPECT_GE(got.error().line, 1u);
      EXPECT_GE(got.error().column, 1u);
    }
  }
}

template <class T>
void run_read_cases(const std::vector<ReadCase<T>>& cases) {
  run_read_cases(cases, [](const std::string& s) { return from_json<T>(s); });
}

}  // namespace chat::test
