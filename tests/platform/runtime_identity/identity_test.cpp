/*
 * These tests check parse_identity, which reads "key = value" lines holding an optional name, a
 * hex Ed25519 secret key and an optional public key, derives the public key and checks any given
 * one against it. Errors name the line and never contain the secret. They also check the Unix
 * loader, which refuses non-regular files, files over 64 KiB and files that group or others can
 * access. Its path comes from XDG_CONFIG_HOME, or HOME when that is not absolute.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/temp_dir.hpp"
#include "runtime_identity/identity.hpp"

namespace {

namespace fs = std::filesystem;
using runtime_identity::parse_identity;
namespace ri_unix = runtime_identity::unix;

// RFC 8032, section 7.1, test 1.
constexpr const char* kSecret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
// The public key that parse_identity must derive from kSecret.
constexpr const char* kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Lower-case hex of a 32-byte key, for comparing with kPublic.
std::string hex(const std::array<std::uint8_t, 32>& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// No error text may carry any part of the secret key.
void expect_no_secret(const std::string& error) {
  // Searches for the key's first 16 digits in both cases, since the parser accepts either case.
  EXPECT_EQ(error.find(std::string(kSecret).substr(0, 16)), std::string::npos) << error;
  EXPECT_EQ(error.find(upper(kSecret).substr(0, 16)), std::string::npos) << error;
}

std::string file_with(std::string_view name_line) {
  return "# desktop identity\n" + std::string(name_line) + "\ned25519-secret-key = " + kSecret +
         "\n";
}

TEST(ParseIdentity, ReadsNameAndDerivesThePublicKey) {
  auto id = parse_identity(file_with("name = Ada Lovelace"));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->name, "Ada Lovelace");
  EXPECT_EQ(hex(id->key), kPublic);
}

// Spaces around '=' and around the name are optional and trimmed, CR before LF and blank lines are
// ignored, and a name may be absent or empty.
TEST(ParseIdentity, AcceptedForms) {
  struct Case {
    const char* what;
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {"no name entry", std::string("ed25519-secret-key=") + kSecret, ""},
      {"empty name", file_with("name ="), ""},
      {"CRLF line ends and blank lines",
       std::string("\r\n  name = Bo \r\n\r\ned25519-secret-key = ") + kSecret + "\r\n", "Bo"},
      {"upper-case hex and a matching public key",
       "name=Cy\ned25519-secret-key=" + upper(kSecret) + "\ned25519-public-key=" + kPublic, "Cy"},
      {"non-ASCII name", file_with("name = Zoë Øster"), "Zoë Øster"},
  };
  for (const auto& c : cases) {
    auto id = parse_identity(c.text);
    ASSERT_TRUE(id) << c.what << ": " << id.error();
    EXPECT_EQ(id->name, c.name) << c.what;
    EXPECT_EQ(hex(id->key), kPublic) << c.what;
  }
}

TEST(ParseIdentity, MalformedFilesAreRefusedWithoutQuotingTheKey) {
  std::string other_public(64, 'a');
  struct Case {
    const char* what;
    std::string text;
    std::string error_part;
  };
  const Case cases[] = {
      {"empty", "", "no `ed25519-secret-key` entry"},
      {"only a name", "name = Ada\n", "no `ed25519-secret-key` entry"},
      {"short key", std::string("ed25519-secret-key = ") + std::string(kSecret).substr(1),
       "line 1: the secret key must be 64 hexadecimal digits"},
      {"long key", std::string("ed25519-secret-key = ") + kSecret + "0",
       "line 1: the secret key must be 64 hexadecimal digits"},
      {"not hex", std::string("ed25519-secret-key = ") + std::string(kSecret).substr(0, 63) + "g",
       "line 1: the secret key must be 64 hexadecimal digits"},
      {"two secrets", file_with("name = A") + "ed25519-secret-key = " + kSecret,
       "line 4: `ed25519-secret-key` given twice"},
      {"two names", "name = A\n" + file_with("name = B"), "line 3: `name` given twice"},
      {"unknown entry", file_with("nmae = Ada"), "line 2: unknown entry `nmae`"},
      {"no equals sign", file_with(kSecret), "line 2: expected `key = value`"},
      {"control character in name", file_with("name = A\x1b[31mB"),
       "line 2: the name must be UTF-8 text of at most 256 bytes"},
      {"invalid UTF-8 in name", file_with("name = \xff"),
       "line 2: the name must be UTF-8 text of at most 256 bytes"},
      {"public key of another pair", file_with("ed25519-public-key = " + other_public),
       "the public key does not belong to the secret key"},
  };
  for (const auto& c : cases) {
    auto id = parse_identity(c.text);
    ASSERT_FALSE(id) << c.what;
    EXPECT_NE(id.error().find(c.error_part), std::string::npos) << c.what << ": " << id.error();
    expect_no_secret(id.error());
  }
}

class IdentityFile : public ::testing::Test {
 protected:
  // Setting the mode with chmod after writing makes it exact, whatever the umask.
  void write(const std::string& content, mode_t mode) {
    { std::ofstream(path_, std::ios::binary | std::ios::trunc) << content; }
    ::chmod(path_.c_str(), mode);
  }
  chat::testing::TempDir tmp_{"identity-test-"};
  fs::path dir_ = tmp_.path();
  fs::path path_ = dir_ / "identity";
};

TEST_F(IdentityFile, PermissionsMustKeepOthersOut) {
  struct Case {
    mode_t mode;
    bool accepted;
  };
  // Any group or other bit is refused, while the owner's execute bit is allowed.
  const Case cases[] = {{0600, true},  {0400, true},  {0700, true},  {0640, false},
                        {0604, false}, {0620, false}, {0602, false}, {0644, false}};
  for (const auto& c : cases) {
    write(file_with("name = Ada"), c.mode);
    auto id = ri_unix::load_from(path_);
    EXPECT_EQ(id.has_value(), c.accepted) << std::oct << c.mode;
    if (!id) {
      EXPECT_NE(id.error().find("has permissions 0"), std::string::npos) << id.error();
      EXPECT_NE(id.error().find("chmod 600"), std::string::npos) << id.error();
      expect_no_secret(id.error());
    }
  }
}

TEST_F(IdentityFile, OnlyRegularFilesOfSensibleSizeAreRead) {
  // A missing file reports the system's error text.
  EXPECT_NE(ri_unix::load_from(path_).error().find("No such file"), std::string::npos);

  fs::create_directory(path_);
  ::chmod(path_.c_str(), 0700);
  EXPECT_NE(ri_unix::load_from(path_).error().find("not a regular file"), std::string::npos);
  fs::remove(path_);

  // A FIFO must not block the loader.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_NE(ri_unix::load_from(path_).error().find("not a regular file"), std::string::npos);
  fs::remove(path_);

  // 70000 comment bytes push the file past 65536 bytes.
  write(file_with("name = Ada") + "#" + std::string(70000, 'x') + "\n", 0600);
  EXPECT_NE(ri_unix::load_from(path_).error().find("larger than 64 KiB"), std::string::npos);

  write(file_with("nmae = Ada"), 0600);
  auto bad = ri_unix::load_from(path_);
  ASSERT_FALSE(bad);
  // Parse errors are prefixed with "identity file" and the path.
  EXPECT_EQ(bad.error(), "identity file " + path_.string() + ": line 2: unknown entry `nmae`");
}

// With an absolute XDG_CONFIG_HOME, the file is "vesk/identity" under it. A relative value falls
// back to HOME/.config, where no file exists, so load fails.
TEST_F(IdentityFile, LoadLooksUnderTheConfigDirectory) {
  fs::create_directories(dir_ / "config" / "vesk");
  fs::path file = dir_ / "config" / "vesk" / "identity";
  { std::ofstream(file) << file_with("name = Ada"); }
  ::chmod(file.c_str(), 0600);

  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  EXPECT_EQ(ri_unix::identity_path(), file);
  auto id = ri_unix::load();
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->name, "Ada");

  ::setenv("XDG_CONFIG_HOME", "config", 1);  // relative: ignored
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(ri_unix::identity_path(), dir_ / ".config" / "vesk" / "identity");
  EXPECT_FALSE(ri_unix::load());
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
