/*
 * Tests how the local user's identity is derived from the environment and files: the FNV-1a hash,
 * display names from USER, USERNAME or the password database, avatar initials, data and attachment
 * directories, and load_local_identity. load_local_identity tries stages in turn: a mode-0600
 * identity file under XDG_CONFIG_HOME; then a peer-id file in the data directory, created with a
 * fresh id when absent; then a hash of user@host when no data directory can be made; and last, a
 * new random id each run. Variables are set through ScopedEnv, and files live in a TempDir.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "identity/identity.hpp"
#include "vesk_ui/avatar/avatar.hpp"

namespace {

namespace fs = std::filesystem;
using namespace chat;

using chat::testing::ScopedEnv;
using chat::testing::TempDir;

// Reads the whole file as bytes. A missing or unreadable file gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "u_" and the 32 hex digits of a random version 4 UUID.
bool is_fresh_id(const std::string& id) {
  // Index 14 holds the 13th hex digit after "u_", which is where a version 4 UUID carries the
  // digit 4. Only lower-case hex is accepted after the prefix.
  if (id.size() != 34 || !id.starts_with("u_") || id[14] != '4') return false;
  return id.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
}

std::string hex16(std::uint64_t v) {
  char buf[17];
  // Produces sixteen zero-padded lower-case hex digits, the form the host-based id takes after
  // "u_".
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

TEST(Fnv1a64, KnownValues) {
  // The empty input returns the FNV-1a 64-bit offset basis unchanged.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
  // The colour index keeps the low three bits of the hash, which gives eight colours.
  EXPECT_EQ(avatar_color_index("foobar"), 0x85944171f73967e8ull & 7);
}

// The login name of the account this test runs as.
std::string account_name() {
  // Returns an empty string when the user id has no password entry or the entry has no name.
  const struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_name ? pw->pw_name : "";
}

TEST(LocalDisplayName, FromTheLoginName) {
  struct Case {
    std::optional<std::string> user, username;
    std::string expected;
  };
  // Worked: the name is split at '.', '_', '-' and white space, and empty pieces are dropped. Each
  // piece's first letter is fully upper-cased with the rest kept, so "a__b" gives "A B" and
  // "ßimon" gives "SSimon". USERNAME is read only when USER is unset, and a USER that is not UTF-8
  // is treated as unset.
  const Case cases[] = {
      {"ada.lovelace", std::nullopt, "Ada Lovelace"},
      {"a__b", std::nullopt, "A B"},
      {"--", std::nullopt, ""},  // nothing of a name: no name, never "You"
      {"  grace_hopper \t", std::nullopt, "Grace Hopper"},
      {"jean-luc picard", std::nullopt, "Jean Luc Picard"},
      {"mcDonald", std::nullopt, "McDonald"},  // the rest of a piece is kept
      {"élodie.ruiz", std::nullopt, "Élodie Ruiz"},
      {"ßimon", std::nullopt, "SSimon"},  // full upper-casing may lengthen
      {"", "bob", ""},                    // an empty USER does not fall back
      {"   ", "bob", ""},
      {std::nullopt, "bob", "Bob"},
      {"\xff\xfe", "carl", "Carl"},  // not UTF-8: counts as unset
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("USER", c.user);
    env.set("USERNAME", c.username);
    EXPECT_EQ(local_display_name(), c.expected) << c.user.value_or("<unset>");
  }
}

TEST(LocalDisplayName, WithoutUserOrUsernameTheAccountsLoginName) {
  const std::string login = account_name();
  ASSERT_FALSE(login.empty());
  ScopedEnv env;
  // The name derived from USER set to the login must equal the one taken from the password
  // database once USER is unset.
  env.set("USER", login);
  env.set("USERNAME", std::nullopt);
  const std::string from_user = local_display_name();
  ASSERT_FALSE(from_user.empty());
  env.set("USER", std::nullopt);
  EXPECT_EQ(local_display_name(), from_user);
  env.set("USER", "");  // set but empty: stays empty, as with USERNAME
  EXPECT_EQ(local_display_name(), "");
}

// A process whose user has no entry in the password database (as in many containers) and no
// USER or USERNAME has no name at all.
TEST(LocalDisplayName, NoAccountEntryGivesNoName) {
  // Only root can switch to a user id that has no password entry, so other runs skip.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a child under an unlisted user id";
  constexpr uid_t kUnlisted = 54321;
  ASSERT_EQ(::getpwuid(kUnlisted), nullptr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child drops both variables, switches to the unlisted id and writes "name|initials" to the
  // pipe. _exit ends it without running the parent's exit handlers, and codes 2 and 3 tell a
  // failed setuid from a short write.
  if (pid == 0) {
    ::close(fds[0]);
    ::unsetenv("USER");
    ::unsetenv("USERNAME");
    if (::setuid(kUnlisted) != 0) ::_exit(2);
    const std::string name = local_display_name() + "|" + avatar_initials(local_display_name());
    if (::write(fds[1], name.data(), name.size()) != ssize_t(name.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // Reads until end of file. That arrives only because the parent closed its own copy of the write
  // end just above.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The expected result is an empty name followed by initials "Y".
  EXPECT_EQ(got, "|Y");
}

TEST(AvatarInitials, FirstLettersOfTheFirstTwoWords) {
  struct Case {
    std::string name, toolkit, initials;
  };
  // avatar_initials matches the toolkit's initials_for_name whenever that gives letters. It
  // returns "Y" where the toolkit returns empty: for an empty, blank or non-UTF-8 name.
  const Case cases[] = {
      {"Ada Lovelace", "AL", "AL"},
      {"ada", "A", "A"},
      {"grace brewster murray hopper", "GB", "GB"},
      {"  spaced\tout  ", "SO", "SO"},
      {"élodie ruiz", "ÉR", "ÉR"},
      {"You", "Y", "Y"},
      {"", "", "Y"},
      {"   ", "", "Y"},
      {"\xff", "", "Y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vesk_ui::widget::avatar::Avatar::initials_for_name(c.name), c.toolkit) << c.name;
    EXPECT_EQ(avatar_initials(c.name), c.initials) << c.name;
  }
}

TEST(Directories, DataDirectory) {
  struct Case {
    std::optional<std::string> vesk_data, xdg_data, home;
    std::optional<fs::path> expected;
  };
  // VESK_CHAT_DATA is used as set, even when empty, relative or not UTF-8. XDG_DATA_HOME counts
  // only when absolute and gets "vesk-chat" appended. Otherwise the path is
  // HOME/.local/share/vesk-chat.
  const Case cases[] = {
      {"rel/data", "/xdg", "/home/ada", fs::path("rel/data")},
      {"", "/xdg", "/home/ada", fs::path("")},
      {std::string("/raw/\xff"), std::nullopt, "/home/ada", fs::path("/raw/\xff")},
      {std::nullopt, "/xdg", "/home/ada", fs::path("/xdg/vesk-chat")},
      {std::nullopt, "xdg", "/home/ada", fs::path("/home/ada/.local/share/vesk-chat")},
      {std::nullopt, std::nullopt, "/home/ada", fs::path("/home/ada/.local/share/vesk-chat")},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("VESK_CHAT_DATA", c.vesk_data);
    env.set("XDG_DATA_HOME", c.xdg_data);
    env.set("HOME", c.home);
    EXPECT_EQ(data_dir(), c.expected) << c.vesk_data.value_or("<unset>");
  }
  EXPECT_EQ(workspace_doc_path("/d"), fs::path("/d/workspace.automerge"));
}

TEST(Directories, AttachmentsDirectory) {
  ScopedEnv env;
  env.set("VESK_CHAT_ATTACH_DIR", std::nullopt);
  // Unset falls back to /var/workspace, while an empty or relative setting is returned as is.
  EXPECT_EQ(attachments_dir(), fs::path("/var/workspace"));
  env.set("VESK_CHAT_ATTACH_DIR", "");
  EXPECT_EQ(attachments_dir(), fs::path(""));
  env.set("VESK_CHAT_ATTACH_DIR", "shared/files");
  EXPECT_EQ(attachments_dir(), fs::path("shared/files"));
}

// Each stage of load_local_identity, with the stages before it made to give nothing.
class LoadIdentity : public ::testing::Test {
 protected:
  // Points the config home at an empty temp directory and the data directory two levels below a
  // path that does not yet exist, so each stage starts from nothing and the peer-id stage must
  // create directories.
  LoadIdentity() {
    env_.set("XDG_CONFIG_HOME", (tmp_.path() / "config").string());  // no identity file yet
    env_.set("VESK_CHAT_DATA", (tmp_.path() / "data" / "nested").string());
    env_.set("USER", "ada.lovelace");
    env_.set("USERNAME", std::nullopt);
    env_.set("HOSTNAME", "box");
  }
  // Writes a name line and a key line, then sets the file mode, which the tests vary to decide
  // whether the file is used.
  void write_identity_file(const std::string& name, mode_t mode) {
    fs::create_directories(tmp_.path() / "config" / "vesk");
    fs::path file = tmp_.path() / "config" / "vesk" / "identity";
    {
      std::ofstream(file) << "name = " << name << "\n"
                          << "ed25519-secret-key = "
                             "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60\n";
    }
    ::chmod(file.c_str(), mode);
  }
  // A data directory that cannot be created: its parent is a regular file.
  void make_data_dir_unusable() {
    { std::ofstream(tmp_.path() / "blocker") << "x"; }
    // Data directories below the regular file "blocker" cannot be created, which pushes loading
    // past the peer-id stage.
    env_.set("VESK_CHAT_DATA", (tmp_.path() / "blocker" / "data").string());
  }
  fs::path peer_id_file() const { return tmp_.path() / "data" / "nested" / "peer-id"; }

  TempDir tmp_{"chat-identity-"};
  ScopedEnv env_;
};

// The public key of the stored identity begins d75a980182b10ab7.
constexpr std::array<std::uint8_t, 32> kPublicKey = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

TEST_F(LoadIdentity, DesktopIdentityComesFirst) {
  // With a mode-0600 identity file, the id comes from its key and the name is trimmed, giving
  // initials "AK". No peer-id file is written.
  write_identity_file("  Ada King  ", 0600);
  LocalIdentity id = load_local_identity().value();
  EXPECT_EQ(id.id, "u_d75a980182b10ab7");
  EXPECT_EQ(id.display_name, "Ada King");
  EXPECT_EQ(id.initials, "AK");
  // The colour comes from the key bytes, not from the id text.
  EXPECT_EQ(id.color_index, avatar_color_index(std::span<const std::uint8_t>(kPublicKey)));
  EXPECT_FALSE(fs::exists(peer_id_file()));

  // An empty name in the identity file falls back to the name derived from USER.
  write_identity_file("", 0600);
  EXPECT_EQ(load_local_identity()->display_name, "Ada Lovelace");
}

TEST_F(LoadIdentity, ExposedKeyFileFallsThroughToThePeerIdFile) {
  // Mode 0644 lets others read the key, so the file is passed over. A fresh id is stored in
  // peer-id without a trailing newline.
  write_identity_file("Ada King", 0644);
  LocalIdentity id = load_local_identity().value();
  EXPECT_TRUE(is_fresh_id(id.id)) << id.id;
  EXPECT_EQ(read_file(peer_id_file()), id.id);  // no line end
}

TEST_F(LoadIdentity, PeerIdFileIsMadeOnceAndKept) {
  // The first load creates the data directories and the peer-id file, with the colour taken from
  // the id text. A second load returns an equal identity.
  LocalIdentity first = load_local_identity().value();
  EXPECT_TRUE(is_fresh_id(first.id)) << first.id;
  EXPECT_EQ(read_file(peer_id_file()), first.id);
  EXPECT_EQ(first.display_name, "Ada Lovelace");
  EXPECT_EQ(first.initials, "AL");
  EXPECT_EQ(first.color_index, avatar_color_index(first.id));
  EXPECT_EQ(load_local_identity(), first);
}

TEST_F(LoadIdentity, PeerIdFileContentIsTheIdTrimmed) {
  struct Case {
    std::string content, id;
  };
  // Leading and trailing white space, including "\r\n", is trimmed, while inner spaces and
  // punctuation stay. kMaxPeerIdBytes after trimming is still accepted, and the file itself is
  // never rewritten.
  const Case cases[] = {
      {" u_kept\n", "u_kept"},
      {"u_ada lovelace", "u_ada lovelace"},
      {"\tu_jos\xc3\xa9\r\n", "u_jos\xc3\xa9"},
      {std::string(300, 'x'), std::string(300, 'x')},
      {"  " + std::string(kMaxPeerIdBytes, 'y') + "\n\n", std::string(kMaxPeerIdBytes, 'y')},
      {"ada@box:1/2", "ada@box:1/2"},
  };
  fs::create_directories(peer_id_file().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 20));
    { std::ofstream(peer_id_file(), std::ios::binary) << c.content; }
    auto identity = load_local_identity();
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(identity->id, c.id);
    EXPECT_EQ(identity->color_index, avatar_color_index(c.id));
    EXPECT_EQ(read_file(peer_id_file()), c.content);  // left as the user wrote it
  }
}

TEST_F(LoadIdentity, APeerIdFileThatHoldsNoIdIsRefusedAndKept) {
  struct Case {
    const char* name;
    std::string content;
    std::string why;
  };
  // Every refusal names the file, gives the reason and tells the user to remove it, and the file
  // is left untouched. Controls inside the id count, from C0 and DEL up to the C1 U+009B. The 128
  // KiB file is refused for its size even though trimming would leave a valid id.
  const Case cases[] = {
      {"empty", "", "it is empty"},
      {"white space only", " \n\t ", "it is empty"},
      {"a tab inside", "u_a\tb", "control character"},
      {"two lines", "u_a\nu_b", "control character"},
      {"a C0 control", "u_a\x01", "control character"},
      {"DEL", "u_a\x7f", "control character"},
      {"a C1 control", "u_a\xc2\x9b" "1", "control character"},
      {"one byte too long", std::string(kMaxPeerIdBytes + 1, 'z'), "more than the 1024"},
      {"not UTF-8", "u_\xff", "is not UTF-8 text"},
      {"a huge file", std::string(128 * 1024, ' ') + "u_a", "larger than"},
  };
  fs::create_directories(peer_id_file().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(peer_id_file(), std::ios::binary) << c.content; }
    auto identity = load_local_identity();
    ASSERT_FALSE(identity) << identity->id;
    EXPECT_NE(identity.error().find(peer_id_file().string()), std::string::npos)
        << identity.error();
    EXPECT_NE(identity.error().find(c.why), std::string::npos) << identity.error();
    EXPECT_NE(identity.error().find("remove it to start under a new id"), std::string::npos)
        << identity.error();
    EXPECT_EQ(read_file(peer_id_file()), c.content);
  }
  // Something else in the file's place is refused too and left there.
  fs::remove(peer_id_file());
  // A directory at the peer-id path is refused and left in place.
  fs::create_directory(peer_id_file());
  auto identity = load_local_identity();
  ASSERT_FALSE(identity);
  EXPECT_NE(identity.error().find("not a regular file"), std::string::npos) << identity.error();
  EXPECT_TRUE(fs::is_directory(peer_id_file()));
  // So is a link that leads nowhere.
  fs::remove(peer_id_file());
  // A symlink whose target is missing is refused, not replaced.
  fs::create_symlink(tmp_.path() / "missing", peer_id_file());
  identity = load_local_identity();
  ASSERT_FALSE(identity);
  EXPECT_NE(identity.error().find("it leads to no file"), std::string::npos) << identity.error();
  EXPECT_TRUE(fs::is_symlink(peer_id_file()));
}

// VESK_CHAT_DATA set but empty: the current directory, like any other directory.
TEST_F(LoadIdentity, AnEmptyDataSettingKeepsTheIdInTheCurrentDirectory) {
  const fs::path cwd = fs::current_path();
  fs::create_directories(tmp_.path() / "here");
  // The working directory is restored before any assertion, so a failing ASSERT cannot leave later
  // tests running inside the temp directory.
  fs::current_path(tmp_.path() / "here");
  env_.set("VESK_CHAT_DATA", "");
  // The argument names the host name file, and this path does not exist.
  auto first = load_local_identity(tmp_.path() / "no-hostname");
  auto second = load_local_identity(tmp_.path() / "no-hostname");
  fs::current_path(cwd);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(is_fresh_id(first->id)) << first->id;
  EXPECT_EQ(read_file(tmp_.path() / "here" / "peer-id"), first->id);
  EXPECT_EQ(second->id, first->id);
}

TEST_F(LoadIdentity, HostKeyWhenNoDataDirectoryCanBeUsed) {
  make_data_dir_unusable();
  // With data blocked, the id is "u_" plus hex16 of the FNV-1a hash of "user@host", built here
  // from USER and HOSTNAME.
  LocalIdentity id = load_local_identity(tmp_.path() / "no-hostname").value();
  EXPECT_EQ(id.id, "u_" + hex16(fnv1a64("ada.lovelace@box")));
  EXPECT_EQ(id.display_name, "Ada Lovelace");
  EXPECT_EQ(id.color_index, avatar_color_index(id.id));

  // The host name file when HOSTNAME is unset or empty, trimmed.
  { std::ofstream(tmp_.path() / "hostname") << " workstation\n"; }
  // An unset HOSTNAME and an empty one both fall back to the given host name file, read with
  // surrounding white space trimmed.
  for (std::optional<std::string> hostname :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    env_.set("HOSTNAME", hostname);
    EXPECT_EQ(load_local_identity(tmp_.path() / "hostname")->id,
              "u_" + hex16(fnv1a64("ada.lovelace@workstation")));
  }

  // USERNAME stands in for an unset USER; an empty USER stays empty.
  env_.set("USER", std::nullopt);
  env_.set("USERNAME", "grace");
  EXPECT_EQ(load_local_identity(tmp_.path() / "hostname")->id,
            "u_" + hex16(fnv1a64("grace@workstation")));
  env_.set("USER", "");
  EXPECT_EQ(load_local_identity(tmp_.path() / "hostname")->id,
            "u_" + hex16(fnv1a64("@workstation")));
}

// Without a name the user is shown by their id; their avatar's initials are taken from it, not
// from a stand-in name.
TEST_F(LoadIdentity, ANamelessUsersInitialsComeFromItsId) {
  env_.set("USER", "--");
  fs::create_directories(peer_id_file().parent_path());
  { std::ofstream(peer_id_file(), std::ios::binary) << "u_3fa9c0"; }
  LocalIdentity id = load_local_identity().value();
  EXPECT_EQ(id.display_name, "");
  EXPECT_EQ(id.initials, "3F");
  // In these cases "u_" is skipped when something follows it ("u_x" gives "X"), and an id without
  // it takes its first two characters ("peer-7b" gives "PE"). "u_--" yields "?", and a bare "u_"
  // yields "U".
  for (const auto& [given, initials] : {std::pair{"u_x", "X"}, std::pair{"peer-7b", "PE"},
                                        std::pair{"u_--", "?"}, std::pair{"u_", "U"}})
    EXPECT_EQ(initials_for_id(given), initials) << given;
}

// With no data directory, user or host name, the id is random, so two loads differ.
TEST_F(LoadIdentity, NothingKnownGivesAFreshIdEveryRun) {
  make_data_dir_unusable();
  env_.set("USER", std::nullopt);
  env_.set("USERNAME", std::nullopt);
  env_.set("HOSTNAME", std::nullopt);
  LocalIdentity a = load_local_identity(tmp_.path() / "no-hostname").value();
  LocalIdentity b = load_local_identity(tmp_.path() / "no-hostname").value();
  EXPECT_TRUE(is_fresh_id(a.id)) << a.id;
  EXPECT_NE(a.id, b.id);
  // The name still comes from the account.
  env_.set("USER", account_name());
  EXPECT_EQ(a.display_name, local_display_name());
  EXPECT_NE(a.display_name, "You");
}

}  // namespace
