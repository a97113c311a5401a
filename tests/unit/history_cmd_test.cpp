// The records of the history commands: prompt previews and the list and
// detail forms of an entry.
#include <gtest/gtest.h>

#include <string>

#include "commands/history.h"
#include "output/json.h"
#include "util/timefmt.h"

namespace quorvel::commands {
namespace {

// The 60-byte limit includes the three bytes of "...", so a cut keeps at most 57 bytes of the
// prompt. Text of exactly 60 bytes passes through unchanged.
TEST(TruncatePrompt, OneLineAndAtMostSixtyBytesOfWholeCharacters) {
  const std::string s57(57, 'a');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Line breaks are joined before the length is measured, and a CRLF becomes one space. With 56
  // letters the euro sign fills bytes 57 to 59, so a cut at 57 would split it and falls back to
  // 56. With 54 letters it ends exactly at 57 and stays.
  const Case cases[] = {
      {"60 bytes whole", std::string(60, 'x'), std::string(60, 'x')},
      {"61 bytes cut to 57", std::string(61, 'x'), std::string(57, 'x') + "..."},
      {"line breaks", "a\r\nb\nc\rd", "a b cd"},
      {"breaks count after the join", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\nyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy",
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx yyyyyyyyyyyyyyyyyyyyyyyyyy..."},
      {"cut inside a character backs off", std::string(56, 'a') + euro + "tail", std::string(56, 'a') + "..."},
      {"character ending at 57 stays", std::string(54, 'a') + euro + "tail", std::string(54, 'a') + euro + "..."},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncatePrompt(c.in, 60), c.want) << c.name;
}

TEST(HistoryRecords, ListItemAndDetailKeysAndOmissions) {
  history::Entry e;
  e.id = "j1";
  e.type = "image";
  e.model = "m";
  e.prompt = std::string(70, 'p');
  // A zero seed must still be printed, unlike the empty file, url and parameters, which are left
  // out.
  e.seed = 0;
  e.status = "pending";
  e.error = "shown in the detail only";
  // The printed time keeps the wall clock of its own offset, 14:29:48 rather than 12:29:48 UTC,
  // and drops the half second.
  e.created_at = util::ParseRFC3339("2026-06-17T14:29:48.5+02:00").value;
  EXPECT_EQ(output::EncodeJSON(historyListItem(e), false),
            R"({"id":"j1","type":"image","model":"m","prompt":")" + std::string(57, 'p') +
                R"(...","seed":0,"status":"pending","created_at":"2026-06-17 14:29:48"})");
  EXPECT_EQ(output::EncodeJSON(historyEntryDetail(e), false),
            R"({"id":"j1","type":"image","model":"m","prompt":")" + e.prompt +
                R"(","seed":0,"status":"pending","error":"shown in the detail only",)"
                    R"("created_at":"2026-06-17 14:29:48"})");

  e.file = "/f.png";
  e.url = "https://u";
  e.duration_ms = 12;
  // Keys are given out of order to show that the output sorts them, and that angle brackets are
  // escaped.
  e.parameters = {{"z", 1}, {"a", "<b>"}};
  e.created_at = util::Time{};
  EXPECT_EQ(output::EncodeJSON(historyEntryDetail(e), false),
            R"({"id":"j1","type":"image","model":"m","prompt":")" + e.prompt +
                R"(","seed":0,"parameters":{"a":"\u003cb\u003e","z":1},"status":"pending","file":"/f.png",)"
                R"("url":"https://u","error":"shown in the detail only","duration_ms":12,)"
                    R"("created_at":"0001-01-01 00:00:00"})");
  // The list form also carries the file once one is set.
  EXPECT_EQ(historyListItem(e)["file"], "/f.png");
}

}  // namespace
}  // namespace quorvel::commands
