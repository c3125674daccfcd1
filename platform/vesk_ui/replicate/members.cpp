/*
 * Keeps the member list and the last known status of each member as JSON files in the data
 * directory. Both are read through `persist::read_local_file` with a size cap and written whole
 * through `write_private_file`. `add_member` and `remove_member` each load the list, change it in
 * memory and save it all back. The list is read strictly and any bad entry fails the whole load.
 * The status file is read leniently: what cannot be used is skipped.
 */
#include "vesk_ui/replicate/members.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vesk_ui/replicate/host_key.hpp"
#include "vesk_ui/state/persist.hpp"

namespace vesk_ui::replicate {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 1 << 20 is 1,048,576 bytes.
constexpr std::uint64_t kMaxFileBytes = 1 << 20;

std::expected<std::optional<json>, std::string> read_json(const fs::path& path) {
  auto bytes = persist::read_local_file(path, kMaxFileBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  json j = json::parse((*bytes)->begin(), (*bytes)->end(), nullptr, false);
  if (j.is_discarded()) return std::unexpected(path.string() + " is not valid JSON");
  return j;
}

}  // namespace

std::expected<std::vector<Member>, std::string> load_members(const fs::path& dir) {
  const fs::path path = dir / kMembersFile;
  auto j = read_json(path);
  if (!j) return std::unexpected(j.error());
  std::vector<Member> out;
  // No file means an empty list, not an error.
  if (!*j) return out;
  auto bad = [&](const std::string& why) {
    return std::unexpected(path.string() + ": " + why);
  };
  if (!(*j)->is_object() || !(*j)->contains("members") || !(**j)["members"].is_array())
    return bad("expected an object with a \"members\" list");
  for (const auto& m : (**j)["members"]) {
    if (!m.is_object() || !m.contains("address")) return bad("a member without an address");
    // The address object is turned back into JSON text because `EndpointAddr::from_json` parses
    // text.
    auto addr = p2p::EndpointAddr::from_json(m["address"].dump());
    if (!addr) return bad("a member's address: " + addr.error());
    // Checked before the push, so 256 members load and the 257th is refused.
    if (out.size() >= kMaxMembers) return bad("more than " + std::to_string(kMaxMembers) + " members");
    out.push_back(Member{*addr});
  }
  return out;
}

std::expected<void, std::string> save_members(const fs::path& dir,
                                              const std::vector<Member>& members) {
  json list = json::array();
  for (const auto& m : members)
    list.push_back(json{{"address", json::parse(m.addr.to_json())}});
  return write_private_file(dir / kMembersFile, json{{"members", list}}.dump(2) + "\n");
}

std::expected<bool, std::string> add_member(const fs::path& dir, const p2p::EndpointAddr& addr) {
  auto members = load_members(dir);
  if (!members) return std::unexpected(members.error());
  // Members are matched by key (`addr.id`) only. A match keeps its place in the list and takes the
  // new address, and the cap applies only to new members.
  auto it = std::find_if(members->begin(), members->end(),
                         [&](const Member& m) { return m.addr.id == addr.id; });
  const bool added = it == members->end();
  if (added) {
    if (members->size() >= kMaxMembers)
      return std::unexpected("at most " + std::to_string(kMaxMembers) + " members can be added");
    members->push_back(Member{addr});
  } else {
    it->addr = addr;
  }
  if (auto w = save_members(dir, *members); !w) return std::unexpected(w.error());
  return added;
}

std::expected<bool, std::string> remove_member(const fs::path& dir, const p2p::PublicKey& key) {
  auto members = load_members(dir);
  if (!members) return std::unexpected(members.error());
  auto n = std::erase_if(*members, [&](const Member& m) { return m.addr.id == key; });
  // When nothing matched, the file is left untouched.
  if (n == 0) return false;
  if (auto w = save_members(dir, *members); !w) return std::unexpected(w.error());
  return true;
}

// Never fails. A missing or unreadable file, or a top level that is not an object, gives an empty
// map. Entries whose key does not parse are skipped, and missing fields take their defaults.
StatusMap load_status(const fs::path& dir) {
  StatusMap out;
  auto j = read_json(dir / kMemberStatusFile);
  if (!j || !*j || !(*j)->is_object()) return out;
  for (const auto& [k, v] : (*j)->items()) {
    auto key = p2p::PublicKey::parse(k);
    if (!key || !v.is_object()) continue;
    MemberStatus s;
    s.connected = v.value("connected", false);
    s.last_seen = v.value("last_seen", std::int64_t{0});
    s.note = v.value("note", std::string());
    s.user = v.value("user", std::string());
    out[*key] = s;
  }
  return out;
}

std::expected<void, std::string> save_status(const fs::path& dir, const StatusMap& status) {
  json j = json::object();
  for (const auto& [k, s] : status)
    j[k.to_string()] = json{
        {"connected", s.connected}, {"last_seen", s.last_seen}, {"note", s.note}, {"user", s.user}};
  return write_private_file(dir / kMemberStatusFile, j.dump(2) + "\n");
}

std::expected<p2p::EndpointAddr, std::string> parse_member_address(std::string_view text) {
  // Exactly twice the key size in characters, with no '{', is read as a bare key with an empty
  // rest of the address. Anything else is parsed as an address record.
  if (text.size() == 2 * p2p::PublicKey::kSize && text.find('{') == std::string_view::npos) {
    auto key = p2p::PublicKey::parse(text);
    if (!key) return std::unexpected(key.error());
    return p2p::EndpointAddr{*key, {}};
  }
  return p2p::EndpointAddr::from_json(text);
}

}  // namespace vesk_ui::replicate
