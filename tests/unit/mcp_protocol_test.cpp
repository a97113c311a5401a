// The MCP server's protocol pieces in-process: the message decoder, version
// negotiation, the line reader, tool schemas and argument mapping, and whole
// sessions through Serve whose answers need no service.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "commands/mcp/server.h"
#include "commands/mcp/tools.h"
#include "mcp/jsonrpc.h"
#include "mcp/lines.h"
#include "unit/fake_transport.h"
#include "unit/handler_harness.h"
#include "unit/mcp_session.h"

namespace {

namespace rpc = quorvel::mcp;
namespace tools = quorvel::commands::mcp;
using nlohmann::json;
using qvunit::LiveSession;
using qvunit::serve;

// ---- decoding ------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::string line;
  int code;          // 0: decodes
  // The id has to come back even for a refused line when it could be read: "no jsonrpc" still
  // expects 4 and "method not a string" expects 5. Null stands for an absent id and for one of a
  // type that is no id, such as 1.5 or true.
  json id;           // the id the answer carries
  // Compared only for rows that decode, so refused rows and plain requests can leave it out.
  rpc::Kind kind = rpc::Kind::Request;
};

// Three outcomes are kept apart: text that is not acceptable JSON gives kParseError, JSON that is
// not an acceptable message gives kInvalidRequest, and the rest decodes to a request, a
// notification or a response. A row with code 0 checks the decoded kind and id, the others the
// error code, the id and a non-empty text.
TEST(McpDecode, EachLineDecodesOrNamesItsError) {
  // Balanced brackets, so only the depth of 65 can make this line fail. It is expected as a parse
  // error, whereas a shallow array (the batch row) gets as far as kInvalidRequest.
  const std::string deep65 = std::string(65, '[') + std::string(65, ']');
  // Exactly at the depth limit: the message object and its params object are two levels, and the
  // 62 arrays inside make 64. Anyone adding a level around them must take one array away.
  const std::string deep64 = R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":)" + std::string(62, '[') +
                             std::string(62, ']') + "}}";
  const std::vector<DecodeCase> cases = {
      {"request", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 0, 7},
      {"string id", R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})", 0, "a-1"},
      {"carriage return", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r", 0, 1},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 0, nullptr,
       rpc::Kind::Notification},
      {"response", R"({"jsonrpc":"2.0","id":3,"result":{}})", 0, 3, rpc::Kind::Response},
      {"error response", R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"x"}})", 0, 3, rpc::Kind::Response},
      {"64 levels", deep64, 0, 1},
      {"not json", "{not json", rpc::kParseError, nullptr},
      {"empty object text", "", rpc::kParseError, nullptr},
      {"65 levels", deep65, rpc::kParseError, nullptr},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", rpc::kInvalidRequest, nullptr},
      {"number", "5", rpc::kInvalidRequest, nullptr},
      {"no jsonrpc", R"({"id":4,"method":"ping"})", rpc::kInvalidRequest, 4},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":4,"method":"ping"})", rpc::kInvalidRequest, 4},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", rpc::kInvalidRequest, nullptr},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", rpc::kInvalidRequest, nullptr},
      {"bool id", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", rpc::kInvalidRequest, nullptr},
      {"method not a string", R"({"jsonrpc":"2.0","id":5,"method":3})", rpc::kInvalidRequest, 5},
      {"params an array", R"({"jsonrpc":"2.0","id":5,"method":"ping","params":[1]})", rpc::kInvalidRequest, 5},
      {"neither method nor result", R"({"jsonrpc":"2.0","id":5})", rpc::kInvalidRequest, 5},
      {"result without id", R"({"jsonrpc":"2.0","result":{}})", rpc::kInvalidRequest, nullptr},
  };
  // A failed ASSERT leaves the whole test, so the rows after it are not run. The trace names the
  // row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::Decoded d = rpc::Decode(c.line);
    if (c.code == 0) {
      ASSERT_TRUE(d.ok) << d.error;
      EXPECT_EQ(d.message.kind, c.kind);
      EXPECT_EQ(d.message.id, c.id);
    } else {
      // A refused line carries its id on the Decoded itself, not in its message, because there may
      // be no message to take it from.
      ASSERT_FALSE(d.ok);
      EXPECT_EQ(d.code, c.code);
      EXPECT_EQ(d.id, c.id);
      EXPECT_FALSE(d.error.empty());
    }
  }
}

TEST(McpDecode, ParamsAndMethodAreKept) {
  rpc::Decoded d = rpc::Decode(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.message.method, "tools/call");
  // A braced list of pairs whose first halves are strings becomes a JSON object in nlohmann::json,
  // so this is {"name":"x"} and not an array.
  EXPECT_EQ(d.message.params, json({{"name", "x"}}));
}

TEST(McpVersion, TheClientsVersionWhenSpokenElseTheNewest) {
  // Each version the server speaks is given back as asked for, even when it is not the newest.
  for (const char* v : {"2025-11-25", "2025-06-18", "2025-03-26"}) EXPECT_EQ(rpc::NegotiateVersion(v), v);
  // Versions are matched exactly, not by order: 2025-06-19 lies between two spoken ones and still
  // falls to the newest, as do an older one, a later one and an empty string.
  for (const char* v : {"2024-11-05", "", "2025-06-19", "2026-01-01"})
    EXPECT_EQ(rpc::NegotiateVersion(v), "2025-11-25");
}

TEST(McpEncode, LinesAreOneCompactLineEach) {
  // One message is one line, so a line feed inside the text must leave as the two characters \n.
  // Written raw, it would split the answer in two for the client. An unknown id is written as
  // null, not left out.
  EXPECT_EQ(rpc::ErrorLine(nullptr, rpc::kParseError, "bad\nline"),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"bad\\nline\"}}\n");
  // The id keeps its JSON type, so a string stays quoted. The result has to be made with
  // Json::object(), since a default Json would be null and not {}.
  EXPECT_EQ(rpc::ResultLine("x", quorvel::output::Json::object()),
            "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":{}}\n");
}

// ---- the line reader -----------------------------------------------------------------

