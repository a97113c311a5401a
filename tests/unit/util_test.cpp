// The pure helpers: quoting, number and value text, strings, time stamps,
// Base64, SHA-256 and random values.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/base64.h"
#include "util/env.h"
#include "util/format.h"
#include "util/quote.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace quorvel::util {
namespace {

// Runs the helpers against literal inputs and expected results, using tables of rows where there
// are many cases. Each failure message names the row, so one bad row does not hide the others;
// ASSERT is kept for results whose value the following lines go on to use. The tests share no
// mutable state and can run in any order. The local time zone is the special case: it is checked
// in a child process running this same binary, which a namespace-scope initializer turns into a
// probe before main starts.
TEST(Quote, EscapesLikePercentQ) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},            // truncated sequence: each byte alone
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {"\xc2\xa0", R"("\u00a0")"},                     // no-break space
      {"\xc2\xad", R"("\u00ad")"},                     // soft hyphen (format character)
      {"\xc2\x85", R"("\u0085")"},                     // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},                 // zero-width space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xcd\xb8", R"("\u0378")"},                     // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  // The message shows the expected text, not the input, because several inputs hold raw control or
  // invalid bytes.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.input), c.expected) << c.expected;
}

TEST(FormatValue, NumbersUseTheShortestForm) {
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {8, "8"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {100, "100"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1.5e6, "1.5e+06"},
      {123456789, "1.23456789e+08"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {1e-7, "1e-07"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text rather than numbers lets the table cover -0, which equals 0 as a double, and
  // NaN, which equals nothing.
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.expected) << c.expected;
}

// JSON integers follow the same rule as doubles, so 1000000 prints as 1e+06. Strings come out
// without quotes at the top level and inside containers. Object keys print in sorted order: the
// last row has b before a in its source and a before b in the result.
TEST(FormatValue, DecodedValues) {
  const struct {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"("text with \"quotes\"")", "text with \"quotes\""},
      {"4", "4"},
      {"1000000", "1e+06"},
      {"2.5", "2.5"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"[]", "[]"},
      {R"({"b": 1, "a": ["x", 2.5, null, true], "c": {"z": 1e6, "y": "s"}})",
       "map[a:[x 2.5 <nil> true] b:1 c:map[y:s z:1e+06]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(nlohmann::json::parse(c.json)), c.expected) << c.json;
}

// Trimming works on whole Unicode characters at both ends and leaves inner spaces alone. The
// multi-byte rows fail if only ASCII space is recognised, and the \xff row fails if an undecodable
// byte is dropped as space.
TEST(Strings, TrimSpace) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  job-1 \n", "job-1"},
      {"a b", "a b"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\x83", "x"},  // no-break, ideographic and em spaces
      {"\xffx ", "\xffx"},                         // an invalid byte is not space
      {" \xe2\x80\x8b ", "\xe2\x80\x8b"},          // zero-width space is not white space
  };
  // Quoted in the message because the inputs differ mainly in characters that would be invisible
  // when printed.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.input), c.expected) << Quote(c.input);
}

// Splitting never drops empty pieces: empty text gives one empty piece rather than none, and "a,"
// gives a second, empty one. An empty separator splits into characters, not bytes, so the two
// bytes of \xc3\xa9 stay together.
TEST(Strings, SplitAndJoin) {
  const struct {
    std::string s, sep;
    std::vector<std::string> expected;
  } cases[] = {
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {"", ",", {""}},
      {"a,", ",", {"a", ""}},
      {"no-sep", ",", {"no-sep"}},
      {"a::b", "::", {"a", "b"}},
      {"h\xc3\xa9!", "", {"h", "\xc3\xa9", "!"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.s, c.sep), c.expected) << c.s;
    // With a real separator Join must undo Split exactly; the empty piece in a, b, "", c is what
    // restores the doubled comma.
    if (!c.sep.empty()) {
      EXPECT_EQ(Join(c.expected, c.sep), c.s) << c.s;
    }
  }
}

TEST(Strings, TrimCaseAndAffixes) {
  // The side trims remove every repeat at their own end, so both slashes go here and both leading
  // dots go in the TrimLeft case, whose trailing dot stays.
  EXPECT_EQ(TrimRight("https://host//", "/"), "https://host");
  EXPECT_EQ(TrimRight("///", "/"), "");
  EXPECT_EQ(TrimLeft("..x.", "."), "x.");
  EXPECT_EQ(Trim("\"x\"", "\""), "x");
  EXPECT_EQ(TrimPrefix("--flag", "--"), "flag");
  // An absent prefix leaves the text unchanged rather than being an error.
  EXPECT_EQ(TrimPrefix("flag", "--"), "flag");
  EXPECT_EQ(TrimSuffix("a.png", ".png"), "a");
  // Only ASCII letters change case: the bytes \xc3\x89, a capital E with acute accent, pass
  // through unchanged.
  EXPECT_EQ(ToLower("IMAGE/PNG \xc3\x89"), "image/png \xc3\x89");
  EXPECT_EQ(ToUpper("jpeg"), "JPEG");
  EXPECT_TRUE(HasPrefix("data:image", "data:"));
  // Text shorter than the affix is simply no match, so the comparison must not run past its end.
  EXPECT_FALSE(HasPrefix("da", "data:"));
  EXPECT_TRUE(HasSuffix("a.jpg", ".jpg"));
  EXPECT_FALSE(HasSuffix("g", ".jpg"));
}

// The limit counts bytes, and the result is the longest run of whole characters that fits. In
// h\xc3\xa9llo the second character fills bytes two and three, so a limit of 2 gives only "h" and
// a limit of 3 keeps both. Just stepping back over continuation bytes would be wrong: it would
// turn the last row into "" instead of two stray bytes.
TEST(Strings, TruncateUTF8CutsAtCharacterBoundaries) {
  const struct {
    std::string s;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"h\xc3\xa9llo", 2, "h"},
      {"h\xc3\xa9llo", 3, "h\xc3\xa9"},
      {"\xe6\x97\xa5\xe6\x9c\xac", 4, "\xe6\x97\xa5"},
      {"\xe6\x97\xa5\xe6\x9c\xac", 5, "\xe6\x97\xa5"},
      {"a\xf0\x9f\x98\x80", 4, "a"},
      {"\xc3\xa9\x80\x80", 3, "\xc3\xa9\x80"},   // stray continuation bytes are characters
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateUTF8(c.s, c.max), c.expected) << Quote(c.s) << " " << c.max;
}

