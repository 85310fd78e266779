// IP addresses as values: the strict literal readers, RFC 5952 text, the
// IPv6 and dual-stack sockets on ::1, TCP_NODELAY, the local-address test,
// and lookups in both families, by the system's resolver or a test's. Runs on
// both systems.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/process.h"
#include "platform/testing/loopback.h"

namespace inetproxy {
namespace {

using platform::CloseHandle;
using platform::IpAddress;
using platform::IpFamily;
using platform::NoSocket;
using platform::Socket;
using platform::SocketAddress;

// The address a literal reads as, in RFC 5952 text; "-" when it is no
// literal of that reader.
std::string ReadAs(bool (*reader)(std::string_view, IpAddress*), const char* text) {
  IpAddress address;
  if (!reader(text, &address)) return "-";
  return platform::FormatIpAddress(address);
}

TEST(IpLiterals, OnlyStrictLiteralsAreAddresses) {
  struct Case {
    const char* text;
    const char* ipv4;  // as ParseIpv4 reads it
    const char* ipv6;  // as ParseIpv6 reads it
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "-"},
      {"0.0.0.0", "0.0.0.0", "-"},
      {"255.255.255.255", "255.255.255.255", "-"},
      {"010.0.0.1", "10.0.0.1", "-"},  // three digits at most, read as decimal
      // Names that begin with a digit, and the forms inet_aton would take.
      {"1e100.test", "-", "-"},
      {"3com.test", "-", "-"},
      {"127.0.0.l", "-", "-"},
      {"127.1", "-", "-"},
      {"16909060", "-", "-"},
      {"0x7f.0.0.1", "-", "-"},
      {"0010.0.0.1", "-", "-"},
      {"256.0.0.1", "-", "-"},
      {"1.2.3.4.", "-", "-"},
      {".1.2.3.4", "-", "-"},
      {"1..2.3", "-", "-"},
      {" 1.2.3.4", "-", "-"},
      {"", "-", "-"},
      // IPv6 in its full grammar.
      {"::", "-", "::"},
      {"::1", "-", "::1"},
      {"1::", "-", "1::"},
      {"2001:DB8::1", "-", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "-", "2001:db8::1"},
      {"1:2:3:4:5:6:7:8", "-", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:1.2.3.4", "-", "1:2:3:4:5:6:102:304"},
      {"::ffff:10.0.0.1", "-", "::ffff:10.0.0.1"},
      {"::1.2.3.4", "-", "::102:304"},
      {"1:2:3:4:5:6:7::", "-", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8:9", "-", "-"},
      {"1:2:3:4:5:6:7", "-", "-"},
      {"1::2::3", "-", "-"},
      {":::", "-", "-"},
      {":1::", "-", "-"},
      {"1::2:", "-", "-"},
      {"12345::", "-", "-"},
      {"g::1", "-", "-"},
      {"::1%eth0", "-", "-"},  // zone identifiers are refused
      {"[::1]", "-", "-"},     // brackets are the host text's, not the address's
      {"1.2.3.4::", "-", "-"},
      {"::1.2.3", "-", "-"},
      {"1:2:3:4:5:6:7:1.2.3.4", "-", "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadAs(platform::ParseIpv4, c.text), c.ipv4) << "\"" << c.text << "\"";
    EXPECT_EQ(ReadAs(platform::ParseIpv6, c.text), c.ipv6) << "\"" << c.text << "\"";
  }
}

TEST(IpLiterals, HostTextsTakeIpv6BareOrInBrackets) {
  struct Case {
    const char* text;
    const char* address;  // "-": a name, not a literal
  };
  const Case cases[] = {
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"127.0.0.1", "127.0.0.1"},
      {"[127.0.0.1]", "-"},
      {"[::1", "-"},
      {"::1]", "-"},
      {"[]", "-"},
      {"localhost", "-"},
      {"1e100.test", "-"},
      {"[fe80::1%25lo]", "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadAs(platform::ParseIpLiteral, c.text), c.address) << "\"" << c.text << "\"";
  }
}

TEST(IpLiterals, FormattedAsRfc5952Says) {
  struct Case {
    const char* in;
    const char* out;
  };
  // RFC 5952 section 4: leading zeros dropped, the longest run of zero
  // groups shortened (the first of equal runs), never a single group, lower
  // case; section 5: IPv4-mapped addresses with a dotted tail.
  const Case cases[] = {
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:0:0:1:0:0", "2001:db8::1:0:0"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0DB8:00aa::0001", "2001:db8:aa::1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
      {"0:0:0:0:0:ffff:c000:280", "::ffff:192.0.2.128"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadAs(platform::ParseIpv6, c.in), c.out) << c.in;
  }
  EXPECT_EQ(platform::FormatIpAddress(IpAddress{}), "");
  IpAddress loopback6;
  ASSERT_TRUE(platform::ParseIpv6("::1", &loopback6));
  EXPECT_EQ(platform::FormatSocketAddress(SocketAddress{loopback6, 8080}), "[::1]:8080");
  EXPECT_EQ(platform::FormatSocketAddress(SocketAddress{IpAddress::Ipv4(0x7f000001), 80}),
            "127.0.0.1:80");
}

TEST(IpLiterals, MappedLoopbackAndUnspecifiedAddresses) {
  IpAddress mapped;
  ASSERT_TRUE(platform::ParseIpv6("::ffff:127.0.0.1", &mapped));
  EXPECT_TRUE(mapped.IsIpv4Mapped());
  EXPECT_EQ(mapped.Unmapped(), IpAddress::Ipv4(0x7f000001));
  EXPECT_EQ(mapped.Unmapped().Ipv4HostOrder(), 0x7f000001u);
  EXPECT_TRUE(mapped.IsLoopback());

  IpAddress v6;
  ASSERT_TRUE(platform::ParseIpv6("::1", &v6));
  EXPECT_FALSE(v6.IsIpv4Mapped());
  EXPECT_EQ(v6.Unmapped(), v6);
  EXPECT_TRUE(v6.IsLoopback());
  EXPECT_FALSE(IpAddress::Ipv4(0x0a000001).IsLoopback());
  EXPECT_TRUE(IpAddress::Ipv4(0x7f000002).IsLoopback());

  EXPECT_TRUE(IpAddress::Ipv4(0).IsUnspecified());
  EXPECT_TRUE(IpAddress::Ipv6({}).IsUnspecified());
  EXPECT_FALSE(IpAddress{}.IsUnspecified());
  EXPECT_FALSE(IpAddress::Ipv4(0) == IpAddress::Ipv6({}));
}

IpAddress Ipv6Loopback() {
  IpAddress address;
  EXPECT_TRUE(platform::ParseIpv6("::1", &address));
  return address;
}

// A listener of the family on the address at a port the system picks.
Socket ListenOn(const IpAddress& address, bool dualStack, std::uint16_t* port) {
  Socket listener = platform::OpenStreamSocket(address.family);
  if (listener == NoSocket) return NoSocket;
  if ((dualStack && !platform::SetDualStack(listener)) ||
      !platform::Bind(listener, SocketAddress{address, 0}) || !platform::Listen(listener, 16)) {
    CloseHandle(listener);
    return NoSocket;
  }
  *port = platform::LocalPort(listener);
  return listener;
}

// A connect to the address, and what the listener's accept tells of the
// peer; family None when either failed.
SocketAddress ConnectAndAccept(Socket listener, const SocketAddress& target) {
  Socket client = platform::OpenStreamSocket(target.address.family);
  SocketAddress peer;
  if (client != NoSocket && platform::ConnectWithin(client, target, 5000)) {
    Socket accepted = platform::Accept(listener, &peer);
    if (accepted != NoSocket) CloseHandle(accepted);
  }
  if (client != NoSocket) CloseHandle(client);
  return peer;
}

TEST(Ipv6Sockets, ListenConnectAndAcceptOnTheIpv6Loopback) {
  std::uint16_t port = 0;
  Socket listener = ListenOn(Ipv6Loopback(), false, &port);
  ASSERT_NE(listener, NoSocket);
  ASSERT_NE(port, 0);
  SocketAddress local = platform::LocalAddress(listener);
  EXPECT_EQ(local.address, Ipv6Loopback());
  EXPECT_EQ(local.port, port);

  SocketAddress peer = ConnectAndAccept(listener, SocketAddress{Ipv6Loopback(), port});
  EXPECT_EQ(peer.address, Ipv6Loopback());
  EXPECT_NE(peer.port, 0);
  // A socket of the other family cannot reach an IPv6 address.
  Socket wrongFamily = platform::OpenStreamSocket(IpFamily::V4);
  EXPECT_FALSE(platform::ConnectWithin(wrongFamily, SocketAddress{Ipv6Loopback(), port}, 1000));
  CloseHandle(wrongFamily);
  CloseHandle(listener);
}

TEST(Ipv6Sockets, ADualStackListenerServesIpv4ClientsAsMappedAddresses) {
  std::uint16_t port = 0;
  Socket listener = ListenOn(IpAddress::Ipv6({}), true, &port);
  ASSERT_NE(listener, NoSocket);
  SocketAddress v4 = ConnectAndAccept(listener, SocketAddress{IpAddress::Ipv4(0x7f000001), port});
  EXPECT_TRUE(v4.address.IsIpv4Mapped()) << platform::FormatIpAddress(v4.address);
  EXPECT_EQ(v4.address.Unmapped(), IpAddress::Ipv4(0x7f000001));
  SocketAddress v6 = ConnectAndAccept(listener, SocketAddress{Ipv6Loopback(), port});
  EXPECT_EQ(v6.address, Ipv6Loopback());
  CloseHandle(listener);
}

TEST(Ipv6Sockets, NoDelayIsSetOnRequest) {
  for (IpFamily family : {IpFamily::V4, IpFamily::V6}) {
    Socket socket = platform::OpenStreamSocket(family);
    ASSERT_NE(socket, NoSocket);
    EXPECT_FALSE(platform::HasNoDelay(socket));
    EXPECT_TRUE(platform::SetNoDelay(socket));
    EXPECT_TRUE(platform::HasNoDelay(socket));
    CloseHandle(socket);
  }
}

TEST(Ipv6Sockets, LocalAddressesAreTheOnesASocketCanBindTo) {
  EXPECT_TRUE(platform::IsLocalAddress(IpAddress::Ipv4(0x7f000001)));
  EXPECT_TRUE(platform::IsLocalAddress(IpAddress::Ipv4(0x7f000009)));
  EXPECT_TRUE(platform::IsLocalAddress(IpAddress::Ipv4(0)));
  EXPECT_TRUE(platform::IsLocalAddress(Ipv6Loopback()));
  IpAddress mapped;
  ASSERT_TRUE(platform::ParseIpv6("::ffff:127.0.0.1", &mapped));
  EXPECT_TRUE(platform::IsLocalAddress(mapped));
  // Documentation addresses (RFC 5737, RFC 3849) belong to no machine here.
  IpAddress documentation6;
  ASSERT_TRUE(platform::ParseIpv6("2001:db8::7", &documentation6));
  EXPECT_FALSE(platform::IsLocalAddress(IpAddress::Ipv4(0xc0000207)));
  EXPECT_FALSE(platform::IsLocalAddress(documentation6));
  EXPECT_FALSE(platform::IsLocalAddress(IpAddress{}));
}

TEST(Lookups, BothFamiliesInTheResolversOrderAndNoQueryForABadName) {
  std::vector<IpAddress> addresses;
  ASSERT_TRUE(platform::LookupAddresses("localhost", &addresses));
  ASSERT_FALSE(addresses.empty());
  for (const IpAddress& address : addresses) {
    EXPECT_TRUE(address.IsLoopback()) << platform::FormatIpAddress(address);
  }
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    for (std::size_t j = i + 1; j < addresses.size(); ++j)
      EXPECT_FALSE(addresses[i] == addresses[j]);
  }

  // A label over 63 characters: the resolver refuses it without a query.
  std::string invalid = std::string(64, 'n') + ".invalid";
  EXPECT_FALSE(platform::LookupAddresses(invalid.c_str(), &addresses));
  EXPECT_EQ(platform::LastError(), ENOENT);
}

// A name the system's resolver refuses without a query: a label over 63
// characters.
const std::string RefusedName = std::string(64, 'n') + ".invalid";

// A resolver of a test's own: that name is known, every other one unknown.
bool ScriptedLookup(const char* name, std::vector<IpAddress>* addresses) {
  if (name == RefusedName) {
    addresses->assign(1, IpAddress::Ipv4(0x7f000009));
    return true;
  }
  platform::SetLastError(ENOENT);
  return false;
}

TEST(Lookups, ATestsResolverAnswersInTheSystemsPlaceUntilItIsTakenAway) {
  EXPECT_EQ(platform::LookupFunctionForTests(), nullptr);
  platform::SetLookupFunctionForTests(ScriptedLookup);
  EXPECT_EQ(platform::LookupFunctionForTests(), &ScriptedLookup);
  std::vector<IpAddress> addresses;
  ASSERT_TRUE(platform::LookupAddresses(RefusedName.c_str(), &addresses));
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(platform::FormatIpAddress(addresses[0]), "127.0.0.9");
  EXPECT_FALSE(platform::LookupAddresses("localhost", &addresses));
  EXPECT_EQ(platform::LastError(), ENOENT);

  platform::SetLookupFunctionForTests(nullptr);
  EXPECT_EQ(platform::LookupFunctionForTests(), nullptr);
  ASSERT_TRUE(platform::LookupAddresses("localhost", &addresses));
  EXPECT_TRUE(addresses[0].IsLoopback());
  EXPECT_FALSE(platform::LookupAddresses(RefusedName.c_str(), &addresses));
}

}  // namespace
}  // namespace inetproxy