// A pipe whose write end a test fills; closed ends are -1.
struct Pipe {
  int fds[2] = {-1, -1};
  // EXPECT and not ASSERT, because a fatal assertion returns from its function and GoogleTest does
  // not allow that in a constructor.
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  // Closes what is still open. An end already closed by closeWrite is -1 and is passed over, since
  // its number may by then belong to another descriptor.
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Writes all of s, going on after a partial write. It blocks while the pipe is full, so text
  // larger than the pipe holds must be written from a thread other than the one that reads. The
  // ASSERT leaves only this function, not the calling test.
  void write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(fds[1], s.data() + off, s.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  // Once the write end is closed, the reader gets end of file after the bytes still in the pipe.
  // Without this call a reader at the end of the data would wait on. The destructor relies on the
  // -1 set here.
  void closeWrite() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

// With a limit of 100, the line of 100 a's passes, while 101 b's and 300 c's each give a single
// TooLong and reading goes on at the line after them. The line feed does not count towards the
// limit, and a last line without one is still a line.
TEST(McpLineReader, LinesUpToTheLimitPassAndLongerOnesAreSkippedOnce) {
  constexpr size_t kMax = 100;
  Pipe p;
  rpc::LineReader r(p.fds[0], -1, kMax);
  // Written from a second thread, so the test does not depend on the pipe taking all the text
  // before the reader starts.
  std::thread writer([&] {
    p.write("first\n" + std::string(kMax, 'a') + "\n" + std::string(kMax + 1, 'b') + "\nafter\n" +
            std::string(3 * kMax, 'c') + "\nlast without newline");
    p.closeWrite();
  });
  std::string line;
  using S = rpc::LineReader::Status;
  ASSERT_EQ(r.Next(line), S::Line);
  EXPECT_EQ(line, "first");
  ASSERT_EQ(r.Next(line), S::Line);
  EXPECT_EQ(line, std::string(kMax, 'a'));
  EXPECT_EQ(r.Next(line), S::TooLong);
  ASSERT_EQ(r.Next(line), S::Line);
  EXPECT_EQ(line, "after");
  EXPECT_EQ(r.Next(line), S::TooLong);
  ASSERT_EQ(r.Next(line), S::Line);
  EXPECT_EQ(line, "last without newline");
  // End comes only after the unfinished last line has been handed out, and only because the writer
  // closed its end.
  EXPECT_EQ(r.Next(line), S::End);
  writer.join();
}

// A line of exactly the limit is a line, one byte more is too long, also
// when its bytes come in many writes and its line feed only after the reader
// has taken every one of them and waits for more (the limit reached with no
// line feed in sight yet is no overflow). Both the server's 16 MiB and a
// limit of one read chunk.
TEST(McpLineReader, TheLimitHoldsWhenTheLineFeedComesLast) {
  for (const size_t limit : {rpc::kMaxLineBytes, size_t{64} * 1024}) {
    SCOPED_TRACE(limit);
    Pipe p;
    rpc::LineReader r(p.fds[0], -1, limit);
    // Waits until the reader has drained the pipe, then a moment more so it
    // sits in its wait for input.
    auto drained = [&] {
      // FIONREAD tells how many bytes are still unread in the pipe. The starting value only
      // matters if the call were to leave it unset, as each pass asks before it looks. The loop
      // also ends if the ioctl fails, so it cannot hang on an error.
      int queued = 1;
      while (::ioctl(p.fds[0], FIONREAD, &queued) == 0 && queued > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    std::thread writer([&] {
      // Two lines in turn: one of exactly the limit, which must pass, and one a byte longer, which
      // must not. Both end in a line feed sent on its own after the pipe is empty.
      for (const size_t size : {limit, limit + 1}) {
        // 4113 bytes, an odd size on purpose of the boundaries: writes do not line up with 4096 or
        // with the limit. For the limit of 65536 that makes fifteen whole pieces and a last one of
        // 3841 bytes.
        const std::string piece(4096 + 17, 'x');
        size_t sent = 0;
        while (sent < size) {
          const size_t n = std::min(piece.size(), size - sent);
          p.write(piece.substr(0, n));
          sent += n;
        }
        drained();
        p.write("\n");
      }
      p.write("after\n");
      p.closeWrite();
    });
    std::string line;
    using S = rpc::LineReader::Status;
    ASSERT_EQ(r.Next(line), S::Line);
    // Size and content are both checked, so a chunk lost, repeated or mixed with the line feed
    // while the line was put together would show.
    EXPECT_EQ(line.size(), limit);
    EXPECT_EQ(line.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(r.Next(line), S::TooLong);
    ASSERT_EQ(r.Next(line), S::Line);
    EXPECT_EQ(line, "after");
    EXPECT_EQ(r.Next(line), S::End);
    writer.join();
  }
}

// The 40 bytes fit in the pipe, so no writer thread is needed. With no line feed to skip to, the
// reader must report TooLong once and then End, and must not hand out the remaining bytes as a
// last line the way it does for a short one.
TEST(McpLineReader, AnOversizedLineAtTheEndIsNotReadAsALine) {
  Pipe p;
  rpc::LineReader r(p.fds[0], -1, 10);
  p.write(std::string(40, 'x'));
  p.closeWrite();
  std::string line;
  EXPECT_EQ(r.Next(line), rpc::LineReader::Status::TooLong);
  EXPECT_EQ(r.Next(line), rpc::LineReader::Status::End);
}

TEST(McpLineReader, AnInputThatCannotBeReadEndsIt) {
  // A directory polls as readable and fails every read (EISDIR): the reader
  // takes that as the end, instead of trying again for ever.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  rpc::LineReader r(dir, -1, 100);
  std::string line;
  EXPECT_EQ(r.Next(line), rpc::LineReader::Status::End);
  ::close(dir);
}

TEST(McpLineReader, TheWakeDescriptorInterruptsAWait) {
  // The input pipe stays empty and its write end stays open, so nothing but the wake byte can end
  // the wait. The byte is written before Next is called, which shows that a wake sent early is not
  // lost.
  Pipe input, wake;
  rpc::LineReader r(input.fds[0], wake.fds[0], 100);
  wake.write("x");
  std::string line;
  EXPECT_EQ(r.Next(line), rpc::LineReader::Status::Woken);
}

// ---- tools -----------------------------------------------------------------------

class McpTools : public ::testing::Test {
 protected:
  // Runs before each test, so every one has its own run, command tree and tool list. The order
  // matters: the tree is built from the run's factory and the list from the tree.
  void SetUp() override {
    root_ = quorvel::commands::BuildTree(run_.factory());
    list_ = tools::BuildTools(*root_);
  }
  // Gives a reference into list_, valid as long as list_ is not changed. An unknown name is
  // recorded as a failure and the first tool is returned, so that the caller still has something
  // to work with. The list must not be empty for that.
  const tools::Tool& tool(const std::string& name) {
    for (const auto& t : list_) {
      if (t.name == name) return t;
    }
    ADD_FAILURE() << "no tool " << name;
    return list_.front();
  }
  // Members are destroyed in reverse order: the list first, then the tree it was built from, then
  // the run whose factory made the tree. Keep this order of declaration.
  qvunit::InProcess run_;
  std::unique_ptr<quorvel::cli::Command> root_;
  std::vector<tools::Tool> list_;
};

// What a model sees of every tool (name, title, description, input schema,
// annotations) is pinned by tests/mcp/tools.snapshot.json, so any change to
// it shows in review. After a deliberate change, write the file afresh with
//   QV_UPDATE_TOOL_SNAPSHOT=1 build/unit_tests --gtest_filter=McpTools.TheToolListIsTheSnapshot
// and read its diff.
TEST_F(McpTools, TheToolListIsTheSnapshot) {
  quorvel::output::Json list = quorvel::output::Json::array();
  for (const auto& t : list_) list.push_back(t.definition);
  std::string now = quorvel::output::EncodeJSON(list, true) + "\n";
  // Defaults under the home directory (scrape's output-dir) name the run's
  // private home; the snapshot shows them under the agent runtime's, /root.
  for (size_t at; (at = now.find(run_.home())) != std::string::npos;) now.replace(at, run_.home().size(), "/root");
  const std::string file = qvunit::toolSnapshotPath();
  // An empty value counts as not set. After writing, the test goes on to read the file back and
  // compare it, so an update run also checks that the file was written whole.
  if (const char* update = std::getenv("QV_UPDATE_TOOL_SNAPSHOT"); update != nullptr && *update != '\0') {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr) << file;
    std::fwrite(now.data(), 1, now.size(), f);
    std::fclose(f);
  }
  std::FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr) << file;
  std::string pinned;
  char buf[65536];
  // Appends by the count fread returns, so a short last block adds no leftover bytes from the
  // buffer. A count of 0 ends the loop.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) pinned.append(buf, n);
  std::fclose(f);
  EXPECT_EQ(now, pinned) << "the tool list changed; refresh " << file << " as the comment above says";
}

// What the snapshot cannot say: the rules every description and argument
// keeps, whatever a command's help says.
TEST_F(McpTools, DescriptionsAreWrittenForAModel) {
  for (const auto& t : list_) {
    SCOPED_TRACE(t.name);
    const std::string d = t.definition["description"];
    // What it does, when, what next: a few sentences, every command named
    // by its tool name.
    EXPECT_GE(std::count(d.begin(), d.end(), '.'), 2) << d;
    EXPECT_EQ(d.find('{'), std::string::npos) << d;
    // The space after the name matters: it catches a command written out as a command line, which
    // a model cannot run, and leaves a plain mention of the program followed by punctuation alone.
    EXPECT_EQ(d.find("quorvel "), std::string::npos) << d;
    // Positionals must explain themselves: the word "argument" is barred, and the text has to be
    // more than eight characters longer than the name. For job-id, six characters, that means at
    // least 15.
    for (const auto& p : t.positionals) {
      const std::string a = t.definition["inputSchema"]["properties"][p.name]["description"];
      EXPECT_EQ(a.find("argument"), std::string::npos) << p.name << ": " << a;
      EXPECT_GT(a.size(), p.name.size() + 8) << p.name << ": " << a;
      EXPECT_EQ(a.find('{'), std::string::npos) << a;
    }
    // Compared as equal truth values, so it holds both ways: a long-running tool must mention
    // answer-within and take it, and a quick tool must do neither.
    EXPECT_EQ(d.find("answer-within") != std::string::npos, t.longRunning) << d;
    EXPECT_EQ(t.definition["inputSchema"]["properties"].contains(tools::kAnswerWithinArg), t.longRunning);
  }
  // `image models` is a tool of its own, not a part of `image`.
  EXPECT_EQ(tool("image").definition["description"].get<std::string>().find("list image models"), std::string::npos);
  // The whole array is compared, so the prompt is required and nothing else is.
  EXPECT_EQ(tool("image").definition["inputSchema"]["required"], quorvel::output::Json::array({"prompt"}));
  EXPECT_EQ(tool("video").definition["inputSchema"]["required"], quorvel::output::Json::array({"prompt"}));
}

TEST_F(McpTools, ToolsetsAreCommandFamilies) {
  auto names = [](const std::vector<tools::Tool>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.name);
    return out;
  };
  // An empty selection means all tools, not none.
  auto all = tools::SelectTools(list_, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value.size(), list_.size());
  // A toolset is every tool of its family (the first word of its command),
  // in the order of the whole list.
  auto some = tools::SelectTools(list_, {"job", "image"});
  ASSERT_TRUE(some.ok());
  std::vector<std::string> family;
  for (const auto& t : list_) {
    // "job_wait_many" gives "job". A name without an underscore, such as "layers", is kept whole,
    // because find then returns npos and substr takes everything.
    const std::string first = t.name.substr(0, t.name.find('_'));
    if (first == "job" || first == "image") family.push_back(t.name);
  }
  // The order is that of the full list, although "job" was asked for before "image".
  EXPECT_EQ(names(some.value), family);
  EXPECT_EQ(std::count(family.begin(), family.end(), "image_models"), 1);
  EXPECT_EQ(std::count(family.begin(), family.end(), "job_wait_many"), 1);
  EXPECT_EQ(std::count(family.begin(), family.end(), "video"), 0);
  auto one = tools::SelectTools(list_, {"layers"});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(names(one.value), std::vector<std::string>{"layers"});
  // A near miss, the name of a single tool, an empty name and a command that is no tool. Each is
  // paired with the valid "job" to show that one bad name refuses the whole selection.
  for (const char* bad : {"jobs", "job_wait", "", "login"}) {
    auto r = tools::SelectTools(list_, {"job", bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.err.text().find("unknown toolset \"" + std::string(bad) + "\""), std::string::npos) << r.err.text();
    EXPECT_NE(r.err.text().find("image, video, job, models, history, canvas, scrape, layers"), std::string::npos);
  }
}

struct CallCase {
  const char* line;
  json call;          // null: not a tool call
};

TEST_F(McpTools, AFollowUpLineIsTheToolCallItStandsFor) {
  // The rows show how a line is read. Words are split with shell quoting, so it'\''s becomes it's.
  // A short flag becomes its long name (-o is "output"), and "--" ends the flags, which lets -gen
  // be a job id. Values take the type the tool asks for: 20 is a number, 1m stays a string. A flag
  // that repeats and a variadic positional become arrays.
  const std::vector<CallCase> cases = {
      {"quorvel job status gen_1", {{"tool", "job_status"}, {"arguments", {{"job-id", "gen_1"}}}}},
      {"quorvel job download gen_1 -o ./image-gen_1.png --overwrite",
       {{"tool", "job_download"},
        {"arguments", {{"output", "./image-gen_1.png"}, {"overwrite", true}, {"job-id", "gen_1"}}}}},
      {"quorvel job wait gen_1 --download -o './my dir/it'\\''s.png' --overwrite",
       {{"tool", "job_wait"},
        {"arguments",
         {{"download", true}, {"output", "./my dir/it's.png"}, {"overwrite", true}, {"job-id", "gen_1"}}}}},
      {"quorvel job wait --download -o x.png -- '-gen'",
       {{"tool", "job_wait"}, {"arguments", {{"download", true}, {"output", "x.png"}, {"job-id", "-gen"}}}}},
      {"quorvel job list --offset 20 --limit 10 --status running",
       {{"tool", "job_list"}, {"arguments", {{"offset", 20}, {"limit", 10}, {"status", "running"}}}}},
      {"quorvel history pending --sync", {{"tool", "history_pending"}, {"arguments", {{"sync", true}}}}},
      {"quorvel job wait-many a \"b c\" --timeout=1m",
       {{"tool", "job_wait_many"}, {"arguments", {{"timeout", "1m"}, {"job-id", {"a", "b c"}}}}}},
      {"quorvel image models", {{"tool", "image_models"}, {"arguments", json::object()}}},
      {"quorvel canvas update o1 --x 1.5 --set a=1 --set b=2",
       {{"tool", "canvas_update"}, {"arguments", {{"x", 1.5}, {"set", {"a=1", "b=2"}}, {"object-id", "o1"}}}}},
      // Not a call of a tool: another program, a command that is no tool, a
      // flag the tool has not, a value of the wrong type, a quote left open.
      {"jq .data", nullptr},
      {"quorvel login", nullptr},
      {"quorvel job status", nullptr},
      {"quorvel job status a b", nullptr},
      {"quorvel job download gen_1 --colour red", nullptr},
      {"quorvel job list --limit ten", nullptr},
      {"quorvel job list --limit 99999999999999999999", nullptr},
      {"quorvel job download gen_1 -o", nullptr},
      {"quorvel job download 'gen_1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = tools::ToolCallOf(list_, c.line);
    if (c.call.is_null()) {
      EXPECT_FALSE(r.ok()) << r.value.dump();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.err.text();
    // The result keeps its keys in order, while plain json sorts them. Converting first makes this
    // a comparison of content, whatever order the arguments were put in.
    EXPECT_EQ(json(r.value), c.call);
    // The call it stands for is one the tool takes.
    auto line = tools::CommandLine(tool(c.call["tool"]), json(r.value["arguments"]));
    EXPECT_TRUE(line.ok()) << line.err.text();
  }
}

TEST_F(McpTools, NextCallsGoBesideTheFollowUpLines) {
  using OJson = quorvel::output::Json;
  // Three lines ending in _command, with another key after them, so that the place where "next"
  // goes in can be told apart from the end of the document.
  OJson started = OJson::parse(R"({"success":true,"job_id":"g","check_command":"quorvel job status g",)"
                               R"("wait_command":"quorvel job wait g --download -o ./v-g.mp4 --overwrite",)"
                               R"("sync_command":"quorvel history pending --sync","model":"m"})");
  OJson with = tools::WithNextCalls(list_, started);
  std::vector<std::string> keys;
  for (const auto& [k, v] : with.items()) keys.push_back(k);
  // "next" goes straight after the last of the command lines and before "model". The order of the
  // other keys is unchanged.
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "job_id", "check_command", "wait_command", "sync_command",
                                            "next", "model"}));
  // One call for each line, in the order of the lines: check, wait, sync.
  ASSERT_EQ(with["next"].size(), 3u);
  EXPECT_EQ(with["next"][1]["tool"], "job_wait");
  EXPECT_EQ(json(with["next"][1]["arguments"]),
            json({{"download", true}, {"output", "./v-g.mp4"}, {"overwrite", true}, {"job-id", "g"}}));
  EXPECT_EQ(with["next"][2]["tool"], "history_pending");

  // In an envelope, beside the lines in data; a line that is no tool call
  // is left out.
  OJson listed = OJson::parse(R"({"success":true,"data":{"has_more":true,)"
                              R"("next_command":"quorvel job list --offset 10 --limit 10","x_command":"rm -rf /"}})");
  OJson page = tools::WithNextCalls(list_, listed);
  EXPECT_FALSE(page.contains("next"));
  // Of the two lines only next_command names a tool. The other is left out of "next" and does not
  // make the whole list fail.
  ASSERT_EQ(page["data"]["next"].size(), 1u);
  EXPECT_EQ(page["data"]["next"][0]["tool"], "job_list");

  // Without a toolset's tools, no call of them.
  auto jobOnly = tools::SelectTools(list_, {"job"});
  ASSERT_TRUE(jobOnly.ok());
  // The check and wait lines belong to the job family. The sync line is a history call, so with
  // only job tools on offer it gets no entry.
  EXPECT_EQ(tools::WithNextCalls(jobOnly.value, started)["next"].size(), 2u);
  auto canvasOnly = tools::SelectTools(list_, {"canvas"});
  ASSERT_TRUE(canvasOnly.ok());
  // When no line can be turned into a call, the document comes back equal to what went in, without
  // an empty "next".
  EXPECT_EQ(tools::WithNextCalls(canvasOnly.value, started), started);
  // Nothing to add, or a "next" already there: unchanged.
  for (const char* text : {R"({"success":true,"data":{"status":"running"}})",
                           R"({"success":true,"next":1,"check_command":"quorvel job status g"})", "[1]"}) {
    // The three texts are a document without command lines, one whose own "next" must not be
    // replaced although it has a line to add, and one that is an array and so has no keys at all.
    OJson doc = OJson::parse(text);
    EXPECT_EQ(tools::WithNextCalls(list_, doc), doc) << text;
  }
}

TEST_F(McpTools, AnnotationsAndLanesFollowWhatEachCommandDoes) {
  // Read-only: changes nothing on the service or on disk. Destructive: may
  // remove or overwrite what was there (deletes, edits, files written over
  // with overwrite). Long: waits or transfers, in the lane of its own.
  const std::set<std::string> readOnly = {"image_models", "video_models",  "job_status",   "job_list",
                                          "models_list",  "models_info",   "models_params", "history_list",
                                          "history_get",  "canvas_inspect"};
  const std::set<std::string> destructive = {"job_wait",       "job_wait_many", "job_download", "canvas_download",
                                             "canvas_update",  "canvas_delete", "scrape",       "layers"};
  // These are the destructive tools without canvas_update and canvas_delete, which change things
  // but do not wait or transfer.
  const std::set<std::string> longRunning = {"job_wait", "job_wait_many", "job_download", "canvas_download",
                                             "scrape",   "layers"};
  // Goes over the real list, so a new tool is checked as well. If it is in none of the three sets,
  // it is expected to be a quick tool that writes but destroys nothing, and it must be added to
  // the sets it belongs in.
  for (const auto& t : list_) {
    SCOPED_TRACE(t.name);
    const auto& a = t.definition["annotations"];
    EXPECT_EQ(a["readOnlyHint"], readOnly.count(t.name) == 1);
    // A read-only tool must leave destructiveHint out altogether. Every other tool must state it,
    // also when it is false.
    if (readOnly.count(t.name)) {
      EXPECT_FALSE(a.contains("destructiveHint"));
    } else {
      EXPECT_EQ(a["destructiveHint"], destructive.count(t.name) == 1);
    }
    EXPECT_EQ(t.longRunning, longRunning.count(t.name) == 1);
  }
}

struct LineCase {
  const char* name;
  const char* tool;
  json args;
  // Being empty is what marks a row as refused, so a row expected to pass can never have an empty
  // line here.
  std::vector<std::string> line;  // empty: refused
  std::string error;              // a part of the refusal's text
};

// A flag becomes one word, --name=value, so a value with spaces or a leading dash cannot be taken
// for something else. Then comes "--", also when nothing follows it, and then the positionals. The
// flags do not follow the keys of the arguments: plain json sorts those, which would put download
// before timeout, yet --timeout comes first.
TEST_F(McpTools, ArgumentsBecomeTheCommandLineOrARefusalNamingThem) {
  // Some rows turn on exact values. 3.0 is passed as 3, but 2.5 is refused, and so is
  // 9223372036854775808.0, which is 2^63 and one more than int64 holds. A null argument counts as
  // absent. A blank video prompt passes only if "set" holds something, so {} and null do not help.
  // The strings with a NUL give their length, because otherwise construction would stop at the NUL
  // and the case would test nothing.
  const std::vector<LineCase> cases = {
      {"positional and flags",
       "job_wait",
       {{"job-id", "j1"}, {"timeout", "90s"}, {"download", true}, {"output", "a b.png"}},
       {"job", "wait", "--timeout=90s", "--download=true", "--output=a b.png", "--", "j1"},
       ""},
      {"false is passed as written",
       "job_wait",
       {{"job-id", "j1"}, {"download", false}},
       {"job", "wait", "--download=false", "--", "j1"},
       ""},
      {"a value like a flag stays a value",
       "job_status",
       {{"job-id", "--help"}},
       {"job", "status", "--", "--help"},
       ""},
      {"no arguments", "job_list", nullptr, {"job", "list", "--"}, ""},
      {"null is absent", "job_list", {{"limit", nullptr}}, {"job", "list", "--"}, ""},
      {"integer", "job_list", {{"limit", 3}}, {"job", "list", "--limit=3", "--"}, ""},
      {"integral float is an integer", "job_list", {{"limit", 3.0}}, {"job", "list", "--limit=3", "--"}, ""},
      {"enum value", "job_list", {{"status", "failed"}}, {"job", "list", "--status=failed", "--"}, ""},
      {"number",
       "canvas_update",
       {{"object-id", "o"}, {"x", 1.5}, {"y", 2}},
       {"canvas", "update", "--x=1.5", "--y=2", "--", "o"},
       ""},
      {"repeated flag",
       "image",
       {{"prompt", "p"}, {"ref", {"a.png", "b.png"}}},
       {"image", "--ref=a.png", "--ref=b.png", "--", "p"},
       ""},
      {"variadic", "job_wait_many", {{"job-id", {"a", "b"}}}, {"job", "wait-many", "--", "a", "b"}, ""},
      {"unknown argument", "job_status", {{"job-id", "j"}, {"jobid", "j"}}, {}, "unknown argument \"jobid\""},
      {"missing positional", "job_status", json::object(), {}, "missing required argument \"job-id\""},
      {"empty variadic", "job_wait_many", {{"job-id", json::array()}}, {}, "missing required argument \"job-id\""},
      {"missing required flag", "canvas_arrange", {{"object-id", "o"}}, {}, "missing required argument \"to\""},
      {"string for integer", "job_list", {{"limit", "3"}}, {}, "argument \"limit\" must be an integer"},
      {"fraction for integer", "job_list", {{"limit", 2.5}}, {}, "argument \"limit\" must be an integer"},
      {"integer past int64", "job_list", {{"limit", 9223372036854775808.0}}, {}, "\"limit\" must be an integer"},
      {"string for boolean", "job_wait", {{"job-id", "j"}, {"download", "true"}}, {}, "\"download\" must be a boolean"},
      {"number for string", "job_status", {{"job-id", 5}}, {}, "argument \"job-id\" must be a string"},
      {"string for number", "canvas_update", {{"object-id", "o"}, {"x", "1"}}, {}, "\"x\" must be a number"},
      {"bad duration", "job_wait", {{"job-id", "j"}, {"timeout", "5 minutes"}}, {}, "\"timeout\" must be a duration"},
      {"out of choices", "job_list", {{"status", "done"}}, {}, "\"status\" must be one of: pending, running"},
      {"string for array", "image", {{"ref", "a.png"}}, {}, "\"ref\" must be an array of strings"},
      {"number in array", "job_wait_many", {{"job-id", {"a", 1}}}, {}, "\"job-id\" must be an array of strings"},
      {"arguments not an object", "job_list", json::array(), {}, "arguments must be an object"},
      // A blank prompt would print the command's help as a success.
      {"blank prompt", "image", {{"prompt", " "}}, {}, "\"prompt\" must not be blank"},
      {"video without a prompt", "video", json::object(), {}, "missing required argument \"prompt\""},
      {"blank video prompt", "video", {{"prompt", ""}}, {}, "\"prompt\" must not be blank without \"set\""},
      {"blank video prompt, empty set", "video", {{"prompt", ""}, {"set", " {} "}}, {}, "must not be blank"},
      {"blank video prompt, null set", "video", {{"prompt", ""}, {"set", "null"}}, {}, "must not be blank"},
      {"blank video prompt with input in set",
       "video",
       {{"prompt", ""}, {"set", R"({"video_url":"u"})"}},
       {"video", R"(--set={"video_url":"u"})", "--", ""},
       ""},
      {"the bound is no flag", "job_wait", {{"job-id", "j"}, {"answer-within", "10s"}}, {"job", "wait", "--", "j"}, ""},
      {"no bound", "job_wait", {{"job-id", "j"}, {"answer-within", "0"}}, {"job", "wait", "--", "j"}, ""},
      {"bad bound",
       "job_wait",
       {{"job-id", "j"}, {"answer-within", "soon"}},
       {},
       "\"answer-within\" must be a duration"},
      {"negative bound", "job_wait", {{"job-id", "j"}, {"answer-within", "-1s"}}, {}, "\"answer-within\" must be"},
      {"a bound of a quick tool", "job_status", {{"job-id", "j"}, {"answer-within", "1s"}}, {}, "unknown argument"},
      // No command line carries a NUL: a path holding one would be cut there.
      {"NUL in a path flag",
       "job_download",
       {{"job-id", "j"}, {"output", std::string("a\0b.png", 7)}},
       {},
       "argument \"output\" must not hold a NUL character"},
      {"NUL in a positional",
       "job_status",
       {{"job-id", std::string("j\0", 2)}},
       {},
       "argument \"job-id\" must not hold a NUL character"},
      {"NUL in a variadic",
       "job_wait_many",
       {{"job-id", {"a", std::string("b\0", 2)}}},
       {},
       "argument \"job-id\" must not hold a NUL character"},
      {"NUL in a repeated flag",
       "image",
       {{"prompt", "p"}, {"ref", {std::string("a\0.png", 6)}}},
       {},
       "argument \"ref\" must not hold a NUL character"},
      {"NUL in a duration",
       "job_wait",
       {{"job-id", "j"}, {"timeout", std::string("5s\0", 3)}},
       {},
       "argument \"timeout\" must not hold a NUL character"},
      {"a generation's wait not a boolean",
       "image",
       {{"prompt", "p"}, {"wait", "yes"}},
       {},
       "argument \"wait\" must be a boolean"},
      {"a generation's download not a boolean",
       "video",
       {{"prompt", "p"}, {"download", 1}},
       {},
       "argument \"download\" must be a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tools::CommandLine(tool(c.tool), c.args);
    // For a refusal only a part of the text is looked for, so the wording around it may change. It
    // should still name the argument at fault.
    if (c.line.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.err.text().find(c.error), std::string::npos) << r.err.text();
    } else {
      ASSERT_TRUE(r.ok()) << r.err.text();
      EXPECT_EQ(r.value, c.line);
    }
  }
}

// ---- sessions ----------------------------------------------------------------------

const std::string kInit =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// The first tools/list is refused and the same request is answered once initialize has been sent.
// No notifications/initialized comes in between, so the server must not wait for it.
TEST(McpSession, RequestsBeforeInitializeAreRefusedButPingIsAnswered) {
  qvunit::InProcess run;
  auto out =
      serve(run, {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                  kInit, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["id"], 1);
  EXPECT_EQ(out[0]["error"]["code"], rpc::kNotInitialized);
  // Compared whole, so the answer to a ping may carry no further field.
  EXPECT_EQ(out[1], json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", json::object()}}));
  // The version the client asked for, which is not the newest one: the negotiated version has to
  // reach the answer.
  EXPECT_EQ(out[2]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(out[2]["result"]["serverInfo"]["name"], "quorvel");
  EXPECT_EQ(out[2]["result"]["capabilities"], json({{"tools", {{"listChanged", false}}}}));
  EXPECT_FALSE(out[2]["result"]["instructions"].get<std::string>().empty());
  EXPECT_EQ(qvunit::toolNames(out[3]["result"]["tools"]), qvunit::snapshotToolNames());
}

TEST(McpSession, BadInputGetsItsErrorAndTheServerGoesOn) {
  qvunit::InProcess run;
  auto out = serve(run, {
                            kInit,
                            "this is not json",
                            R"({"jsonrpc":"2.0","id":10,"method":3})",
                            R"({"jsonrpc":"2.0","id":11,"method":"resources/list"})",
                            R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"login"}})",
                            R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"job_status",)"
                                R"("arguments":{"job":"x"}}})",
                            R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"arguments":{}}})",
                            R"({"jsonrpc":"2.0","id":15,"method":"ping"})",
                        });
  // Every line here needs an answer, as it has an id or cannot be decoded, so out[i] belongs to
  // line i. Nothing in between may end the session: the ping at the end still has to be answered.
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[1]["id"], nullptr);
  EXPECT_EQ(out[1]["error"]["code"], rpc::kParseError);
  EXPECT_EQ(out[2]["id"], 10);
  EXPECT_EQ(out[2]["error"]["code"], rpc::kInvalidRequest);
  EXPECT_EQ(out[3]["error"]["code"], rpc::kMethodNotFound);
  EXPECT_EQ(out[3]["error"]["message"], "Method not found: resources/list");
  EXPECT_EQ(out[4]["error"]["code"], rpc::kInvalidParams);
  // login is a command but not a tool, so it is refused like a name that does not exist.
  EXPECT_EQ(out[4]["error"]["message"], "Unknown tool: login");
  // Arguments the tool does not take are a protocol error. A command that runs and fails is
  // answered with a result whose isError is true instead, as
  // AFailedCommandIsAnErrorResultWithItsDocument shows.
  EXPECT_EQ(out[5]["error"]["code"], rpc::kInvalidParams);
  EXPECT_NE(out[5]["error"]["message"].get<std::string>().find("\"job\""), std::string::npos);
  EXPECT_EQ(out[6]["error"]["code"], rpc::kInvalidParams);
  EXPECT_EQ(out[7]["result"], json::object());
}