TEST(Strings, UTF8Validity) {
  EXPECT_TRUE(ValidUTF8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  // In order: a byte that never occurs in UTF-8, a cut-off sequence, overlong two-byte and
  // three-byte forms, a surrogate, and U+110000, one past the last code point.
  for (const char* bad : {"\xff", "\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << Quote(bad);
  }
  // An invalid byte counts as one character, so this is a, \xc3\xa9 and \xff.
  EXPECT_EQ(RuneCount("a\xc3\xa9\xff"), 3u);
  std::string encoded;
  // The last value is a surrogate, which has no UTF-8 form and is written as U+FFFD
  // (\xef\xbf\xbd). It is given as a number because a character literal cannot name a surrogate.
  for (char32_t r : {U'a', U'\u00e9', U'\u65e5', U'\U0001F600', char32_t{0xD800}}) AppendRune(encoded, r);
  EXPECT_EQ(encoded, "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(TimeFormat, FormatsRFC3339) {
  const Time utc = FromUnix(1781706588);
  EXPECT_EQ(FormatRFC3339(utc), "2026-06-17T14:29:48Z");
  EXPECT_EQ(FormatRFC3339Nano(utc), "2026-06-17T14:29:48Z");
  EXPECT_EQ(FormatDateTime(utc), "2026-06-17 14:29:48");

  // This instant is 9000 seconds before the one above and the offset is 9000 seconds ahead, so
  // both show the same wall clock. The offset changes only how the instant is displayed. Trailing
  // zeros of the fraction are dropped, giving .12.
  Time shifted = FromUnix(1781697588, 120000000);
  shifted.offset = 2 * 3600 + 30 * 60;
  EXPECT_EQ(FormatRFC3339Nano(shifted), "2026-06-17T14:29:48.12+02:30");
  EXPECT_EQ(FormatRFC3339(shifted), "2026-06-17T14:29:48+02:30");
  EXPECT_EQ(FormatDateTime(shifted), "2026-06-17 14:29:48");

  // One second and one nanosecond after the epoch, shown five hours behind UTC, falls on the
  // previous day; the fraction keeps its eight leading zeros.
  Time west = FromUnixNano(1000000001);
  west.offset = -5 * 3600;
  EXPECT_EQ(FormatRFC3339Nano(west), "1969-12-31T19:00:01.000000001-05:00");

  // Times before the epoch must round down, not towards zero: half a second before it is second 59
  // of the previous minute plus .5.
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNano(-500000000)), "1969-12-31T23:59:59.5Z");
  // A default Time is the start of year 1, not the Unix epoch, so FromUnix(0) is a different
  // value.
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatDateTime(zero), "0001-01-01 00:00:00");
}

