/*
 * Checks that socket addresses parse from and print back to "host:port" text for IPv4 and
 * bracketed IPv6, and that an endpoint address record survives a JSON round trip while any text
 * that is not exactly such a record is refused.
 */
#include <gtest/gtest.h>

#include "p2p/addr.hpp"

namespace p2p {
namespace {

// Sixty-four hex digits, so the id parses and each refused record below fails only on its other
// fault.
const std::string kKey = std::string(64, 'a');

TEST(SocketAddrTest, ParsesAndPrintsBothFamilies) {
  struct Case {
    std::string text;
    bool ok;
    std::string printed;
  };
  // Each case gives the text, whether parsing must succeed, and what to_string must give back;
  // printed is empty where parsing must fail.
  const Case cases[] = {
      {"127.0.0.1:4433", true, "127.0.0.1:4433"},
      {"[::1]:9", true, "[::1]:9"},
      {"[::ffff:10.0.0.1]:5", true, "10.0.0.1:5"},  // mapped addresses become IPv4
      {"10.0.0.1:65535", true, "10.0.0.1:65535"},
      {"10.0.0.1:65536", false, ""},
      {"10.0.0.1", false, ""},
      {"::1:5", false, ""},
      {"[::1]5", false, ""},
      {"host.example:80", false, ""},
      {"10.0.0.1:-1", false, ""},
      {"10.0.0.1:8x", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = SocketAddr::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    // Printing is compared only when parsing was meant to succeed, so a wrongly accepted text is
    // reported once, by the check above.
    if (parsed && c.ok) {
      EXPECT_EQ(parsed->to_string(), c.printed);
    }
  }
}

TEST(EndpointAddrTest, JsonRoundTripKeepsEveryEntryKind) {
  EndpointAddr addr;
  addr.id = *PublicKey::parse("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  addr.addrs = {IpAddr{*SocketAddr::parse("192.0.2.7:4433")},
                IpAddr{*SocketAddr::parse("[2001:db8::1]:4433")},
                RelayAddr{"https://relay.example/"}, CustomAddr{7, {1, 2, 255}}};
  std::string json = addr.to_json();
  // The expected text has its keys in alphabetical order, and the custom entry's bytes {1, 2, 255}
  // appear as the hex string "0102ff".
  EXPECT_EQ(
      json,
      R"({"addrs":[{"Ip":"192.0.2.7:4433"},{"Ip":"[2001:db8::1]:4433"},{"Relay":"https://relay.example/"},)"
      R"({"Custom":{"data":"0102ff","id":7}}],"id":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"})");
  auto back = EndpointAddr::from_json(json);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, addr);
  // Only the two Ip entries count here; the relay and custom entries are left out.
  EXPECT_EQ(back->ip_addrs().size(), 2u);
}

TEST(EndpointAddrTest, RefusesAnythingThatIsNotAnAddressRecord) {
  const std::string refused[] = {
      "",
      "not json",
      "sim://local",
      "[]",
      "{}",
      R"({"id":")" + kKey + R"("})",
      R"({"addrs":[]})",
      R"({"id":")" + kKey + R"(","addrs":[],"extra":1})",
      R"({"id":")" + kKey + R"(","addrs":{}})",
      R"({"id":12,"addrs":[]})",
      R"({"id":"abc","addrs":[]})",
      R"({"id":")" + std::string(64, 'g') + R"(","addrs":[]})",
      R"({"id":")" + kKey + R"(","addrs":[{"Ip":"1.2.3.4"}]})",
      R"({"id":")" + kKey + R"(","addrs":[{"Ip":5}]})",
      R"({"id":")" + kKey + R"(","addrs":[{"Tcp":"1.2.3.4:5"}]})",
      R"({"id":")" + kKey + R"(","addrs":[{"Ip":"1.2.3.4:5","Relay":"x"}]})",
      R"({"id":")" + kKey + R"(","addrs":["1.2.3.4:5"]})",
      R"({"id":")" + kKey + R"(","addrs":[{"Custom":{"id":1,"data":"abc"}}]})",
      R"({"id":")" + kKey + R"(","addrs":[{"Relay":""}]})",
      R"({"id":")" + kKey + R"(","id":")" + std::string(64, 'b') + R"(","addrs":[]})",
      R"({"id":")" + kKey + R"(","addrs":[]} trailing)",
  };
  for (const auto& text : refused) EXPECT_FALSE(EndpointAddr::from_json(text).has_value()) << text;
  // A valid id with an empty list is accepted, so "id" and "addrs" are both required, and nothing
  // more.
  EXPECT_TRUE(EndpointAddr::from_json(R"({"id":")" + kKey + R"(","addrs":[]})").has_value());
}

}  // namespace
}  // namespace p2p