TEST(McpSession, NotificationsAndUnknownCancellationsGetNoAnswer) {
  qvunit::InProcess run;
  auto out = serve(run, {
                            kInit,
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
                            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})",
                            R"({"jsonrpc":"2.0","method":"notifications/progress",)"
                                R"("params":{"progressToken":1,"progress":1}})",
                            R"({"jsonrpc":"2.0","method":"notifications/whatever"})",
                            R"({"jsonrpc":"2.0","id":5,"result":{}})",
                            R"({"jsonrpc":"2.0","id":6,"method":"ping"})",
                        });
  // Eight lines go in and two answers come out, for initialize and the ping. The unasked-for
  // response with id 5 is dropped in silence too, and so is a cancellation without a requestId.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]["id"], 6);
}

TEST(McpSession, ALineOverTheLimitIsRefusedAndSkipped) {
  qvunit::InProcess run;
  // A valid request padded past 16 MiB with white space inside the object.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping",)" + std::string(rpc::kMaxLineBytes, ' ') + R"("x":1})";
  // The padding alone is as long as the limit, so the text around it puts the line over.
  auto out = serve(run, {kInit, big, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"});
  ASSERT_EQ(out.size(), 3u);
  // The line does hold an id of 1, but it was given up before it was decoded, so the answer can
  // only carry null. The ping after it shows that the reader found the start of the next line.
  EXPECT_EQ(out[1]["id"], nullptr);
  EXPECT_EQ(out[1]["error"]["code"], rpc::kInvalidRequest);
  EXPECT_EQ(out[2]["id"], 2);
}

TEST(McpSession, ACallRunsTheCommandAndAnswersWithItsDocument) {
  qvunit::InProcess run;
  LiveSession s(run);
  s.Send(kInit);
  EXPECT_EQ(s.Next()["id"], "init");
  // `history list` reads only the local history: an empty one is still a
  // document, and no service is needed.
  s.Send(R"({"jsonrpc":"2.0","id":"h","method":"tools/call","params":{"name":"history_list",)"
      R"("arguments":{"limit":1}}})");
  json m = s.Next();
  ASSERT_EQ(m["id"], "h");
  // Refers into m, so m must not be assigned again while r is in use.
  const json& r = m["result"];
  EXPECT_EQ(r["isError"], false);
  ASSERT_EQ(r["content"].size(), 1u);
  EXPECT_EQ(r["content"][0]["type"], "text");
  const std::string text = r["content"][0]["text"];
  // A result carries its document twice, as text and as structured content, and the two must
  // agree.
  EXPECT_EQ(json::parse(text), r["structuredContent"]);
  // The same document as the command prints in a run of its own.
  EXPECT_EQ(run.Run({"history", "list", "--limit", "1"}), 0);
  // Byte for byte, so the spacing and the closing line feed of the printed document count as well.
  EXPECT_EQ(text, run.out());
  EXPECT_EQ(s.Close(), 0);
}

TEST(McpSession, AFailedCommandIsAnErrorResultWithItsDocument) {
  qvunit::InProcess run;
  LiveSession s(run);
  s.Send(kInit);
  s.Next();
  // No job has this id in the local history: the command's NOT_FOUND document.
  s.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"history_get","arguments":{"id":"nope"}}})");
  json m = s.Next();
  ASSERT_EQ(m["id"], 1);
  // The request itself was good, so the failure is told in a result and not in a JSON-RPC error.
  // The model then gets to see the command's own error code.
  EXPECT_EQ(m["result"]["isError"], true);
  EXPECT_EQ(m["result"]["structuredContent"]["success"], false);
  EXPECT_EQ(m["result"]["structuredContent"]["error"]["code"], "NOT_FOUND");
}