// Each row checks the instant, the offset and the text written back. Fraction digits past the
// ninth are cut, a comma may stand for the point, and -00:00 comes back as Z. For +05:30 the
// offset is 19800 seconds, and the instant is that much earlier than the same wall clock in UTC.
// The year 2000 row is a leap day because 2000 divides by 400.
TEST(TimeFormat, ParsesRFC3339) {
  const struct {
    const char* text;
    int64_t unixNano;
    int32_t offset;
    const char* formatted;
  } cases[] = {
      {"2026-06-17T14:29:48Z", 1781706588000000000, 0, "2026-06-17T14:29:48Z"},
      {"2026-06-17T14:29:48.123456789123+05:30", 1781686788123456789, 19800, "2026-06-17T14:29:48.123456789+05:30"},
      {"2026-06-17T14:29:48,5Z", 1781706588500000000, 0, "2026-06-17T14:29:48.5Z"},
      {"2026-06-17T14:29:48.100-00:00", 1781706588100000000, 0, "2026-06-17T14:29:48.1Z"},
      {"1969-12-31T23:59:59.5Z", -500000000, 0, "1969-12-31T23:59:59.5Z"},
      {"2024-02-29T23:00:00-01:00", 1709251200000000000, -3600, "2024-02-29T23:00:00-01:00"},
      {"2000-02-29T00:00:00Z", 951782400000000000, 0, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const Result<Time> r = ParseRFC3339(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.err.text();
    EXPECT_EQ(r.value.UnixNano(), c.unixNano) << c.text;
    EXPECT_EQ(r.value.offset, c.offset) << c.text;
    EXPECT_EQ(FormatRFC3339Nano(r.value), c.formatted) << c.text;
  }
  // Compared as a Time because year 1 lies outside the range of a 64-bit count of nanoseconds from
  // 1970.
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z").value, Time());
}

// The calendar is checked as well as the shape: 2026 and 1900 have no 29 February, since a century
// year must divide by 400. Second 60, lower-case t and z, an offset without a colon and a trailing
// space are refused too.
TEST(TimeFormat, RejectsMalformedTimes) {
  for (const char* bad : {"", "2026-06-17", "2026-06-17T14:29:48", "2026-02-29T00:00:00Z", "1900-02-29T00:00:00Z",
                          "2026-13-01T00:00:00Z", "2026-06-17T24:00:00Z", "2026-06-17T14:60:00Z",
                          "2026-06-17T14:29:60Z", "2026-06-17t14:29:48Z", "2026-06-17T14:29:48z",
                          "2026-06-17T14:29:48.Z", "2026-06-17T14:29:48+0530", "2026-06-17T14:29:48Z ",
                          "26-06-17T14:29:48Z", "2026-06-17 14:29:48Z"}) {
    const Result<Time> r = ParseRFC3339(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      // The error must begin with the rejected text in quoted form; what follows is left open.
      EXPECT_TRUE(HasPrefix(r.err.text(), "parsing time " + Quote(bad))) << r.err.text();
    }
  }
}

TEST(TimeFormat, ParsesZonelessTimesAsUTC) {
  const Result<Time> r = ParseDateTimeUTC("2026-06-17 14:29:48");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, FromUnix(1781706588));
  EXPECT_EQ(r.value.offset, 0);
  // This layout is exact: the T and the Z that ParseRFC3339 demands are both errors here.
  EXPECT_FALSE(ParseDateTimeUTC("2026-06-17T14:29:48").ok());
  EXPECT_FALSE(ParseDateTimeUTC("2026-06-17 14:29:48Z").ok());
}

// When this binary is started with QV_LOCAL_TIME_PROBE set, it prints the
// Unix epoch in its local zone and exits instead of running the tests: the
// zone is the process's TZ, which a test gives a child rather than changing
// its own environment.
const bool kProbesLocalTime = [] {
  // In an ordinary run the variable is unset, so the initializer returns at once and the tests go
  // ahead.
  if (std::getenv("QV_LOCAL_TIME_PROBE") == nullptr) return false;
  const Time local = InLocal(FromUnix(0));
  std::printf("%lld %s %d\n", static_cast<long long>(local.offset), FormatRFC3339(local).c_str(),
              local == FromUnix(0) ? 1 : 0);
  // _Exit does not flush stdio, and stdout is a pipe here and so fully buffered; without this the
  // parent would read nothing.
  std::fflush(stdout);
  std::_Exit(0);
}();

// What the probe prints in a child with TZ set to tz.
std::string localEpochIn(const std::string& tz) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    // The pipe's write end becomes stdout, which survives the exec. The two original descriptors
    // are then closed, leaving descriptor 1 as the child's only hold on the pipe.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::string tzVar = "TZ=" + tz;
    char probe[] = "QV_LOCAL_TIME_PROBE=1";
    // This list replaces the whole environment, so the child sees these two variables and nothing
    // inherited from the test run.
    char* envp[] = {tzVar.data(), probe, nullptr};
    // On Linux this path names the running executable, so the probe works whatever the working
    // directory or the binary's location.
    execle("/proc/self/exe", "unit_tests", static_cast<char*>(nullptr), envp);
    // Reached only if the exec fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent; the caller then gets an empty string, which matches no expectation.
    _exit(127);
  }
  // The parent must drop its own write end, or the read loop would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Collects the child so that it does not stay a zombie; the verdict rests on the output alone.
  waitpid(pid, &status, 0);
  return out;
}

