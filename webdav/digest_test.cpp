// webdav/digest_test.cpp
#include "webdav/digest.h"

#include <gtest/gtest.h>

namespace kavro::webdav {
namespace {

TEST(ParseDigestChallenge, ReadsParametersAsServersWriteThem) {
  struct Case {
    const char* header;
    std::optional<DigestChallenge> expected;
  };
  // Second case: leading spaces, an upper-case scheme and names, unquoted values. Fourth: the
  // later realm wins and bare "stale" is dropped. "Digest" alone gives an empty map. "Basic" and
  // "Dig" give nothing.
  const Case cases[] = {
      {R"(Digest realm="a, b", nonce="n1", qop="auth,auth-int")",
       DigestChallenge{{"realm", "a, b"}, {"nonce", "n1"}, {"qop", "auth,auth-int"}}},
      {R"(  DIGEST Realm="r" , NONCE=xyz, algorithm=MD5  )",
       DigestChallenge{{"realm", "r"}, {"nonce", "xyz"}, {"algorithm", "MD5"}}},
      {R"(Digest realm="r", nonce="n", algorithm="SHA-256", qop="auth")",
       DigestChallenge{{"realm", "r"}, {"nonce", "n"}, {"algorithm", "SHA-256"}, {"qop", "auth"}}},
      {R"(digest realm="first", realm="second", stale)", DigestChallenge{{"realm", "second"}}},
      {"Digest", DigestChallenge{}},
      {R"(Basic realm="x")", std::nullopt},
      {"Dig", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the header in any failure message of this iteration.
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parse_digest_challenge(c.header), c.expected);
  }
}

TEST(DigestAuthorization, MatchesTheRfc2617Example) {
  // qop offers auth among others, so the answer carries qop=auth. The default nonce count of 1 is
  // written as nc=00000001. opaque comes back last.
  DigestChallenge challenge{{"realm", "testrealm@host.com"},
                            {"qop", "auth,auth-int"},
                            {"nonce", "dcd98b7102dd2f0e8b11d0f600bfb0c093"},
                            {"opaque", "5ccc069c403ebaf9f0171e9517f40e41"}};
  Result<std::string> header = digest_authorization("Mufasa", "Circle Of Life", challenge, "GET",
                                                    "/dir/index.html", "0a4f113b");
  ASSERT_TRUE(header.ok()) << header.error();
  EXPECT_EQ(*header,
            R"(Digest username="Mufasa", realm="testrealm@host.com", )"
            R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", uri="/dir/index.html", algorithm=MD5, )"
            R"(qop=auth, nc=00000001, cnonce="0a4f113b", )"
            R"(response="6629fae49393a05397450978507c4ef1", )"
            R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")");
}

TEST(DigestAuthorization, MatchesTheRfc7616Md5Example) {
  // The space in "auth, auth-int" exercises the trimming of qop tokens. The explicit "MD5" is
  // answered like an absent algorithm.
  DigestChallenge challenge{{"realm", "http-auth@example.org"},
                            {"qop", "auth, auth-int"},
                            {"algorithm", "MD5"},
                            {"nonce", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v"},
                            {"opaque", "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS"}};
  // The cnonce contains '/' and is inserted unescaped, so the expected text joins it in verbatim.
  const char* cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  Result<std::string> header =
      digest_authorization("Mufasa", "Circle of Life", challenge, "GET", "/dir/index.html", cnonce);
  ASSERT_TRUE(header.ok()) << header.error();
  EXPECT_EQ(*header, std::string(R"(Digest username="Mufasa", realm="http-auth@example.org", )"
                                 R"(nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", )"
                                 R"(uri="/dir/index.html", algorithm=MD5, qop=auth, nc=00000001, )"
                                 R"(cnonce=")") +
                         cnonce +
                         R"(", response="8ca523f5e9506fed4657c9700eebdbec", )"
                         R"(opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")");
  // A nonce answered again counts up, in hexadecimal, and the count is part
  // of the response.
  const std::string again = digest_authorization("u", "p", challenge, "GET", "/", "c", 26).value();
  // A nonce count of 26 is written as the eight hex digits 0000001a.
  EXPECT_NE(again.find("nc=0000001a"), std::string::npos);
  // Only the nonce count differs between the two calls, so unequal headers show that nc enters the
  // response hash.
  EXPECT_NE(again, digest_authorization("u", "p", challenge, "GET", "/", "c", 27).value());
}

TEST(SplitChallenges, FindsEveryChallengeOfAHeader) {
  struct Case {
    const char* header;
    std::vector<std::string> expected;
  };
  // Second case: three challenges, and the missing space after `realm="r",` is normalised. Third:
  // "abc==" stays with Negotiate, the spaces around '=' keep realm a parameter, and the empty
  // parts are dropped. Fourth: the escaped quote keeps ", Basic" inside the realm.
  const Case cases[] = {
      {R"(Digest realm="a, b", nonce="n")", {R"(Digest realm="a, b", nonce="n")"}},
      {R"(Basic realm="x", Digest realm="r",nonce="n", algorithm=SHA-256, Digest realm="r", nonce="m")",
       {R"(Basic realm="x")", R"(Digest realm="r", nonce="n", algorithm=SHA-256)",
        R"(Digest realm="r", nonce="m")"}},
      {R"(Negotiate abc==, Basic realm = "x,y" , ,)",
       {"Negotiate abc==", R"(Basic realm = "x,y")"}},
      {R"(Digest realm="q\", Basic", nonce="n")", {R"(Digest realm="q\", Basic", nonce="n")"}},
      {"Bearer", {"Bearer"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(split_challenges(c.header), c.expected);
  }
}

TEST(DigestAuthorization, WithoutQopOrOpaqueTheirParametersAreLeftOut) {
  // The realm holds a quote and the nonce a backslash, so the header must escape them while the
  // hashes use them raw.
  DigestChallenge challenge{{"realm", "r\"q"}, {"nonce", "n\\1"}};
  Result<std::string> header = digest_authorization("", "pw", challenge, "PROPFIND", "/d?x=1", "c");
  ASSERT_TRUE(header.ok());
  // The empty username still contributes its separator, so HA1 covers ":r\"q:pw".
  const std::string ha1 = md5_hex(":r\"q:pw");
  const std::string ha2 = md5_hex("PROPFIND:/d?x=1");
  // With no qop there is no qop, nc or cnonce, and with no opaque there is no opaque. The response
  // uses the two-field form MD5(HA1:nonce:HA2).
  EXPECT_EQ(*header, R"(Digest username="", realm="r\"q", nonce="n\\1", uri="/d?x=1", )"
                     R"(algorithm=MD5, response=")" +
                         md5_hex(ha1 + ":n\\1:" + ha2) + "\"");
}

TEST(DigestAuthorization, RefusesWhatItCannotAnswer) {
  struct Case {
    DigestChallenge challenge;
    const char* error;
  };
  // Each algorithm other than MD5 is named exactly as written, in its own case, even when empty. A
  // missing realm outranks a bad algorithm. A qop without auth is refused.
  const Case cases[] = {
      {{{"nonce", "n"}}, "Digest challenge is missing realm"},
      {{{"realm", "r"}}, "Digest challenge is missing nonce"},
      // Every algorithm but MD5, named as the server wrote it.
      {{{"realm", "r"}, {"nonce", "n"}, {"algorithm", "SHA-256"}},
       "Unsupported digest algorithm: SHA-256"},
      {{{"realm", "r"}, {"nonce", "n"}, {"algorithm", "sha-256"}},
       "Unsupported digest algorithm: sha-256"},
      {{{"realm", "r"}, {"nonce", "n"}, {"algorithm", "SHA-512-256"}},
       "Unsupported digest algorithm: SHA-512-256"},
      {{{"realm", "r"}, {"nonce", "n"}, {"algorithm", "MD5-sess"}},
       "Unsupported digest algorithm: MD5-sess"},
      {{{"realm", "r"}, {"nonce", "n"}, {"algorithm", "SHA-256-sess"}},
       "Unsupported digest algorithm: SHA-256-sess"},
      {{{"realm", "r"}, {"nonce", "n"}, {"algorithm", "Md5x"}},
       "Unsupported digest algorithm: Md5x"},
      {{{"realm", "r"}, {"nonce", "n"}, {"algorithm", ""}}, "Unsupported digest algorithm: "},
      // Realm and nonce are asked for before the algorithm.
      {{{"nonce", "n"}, {"algorithm", "SHA-256"}}, "Digest challenge is missing realm"},
      {{{"realm", "r"}, {"nonce", "n"}, {"qop", "auth-int"}},
       "Unsupported digest quality-of-protection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(digest_authorization("u", "p", c.challenge, "GET", "/", "c").error(), c.error);
  }
  // MD5 in any letter case, or no algorithm, is answered with MD5.
  for (const char* md5 : {"md5", "MD5", "Md5"}) {
    // Any letter case of md5 passes the check.
    Result<std::string> header = digest_authorization(
        "u", "p", {{"realm", "r"}, {"nonce", "n"}, {"algorithm", md5}}, "GET", "/", "c");
    ASSERT_TRUE(header.ok()) << md5;
    // The header always names the algorithm in upper case, whatever case the server used.
    EXPECT_NE(header->find(", algorithm=MD5, "), std::string::npos) << *header;
  }
}

TEST(EscapeDigestValue, EscapesBackslashesThenQuotes) {
  // A single pass gives one backslash before each backslash and each quote.
  EXPECT_EQ(escape_digest_value(R"(a\b"c)"), R"(a\\b\"c)");
}

}  // namespace
}  // namespace kavro::webdav
