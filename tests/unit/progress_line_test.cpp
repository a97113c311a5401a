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
