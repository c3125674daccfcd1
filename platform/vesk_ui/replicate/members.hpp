// The members this host replicates the workspace with, kept in the data directory: the list the
// command line edits, and what the running program last knew of each (connected, last seen).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "p2p/addr.hpp"

namespace vesk_ui::replicate {

inline constexpr const char* kMembersFile = "members.json";
inline constexpr const char* kMemberStatusFile = "members.status.json";

// More members than this are refused; the file is read whole and each member costs a session.
inline constexpr std::size_t kMaxMembers = 256;

struct Member {
  p2p::EndpointAddr addr;
  friend bool operator==(const Member&, const Member&) = default;
};

// The recorded members, in the order they were added; empty when there is no file yet.
std::expected<std::vector<Member>, std::string> load_members(const std::filesystem::path& dir);
std::expected<void, std::string> save_members(const std::filesystem::path& dir,
                                              const std::vector<Member>& members);
// Records a member, replacing the address of a member with the same key. True when it is new.
std::expected<bool, std::string> add_member(const std::filesystem::path& dir,
                                            const p2p::EndpointAddr& addr);
// Forgets the member with this key. False when there was none.
std::expected<bool, std::string> remove_member(const std::filesystem::path& dir,
                                               const p2p::PublicKey& key);

struct MemberStatus {
  bool connected = false;
  std::int64_t last_seen = 0;  // Unix seconds; 0 when never connected
  std::string note;            // why the last connection was refused, when it was
  std::string user{};          // the workspace user it said runs it; empty when not said
  friend bool operator==(const MemberStatus&, const MemberStatus&) = default;
};
using StatusMap = std::map<p2p::PublicKey, MemberStatus>;

StatusMap load_status(const std::filesystem::path& dir);
std::expected<void, std::string> save_status(const std::filesystem::path& dir,
                                             const StatusMap& status);

// A member given on the command line: an address record (JSON) or, to name a recorded member,
// its key alone (64 hex digits).
std::expected<p2p::EndpointAddr, std::string> parse_member_address(std::string_view text);

}  // namespace vesk_ui::replicate
