// The URL reader: every form of target and authority with its verdict, and
// the texts built from what it read.
#include "proxy/url.h"

#include <gtest/gtest.h>

#include <string>

namespace inetproxy {
namespace {

std::string Span(const std::string& text, TextSpan span) {
  return text.substr(static_cast<std::size_t>(span.start), static_cast<std::size_t>(span.length));
}

TEST(ReadRequestTargetTest, GivesEachFormItsVerdict) {
  struct Case {
    std::string target;
    UrlVerdict verdict;
    TargetForm form = TargetForm::Origin;
    HostKind kind = HostKind::Name;
    const char* host = "";  // as connected to
    std::uint16_t port = 80;
    const char* path = "";
    bool options = false;
    UrlScheme scheme = UrlScheme::Http;
  };
  const UrlVerdict ok = UrlVerdict::Valid;
  const UrlVerdict bad = UrlVerdict::Malformed;
  const TargetForm absolute = TargetForm::Absolute;
  const HostKind name = HostKind::Name;
  const HostKind v4 = HostKind::Ipv4;
  const HostKind v6 = HostKind::Ipv6;
  const UrlScheme https = UrlScheme::Https;
  const Case cases[] = {
      // Origin form: the whole target is the path; its host is elsewhere.
      {"/", ok, TargetForm::Origin, name, "", 80, "/"},
      {"/a/b?c=d&e=http://127.0.0.1:19101/y", ok, TargetForm::Origin, name, "", 80,
       "/a/b?c=d&e=http://127.0.0.1:19101/y"},
      {"/%zz|{}\x80", ok, TargetForm::Origin, name, "", 80, "/%zz|{}\x80"},
      {"/a#frag", bad},
      {"/a\x7f", bad},
      {"/a\x01", bad},
      {"a/b", bad},
      {"", bad},
      {"127.0.0.1:80", bad},  // authority form belongs to CONNECT alone
      // "*" for OPTIONS only.
      {"*", ok, TargetForm::Asterisk, name, "", 80, "", true},
      {"*", bad},
      {"**", bad, TargetForm::Origin, name, "", 80, "", true},
      // Schemes: http and https in any case, https with its own default
      // port; any other 400.
      {"http://h/a", ok, absolute, name, "h", 80, "/a"},
      {"HTTP://h/a", ok, absolute, name, "h", 80, "/a"},
      {"hTtP://h", ok, absolute, name, "h", 80, ""},
      {"http://h?q", ok, absolute, name, "h", 80, "?q"},
      {"https://127.0.0.1:18990/x", ok, absolute, v4, "127.0.0.1", 18990, "/x", false, https},
      {"HTTPS://h/", ok, absolute, name, "h", 443, "/", false, https},
      {"https://h:", ok, absolute, name, "h", 443, "", false, https},
      {"https://h:80/", ok, absolute, name, "h", 80, "/", false, https},
      {"https://[::1]?q", ok, absolute, v6, "::1", 443, "?q", false, https},
      {"https://u@h/", UrlVerdict::UserInfo},
      {"https:/h", bad},
      {"https://h:0/", bad},
      {"ftp://h/", UrlVerdict::OtherScheme},
      {"httpx://h/", UrlVerdict::OtherScheme},
      {"web+http://h/", UrlVerdict::OtherScheme},
      {"http:/h", bad},
      {"http:h", bad},
      {"://h/x", bad},
      {"1http://h/", bad},
      {"http//h/", bad},
      // Userinfo, whatever it looks like.
      {"http://127.0.0.1:19100@other.test/x", UrlVerdict::UserInfo},
      {"http://user@h/", UrlVerdict::UserInfo},
      {"http://user:pw@h/", UrlVerdict::UserInfo},
      {"http://@h/", UrlVerdict::UserInfo},
      {"http://h/a@b", ok, absolute, name, "h", 80, "/a@b"},  // in the path it is no userinfo
      // Names: letters, digits, '-', '.'; a leading digit is still a name.
      {"http://3com.test:8080/", ok, absolute, name, "3com.test", 8080, "/"},
      {"http://1e100.test/", ok, absolute, name, "1e100.test", 80, "/"},
      {"http://Example-1.TEST./", ok, absolute, name, "Example-1.TEST.", 80, "/"},
      {"http://" + std::string(64, 'a') + ".test/", ok, absolute, name,
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.test", 80, "/"},
      {"http://under_score/", bad},
      {"http://h%41/", bad},
      {"http://h h/", bad},
      {"http:///x", bad},
      {"http://:80/", bad},
      {"http://h\\x/", bad},
      // IPv4: exactly four decimal parts of one to three digits, each <= 255.
      {"http://127.0.0.1:19100/", ok, absolute, v4, "127.0.0.1", 19100, "/"},
      {"http://255.255.255.255/", ok, absolute, v4, "255.255.255.255", 80, "/"},
      {"http://010.0.0.1/", ok, absolute, v4, "010.0.0.1", 80, "/"},
      // Anything else that ends in a number is neither: a resolver would read
      // it as an address in an old shorthand ("127.1" is 127.0.0.1).
      {"http://256.1.1.1/", bad},
      {"http://1.2.3/", bad},
      {"http://1.2.3.4.5/", bad},
      {"http://0127.0.0.1/", bad},
      {"http://0x7f.0.0.1/", bad},
      {"http://127.1/", bad},
      {"http://2130706433/", bad},
      {"http://0x7f000001/", bad},
      {"http://a.0x1f./", bad},
      {"http://h.1/", bad},
      // Ending in a label that is no number, it is a name.
      {"http://1.2.3.com/", ok, absolute, name, "1.2.3.com", 80, "/"},
      {"http://0x7f.test/", ok, absolute, name, "0x7f.test", 80, "/"},
      {"http://a.0xg/", ok, absolute, name, "a.0xg", 80, "/"},
      {"http://h.test./", ok, absolute, name, "h.test.", 80, "/"},
      // IPv6: the whole RFC 3986 grammar, in brackets, without a zone.
      {"http://[::1]:8080/x", ok, absolute, v6, "::1", 8080, "/x"},
      {"http://[::]/", ok, absolute, v6, "::", 80, "/"},
      {"http://[1:2:3:4:5:6:7:8]/", ok, absolute, v6, "1:2:3:4:5:6:7:8", 80, "/"},
      {"http://[1::]/", ok, absolute, v6, "1::", 80, "/"},
      {"http://[1:2:3:4:5:6:7::]/", ok, absolute, v6, "1:2:3:4:5:6:7::", 80, "/"},
      {"http://[::2:3:4:5:6:7:8]/", ok, absolute, v6, "::2:3:4:5:6:7:8", 80, "/"},
      {"http://[FE80::aBcD]/", ok, absolute, v6, "FE80::aBcD", 80, "/"},
      {"http://[::ffff:192.0.2.1]/", ok, absolute, v6, "::ffff:192.0.2.1", 80, "/"},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", ok, absolute, v6, "1:2:3:4:5:6:1.2.3.4", 80, "/"},
      {"http://[::1.2.3.4]/", ok, absolute, v6, "::1.2.3.4", 80, "/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", bad},
      {"http://[1:2:3:4:5:6:7]/", bad},
      {"http://[1:2:3:4:5:6:7:8::]/", bad},
      {"http://[1::2::3]/", bad},
      {"http://[:::1]/", bad},
      {"http://[:1::]/", bad},
      {"http://[1::2:]/", bad},
      {"http://[12345::]/", bad},
      {"http://[g::]/", bad},
      {"http://[::1%25eth0]/", bad},
      {"http://[fe80::1%eth0]/", bad},
      {"http://[v1.x]/", bad},
      {"http://[1.2.3.4]/", bad},
      {"http://[1.2.3.4::]/", bad},
      {"http://[::1.2.3]/", bad},
      {"http://[::01.2.3.4]/", bad},
      {"http://[::256.2.3.4]/", bad},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", bad},
      {"http://[]/", bad},
      {"http://[::1/", bad},
      {"http://[::1]x/", bad},
      {"http://::1/", bad},
      // Ports: 1 to 65535 in at most five digits; empty means 80.
      {"http://h:/", ok, absolute, name, "h", 80, "/"},
      {"http://h:1/", ok, absolute, name, "h", 1, "/"},
      {"http://h:65535/", ok, absolute, name, "h", 65535, "/"},
      {"http://h:00080/", ok, absolute, name, "h", 80, "/"},
      {"http://[::1]:/", ok, absolute, v6, "::1", 80, "/"},
      {"http://h:0/", bad},
      {"http://h:65536/", bad},
      {"http://h:84636/", bad},
      {"http://h:000080/", bad},
      {"http://h:+19100/", bad},
      {"http://h:-1/", bad},
      {"http://h: 80/", bad},
      {"http://h:8o/", bad},
      {"http://h:80:81/", bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RequestTarget read =
        ReadRequestTarget(c.target.data(), static_cast<int>(c.target.size()), c.options);
    ASSERT_EQ(static_cast<int>(read.verdict), static_cast<int>(c.verdict));
    if (c.verdict != ok) continue;
    EXPECT_EQ(static_cast<int>(read.form), static_cast<int>(c.form));
    EXPECT_EQ(static_cast<int>(read.scheme), static_cast<int>(c.scheme));
    EXPECT_EQ(Span(c.target, read.path), c.path);
    if (c.form != absolute) continue;
    EXPECT_EQ(static_cast<int>(read.authority.kind), static_cast<int>(c.kind));
    EXPECT_EQ(Span(c.target, read.authority.host), c.host);
    EXPECT_EQ(read.authority.port, c.port);
  }
}

TEST(ReadAuthorityTest, ReadsHostValuesAndOptionValues) {
  struct Case {
    std::string text;
    bool portRequired;
    UrlVerdict verdict;
    const char* connectTo = nullptr;  // ConnectHostText
    std::uint16_t port = 0;
    const char* authorityText = nullptr;
  };
  const UrlVerdict ok = UrlVerdict::Valid;
  const UrlVerdict bad = UrlVerdict::Malformed;
  const Case cases[] = {
      {"h", false, ok, "h", 80, "h"},
      {"One.Test", false, ok, "One.Test", 80, "one.test"},
      {"h:", false, ok, "h", 80, "h"},
      {"h:80", false, ok, "h", 80, "h"},
      {"h:8080", false, ok, "h", 8080, "h:8080"},
      {"010.000.0.1:81", false, ok, "10.0.0.1", 81, "010.000.0.1:81"},
      {"[::1]:3128", true, ok, "::1", 3128, "[::1]:3128"},
      {"[FE80::1]", false, ok, "FE80::1", 80, "[fe80::1]"},
      {"redis.test:6379", true, ok, "redis.test", 6379, "redis.test:6379"},
      {"h", true, bad},
      {"h:", true, bad},
      {"[::1]", true, bad},
      {"::1:6379", true, bad},
      {"", false, bad},
      {":81", false, bad},
      {"h:b81", false, bad},
      {"h:99999", false, bad},
      {"h/x", false, bad},
      {"h x", false, bad},
      {"u@h", false, UrlVerdict::UserInfo},
      {"u:p@h:80", true, UrlVerdict::UserInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    UrlAuthority authority;
    UrlVerdict verdict =
        ReadAuthority(c.text.data(), static_cast<int>(c.text.size()), c.portRequired, &authority);
    ASSERT_EQ(static_cast<int>(verdict), static_cast<int>(c.verdict));
    if (verdict != ok) continue;
    EXPECT_STREQ(ConnectHostText(c.text.data(), authority).get(), c.connectTo);
    EXPECT_EQ(authority.port, c.port);
    EXPECT_STREQ(AuthorityText(c.text.data(), authority).get(), c.authorityText);
  }
}

// The key's URL: scheme and host in lower case, the scheme's default port
// dropped (80 for http, 443 for https, and only that one), an empty path "/"
// except for OPTIONS; the path and query as sent.
TEST(UrlKeyTextTest, NormalisesSchemeHostAndPortOnly) {
  struct Case {
    std::string target;
    bool options;
    const char* key;
  };
  const Case cases[] = {
      {"http://one.test/a", false, "http://one.test/a"},
      {"HTTP://ONE.test:80/A?B", false, "http://one.test/A?B"},
      {"http://one.test:/a", false, "http://one.test/a"},
      {"http://one.test:8080", false, "http://one.test:8080/"},
      {"http://one.test:08080/%7e", false, "http://one.test:8080/%7e"},
      {"http://one.test", true, "http://one.test"},
      {"http://one.test/", true, "http://one.test/"},
      {"http://[::FFFF:1.2.3.4]:81/x", false, "http://[::ffff:1.2.3.4]:81/x"},
      {"http://one.test/a/../b", false, "http://one.test/a/../b"},
      {"https://one.test/a", false, "https://one.test/a"},
      {"HTTPS://One.Test:443/A", false, "https://one.test/A"},
      {"https://one.test:", false, "https://one.test/"},
      {"https://one.test:80/a", false, "https://one.test:80/a"},
      {"http://one.test:443/a", false, "http://one.test:443/a"},
      {"https://one.test:8443?q", false, "https://one.test:8443?q"},
      {"https://[::1]:443/x", false, "https://[::1]/x"},
      {"https://one.test", true, "https://one.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RequestTarget read =
        ReadRequestTarget(c.target.data(), static_cast<int>(c.target.size()), c.options);
    ASSERT_EQ(static_cast<int>(read.verdict), static_cast<int>(UrlVerdict::Valid));
    OwnedText key = UrlKeyText(c.target.data(), read.authority, c.target.data(), read.path,
                               c.options, read.scheme);
    EXPECT_STREQ(key.get(), c.key);
  }
}

}  // namespace
}  // namespace inetproxy
