// The member commands of the command line, each given the data directory; they print to `out`
// and `err` and return the exit code (0 done, 1 failed).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

#include "p2p/addr.hpp"
#include "p2p/relay_setting.hpp"
#include "vesk_ui/state/state.hpp"

namespace vesk_ui::replicate {

struct CommandIo {
  std::string_view program;
  std::ostream& out;
  std::ostream& err;
  // The relay members are reached through, when one is set.
  std::optional<p2p::RelaySetting> relay{};
  // How long --address waits for the relay to give it a relayed address.
  std::chrono::milliseconds relay_wait{3000};
  // The workspace user who runs this program, told to the member --join reaches (see
  // ReplicatorConfig::user).
  std::string user{};
};

// --address: this member's address on one line (the key is made on first use). While the program
// runs, the address it uses; otherwise, with a relay, the endpoint is bound for a moment to learn
// the addresses the relay sees and gives.
int show_address(const std::filesystem::path& dir, const CommandIo& io);
// --add-peer ADDRESS
int add_peer(const std::filesystem::path& dir, const p2p::EndpointAddr& addr, const CommandIo& io);
// --remove-peer ADDRESS|KEY
int remove_peer(const std::filesystem::path& dir, const p2p::PublicKey& key, const CommandIo& io);
// --peers: each member's short key, who runs it (the name `names` gives the user it said runs it,
// else that user's id), its address, and whether it is connected or when it was last seen.
int list_peers(const std::filesystem::path& dir, const CommandIo& io,
               const std::map<std::string, std::string>& names = {});
// Why --join of `addr` into `dir` is refused before anything is opened: an address that lists
// no place to reach the member, or a data directory whose saved store holds a workspace (a store
// larger than `max_store_bytes` is left to the check after opening). None when it may go on.
std::optional<std::string> join_refusal(const std::filesystem::path& dir,
                                        const p2p::EndpointAddr& addr,
                                        std::uint64_t max_store_bytes);
// --join ADDRESS: on a store that holds no workspace yet, records the member and fetches its
// document into `state` (saved on return); progress goes to `err`. Nothing is seeded.
int join_workspace(const std::filesystem::path& dir, const p2p::EndpointAddr& addr,
                   state::State& state, const CommandIo& io, std::chrono::milliseconds timeout);

}  // namespace vesk_ui::replicate
