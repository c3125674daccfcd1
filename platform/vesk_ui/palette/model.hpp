// What the command palette lists for a query: the app's search hits in the app's own order, and
// the actions of its resource tree whose titles match, as one list with a chosen row.
//
// Search answers arrive from another thread, each tagged with the generation of the query it
// answers; an answer for any query but the latest is dropped, so a slow answer never overwrites
// the results of what the user typed since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_actions/address.hpp"
#include "vesk_actions/resource.hpp"
#include "vesk_ui/search/provider.hpp"

namespace vesk_ui::palette {

namespace search = vesk_ui::search::provider;

// The section title of the action rows.
inline constexpr std::string_view kActionsSection = "Actions";
// Most action rows one query lists.
inline constexpr std::size_t kMaxActionRows = 64;

struct Entry {
  enum class Kind : std::uint8_t { Hit, Action };
  Kind kind = Kind::Hit;
  std::string title;
  std::string subtitle;
  std::string section;
  // Hit: the search result's target; Action: the resource's path and the spec's id.
  vesk_actions::ActionAddress address;
  // Action rows: the spec to run and the resource it belongs to.
  std::optional<vesk_actions::ActionSpec> spec;
  std::string resource_kind;
  std::string resource_title;
  // Action rows of the chosen hit's own resource, listed under it.
  bool under_hit = false;
};

// One action of the resource tree as the palette matches it.
struct ActionRow {
  Entry entry;
  std::vector<std::string> title_words;     // the spec's title, normalised
  std::vector<std::string> resource_words;  // the resource's title, normalised
};

class PaletteModel {
 public:
  // The actions offered: every spec of every resource of `tree`, children after their parent.
  void set_actions(const std::vector<vesk_actions::Resource>& tree);
  std::size_t action_count() const { return actions_.size(); }

  // The resource the app resolved for the hit `hit` (its actions and its children's), listed
  // right under that hit while it is among the hits; none lists nothing under it.
  void set_hit_resource(const vesk_actions::ActionAddress& hit,
                        std::optional<vesk_actions::Resource> resource);
  const std::optional<vesk_actions::ActionAddress>& expanded_hit() const { return expanded_hit_; }

  // A new query: the action rows follow at once, the search hits when their answer comes.
  // Returns the generation an answer for it must carry.
  std::uint64_t set_query(std::string_view query);
  const std::string& query() const { return query_; }
  std::uint64_t generation() const { return generation_; }

  // The search answer for generation `generation`; false, changing nothing, when a newer query
  // was made since.
  bool take_hits(std::uint64_t generation, std::vector<search::SearchHit> hits);

  // Leading actions (the query names what they do), then the hits, then the actions on objects
  // the query names.
  const std::vector<Entry>& entries() const { return entries_; }
  std::optional<std::size_t> selected() const { return selected_; }
  const Entry* selected_entry() const;
  // Moves the choice by `delta` rows, stopping at the ends.
  void move_selection(int delta);
  void select(std::size_t index);

 private:
  void rebuild();

  std::vector<ActionRow> actions_;
  std::string query_;
  std::vector<std::string> query_words_;
  std::uint64_t generation_ = 0;
  std::vector<search::SearchHit> hits_;
  std::optional<vesk_actions::ActionAddress> expanded_hit_;
  std::vector<ActionRow> hit_actions_;
  std::vector<Entry> entries_;
  std::optional<std::size_t> selected_;
};

}  // namespace vesk_ui::palette
