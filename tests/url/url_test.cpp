// The URL setters, origins, host kinds and the form codec (parsing itself is checked against Node).
#include "url/url.hpp"

#include <gtest/gtest.h>

namespace corvinex::url {
namespace {

// A failed parse is recorded as a test failure, yet a stand-by Url comes back so that the caller's
// remaining checks still run instead of dereferencing an empty optional.
Url parse(std::string_view text, const Url* base = nullptr) {
  auto url = Url::parse(text, base);
  EXPECT_TRUE(url.has_value()) << text;
  return url ? *url : *Url::parse("invalid:");
}

TEST(UrlSetters, PathnameIsEncodedAndNormalised) {
  struct Case {
    std::string_view url, path, href;
  } cases[] = {
      {"https://svc.example/", "/task/42", "https://svc.example/task/42"},
      {"https://svc.example/", "inbox", "https://svc.example/inbox"},
      {"https://svc.example/old?q#f", "/a b/../c?d#e", "https://svc.example/c%3Fd%23e?q#f"},
      {"https://svc.example/", "", "https://svc.example/"},
      {"https://svc.example/", "\\a\\b", "https://svc.example/a/b"},
      {"pintel://task/1", "x", "pintel://task/x"},
      {"sc:/x", "//p", "sc:/.//p"},
      {"mailto:a@b", "/x", "mailto:a@b"},
  };
  for (const auto& c : cases) {
    Url url = parse(c.url);
    url.set_pathname(c.path);
    EXPECT_EQ(url.href(), c.href) << c.url << " + " << c.path;
  }
}

// An empty string and nullopt differ: set_query("") keeps a bare "?" in the href, while nullopt
// removes it. search() returns "" for the bare "?", so only the href tells the two apart.
TEST(UrlSetters, QueryAndFragmentSetAndRemove) {
  Url url = parse("https://svc.example/p?old#old");
  url.set_query("a b'\"");
  url.set_fragment("x y`");
  EXPECT_EQ(url.href(), "https://svc.example/p?a%20b%27%22#x%20y%60");
  url.set_query("");
  EXPECT_EQ(url.href(), "https://svc.example/p?#x%20y%60");
  EXPECT_EQ(url.search(), "");
  url.set_query(std::nullopt);
  url.set_fragment(std::nullopt);
  EXPECT_EQ(url.href(), "https://svc.example/p");

  // An opaque path loses trailing spaces once nothing follows it.
  Url data = parse("data:a b #f");
  data.set_fragment(std::nullopt);
  EXPECT_EQ(data.href(), "data:a b");
}

// The "@" separator goes once both username and password are empty. An "@" inside a username is
// written as %40, or it would end the credentials early. A file URL has an empty host, so its
// setter changes nothing.
TEST(UrlSetters, CredentialsClearAndAreRefusedWithoutHost) {
  Url url = parse("https://user:pw@svc.example/x");
  url.set_username("");
  url.set_password("");
  EXPECT_EQ(url.href(), "https://svc.example/x");
  url.set_username("a@b");
  EXPECT_EQ(url.href(), "https://a%40b@svc.example/x");

  Url file = parse("file:///x");
  file.set_username("u");
  EXPECT_EQ(file.href(), "file:///x");
}

// Only the new pair is form-encoded (space to "+", "&" to %26, "=" to %3D); the existing "%7e" and
// the valueless "b" are not rewritten. The joining "&" is added only after a non-empty query, so
// "cb?" becomes "cb?k=v".
TEST(UrlSetters, AppendQueryPairKeepsTheRestAsWritten) {
  Url url = parse("https://svc.example/cb?a=%7e&b");
  url.append_query_pair("code", "x y&z=é");
  EXPECT_EQ(url.href(), "https://svc.example/cb?a=%7e&b&code=x+y%26z%3D%C3%A9");
  Url bare = parse("https://svc.example/cb");
  bare.append_query_pair("k", "~");
  EXPECT_EQ(bare.query(), "k=%7E");
  Url empty = parse("https://svc.example/cb?");
  empty.append_query_pair("k", "v");
  EXPECT_EQ(empty.href(), "https://svc.example/cb?k=v");
}

// A blob URL takes its origin from the URL inside it, so blob:file is as opaque as file itself.
// Default ports are dropped: 443 for https, 80 for http.
TEST(UrlOrigin, TuplesOpaqueAndBlob) {
  struct Case {
    std::string_view url, origin;
  } cases[] = {
      {"https://svc.example:443/x", "https://svc.example"},
      {"https://user:pw@svc.example:8443/x?q#f", "https://svc.example:8443"},
      {"http://[::1]:80/", "http://[::1]"},
      {"ws://h:81/", "ws://h:81"},
      {"blob:https://svc.example/uuid", "https://svc.example"},
      {"blob:file:///x", "null"},
      {"file:///x", "null"},
      {"pintel-chrome://bg?1,2,3", "null"},
      {"about:blank", "null"},
      {"data:,x", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.url).origin().ascii_serialization(), c.origin) << c.url;

  EXPECT_EQ(parse("https://svc.example/a").origin(), parse("https://SVC.example:443/b?c").origin());
  EXPECT_FALSE(parse("https://svc.example/").origin() == parse("https://svc.example:8443/").origin());
  EXPECT_FALSE(parse("https://svc.example/").origin() == parse("http://svc.example/").origin());
  // An opaque origin equals no other, even one parsed from the same text, although both serialize
  // as "null". Compare origins as objects, not by their text.
  EXPECT_FALSE(parse("data:,x").origin() == parse("data:,x").origin());
}

TEST(UrlHost, KindsAndValues) {
  const Url v4 = parse("http://0x7f.1/");
  ASSERT_TRUE(v4.host_info());
  EXPECT_EQ(v4.host_info()->kind, Host::Kind::Ipv4);
  // The last part of a short IPv4 form fills all the remaining bytes, so 0x7f.1 is 0x7f in the top
  // byte and 1 in the lower three.
  EXPECT_EQ(v4.host_info()->ipv4, 0x7f000001u);
  const Url v6 = parse("http://[::ffff:10.0.0.1]/");
  EXPECT_EQ(v6.host_info()->kind, Host::Kind::Ipv6);
  EXPECT_EQ(v6.host_info()->ipv6[5], 0xffff);
  EXPECT_EQ(v6.host(), "[::ffff:a00:1]");
  EXPECT_EQ(parse("http://Bücher.example/").host_info()->kind, Host::Kind::Domain);
  EXPECT_EQ(parse("pintel://Task/42").host_info()->kind, Host::Kind::Opaque);
  // Three slashes give a host that is present but empty; a single slash gives no host at all, so
  // host_info() is nullopt.
  EXPECT_EQ(parse("pintel:///inbox").host_info()->kind, Host::Kind::Empty);
  EXPECT_FALSE(parse("pintel:/inbox").host_info().has_value());
  EXPECT_EQ(parse("http://x:8080/").port(), 8080);
  EXPECT_EQ(parse("http://x:80/").port(), std::nullopt);
}

// The stray 0xff is one replacement character and the cut-off pair e2 82 is another, hence two
// %EF%BF%BD. In a host that character is forbidden, so the parse fails.
TEST(UrlParse, IllFormedUtf8CountsAsReplacementCharacter) {
  EXPECT_EQ(parse("http://x/\xff\xe2\x82").pathname(), "/%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(Url::parse("http://\xff/").has_value());
}

// Empty pieces between "&" are skipped, but "=f" counts as a pair with an empty name. Only the
// first "=" splits, so "k==v" yields "=v". "+" turns into a space before percent-decoding, which
// is why %2B survives as a plus, and the malformed %zz stays as written.
TEST(FormCodec, ParseDecodesPlusPercentAndRepairsUtf8) {
  const FormPairs expected = {{"a b", "c+d"}, {"e", ""}, {"", "f"}, {"k", "=v"}, {"\xEF\xBF\xBD", "%zz"}};
  EXPECT_EQ(form_parse("a+b=c%2Bd&&e&=f&k==v&%ff=%zz&"), expected);
  EXPECT_TRUE(form_parse("").empty());
}

TEST(FormCodec, SerializeEncodesAllButTheUnreservedFew) {
  EXPECT_EQ(form_serialize({{"a b", "*-._~!'()"}, {"é", "&="}}), "a+b=*-._%7E%21%27%28%29&%C3%A9=%26%3D");
  const FormPairs round = {{"k", "x y&z"}, {"n", "1"}};
  EXPECT_EQ(form_parse(form_serialize(round)), round);
}

}  // namespace
}  // namespace corvinex::url
