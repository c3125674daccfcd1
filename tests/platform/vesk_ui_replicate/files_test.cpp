// The host key, its port and the member list in the data directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "common/temp_dir.hpp"
#include "p2p/endpoint.hpp"
#include "vesk_ui/replicate/host_key.hpp"
#include "vesk_ui/replicate/members.hpp"

namespace vesk_ui::replicate {
namespace {

namespace fs = std::filesystem;

// Returns only the permission bits of `p` (07777 also keeps setuid, setgid and sticky); if `stat`
// fails, the zeroed struct makes it return 0, which no check here expects.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The first call creates the key file with mode 0600 and a nonzero port; the second call must load
// that same key and port instead of making new ones.
TEST(HostIdentity, MadeOnFirstUseKeptPrivateAndTheSameAfterwards) {
  chat::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  auto first = load_or_create_host_identity(dir);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(mode_of(dir / kHostKeyFile), 0600u);
  EXPECT_NE(first->port, 0);
  auto again = load_or_create_host_identity(dir);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->key.public_key(), first->key.public_key());
  EXPECT_EQ(again->port, first->port);
  // The address is the same across restarts.
  EXPECT_EQ(p2p::Endpoint::address_of(again->key.public_key(), again->port),
            p2p::Endpoint::address_of(first->key.public_key(), first->port));
}

// Each case starts from a good key made by a first call, optionally overwrites its bytes, then
// sets the mode. Loading must fail with an error that holds both the case's message and the key
// file's path.
TEST(HostIdentity, KeyFilesOthersCouldUseOrThatAreDamagedAreRefused) {
  struct Case {
    const char* name;
    unsigned mode;
    std::string content;  // empty: keep the good key
    const char* message;
  };
  const Case cases[] = {
      {"group-readable", 0640, "", "may be read or changed by other users (mode 0640)"},
      {"world-readable", 0604, "", "chmod 600"},
      {"group-writable", 0620, "", "(mode 0620)"},
      {"short", 0600, "abc", "is damaged"},
      {"mismatched pair", 0600, std::string(64, 'x'), "is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat::testing::TempDir tmp;
    ASSERT_TRUE(load_or_create_host_identity(tmp.path()));
    const fs::path key = tmp.path() / kHostKeyFile;
    // Only cases with content replace the file; the others keep the valid key so that the mode
    // alone causes the refusal.
    if (!c.content.empty()) std::ofstream(key, std::ios::binary | std::ios::trunc) << c.content;
    ::chmod(key.c_str(), c.mode);
    auto got = load_or_create_host_identity(tmp.path());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find(c.message), std::string::npos) << got.error();
    EXPECT_NE(got.error().find(key.string()), std::string::npos) << got.error();
  }
}

// Builds a public key that is all zeros except its first byte, so `k` alone sets the member's id,
// with one loopback address on `port`.
p2p::EndpointAddr addr_of(uint8_t k, uint16_t port) {
  std::array<uint8_t, 32> bytes{};
  bytes[0] = k;
  return p2p::EndpointAddr{p2p::PublicKey(bytes), {p2p::IpAddr{p2p::SocketAddr::loopback_v4(port)}}};
}

// `add_member` gives true for a new key and false when the key is already listed. `remove_member`
// gives true only while the member is still there.
TEST(MemberList, AddUpdateRemoveAndStatusRoundTrip) {
  chat::testing::TempDir tmp;
  EXPECT_TRUE(load_members(tmp.path())->empty());
  EXPECT_TRUE(*add_member(tmp.path(), addr_of(1, 1000)));
  EXPECT_TRUE(*add_member(tmp.path(), addr_of(2, 2000)));
  // The same key again replaces the address in place.
  EXPECT_FALSE(*add_member(tmp.path(), addr_of(1, 1001)));
  auto members = load_members(tmp.path());
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].addr, addr_of(1, 1001));
  EXPECT_EQ(mode_of(tmp.path() / kMembersFile), 0600u);
  // The port does not matter here, since the id comes from `k` alone.
  EXPECT_TRUE(*remove_member(tmp.path(), addr_of(2, 0).id));
  EXPECT_FALSE(*remove_member(tmp.path(), addr_of(2, 0).id));
  EXPECT_EQ(load_members(tmp.path())->size(), 1u);

  StatusMap status{{addr_of(1, 0).id, MemberStatus{true, 1234, "note"}}};
  ASSERT_TRUE(save_status(tmp.path(), status));
  EXPECT_EQ(load_status(tmp.path()), status);
}

// Each case writes a malformed members file; loading must fail with an error naming the problem
// rather than skipping the bad entry.
TEST(MemberList, DamagedFilesAreReportedNotGuessed) {
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "not valid JSON"},
      {"[]", "expected an object"},
      {R"({"members":[{"nope":1}]})", "without an address"},
      {R"({"members":[{"address":{"id":"zz","addrs":[]}}]})", "a member's address"},
  };
  for (const auto& [content, message] : cases) {
    chat::testing::TempDir tmp;
    std::ofstream(tmp.path() / kMembersFile) << content;
    auto got = load_members(tmp.path());
    ASSERT_FALSE(got) << content;
    EXPECT_NE(got.error().find(message), std::string::npos) << got.error();
  }
}

// An address is accepted as a full JSON record or as a bare key string, which gives an id with no
// transport addresses.
TEST(MemberList, CommandLineAddressesAreRecordsOrBareKeys) {
  auto a = addr_of(7, 4433);
  EXPECT_EQ(*parse_member_address(a.to_json()), a);
  auto bare = parse_member_address(a.id.to_string());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, a.id);
  EXPECT_TRUE(bare->addrs.empty());
  for (const char* bad : {"", "{}", "hello", "12", R"({"id":"00","addrs":[]})"})
    EXPECT_FALSE(parse_member_address(bad)) << bad;
}

}  // namespace
}  // namespace vesk_ui::replicate
