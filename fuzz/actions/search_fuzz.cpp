// Index texts and queries come from other people's messages and names. The input's first line is
// a query; the rest are index texts, one entry per line. Normalising is idempotent, every hit of
// a query holds each query word, and pages respect their bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_ui/search/provider.hpp"

namespace sp = vesk_ui::search::provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= input.size() && lines.size() < 64) {
    auto end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  for (auto line : lines) {
    auto once = sp::normalize_search_text(line);
    if (sp::normalize_search_text(once) != once) std::abort();
  }

  auto catalog = sp::new_search_catalog("Fuzz");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string id = "fuzz:" + std::to_string(i % 8);  // some entries are replaced
    sp::SearchResult r;
    r.title = std::string(lines[i]);
    r.action = sp::action_text_for(vesk_actions::ActionAddress{id, "open"});
    catalog.upsert(id, lines[i], r);
  }
  auto query = sp::normalize_search_text(lines[0]);
  auto page = catalog.query_page(lines[0], std::nullopt, 3);
  if (page.hits.size() > 3) std::abort();
  for (const auto& hit : page.hits) {
    auto text = sp::normalize_search_text(hit.result.title);
    std::size_t pos = 0;
    while (pos < query.size()) {
      auto end = query.find(' ', pos);
      if (end == std::string::npos) end = query.size();
      if (text.find(query.substr(pos, end - pos)) == std::string::npos) std::abort();
      pos = end + 1;
    }
  }
  if (page.next) {
    auto next = catalog.query_page(lines[0], page.next, 3);
    if (next.stale) std::abort();
  }
  return 0;
}