// POSIX zone strings count hours west of UTC, so -3:30 means ahead of it: 3 * 3600 + 30 * 60 =
// 12600 seconds.
TEST(TimeFormat, LocalOffsetComesFromTheZone) {
  // Offset in seconds, the local form, and the same instant.
  EXPECT_EQ(localEpochIn("<+0330>-3:30"), "12600 1970-01-01T03:30:00+03:30 1\n");
  EXPECT_EQ(localEpochIn("UTC0"), "0 1970-01-01T00:00:00Z 1\n");
}

TEST(Vars, ChangesLieOverTheProcessBlockWithoutTouchingIt) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  env::Vars vars = env::Vars::FromProcess();
  EXPECT_EQ(vars.Get("PATH"), path);
  EXPECT_EQ(vars.Get("PAT"), "");  // a prefix of a name is not the name
  // Entries have the form NAME=value, but a lookup takes only a name, so one containing an equals
  // sign finds nothing.
  EXPECT_EQ(vars.Get("PATH=x"), "");
  vars.Set("PATH", "/opt/bin");
  vars.Set("QV_ONLY_HERE", " v ");
  vars.Unset("HOME");
  EXPECT_EQ(vars.Get("PATH"), "/opt/bin");
  EXPECT_EQ(vars.GetTrimmed("QV_ONLY_HERE"), "v");
  EXPECT_EQ(vars.Get("HOME"), "");
  EXPECT_EQ(std::getenv("PATH"), std::string(path));  // the process keeps its own
  EXPECT_EQ(std::getenv("QV_ONLY_HERE"), nullptr);
  // The copy is independent: the Set on the next line must not show through it.
  const env::Vars copy = vars;
  vars.Set("QV_ONLY_HERE", "later");
  EXPECT_EQ(copy.Get("QV_ONLY_HERE"), " v ");

  const std::vector<std::string> entries = copy.Entries();
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
  EXPECT_NE(std::find(entries.begin(), entries.end(), "PATH=/opt/bin"), entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), "QV_ONLY_HERE= v "), entries.end());
  // rfind with position 0 tests only the start of the entry. A variable that was unset must be
  // missing altogether, unlike B below, which is set to an empty value and stays as "B=".
  for (const auto& e : entries) EXPECT_NE(e.rfind("HOME=", 0), 0u) << e;

  // Built from a list, the object has no process block beneath it, so Entries holds exactly these
  // two.
  const env::Vars own{{"A", "1"}, {"B", ""}};
  EXPECT_EQ(own.Get("A"), "1");
  EXPECT_EQ(own.Entries(), (std::vector<std::string>{"A=1", "B="}));
  EXPECT_EQ(env::Vars{}.Entries(), std::vector<std::string>{});
}

// The last row is the one that tells the alphabets apart: the bits of \xfb\xff split into 62, 63
// and 60, and 62 and 63 are the two values written differently (+ and / against - and _).
TEST(Base64, EncodesAllFourVariants) {
  const struct {
    std::string data, standard, url, rawURL;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.standard);
    EXPECT_EQ(Base64Encode(c.data, Base64Alphabet::URL), c.url);
    // The final argument turns padding off; it has to match when decoding, as two lines below.
    EXPECT_EQ(Base64Encode(c.data, Base64Alphabet::URL, false), c.rawURL);
    EXPECT_EQ(Base64Decode(c.standard).value, c.data);
    EXPECT_EQ(Base64Decode(c.rawURL, Base64Alphabet::URL, false).value, c.data);
  }
}

