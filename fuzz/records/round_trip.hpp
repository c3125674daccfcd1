#pragma once
// Shared body of the record fuzz targets: any input gives a record or an error; a record read
// must be JSON to an independent parser and write back to text that reads to the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/json_forms.hpp"

namespace chat::fuzz {

[[noreturn]] inline void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

template <class T, class Read, class Write>
void round_trip(const std::uint8_t* data, std::size_t size, Read read, Write write) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = read(input);
  if (!first) {
    if (first.error().message.empty() || first.error().line == 0 || first.error().column == 0)
      broken("error without message or position", first.error().to_string());
    return;
  }
  // Whatever we accept must be well-formed JSON to an independent parser too.
  if (!nlohmann::json::accept(input)) broken("accepted input that is not JSON", std::string(input));
  std::string text = write(*first);
  auto second = read(text);
  if (!second)
    broken("written text does not read back", text + " -> " + second.error().to_string());
  if (!(*second == *first)) broken("read back differs", text);
  if (write(*second) != text) broken("second write differs", text);
  if constexpr (requires { first->has_value(); }) {
    if (first->has_value()) (void)to_debug_string(**first);
  } else {
    (void)to_debug_string(*first);
  }
}

}  // namespace chat::fuzz
