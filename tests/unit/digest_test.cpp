#include "snapshot/digest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The response a server computes for a body-less GET (RFC 2617, section 3.2.2.1).
std::string expectedResponse(const std::string& user, const std::string& realm, const std::string& password,
                             const std::string& nonce, const std::string& nc, const std::string& cnonce,
                             const std::string& qop, const std::string& uri) {
  auto ha1 = md5hex(user + ":" + realm + ":" + password);
  auto ha2 = md5hex("GET:" + uri);
  return md5hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

struct Challenge {
  std::string realm = "cam";
  std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  std::string qop = "auth";
  std::string opaque;
};

// Fills a record the way a fetch does; digestAuth holds a mutex and cannot be returned by value.
void fill(digestAuth& auth, const Challenge& challenge) {
  auth.realm = challenge.realm;
  auth.nonce = challenge.nonce;
  auth.qop = challenge.qop;
  auth.opaque = challenge.opaque;
  auth.username = "admin";
  auth.password = "p@ss:w%rd";
  auth.uri = "/ISAPI/Streaming/channels/101/picture?snapShotImageType=JPEG";
}

TEST(Md5Hex, MatchesRfc1321Vectors) {
  EXPECT_EQ(md5hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(md5hex(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
}

TEST(DigestFormula, MatchesRfc2617Example) {
  // Guards the helper the header tests lean on.
  EXPECT_EQ(expectedResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                             "00000001", "0a4f113b", "auth", "/dir/index.html"),
            "6629fae49393a05397450978507c4ef1");
}

TEST(ExtractParam, ReadsChallengeParameters) {
  const std::string challenge =
      R"(Digest realm="Lobby cam, east", nonce="q0X/ab=1+", algorithm=MD5, qop="auth,auth-int", stale=FALSE)";
  struct Case {
    std::string header, key, expected;
  };
  const Case cases[] = {
      {challenge, "realm", "Lobby cam, east"},  // quoted: blanks and commas stay
      {challenge, "nonce", "q0X/ab=1+"},
      {challenge, "qop", "auth,auth-int"},
      {challenge, "algorithm", "MD5"},                       // bare: ends at the comma
      {challenge, "stale", "FALSE"},                         // bare: ends at the end of the text
      {challenge, "opaque", ""},                             // missing
      {challenge, "Realm", ""},                              // names are case-sensitive
      {R"(Digest cnonce="c1", nonce="n1")", "nonce", "c1"},  // the first occurrence wins
      {"Digest nonce=abc def", "nonce", "abc"},              // bare: ends at the blank
      {R"(Digest realm="open)", "realm", "open"},            // unterminated quote
      {"Digest realm=", "realm", ""},
      {"", "realm", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractParam(c.header, c.key), c.expected) << c.header << " / " << c.key;
}

TEST(ParseCredentials, TakesUserInfoUpToTheLastAtOfTheAuthority) {
  struct Case {
    std::string url;
    std::optional<credentials> expected;
  };
  auto ok = [](std::string u, std::string p, std::string uri) { return std::optional<credentials>({u, p, uri}); };
  const Case cases[] = {
      {"http://admin:secret@cam.local:8080/ISAPI/Streaming/channels/101/picture?a=1&b=2",
       ok("admin", "secret", "/ISAPI/Streaming/channels/101/picture?a=1&b=2")},
      {"http://admin:secret@cam.local:8080", ok("admin", "secret", "/")},
      {"http://admin:secret@cam?x=1#top", ok("admin", "secret", "/?x=1")},  // what the request carries
      {"http://admin:a:b:c@cam/", ok("admin", "a:b:c", "/")},
      {"http://admin:p@ss:w%rd@cam/pic", ok("admin", "p@ss:w%rd", "/pic")},        // raw "@" and a lone "%"
      {"http://admin:p%40ss%3Aw%25rd@cam/pic", ok("admin", "p@ss:w%rd", "/pic")},  // the same, encoded
      {"http://ad%6Din:x@cam/", ok("admin", "x", "/")},
      {"http://:pw@cam/", ok("", "pw", "/")},
      {"http://viewer@cam/p", ok("viewer", "", "/p")},
      {"http://u:p@[::1]:81/p@q", ok("u", "p", "/p@q")},
      {"http://cam/path@x:y", std::nullopt},  // an "@" after the authority is no userinfo
      {"http://cam/pic", std::nullopt},
      {"cam/pic", std::nullopt},
      {"http://u:%00@cam/", std::nullopt},  // no credential can carry a NUL byte
  };
  for (const auto& c : cases) {
    auto parsed = parseCredentials(c.url);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.url;
    if (!parsed) continue;
    EXPECT_EQ(parsed->username, c.expected->username) << c.url;
    EXPECT_EQ(parsed->password, c.expected->password) << c.url;
    EXPECT_EQ(parsed->uri, c.expected->uri) << c.url;
  }
}

TEST(SplitUserInfo, StripsCredentialsFromTheURLForTheClient) {
  auto info = splitUserInfo("http://admin:p@ss@127.0.0.1:81/a@b?c=@");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->hasUserInfo);
  EXPECT_EQ(info->urlWithoutUserInfo, "http://127.0.0.1:81/a@b?c=@");
  EXPECT_EQ(info->password, "p@ss");

  auto open = splitUserInfo("https://cam/pic?x=1");
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->hasUserInfo);
  EXPECT_EQ(open->urlWithoutUserInfo, "https://cam/pic?x=1");
}

// The parameters of one header, as a server reads them.
struct Parsed {
  std::string prefix, qop, nc, cnonce, response, opaque;
};
Parsed parseHeader(const std::string& header) {
  Parsed p;
  p.prefix = header.substr(0, header.find(", qop="));
  p.qop = extractParam(header, "qop");
  p.nc = extractParam(header, "nc");
  p.cnonce = extractParam(header, "cnonce");
  p.response = extractParam(header, "response");
  p.opaque = extractParam(header, "opaque");
  return p;
}

TEST(AuthHeader, CountsNoncesAndAnswersWithItsOwnCnonce) {
  digestAuth auth;
  Challenge challenge;
  fill(auth, challenge);
  const std::string prefix = R"(Digest username="admin", realm="cam", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
                             R"(uri="/ISAPI/Streaming/channels/101/picture?snapShotImageType=JPEG")";
  const std::vector<std::string> counts = {"00000001", "00000002", "00000003", "00000004", "00000005", "00000006",
                                           "00000007", "00000008", "00000009", "0000000a", "0000000b", "0000000c",
                                           "0000000d", "0000000e", "0000000f", "00000010"};
  for (const auto& nc : counts) {
    auto header = auth.authHeader();
    auto p = parseHeader(header);
    EXPECT_EQ(p.prefix, prefix);
    EXPECT_EQ(p.nc, nc);
    EXPECT_EQ(p.cnonce.size(), 16u) << "nanoseconds since the epoch, in hex";
    EXPECT_NE(header.find(", qop=auth, nc=" + nc + ", cnonce=\""), std::string::npos) << header;
    EXPECT_EQ(p.response, expectedResponse(auth.username, challenge.realm, auth.password, challenge.nonce, nc, p.cnonce,
                                           "auth", auth.uri));
    EXPECT_EQ(header.find("opaque"), std::string::npos);
    EXPECT_EQ(header.back(), '"');
  }
}

TEST(AuthHeader, AnswersTheQopAndOpaqueOfTheChallenge) {
  struct Case {
    std::string offered, sent;
  };
  const Case cases[] = {
      {"auth", "auth"},
      {"auth,auth-int", "auth"},  // a list: pick the one we can compute
      {"auth-int, auth", "auth"},
  };
  for (const auto& c : cases) {
    digestAuth auth;
    Challenge challenge;
    challenge.qop = c.offered;
    challenge.opaque = "5ccc069c403ebaf9f0171e9517f40e41";
    fill(auth, challenge);
    auto header = auth.authHeader();
    auto p = parseHeader(header);
    EXPECT_NE(header.find(", qop=" + c.sent + ", nc=00000001,"), std::string::npos) << header;
    EXPECT_EQ(p.response, expectedResponse(auth.username, challenge.realm, auth.password, challenge.nonce, "00000001",
                                           p.cnonce, c.sent, auth.uri))
        << c.offered;
    EXPECT_EQ(p.opaque, challenge.opaque);
  }
}

// A challenge without qop (RFC 2069): no qop, nc or cnonce go out, and the response leaves them out
// too; a server checks it as MD5(HA1:nonce:HA2). Every call gives the same header.
TEST(AuthHeader, AnswersAnRfc2069ChallengeInItsOwnForm) {
  struct Case {
    std::string name, user, realm, password, nonce, uri, opaque, header;
  };
  const Case cases[] = {
      {"the RFC's example inputs", "Mufasa", "testrealm@host.com", "CircleOfLife", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
       "/dir/index.html", "",
       R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
       R"(uri="/dir/index.html", response="1949323746fe6a43ef61f9606e7febea")"},
      {"opaque echoed", "Mufasa", "testrealm@host.com", "CircleOfLife", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
       "/dir/index.html", "5ccc069c403ebaf9f0171e9517f40e41",
       R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
       R"(uri="/dir/index.html", response="1949323746fe6a43ef61f9606e7febea", )"
       R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")"},
      {"query in the uri", "admin", "cam", "p@ss:w%rd", "n0nce", "/snap.jpg?ch=1", "",
       R"(Digest username="admin", realm="cam", nonce="n0nce", uri="/snap.jpg?ch=1", response=")" +
           md5hex(md5hex("admin:cam:p@ss:w%rd") + ":n0nce:" + md5hex("GET:/snap.jpg?ch=1")) + "\""},
  };
  for (const auto& c : cases) {
    digestAuth auth;
    auth.username = c.user;
    auth.realm = c.realm;
    auth.password = c.password;
    auth.nonce = c.nonce;
    auth.uri = c.uri;
    auth.opaque = c.opaque;
    EXPECT_EQ(auth.authHeader(), c.header) << c.name;
    EXPECT_EQ(auth.authHeader(), c.header) << c.name << ": second use";
  }
}

TEST(AuthHeader, ConcurrentCallsEachGetTheirOwnNonceCount) {
  digestAuth auth;
  fill(auth, Challenge{});
  constexpr int threads = 4, callsEach = 50;
  std::vector<std::vector<std::string>> seen(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < callsEach; ++i) seen[t].push_back(extractParam(auth.authHeader(), "nc"));
    });
  for (auto& w : workers) w.join();
  std::set<std::string> all;
  for (auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(threads * callsEach));
  EXPECT_EQ(auth.nc, threads * callsEach);
}

}  // namespace
