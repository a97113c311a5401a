// The progress line: drawn on the error stream only when it is a terminal,
// and handed to the run's progress receiver whether or not it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/job/progress.h"
#include "unit/handler_harness.h"

namespace {

struct ProgressCase {
  const char* name;
  bool terminal;
  bool receiver;
  std::string drawn;  // what the error stream gets
};

TEST(ProgressLine, DrawnOnATerminalAndHandedToTheReceiverEitherWay) {
  const std::vector<ProgressCase> cases = {
      {"terminal, no receiver", true, false, "\r\033[Kjob a: running\r\033[K"},
      {"terminal and receiver", true, true, "\r\033[Kjob a: running\r\033[K"},
      {"receiver only", false, true, ""},
      {"neither", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* err = std::tmpfile();
    quorvel::commands::Factory f;
    f.io.err = err;
    f.io.errIsTTY = c.terminal;
    std::vector<std::string> received;
    if (c.receiver) f.OnProgress = [&](const std::string& text) { received.push_back(text); };
    {
      quorvel::commands::ProgressLine line(f);
      EXPECT_EQ(line.enabled(), c.terminal || c.receiver);
      line.Show("job a: running");
    }  // cleared when it goes
    EXPECT_EQ(qvunit::readStream(err), c.drawn);
    EXPECT_EQ(received, c.receiver ? std::vector<std::string>{"job a: running"} : std::vector<std::string>{});
    std::fclose(err);
  }
}

}  // namespace

// The status lines of a wait whose error stream is no terminal: one at each
// change of status, and while it stays, one when a minute has passed since
// the last line (59 s: none yet; 60 s: one; then a minute from that line).
TEST(StatusLog, ALineAtEachChangeAndAtMostOneAMinuteOtherwise) {
  using std::chrono::milliseconds;
  struct Poll {
    const char* status;
    int64_t ms;
    std::string line;  // "" : none
  };
  const std::vector<Poll> polls = {
      {"pending", 0, "job j: pending, 0s"},         // the first poll
      {"pending", 5000, ""},
      {"running", 10000, "job j: running, 10s"},    // a change
      {"running", 69999, ""},                       // 59.999 s after the last line
      {"running", 70000, "job j: running, 1m10s"},  // a minute after it
      {"running", 100000, ""},
      {"running", 129999, ""},
      {"running", 130000, "job j: running, 2m10s"},
      {"succeeded", 130500, "job j: succeeded, 2m10s"},  // a change at once
  };
  quorvel::commands::StatusLog log;
  for (const auto& p : polls) {
    EXPECT_EQ(log.OnPoll("j", p.status, milliseconds(p.ms)), p.line) << p.status << " at " << p.ms;
  }
  // An empty status reads "unknown".
  quorvel::commands::StatusLog fresh;
  EXPECT_EQ(fresh.OnPoll("j", "", milliseconds(0)), "job j: unknown, 0s");
}
