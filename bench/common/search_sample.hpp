// The vocabulary the search benchmarks generate their messages from, and the queries they ask.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace bench {

// Chat-like words, with accented ones, hyphens and numbers among them.
std::span<const char* const> sample_words();
// People's names, some accented and one a prefix of another.
std::span<const char* const> sample_names();
// 100 queries: words, fragments, accents folded or not, names, two-word queries and misses.
const std::vector<std::string>& sample_queries();

}  // namespace bench