// Zh== shows the unused bits: Z and h carry 011001 and 100001, the first eight bits make "f", and
// the remaining 0001 is ignored.
TEST(Base64, DecodesStrictlyWithinTheAlphabet) {
  const struct {
    const char* text;
    bool padded;
    std::optional<std::string> expected;  // nullopt: invalid
  } cases[] = {
      {"Zm9vYg==", true, "foob"},
      {"Zm9v\r\nYg==\n", true, "foob"},  // line breaks are ignored
      {"Zm9vYg", false, "foob"},
      {"Zh==", true, "f"},               // unused bits need not be zero
      {"Zm9vYg", true, std::nullopt},    // padding required
      {"Zm9vYg=", true, std::nullopt},
      {"Zm9vYg===", true, std::nullopt},
      {"Zm9vYg==", false, std::nullopt}, // padding refused
      {"Zm9vY", false, std::nullopt},    // one character cannot hold a byte
      {"Zg==Zg==", true, std::nullopt},  // nothing after the padding
      {"=Zg=", true, std::nullopt},
      {"-_8=", true, std::nullopt},      // URL alphabet in standard text
      {"Zm 9v", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const Result<std::string> r = Base64Decode(c.text, Base64Alphabet::Standard, c.padded);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.err.text();
      EXPECT_EQ(r.value, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
    }
  }
  EXPECT_FALSE(Base64Decode("+/8=", Base64Alphabet::URL).ok());
}

TEST(SHA256, KnownVectors) {
  const struct {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Bytes that end a C string must be digested too.
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    const Result<std::string> hex = SHA256Hex(c.in);
    ASSERT_TRUE(hex.ok()) << hex.err.text();
    // Cut to 60 characters so that a failure in the million-byte row does not flood the log.
    EXPECT_EQ(hex.value, c.hex) << c.in.substr(0, 60);
  }
  // Two lower-case digits per byte, leading zeros kept. The explicit length is needed because the
  // data starts with a zero byte.
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

TEST(SHA256, LibraryLoadedOnDemandGivesRawDigestsOrAClearError) {
  auto lib = Libcrypto::Open(kLibcryptoName);
  ASSERT_TRUE(lib.ok()) << lib.err.text();
  auto raw = lib.value->SHA256("abc");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(HexEncode(raw.value), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // A library that is not there, and one that lacks the digest functions.
  const struct {
    const char* soname;
    const char* wants;
  } failing[] = {
      {"libquorvel-no-such-crypto.so.9", "failed to load libquorvel-no-such-crypto.so.9: "},
      {"libz.so.1", "failed to load libz.so.1: a required function is missing"},
  };
  for (const auto& c : failing) {
    auto r = Libcrypto::Open(c.soname);
    ASSERT_FALSE(r.ok()) << c.soname;
    // Only the start is compared, because the text after the colon in the first row comes from the
    // system's loader.
    EXPECT_EQ(r.err.text().rfind(c.wants, 0), 0u) << r.err.text();
  }
}

TEST(Random, SecureBytesAndSeeds) {
  const Result<std::string> a = RandomBytes(32);
  const Result<std::string> b = RandomBytes(32);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a.value.size(), 32u);
  EXPECT_NE(a.value, b.value);
  // 32 bytes are 256 bits; at six bits a character that takes 43 characters without padding.
  EXPECT_EQ(Base64Encode(a.value, Base64Alphabet::URL, false).size(), 43u);
  // Every length comes back whole, including ones past a single read of the
  // kernel's source, and two long draws differ (two draws of one byte agree
  // one time in 256: only draws of 255 bytes and more are compared).
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{255}, std::size_t{257},
                              std::size_t{1} << 20}) {
    const Result<std::string> x = RandomBytes(n);
    const Result<std::string> y = RandomBytes(n);
    ASSERT_TRUE(x.ok() && y.ok()) << n;
    EXPECT_EQ(x.value.size(), n);
    EXPECT_EQ(y.value.size(), n);
    if (n >= 255) {
      EXPECT_NE(x.value, y.value) << n;
    }
  }
  // A megabyte of secure bytes is not mostly zeros.
  const std::string big = RandomBytes(std::size_t{1} << 20).value;
  // Uniform bytes would give about 2^20 / 256 = 4096 zeros; twice that is far beyond chance, yet a
  // buffer left partly unfilled would exceed it.
  EXPECT_LT(std::count(big.begin(), big.end(), '\0'), 8192);

  std::set<int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const int64_t v = RandomBelow(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen.insert(v);
  }
  // All ten values must turn up. The chance that 1000 fair draws miss one is around 10 * 0.9^1000,
  // so this does not fail at random.
  EXPECT_EQ(seen.size(), 10u);
  for (int i = 0; i < 1000; ++i) {
    const int64_t seed = RandomSeed();
    ASSERT_GE(seed, 0);
    // The upper bound is exclusive: the largest seed allowed is 2147483646.
    ASSERT_LT(seed, 2147483647);
  }
}

}  // namespace
}  // namespace quorvel::util
