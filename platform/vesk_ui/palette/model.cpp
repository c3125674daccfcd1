/*
 * Builds the palette's single list from three sources: action rows flattened from the resource
 * tree, the search hits of the latest query generation, and the actions of one expanded hit. Every
 * setter stores its input and calls rebuild, which makes entries_ again from scratch and then
 * restores the chosen row by its kind, under_hit flag and address. Queries and titles are split
 * into normalised words, and matching compares word prefixes.
 */
#include "vesk_ui/palette/model.hpp"

#include <algorithm>
#include <utility>

namespace vesk_ui::palette {

namespace {

// Splits the normalised text at each space. Empty text gives no words, and text without a space
// gives one word.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  const std::string normal = search::normalize_search_text(text);
  std::string_view rest = normal;
  while (!rest.empty()) {
    const auto blank = rest.find(' ');
    words.emplace_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return words;
}

// Prefix match only: the query word "arc" matches "archive" but not "search".
bool begins_a_word(const std::vector<std::string>& words, std::string_view query_word) {
  return std::ranges::any_of(words,
                             [&](const std::string& w) { return w.starts_with(query_word); });
}

// Walks the tree depth first, so a resource's own specs come before those of its children and
// grandchildren.
void add_actions(const vesk_actions::Resource& resource, std::vector<ActionRow>& out) {
  for (const auto& spec : resource.actions) {
    ActionRow row;
    row.entry.kind = Entry::Kind::Action;
    row.entry.title = spec.title();
    row.entry.subtitle = resource.title;
    row.entry.section = std::string(kActionsSection);
    row.entry.address = {resource.path, spec.id()};
    row.entry.spec = spec;
    row.entry.resource_kind = resource.kind;
    row.entry.resource_title = resource.title;
    row.title_words = words_of(spec.title());
    row.resource_words = words_of(resource.title);
    out.push_back(std::move(row));
  }
  for (const auto& child : resource.children) add_actions(child, out);
}

// A missing subtitle becomes empty. The address stays default unless the hit's action maps to an
// action address.
Entry hit_entry(const search::SearchHit& hit) {
  Entry e;
  e.kind = Entry::Kind::Hit;
  e.title = hit.result.title;
  e.subtitle = hit.result.subtitle.value_or("");
  e.section = hit.result.section;
  if (auto address = search::action_address_of(hit.result.action)) e.address = std::move(*address);
  return e;
}

}  // namespace

void PaletteModel::set_actions(const std::vector<vesk_actions::Resource>& tree) {
  actions_.clear();
  for (const auto& resource : tree) add_actions(resource, actions_);
  rebuild();
}

// Replaces any earlier expansion. The under_hit flag lets rebuild tell these rows apart from the
// same action in the main list.
void PaletteModel::set_hit_resource(const vesk_actions::ActionAddress& hit,
                                    std::optional<vesk_actions::Resource> resource) {
  expanded_hit_ = hit;
  hit_actions_.clear();
  if (resource) add_actions(*resource, hit_actions_);
  for (auto& row : hit_actions_) row.entry.under_hit = true;
  rebuild();
}

// Old hits are cleared at once, so none show until the answer for the returned generation arrives.
std::uint64_t PaletteModel::set_query(std::string_view query) {
  query_ = std::string(query);
  query_words_ = words_of(query_);
  hits_.clear();
  ++generation_;
  rebuild();
  return generation_;
}

// An answer for an older generation is ignored, so it cannot replace newer results.
bool PaletteModel::take_hits(std::uint64_t generation, std::vector<search::SearchHit> hits) {
  if (generation != generation_) return false;
  hits_ = std::move(hits);
  rebuild();
  return true;
}

void PaletteModel::rebuild() {
  // The row the user chose stays chosen while a late answer adds rows around it.
  struct Chosen {
    Entry::Kind kind;
    bool under_hit;
    vesk_actions::ActionAddress address;
  };
  std::optional<Chosen> chosen;
  // The first row does not count as a choice, so a rebuilt list selects its own first row.
  if (const Entry* e = selected_entry(); e && selected_ != 0)
    chosen = Chosen{e->kind, e->under_hit, e->address};

  entries_.clear();
  std::vector<const Entry*> leading, trailing;
  for (const auto& row : actions_) {
    // The cap counts leading and trailing rows together; scanning stops at 64 matches.
    if (leading.size() + trailing.size() >= kMaxActionRows) break;
    // An empty query has no words, so all_of is true and every action matches until the cap.
    const bool all = std::ranges::all_of(query_words_, [&](const std::string& q) {
      return begins_a_word(row.title_words, q) || begins_a_word(row.resource_words, q);
    });
    if (!all) continue;
    // An empty query lists the actions as they come; otherwise an action leads when the query
    // starts with what it does ("unarchive lobby"), and follows the hits when the query only
    // names its object ("lobby").
    if (query_words_.empty() || begins_a_word(row.title_words, query_words_.front()))
      leading.push_back(&row.entry);
    else
      trailing.push_back(&row.entry);
  }
  for (const Entry* e : leading) entries_.push_back(*e);
  for (const auto& hit : hits_) {
    entries_.push_back(hit_entry(hit));
    // Rows are listed only after the hit whose address equals the expanded one; if that hit is
    // absent, they are not listed.
    if (expanded_hit_ && entries_.back().address == *expanded_hit_)
      for (const auto& row : hit_actions_) entries_.push_back(row.entry);
  }
  for (const Entry* e : trailing) entries_.push_back(*e);

  selected_.reset();
  if (entries_.empty()) return;
  selected_ = 0;
  if (!chosen) return;
  // The loop has no break, so the last matching row wins.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.kind == chosen->kind && e.under_hit == chosen->under_hit && e.address == chosen->address)
      selected_ = i;
  }
}

// Null when nothing is selected or the index is past the end.
const Entry* PaletteModel::selected_entry() const {
  return selected_ && *selected_ < entries_.size() ? &entries_[*selected_] : nullptr;
}

// No selection counts as row 0. With 5 rows and the selection at 3, delta 10 gives 4 and delta -10
// gives 0.
void PaletteModel::move_selection(int delta) {
  if (entries_.empty()) return;
  const auto last = static_cast<long>(entries_.size()) - 1;
  const long at = selected_ ? static_cast<long>(*selected_) : 0;
  selected_ = static_cast<std::size_t>(std::clamp(at + delta, 0L, last));
}

// An index past the end is ignored.
void PaletteModel::select(std::size_t index) {
  if (index < entries_.size()) selected_ = index;
}

}  // namespace vesk_ui::palette
