// The pure pieces of the api module: URL resolution and origins, path and
// query encoding, request paths, request-body redaction, JSON bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/client.h"
#include "api/constants.h"
#include "api/redact.h"
#include "api/url.h"

namespace quorvel::api {
namespace {

struct ResolveCase {
  std::string base, ref, want;
};

TEST(ResolveURL, FollowsRFC3986) {
  // The reference examples of RFC 3986 section 5.4, and the cases the
  // client relies on.
  const std::string b = "http://a/b/c/d;p?q";
  std::vector<ResolveCase> cases = {
      {b, "g:h", "g:h"},
      {b, "g", "http://a/b/c/g"},
      {b, "./g", "http://a/b/c/g"},
      {b, "g/", "http://a/b/c/g/"},
      {b, "/g", "http://a/g"},
      {b, "//g", "http://g"},
      {b, "?y", "http://a/b/c/d;p?y"},
      {b, "g?y", "http://a/b/c/g?y"},
      {b, "#s", "http://a/b/c/d;p?q#s"},
      {b, "g#s", "http://a/b/c/g#s"},
      {b, "", "http://a/b/c/d;p?q"},
      {b, ".", "http://a/b/c/"},
      {b, "..", "http://a/b/"},
      {b, "../g", "http://a/b/g"},
      {b, "../..", "http://a/"},
      {b, "../../g", "http://a/g"},
      {b, "../../../g", "http://a/g"},
      {b, "/./g", "http://a/g"},
      {b, "/../g", "http://a/g"},
      {b, "g.", "http://a/b/c/g."},
      {b, "..g", "http://a/b/c/..g"},
      {b, "./../g", "http://a/b/g"},
      {b, "g/./h", "http://a/b/c/g/h"},
      {b, "g/../h", "http://a/b/c/h"},
      {b, "g;x=1/../y", "http://a/b/c/y"},
      // A path beginning with "/" replaces the base's path part.
      {"http://127.0.0.1:8080/api/v1", "/users/profile", "http://127.0.0.1:8080/users/profile"},
      {"https://api.example.com", "/multimedia/models", "https://api.example.com/multimedia/models"},
      {"http://h", "/x?limit=10&offset=0", "http://h/x?limit=10&offset=0"},
      // Encoded segments stay encoded; bytes that cannot stand in a URL get encoded.
      {"http://h", "/jobs/a%2Fb%20c", "http://h/jobs/a%2Fb%20c"},
      {"http://h", "/w/%2E%2E/x", "http://h/w/%2E%2E/x"},
      {"http://h", "/a b/\xC3\xBC", "http://h/a%20b/%C3%BC"},
      {"HTTP://Host:81", "/x", "http://Host:81/x"},
  };
  for (const auto& c : cases) {
    auto got = resolveURL(c.base, c.ref);
    ASSERT_TRUE(got.ok()) << c.base << " + " << c.ref << ": " << got.err.text();
    EXPECT_EQ(got.value, c.want) << c.base << " + " << c.ref;
  }
}

TEST(ResolveURL, ReportsWhichSideCannotBeParsed) {
  struct Case {
    std::string base, ref, want;
  };
  std::vector<Case> cases = {
      {"http://bad host", "/x",
       "invalid api base url: parse \"http://bad host\": invalid character \" \" in host name"},
      {"::8080", "/x", "invalid api base url: parse \"::8080\": missing protocol scheme"},
      {"http://h:80a", "/x", "invalid api base url: parse \"http://h:80a\": invalid port \":80a\" after host"},
      {"http://[::1", "/x", "invalid api base url: parse \"http://[::1\": missing ']' in host"},
      {"http://h", "/x/%zz", "invalid api path: parse \"/x/%zz\": invalid URL escape \"%zz\""},
      {"http://h", "/x\n", "invalid api path: parse \"/x\n\": invalid control character in URL"},
      {"http://h", "1a:b", "invalid api path: parse \"1a:b\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto got = resolveURL(c.base, c.ref);
    ASSERT_FALSE(got.ok()) << c.base << " + " << c.ref;
    EXPECT_EQ(got.err.text(), c.want);
  }
}

TEST(ResolveURL, MaybeKeepsAbsoluteURLs) {
  EXPECT_EQ(resolveURLMaybe("http://api", "https://cdn.example/a.png?sig=x%2B").value,
            "https://cdn.example/a.png?sig=x%2B");
  EXPECT_EQ(resolveURLMaybe("http://api", "http://other:9/x").value, "http://other:9/x");
  EXPECT_EQ(resolveURLMaybe("http://api/v1", "/assets/1").value, "http://api/assets/1");
  EXPECT_FALSE(resolveURLMaybe("http://api", "/%").ok());
}

TEST(ShouldAttachAuth, ComparesSchemeHostAndPort) {
  struct Case {
    std::string base, url;
    bool want;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/x", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:9090/x", false},
      {"http://127.0.0.1:8080", "https://127.0.0.1:8080/x", false},
      {"http://127.0.0.1:8080", "http://localhost:8080/x", false},
      {"https://api.example.com", "https://api.example.com:443/a", true},
      {"https://api.example.com:443", "https://api.example.com/a", true},
      // The clear-text case a host-only comparison would allow.
      {"https://api.example.com", "http://api.example.com/a", false},
      {"https://API.example.com", "https://api.EXAMPLE.com/a", true},
      {"https://api.example.com", "https://api.example.com.evil.net/a", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080@evil.net/", false},
      {"http://[::1]:8080", "http://[::1]:8080/x", true},
      // No host in the base, or a base that does not parse: never.
      {"localhost:8080", "localhost:8080/x", false},
      {"http://bad host", "http://bad host/x", false},
      {"http://h", "http://h/%zz", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldAttachAuth(c.base, c.url), c.want) << c.base << " -> " << c.url;
  }
}

TEST(Escaping, PathSegmentsAndQueryValues) {
  std::vector<std::pair<std::string, std::string>> segments = {
      {"job-1_a.b~c", "job-1_a.b~c"},
      {"a/b c", "a%2Fb%20c"},
      {"a?b#c%d;e,f", "a%3Fb%23c%25d%3Be%2Cf"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"x:y@z+$&=", "x:y@z+$&="},
      {"\xC3\xBC", "%C3%BC"},
  };
  for (const auto& [in, want] : segments) EXPECT_EQ(PathSegment(in), want) << in;

  std::vector<std::pair<std::string, std::string>> values = {
      {"pending", "pending"},
      {"a b&c=d", "a+b%26c%3Dd"},
      {"\xC3\xA9/+#", "%C3%A9%2F%2B%23"},
  };
  for (const auto& [in, want] : values) EXPECT_EQ(QueryEscape(in), want) << in;
}

TEST(RequestPaths, KeepEveryIdentifierOneSegment) {
  EXPECT_EQ(GenerationPath("ws 1", "a/b"), "/workspaces/ws%201/multimedia/generations/a%2Fb");
  EXPECT_EQ(GenerationAssetPath("ws", ".."), "/workspaces/ws/multimedia/generations/%2E%2E/asset");
  EXPECT_EQ(GeneratePath("ws"), "/workspaces/ws/multimedia/generate");
  EXPECT_EQ(ModelPath("a/b"), "/multimedia/models/a%2Fb");
  EXPECT_EQ(CanvasContentPath("ws", "c?1"), "/workspaces/ws/canvas/c%3F1/content");
  EXPECT_EQ(AttachmentsBeginPath("ws", "t#1"), "/workspaces/ws/velder/turns/t%231/attachments/begin");
  EXPECT_EQ(AttachmentsFinalizePath("ws", "t"), "/workspaces/ws/velder/turns/t/attachments/finalize");
  EXPECT_EQ(ScrapePath("w/s"), "/workspaces/w%2Fs/scrape");
  EXPECT_EQ(GenerationsListPath("ws", 20, 40, "", ""), "/workspaces/ws/multimedia/generations?limit=20&offset=40");
  EXPECT_EQ(GenerationsListPath("ws", 1, 0, "pending", "image&video"),
            "/workspaces/ws/multimedia/generations?limit=1&offset=0&status=pending&type=image%26video");
}

// An address as documents and logs show it: never a password, and with
// dropQuery never a signature.
TEST(RedactURL, DropsUserinfoAndOnRequestTheQuery) {
  const struct {
    const char* in;
    const char* kept;     // dropQuery false
    const char* dropped;  // dropQuery true
  } cases[] = {
      {"https://user:pw@host/a?sig=x#f", "https://host/a?sig=x#f", "https://host/a"},
      {"https://user@host", "https://host", "https://host"},
      {"http://u:p@ss@127.0.0.1:8080/x", "http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"https://host/a@b?c=d@e", "https://host/a@b?c=d@e", "https://host/a@b"},
      {"https://host?x=1", "https://host?x=1", "https://host"},
      {"https://host#frag", "https://host#frag", "https://host"},
      {"//u:p@host/x", "//host/x", "//host/x"},
      {"/workspaces/ws/generations?status=failed", "/workspaces/ws/generations?status=failed",
       "/workspaces/ws/generations"},
      {"file:///tmp/a@b", "file:///tmp/a@b", "file:///tmp/a@b"},
      {"mailto:u@h", "mailto:u@h", "mailto:u@h"},
      {"http://h/p?a://u:p@x", "http://h/p?a://u:p@x", "http://h/p"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactURL(c.in, false), c.kept) << c.in;
    EXPECT_EQ(RedactURL(c.in, true), c.dropped) << c.in;
  }
}

TEST(RedactRequestBody, ReplacesPicturesAndTurnTokens) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      // The length counts the whole match: key, quotes, separators, value.
      {R"({"image":"AAAA","prompt":"x"})", R"({"image":"<base64 len=14>","prompt":"x"})"},
      {R"({"first_frame_image" :  "xyz","last_frame_image":""})",
       R"({"first_frame_image":"<base64 len=28>","last_frame_image":"<base64 len=21>"})"},
      // The value ends at the first quote, escaped or not.
      {R"({"image":"a\"b"})", R"({"image":"<base64 len=12>"b"})"},
      {R"({"images_base64":["AA","BB"],"n":1})", R"({"images_base64":["<base64 len=27>"],"n":1})"},
      {R"({"ref":"data:image/png;base64,iVBORw0KGgo=","s":"data:image/svg+xml;base64,PHN2Zz4="})",
       R"({"ref":"<base64 len=34>","s":"<base64 len=34>"})"},
      // The member pass runs first, so a data URL inside "image" counts once.
      {R"({"image":"data:image/png;base64,AAAA"})", R"({"image":"<base64 len=36>"})"},
      {R"({"metadata":{"turn_id":"t1","turn_token":"s3c\"r\\et"},"n":2})",
       R"({"metadata":{"turn_id":"t1","turn_token":"<redacted>"},"n":2})"},
      {R"({"turn_token" : 12345, "turn_token":null})", R"({"turn_token":"<redacted>", "turn_token":"<redacted>"})"},
      // Not matches.
      {R"({"image":"AAAA)", R"({"image":"AAAA)"},
      {R"({"imagex":"A","my_image":"B"})", R"({"imagex":"A","my_image":"B"})"},
      {"data:image/;base64,AA data:text/plain;base64,AA data:image/png;base64,",
       "data:image/;base64,AA data:text/plain;base64,AA data:image/png;base64,"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactRequestBody(c.in), c.want) << c.in;
}

TEST(RedactRequestBody, HandlesBodiesOfManyMegabytes) {
  // An 8 MB data URL and an unterminated 8 MB "image" value: one pass
  // each, no recursion (a backtracking regex would overflow the stack here).
  std::string data(8 << 20, 'A');
  std::string body = R"({"ref":"data:image/jpeg;base64,)" + data + R"("})";
  EXPECT_EQ(redactRequestBody(body), R"({"ref":"<base64 len=)" + std::to_string(23 + data.size()) + R"(>"})");
  std::string open = R"({"image":")" + data;
  EXPECT_EQ(redactRequestBody(open), open);
}

TEST(JSONBody, CompactWithMarkupEscapedOrNothing) {
  EXPECT_EQ(jsonBody(nullptr).value, "");
  output::Json v = {{"prompt", "<a & b>"}, {"n", 2}};
  EXPECT_EQ(jsonBody(&v).value, R"({"prompt":"\u003ca \u0026 b\u003e","n":2})");
}

}  // namespace
}  // namespace quorvel::api