TEST(McpSession, CallsAtOnceEachGetTheirOwnAnswer) {
  qvunit::InProcess run;
  // The empty history's document, which every list call answers with.
  EXPECT_EQ(run.Run({"history", "list"}), 0);
  // Taken before the session starts, to have something to compare the list answers with.
  const std::string empty = run.out();
  LiveSession s(run);
  s.Send(kInit);
  s.Next();
  constexpr int kCalls = 24;
  for (int i = 0; i < kCalls; i++) {
    // Every third call (2, 5, 8 and so on, eight of the 24) is a lookup that fails, the rest are
    // lists. Each lookup asks for an id with its own number in it, so an answer sent to the wrong
    // request can be noticed.
    const std::string tool = i % 3 == 2 ? "history_get" : "history_list";
    const std::string args = i % 3 == 2 ? R"({"id":"missing-)" + std::to_string(i) + R"("})"
                                        : R"({"limit":)" + std::to_string(i + 1) + "}";
    s.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + args + "}}");
    // Cancellations of ids that are not in flight change nothing.
    s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(1000 + i) +
           "}}");
  }
  // Calls run side by side and may finish in any order, so answers are matched by id. An insert
  // that adds nothing means the same id was answered twice.
  std::set<int> seen;
  for (int n = 0; n < kCalls; n++) {
    json m = s.Next();
    ASSERT_TRUE(m.contains("id")) << m;
    const int id = m["id"];
    EXPECT_TRUE(seen.insert(id).second) << "answered twice: " << id;
    const std::string text = m["result"]["content"][0]["text"];
    if (id % 3 == 2) {
      EXPECT_EQ(m["result"]["isError"], true);
      EXPECT_NE(text.find("missing-" + std::to_string(id)), std::string::npos) << text;
    } else {
      EXPECT_EQ(m["result"]["isError"], false);
      EXPECT_EQ(text, empty);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(s.Close(), 0);
}

// ---- calls that answer at their bound -----------------------------------------------

constexpr const char* kBoundJob = "/workspaces/ws-test/multimedia/generations/job-7";

// Builds the job_wait request used by the bound tests. Both optional parts are pasted in as raw
// JSON: extra goes at the end of the arguments and must begin with a comma, meta goes before
// "name" and must end with one.
std::string waitCall(const std::string& id, const std::string& extra = "", const std::string& meta = "") {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":{)" + meta +
         R"("name":"job_wait","arguments":{"job-id":"job-7","poll-interval":"50ms")" + extra + "}}}";
}

// A wait past the bound answers with the status so far and the same call;
// that call takes the work up (no second start: the polls go on from where
// they were), and the final answer is the command's document.
TEST(McpBound, AWaitAnswersAtItsBoundAndTheSameCallTakesItUp) {
  auto fake = std::make_shared<qvunit::FakeTransport>();
  // Atomic because the test reads the count while the session may still be polling. It is declared
  // before the run and the session, so it outlives the handler, which holds a reference to it.
  std::atomic<int> polls{0};
  fake->Register(
      "GET", kBoundJob,
      [&polls](const qvunit::SentRequest&) {
        // Running for the first 12 polls (600 ms at 50 ms), then done.
        const bool done = ++polls > 12;
        // ++polls > 12 is first true on the 13th poll, which is why the test ends by expecting
        // exactly 13.
        return qvunit::JSONAnswer(
            200, done ? R"({"id":"job-7","status":"succeeded"})" : R"({"id":"job-7","status":"running"})");
      },
      qvunit::FakeTransport::kEvery);
  qvunit::InProcess run(fake);
  // The bound must be shorter than the 600 ms the job keeps running, or the first call would
  // answer with the finished job. At 400 ms there is time for about eight polls.
  LiveSession s(run, [](tools::ServerOptions& o) { o.answerWithin = std::chrono::milliseconds(400); });
  s.Send(kInit);
  ASSERT_EQ(s.Next()["id"], "init");
  s.Send(waitCall("w1"));
  json first = s.Next();
  ASSERT_EQ(first["id"], "w1") << first.dump();
  const json& doc = first["result"]["structuredContent"];
  // Reaching the bound is no failure: the result is a success with "done" false, and that field is
  // what tells the client to call again.
  EXPECT_EQ(first["result"]["isError"], false);
  EXPECT_EQ(doc["success"], true);
  EXPECT_EQ(doc["done"], false);
  // rfind with position 0 asks whether the text starts with these words. What comes after them is
  // left open.
  EXPECT_EQ(doc["status"].get<std::string>().rfind("job job-7: running", 0), 0u) << doc.dump();
  // The call to repeat has the arguments of the first one, unchanged, for the client to send as it
  // is.
  EXPECT_EQ(doc["next"], json::parse(R"([{"tool":"job_wait","arguments":{"job-id":"job-7","poll-interval":"50ms"}}])"));
  EXPECT_EQ(json::parse(first["result"]["content"][0]["text"].get<std::string>()), doc);
  const int pollsAtBound = polls.load();
  EXPECT_GE(pollsAtBound, 1);

  // Taken up with a bound of its own (no bound, to the end) and a progress
  // token of its own, which hears of the polls from then on.
  s.Send(waitCall("w2", R"(,"answer-within":"0")", R"("_meta":{"progressToken":"p2"},)"));
  json last;
  int progress = 0;
  for (;;) {
    // Progress messages may come before the answer, in any number. They are told apart by their
    // method, which an answer does not have, so value() falls back to the empty string there.
    last = s.Next();
    ASSERT_FALSE(last.is_null()) << "no answer to w2";
    if (last.value("method", "") != "notifications/progress") break;
    EXPECT_EQ(last["params"]["progressToken"], "p2");
    progress++;
  }
  EXPECT_GE(progress, 1);
  ASSERT_EQ(last["id"], "w2") << last.dump();
  EXPECT_EQ(last["result"]["isError"], false) << last.dump();
  EXPECT_EQ(last["result"]["structuredContent"]["data"]["status"], "succeeded") << last.dump();
  // One wait all along: 13 polls in all, not 13 after the first answer.
  EXPECT_EQ(polls.load(), 13);
  EXPECT_EQ(s.Close(), 0);
}

// Work that no call takes up is stopped after keepUnclaimed: its polls end,
// and the same call then starts afresh.
TEST(McpBound, WorkNoCallTakesUpIsStopped) {
  auto fake = std::make_shared<qvunit::FakeTransport>();
  std::atomic<int> polls{0};
  // The job never finishes, so the polling can only end because the work is stopped.
  fake->Register("GET", kBoundJob, [&polls](const qvunit::SentRequest&) {
    ++polls;
    return qvunit::JSONAnswer(200, R"({"id":"job-7","status":"running"})");
  }, qvunit::FakeTransport::kEvery);
  qvunit::InProcess run(fake);
  LiveSession s(run, [](tools::ServerOptions& o) {
    // The call is answered after 200 ms, and the work may then go on for 300 ms more without a
    // caller before it is let go.
    o.answerWithin = std::chrono::milliseconds(200);
    o.keepUnclaimed = std::chrono::milliseconds(300);
  });
  s.Send(kInit);
  ASSERT_EQ(s.Next()["id"], "init");
  s.Send(waitCall("w1"));
  ASSERT_EQ(s.Next()["result"]["structuredContent"]["done"], false);
  // Polls stop once the work is let go (the ticker looks every 250 ms).
  int before = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Half a second covers about ten poll intervals of 50 ms, so the same count twice in a row
    // means that polling has stopped. The first pass can never match, as before starts at -1. The
    // deadline keeps a failure from looping for ever.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (polls.load() == before) break;
    before = polls.load();
  }
  ASSERT_EQ(polls.load(), before) << "the work went on polling";
  s.Send(waitCall("w2"));
  json again = s.Next();
  ASSERT_EQ(again["id"], "w2") << again.dump();
  // The job is still running, so the new call meets its bound as the first one did. The higher
  // count below is what shows that polling began again.
  EXPECT_EQ(again["result"]["structuredContent"]["done"], false);
  EXPECT_GT(polls.load(), before) << "the call started the work afresh";
  EXPECT_EQ(s.Close(), 0);
}

}  // namespace
