/*
 * Keeps the vocabulary as static arrays of 80 words and 14 names and hands them out as spans, so
 * the views stay valid for the whole program. sample_queries builds its 100 queries once, on first
 * call, by cycling through 20 base queries.
 */
#include "common/search_sample.hpp"

#include <iterator>

namespace bench {

namespace {

constexpr const char* kWords[] = {
    "design",      "crit",     "review",   "release", "build",    "deploy",     "meeting", "notes",
    "roadmap",     "customer", "feedback", "bug",     "fix",      "merge",      "branch",  "test",
    "failing",     "green",    "lunch",    "coffee",  "tomorrow", "today",      "friday",  "sprint",
    "planning",    "café",     "résumé",   "naïve",   "über",     "straße",     "screen",  "share",
    "call",        "audio",    "video",    "latency", "network",  "server",     "client",  "agent",
    "refused",     "doing",    "waiting",  "done",    "question", "answer",     "please",  "thanks",
    "the",         "a",        "and",      "of",      "to",       "in",         "is",      "it",
    "for",         "on",       "with",     "we",      "should",   "could",      "maybe",   "sure",
    "design-crit", "hotfix",   "v2",       "2024",    "q3",       "okr",        "launch",  "docs",
    "onboarding",  "pairing",  "standup",  "retro",   "incident", "postmortem", "metrics", "chart"};

constexpr const char* kNames[] = {"Anna", "Ann",  "Björn", "Chloé", "Dmitri", "Emeka", "Fatima",
                                  "Guo",  "Hana", "Ivan",  "José",  "Kofi",   "Lena",  "Mateo"};

}  // namespace

// The array converts to a span covering all of its elements.
std::span<const char* const> sample_words() {
  return kWords;
}

std::span<const char* const> sample_names() {
  return kNames;
}

const std::vector<std::string>& sample_queries() {
  static const std::vector<std::string> all = [] {
    // Twenty base queries: whole words, prefixes, accented and unaccented forms, names, two-word
    // queries and one query with no match.
    const char* base[] = {"design",       "crit",    "desig",         "review notes",
                          "cafe",         "café",    "resume",        "anna",
                          "björn",        "bjorn",   "deplo",         "latency",
                          "strasse",      "onboard", "postmortem",    "incident fix",
                          "merge branch", "zzzz",    "agent waiting", "screen share"};
    std::vector<std::string> out;
    // Refills from the base list until exactly 100 queries are held. With 20 base queries, that is
    // five full passes; the inner check would stop mid-pass if the count were not a multiple of
    // 20.
    while (out.size() < 100)
      for (auto* q : base)
        if (out.size() < 100) out.push_back(q);
    return out;
  }();
  return all;
}

}  // namespace bench
