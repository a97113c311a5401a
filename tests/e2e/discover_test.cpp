// Finding one's way around the client: shell completion of values (through
// `__complete` and through the generated bash script in a real bash with
// bash-completion loaded), mistyped subcommands of groups, and `doctor`.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "e2e/harness.h"
#include "e2e/standin_control.h"
#include "util/sha256.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::ReadFile;
using qvtest::RunResult;
using qvtest::WriteFile;

namespace {

class DiscoverTest : public qvtest::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseStandIn();
  }

  // A catalogue cache as `models list` leaves it, for the stand-in's
  // address: two image models and a video model.
  void writeCatalogueCache() {
    const std::string key = quorvel::util::SHA256Hex(standin_->url() + "\n/multimedia/models").value;
    ordered_json models = ordered_json::array({
        {{"model_key", "pix-fast"}, {"name", "Pix\tFast"}, {"capabilities", {"text_to_image"}}},
        {{"model_key", "pix-pro"}, {"name", "Pix Pro"}, {"capabilities", {"text_to_image", "image_mix"}}},
        {{"model_key", "clip-one"}, {"name", "Clip One"}, {"capabilities", {"text_to_video"}}},
    });
    WriteFile(home_ + "/.cache/quorvel/models/" + key + ".json", ordered_json{{"data", models}}.dump());
  }

  // Two generations in this workspace's history, the newer last.
  void writeHistory() {
    std::string lines;
    for (const char* line : {
             R"({"id":"job-old","type":"video","model":"clip-one","prompt":"Waves","seed":0,)"
                 R"("status":"succeeded","created_at":"2026-01-01T00:00:00Z"})",
             R"({"id":"job-new","type":"image","model":"pix-pro",)"
                 R"("prompt":"A lighthouse on a cliff at golden hour, wide angle","seed":0,"status":"pending",)"
                 R"("created_at":"2026-01-02T00:00:00Z"})",
         }) {
      lines += std::string(line) + "\n";
    }
    WriteFile(home_ + "/.quorvel/history/" + qvtest::StandIn::kWorkspace + ".jsonl", lines);
  }
};

// ---- completion of values ----------------------------------------------------------------

TEST_F(DiscoverTest, CompleteOffersValuesFromLocalState) {
  writeCatalogueCache();
  writeHistory();
  ASSERT_EQ(Run({"env", "set", "staging", "--api-url", "http://127.0.0.1:1", "--app-url", "http://127.0.0.1:2"}).status,
            0);
  struct Case {
    std::vector<std::string> words;  // after "__complete"
    std::string want;
  };
  const std::vector<Case> cases = {
      // Fixed sets, the ones the commands check.
      {{"models", "list", "--type", ""}, "image\tImages\nvideo\tVideos\n:4\n"},
      {{"history", "list", "-t", "v"}, "video\tVideos\n:4\n"},
      {{"job", "list", "--status", ""},
       "pending\tWaiting to start\nrunning\tBeing generated\nsucceeded\tFinished with an asset\n"
       "failed\tEnded with an error\n:4\n"},
      {{"job", "list", "--type=i"}, "--type=image\tImages\n:4\n"},
      {{"image", "--safety-filter", "block_s"}, "block_some\tBlock some content\n:4\n"},
      {{"video", "--person-generation", ""}, "allow_adult\tAllow adults only\nblock_all\tAllow no people\n:4\n"},
      {{"image", "--aspect", ""}, "1:1\tSquare\n16:9\tLandscape\n9:16\tPortrait\n:4\n"},
      {{"video", "-a", ""}, "16:9\tLandscape\n9:16\tPortrait\n:4\n"},
      // Model keys of the cached catalogue, by kind; a tab in a name stays
      // inside its line.
      {{"image", "--model", ""}, "pix-fast\tPix Fast\npix-pro\tPix Pro\n:4\n"},
      {{"image", "\"a cat\"", "-m", "pix-p"}, "pix-pro\tPix Pro\n:4\n"},
      {{"video", "--model", ""}, "clip-one\tClip One\n:4\n"},
      {{"models", "info", ""}, "pix-fast\tPix Fast\npix-pro\tPix Pro\nclip-one\tClip One\n:4\n"},
      {{"models", "params", "c"}, "clip-one\tClip One\n:4\n"},
      {{"models", "params", "clip-one", ""}, ":4\n"},
      // Job IDs of the history, newest first.
      {{"job", "status", ""},
       "job-new\timage pending: A lighthouse on a cliff at golden hour, ...\njob-old\tvideo succeeded: Waves\n:4\n"},
      {{"job", "wait", "job-o"}, "job-old\tvideo succeeded: Waves\n:4\n"},
      {{"job", "wait-many", "job-new", "job-o"}, "job-old\tvideo succeeded: Waves\n:4\n"},
      {{"job", "download", "x"}, ":4\n"},
      {{"history", "get", "job-n"}, "job-new\timage pending: A lighthouse on a cliff at golden hour, ...\n:4\n"},
      // Environments; the predefined ones cannot be deleted.
      {{"env", "use", ""},
       "local\thttp://localhost:8080\nprod\t" + std::string() + "\nstaging\thttp://127.0.0.1:1\n:4\n"},
      {{"env", "delete", ""}, "staging\thttp://127.0.0.1:1\n:4\n"},
      // Flags without known values still complete file names.
      {{"job", "download", "job-new", "-o", ""}, ":0\n"},
  };
  const size_t modelRequests = qvtest::ReceivedRequests(*standin_, "/multimedia/models*").size();
  for (const Case& c : cases) {
    std::vector<std::string> argv{"__complete"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    RunResult r = Run(argv);
    std::string label;
    for (const auto& w : c.words) label += "'" + w + "' ";
    EXPECT_EQ(r.status, 0) << label << r.err;
    if (c.words[0] == "env" && c.words[1] == "use") {
      // The prod address is a build setting: check the lines around it.
      EXPECT_EQ(r.out.rfind("local\thttp://localhost:8080\nprod\t", 0), 0u) << r.out;
      EXPECT_NE(r.out.find("\nstaging\thttp://127.0.0.1:1\n:4\n"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.out, c.want) << label;
  }
  // Completion never asked the service.
  EXPECT_EQ(qvtest::ReceivedRequests(*standin_, "/multimedia/models*").size(), modelRequests);
  EXPECT_EQ(qvtest::ReceivedRequests(*standin_, "/workspaces/*").size(), 0u);
}

TEST_F(DiscoverTest, CompleteWithoutLocalStateOffersNothingAndNoFiles) {
  // No cache, no history, no configuration: nothing to offer, and still no
  // file names where a model key or a job ID is expected.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"image", "--model", ""}, {"models", "info", ""}, {"job", "status", ""}, {"env", "delete", ""}}) {
    std::vector<std::string> argv{"__complete"};
    argv.insert(argv.end(), words.begin(), words.end());
    RunResult r = Run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ":4\n") << words[0] << " " << words[1];
  }
  // A catalogue cache that is not a catalogue is ignored.
  const std::string key = quorvel::util::SHA256Hex(standin_->url() + "\n/multimedia/models").value;
  WriteFile(home_ + "/.cache/quorvel/models/" + key + ".json", "{\"data\": \"nope\"");
  EXPECT_EQ(Run({"__complete", "image", "--model", ""}).out, ":4\n");
}

// The generated bash script, loaded in a real bash together with
// bash-completion, driven the way readline drives it.
TEST_F(DiscoverTest, BashCompletesValues) {
  const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";
  ASSERT_TRUE(fs::exists(kBashCompletion)) << "the bash-completion package is needed (scripts/setup.sh)";
  writeCatalogueCache();
  const std::string bin = fs::absolute(qvtest::BinaryPath()).parent_path().string();
  // A directory with files: an answer of file names would show them.
  const std::string work = root_ + "/work";
  WriteFile(work + "/imagery.txt", "x");
  WriteFile(work + "/video-notes.txt", "x");
  const std::string script = root_ + "/check.sh";
  WriteFile(script, std::string(R"SH(
cd ")SH") + work + R"SH(" || exit 8
source )SH" + kBashCompletion + R"SH( || exit 9
source <(quorvel completion bash) || exit 10
try() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<< "$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  COMPREPLY=()
  __start_quorvel quorvel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  echo "$line|${COMPREPLY[*]}"
}
try "quorvel image --model "
try "quorvel models list --type "
try "quorvel models list --type v"
try "quorvel job li"
)SH");
  auto env = env_;
  env["PATH"] = bin + ":" + env_["PATH"];
  RunResult r = qvtest::RunProgram("/bin/bash", {"--norc", "--noprofile", script}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "quorvel image --model |pix-fast pix-pro\n"
            "quorvel models list --type |image video\n"
            "quorvel models list --type v|video\n"
            "quorvel job li|list\n");
}

// Runs an interactive bash on a pseudo-terminal in dir with exactly env, and
// types each input once bash waits for it (a fresh prompt, announced by
// "QV-READY" from PROMPT_COMMAND; redrawing the line shows none), the way a
// person would; returns everything the terminal showed. Readline itself
// splits the words and puts the completion into the line, so what the line
// holds afterwards is what the person would see.
std::string typeIntoBash(const std::map<std::string, std::string>& env, const std::string& dir,
                         const std::vector<std::string>& inputs) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return "";
  }
  const std::string slave = ptsname(master);
  struct winsize size {};
  size.ws_row = 50;
  size.ws_col = 250;  // no line wraps
  ioctl(master, TIOCSWINSZ, &size);
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int fd = open(slave.c_str(), O_RDWR);
    if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0 || chdir(dir.c_str()) != 0) _exit(120);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
    close(master);
    char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("--norc"), const_cast<char*>("--noprofile"),
                    const_cast<char*>("-i"), nullptr};
    execve("/bin/bash", argv, envp.data());
    _exit(121);
  }
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a guard, not a goal
  // Reads until bash has waited for input `prompts` times (or closed).
  auto readUntil = [&](size_t prompts) {
    const std::string ready = "QV-READY";
    auto count = [&] {
      size_t n = 0;
      for (size_t at = shown.find(ready); at != std::string::npos; at = shown.find(ready, at + 1)) n++;
      return n;
    };
    while (count() < prompts && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p {master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      shown.append(buf, static_cast<size_t>(n));
    }
    return count() >= prompts;
  };
  for (size_t i = 0; i < inputs.size(); i++) {
    if (!readUntil(i + 1)) break;
    if (write(master, inputs[i].data(), inputs[i].size()) != static_cast<ssize_t>(inputs[i].size())) break;
  }
  readUntil(std::string::npos);  // to the end: the last input is "exit"
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  return shown;
}

// The generated bash script in an interactive bash, with and without
// bash-completion loaded: TAB on "--flag=value" and on values holding ":"
// (readline breaks words at both), and flag values from the catalogue.
TEST_F(DiscoverTest, BashCompletesInTheLineAsTyped) {
  const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";
  ASSERT_TRUE(fs::exists(kBashCompletion)) << "the bash-completion package is needed (scripts/setup.sh)";
  ASSERT_EQ(Run({"models", "list"}).status, 0);  // the stand-in's catalogue, cached
  // Files that an answer of file names would offer instead.
  const std::string work = root_ + "/work";
  for (const char* f : {"8-take.txt", "16:9-board.png", "1024x-notes.txt", "10-cut.mp4"})
    WriteFile(work + "/" + f, "x");
  auto env = env_;
  env["PATH"] = fs::absolute(qvtest::BinaryPath()).parent_path().string() + ":" + env_["PATH"];
  env["TERM"] = "dumb";
  env["PS1"] = "$ ";
  env["PROMPT_COMMAND"] = "echo QV-READY";
  // Each row: what is typed before TAB, and the line after it.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"quorvel image --model=kr", "quorvel image --model=krea-2 "},
      {"quorvel image --model kr", "quorvel image --model krea-2 "},
      {"quorvel image -m kr", "quorvel image -m krea-2 "},
      {"quorvel video --duration 8", "quorvel video --duration 8 "},
      {"quorvel video --duration=8", "quorvel video --duration=8 "},
      {"quorvel video -m kling-v2.5-turbo --duration 1", "quorvel video -m kling-v2.5-turbo --duration 10 "},
      {"quorvel video --model=kling-v2.5-turbo --duration=1", "quorvel video --model=kling-v2.5-turbo --duration=10 "},
      {"quorvel image --aspect 16:", "quorvel image --aspect 16:9 "},
      {"quorvel image --aspect=16:", "quorvel image --aspect=16:9 "},
      {"quorvel image --aspect=16", "quorvel image --aspect=16:9 "},
      {"quorvel video -a 16:", "quorvel video -a 16:9 "},
      {"quorvel image --dimension 1024x", "quorvel image --dimension 1024x1024 "},
      {"quorvel image -m krea-2 --creativity=me", "quorvel image -m krea-2 --creativity=medium "},
      {"quorvel job li", "quorvel job list "},
  };
  for (bool withBashCompletion : {false, true}) {
    SCOPED_TRACE(withBashCompletion ? "with bash-completion" : "without bash-completion");
    std::vector<std::string> inputs;
    if (withBashCompletion) inputs.push_back(std::string("source ") + kBashCompletion + "\n");
    inputs.push_back("source <(quorvel completion bash)\n");
    // Ctrl-T shows the line between markers (written so that the command's
    // own echo holds none); Ctrl-A Ctrl-K empties it.
    inputs.push_back(R"(bind -x '"\C-t": printf "%s[%s]%s\n" @@ "$READLINE_LINE" @@')" "\n");
    for (const auto& row : rows) inputs.push_back(row.first + "\t\x14\x01\x0b\n");
    inputs.push_back("exit\n");
    const std::string shown = typeIntoBash(env, work, inputs);
    std::vector<std::string> lines;
    for (size_t at = shown.find("@@["); at != std::string::npos; at = shown.find("@@[", at + 1)) {
      size_t end = shown.find("]@@", at);
      if (end == std::string::npos) break;
      lines.push_back(shown.substr(at + 3, end - at - 3));
    }
    ASSERT_EQ(lines.size(), rows.size()) << shown;
    for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(lines[i], rows[i].second) << rows[i].first;
  }
}

// ---- mistyped subcommands --------------------------------------------------------------

TEST_F(DiscoverTest, UnknownSubcommandOfAGroupIsAnError) {
  // Each line: the arguments, then the whole of standard error.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"job", "stauts", "abc"},
       "Error: unknown command \"stauts\" for \"quorvel job\"\n\nDid you mean this?\n\tstatus\n\n"
       "Run 'quorvel job --help' for usage.\n"},
      {{"models", "lst"},
       "Error: unknown command \"lst\" for \"quorvel models\"\n\nDid you mean this?\n\tlist\n\n"
       "Run 'quorvel models --help' for usage.\n"},
      {{"canvas", "inpsect"},
       "Error: unknown command \"inpsect\" for \"quorvel canvas\"\n\nDid you mean this?\n\tinspect\n\n"
       "Run 'quorvel canvas --help' for usage.\n"},
      {{"skill", "instal"},
       "Error: unknown command \"instal\" for \"quorvel skill\"\n\nDid you mean this?\n\tinstall\n\n"
       "Run 'quorvel skill --help' for usage.\n"},
      {{"init", "claude"},
       "Error: unknown command \"claude\" for \"quorvel init\"\n\nDid you mean this?\n\tclaude-code\n\n"
       "Run 'quorvel init --help' for usage.\n"},
      {{"env", "curent"},
       "Error: unknown command \"curent\" for \"quorvel env\"\n\nDid you mean this?\n\tcurrent\n\n"
       "Run 'quorvel env --help' for usage.\n"},
      {{"completion", "nushell"},
       "Error: unknown command \"nushell\" for \"quorvel completion\"\nRun 'quorvel completion --help' for usage.\n"},
      {{"job", "frobnicate"},
       "Error: unknown command \"frobnicate\" for \"quorvel job\"\nRun 'quorvel job --help' for usage.\n"},
  };
  for (const auto& [argv, wantErr] : cases) {
    RunResult r = Run(argv);
    EXPECT_EQ(r.status, 1) << argv[1];
    EXPECT_EQ(r.err, wantErr) << argv[1];
    EXPECT_EQ(r.out, "") << argv[1];
  }
  // A group alone still shows its help.
  for (const char* group : {"job", "models", "canvas", "skill", "env"}) {
    RunResult r = Run({group});
    EXPECT_EQ(r.status, 0) << group;
    EXPECT_NE(r.out.find("Available Commands:"), std::string::npos) << group;
    EXPECT_EQ(r.err, "") << group;
  }
}

// ---- doctor ------------------------------------------------------------------------------

TEST_F(DiscoverTest, DoctorShowsSourcesAndNeverTheToken) {
  // From the environment: the stand-in's address, its token and workspace.
  RunResult r = Run({"doctor"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find(qvtest::StandIn::kToken), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(qvtest::StandIn::kToken), std::string::npos) << r.err;
  auto d = r.json()["data"];
  EXPECT_EQ(d["api_url"], ordered_json({{"value", standin_->url()}, {"source", "QUORVEL_API_URL"}}));
  EXPECT_EQ(d["token"], ordered_json({{"present", true}, {"source", "QUORVEL_TOKEN"}}));
  EXPECT_EQ(d["workspace"], ordered_json({{"value", "ws-demo"}, {"source", "QUORVEL_WORKSPACE"}}));
  EXPECT_EQ(d["environment"], ordered_json({{"value", "prod"}, {"source", "default"}}));
  EXPECT_EQ(d["app_url"]["source"], "built-in environment prod");
  EXPECT_EQ(d["files"]["history"], home_ + "/.quorvel/history/ws-demo.jsonl");
  EXPECT_EQ(d["profile"]["checked"], true);
  EXPECT_EQ(d["profile"]["ok"], true) << r.out;
  EXPECT_EQ(qvtest::ReceivedRequests(*standin_, "/users/profile").size(), 1u);

  // A token the service refuses, a chosen environment: reported, exit 0.
  const std::string badToken = "qv-secret-token-that-must-not-show";
  r = Run({"doctor"}, {{"QUORVEL_TOKEN", ""}, {"QUORVEL_CLI_TOKEN", badToken}, {"QUORVEL_ENV", "nowhere"}});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find(badToken), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(badToken), std::string::npos) << r.err;
  d = r.json()["data"];
  EXPECT_EQ(d["token"]["source"], "QUORVEL_CLI_TOKEN");
  EXPECT_EQ(d["environment"]["source"], "QUORVEL_ENV (no such environment; local is used)");
  EXPECT_EQ(d["profile"]["ok"], false);
  EXPECT_NE(d["profile"]["result"].get<std::string>().find("401"), std::string::npos) << r.out;

  // Nothing configured and a service that does not answer: still a document.
  r = Run({"doctor"}, {{"QUORVEL_TOKEN", ""}, {"QUORVEL_WORKSPACE", ""}, {"QUORVEL_API_URL", "http://127.0.0.1:1"}});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  d = r.json()["data"];
  EXPECT_EQ(d["token"], ordered_json({{"present", false}, {"source", "none"}}));
  EXPECT_EQ(d["workspace"], ordered_json({{"value", ""}, {"source", "none"}}));
  EXPECT_EQ(d["profile"]["checked"], false);
  EXPECT_EQ(d["config_file"]["exists"], false);

  // A token stored by login, in the configuration file.
  WriteFile(home_ + "/.quorvel/config.json",
            R"({"current_env":"local","environments":{"local":{"api_base_url":")" + standin_->url() +
                R"(","app_url":"http://127.0.0.1:3","token":")" + std::string(qvtest::StandIn::kToken) +
                R"("}},"workspace_id":"ws-demo"})");
  r = Run({"doctor"}, {{"QUORVEL_TOKEN", ""}, {"QUORVEL_WORKSPACE", ""}, {"QUORVEL_API_URL", ""}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find(qvtest::StandIn::kToken), std::string::npos) << r.out;
  d = r.json()["data"];
  EXPECT_EQ(d["environment"], ordered_json({{"value", "local"}, {"source", "configuration file"}}));
  EXPECT_EQ(d["api_url"],
            ordered_json({{"value", standin_->url()}, {"source", "configuration file, environment local"}}));
  EXPECT_EQ(d["app_url"]["value"], "http://127.0.0.1:3");
  EXPECT_EQ(d["token"], ordered_json({{"present", true}, {"source", "configuration file, environment local"}}));
  EXPECT_EQ(d["workspace"], ordered_json({{"value", "ws-demo"}, {"source", "configuration file"}}));
  EXPECT_EQ(d["profile"]["ok"], true) << r.out;
  // doctor is hidden from the listing.
  EXPECT_EQ(Run({"--help"}).out.find("doctor"), std::string::npos);
}

TEST_F(DiscoverTest, DoctorExitsOneWhenTheClientCannotWork) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;  // over the stand-in's
    int status;
  };
  const std::vector<Case> cases = {
      {"all well", {}, 0},
      {"no token", {{"QUORVEL_TOKEN", ""}}, 1},
      {"no workspace", {{"QUORVEL_WORKSPACE", ""}}, 1},
      {"service unreachable", {{"QUORVEL_API_URL", "http://127.0.0.1:1"}}, 1},
      {"token refused", {{"QUORVEL_TOKEN", "qv-not-a-token-it-issued"}}, 1},
  };
  for (const Case& c : cases) {
    RunResult r = Run({"doctor"}, c.env);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    // The same document either way, and nothing on standard error.
    auto doc = r.json();
    EXPECT_EQ(doc["success"], true) << c.what;
    EXPECT_TRUE(doc["data"].contains("profile")) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
}

// ---- after an authentication failure ----------------------------------------------------

TEST_F(DiscoverTest, AuthFailureSaysWhereTheTokenCameFromAndWhatToRunNext) {
  const std::string refused =
      "{\n  \"success\": false,\n  \"error\": {\n    \"code\": \"AUTH_FAILED\",\n"
      "    \"message\": \"authentication failed\"\n  }\n}\n";
  const std::string next = "next: run 'quorvel login', or 'quorvel doctor' to see more\n";
  const std::string fromVariable =
      ", whose expiry is not known here; next: replace it, or unset it and run 'quorvel login', or run "
      "'quorvel doctor' to see more\n";
  // A configuration file whose environment `env` (or, with env empty, the
  // part outside any environment) holds a token the service refuses.
  auto config = [](const std::string& env, const std::string& expiresAt) {
    std::string entry = R"("token":"qv-stale")" + (expiresAt.empty() ? "" : R"(,"expires_at":)" + expiresAt);
    return env.empty() ? "{" + entry + "}" : R"({"environments":{")" + env + R"(":{)" + entry + "}}}";
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;  // over the stand-in's
    std::string configFile;                  // "": none
    std::string out;                         // the whole of standard output
    std::string err;                         // the whole of standard error
  };
  const std::vector<Case> cases = {
      {"QUORVEL_CLI_TOKEN", {{"QUORVEL_CLI_TOKEN", "qv-stale"}}, "", refused,
       "quorvel: note: the token came from QUORVEL_CLI_TOKEN" + fromVariable},
      {"QUORVEL_TOKEN", {{"QUORVEL_TOKEN", "qv-stale"}}, "", refused,
       "quorvel: note: the token came from QUORVEL_TOKEN" + fromVariable},
      {"both variables: the first wins", {{"QUORVEL_CLI_TOKEN", "qv-stale"}, {"QUORVEL_TOKEN", "qv-demo-token"}}, "",
       refused, "quorvel: note: the token came from QUORVEL_CLI_TOKEN" + fromVariable},
      {"environment entry, expired", {{"QUORVEL_TOKEN", ""}}, config("prod", "1700000000"), refused,
       "quorvel: note: the token came from the configuration file's environment \"prod\" and it expired at "
       "2023-11-14T22:13:20Z; " + next},
      {"environment entry, not expired", {{"QUORVEL_TOKEN", ""}}, config("prod", "4102444800"), refused,
       "quorvel: note: the token came from the configuration file's environment \"prod\" and it has not expired "
       "(it expires at 2100-01-01T00:00:00Z); " + next},
      {"environment entry, no expiry stored", {{"QUORVEL_TOKEN", ""}, {"QUORVEL_ENV", "staging"}},
       config("staging", ""), refused,
       "quorvel: note: the token came from the configuration file's environment \"staging\" and its expiry is not "
       "recorded; " + next},
      {"outside any environment, expired", {{"QUORVEL_TOKEN", ""}}, config("", "1700000000"), refused,
       "quorvel: note: the token came from the configuration file (outside any environment) and it expired at "
       "2023-11-14T22:13:20Z; " + next},
      {"none found", {{"QUORVEL_TOKEN", ""}}, "", refused,
       "quorvel: note: no token was found (QUORVEL_CLI_TOKEN, QUORVEL_TOKEN and the configuration file's "
       "environment \"prod\" hold none); " + next},
      {"none found, no workspace either", {{"QUORVEL_TOKEN", ""}, {"QUORVEL_WORKSPACE", ""}, {"QUORVEL_ENV", "local"}},
       "",
       "{\n  \"success\": false,\n  \"error\": {\n    \"code\": \"AUTH_FAILED\",\n"
       "    \"message\": \"not authenticated. Run 'quorvel login' first\"\n  }\n}\n",
       "quorvel: note: no token was found (QUORVEL_CLI_TOKEN, QUORVEL_TOKEN and the configuration file's "
       "environment \"local\" hold none); " + next},
      {"unreadable configuration file", {{"QUORVEL_TOKEN", ""}}, "{\"token\": 7}", "",
       "quorvel: note: the configuration file could not be read; next: run 'quorvel doctor' to see more\n"},
      {"unreadable configuration file, token from a variable", {}, "{\"token\": 7}", "",
       "quorvel: note: the token came from QUORVEL_TOKEN, but the configuration file could not be read; next: run "
       "'quorvel doctor' to see more\n"},
  };
  const std::map<std::string, std::string> sources = {
      {"QUORVEL_CLI_TOKEN", "QUORVEL_CLI_TOKEN"},
      {"QUORVEL_TOKEN", "QUORVEL_TOKEN"},
      {"both variables: the first wins", "QUORVEL_CLI_TOKEN"},
      {"environment entry, expired", "configuration file, environment prod"},
      {"environment entry, not expired", "configuration file, environment prod"},
      {"environment entry, no expiry stored", "configuration file, environment staging"},
      {"outside any environment, expired", "configuration file"},
      {"none found", "none"},
      {"none found, no workspace either", "none"},
      {"unreadable configuration file", "none"},
      {"unreadable configuration file, token from a variable", "QUORVEL_TOKEN"},
  };
  for (const Case& c : cases) {
    fs::remove_all(home_ + "/.quorvel");
    if (!c.configFile.empty()) WriteFile(home_ + "/.quorvel/config.json", c.configFile);
    RunResult r = Run({"job", "status", "job-1"}, c.env);
    EXPECT_EQ(r.status, 2) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(r.json()["error"]["code"], "AUTH_FAILED") << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // The document says the same inside: the command to run, where the
    // token came from, and the line standard error gets.
    auto details = r.json()["error"]["details"];
    EXPECT_EQ(details["hint"], "quorvel login") << c.what;
    EXPECT_EQ(details["token_source"], sources.at(c.what)) << c.what;
    const std::string prefix = "quorvel: note: ";
    EXPECT_EQ(details["note"], c.err.substr(prefix.size(), c.err.size() - prefix.size() - 1)) << c.what;
    if (!c.out.empty()) {
      // Apart from the details, the document as it always was.
      auto doc = r.json();
      doc["error"].erase("details");
      EXPECT_EQ(doc, nlohmann::ordered_json::parse(c.out)) << c.what;
    }
  }
  // Other endings say nothing of the token.
  fs::remove_all(home_ + "/.quorvel");
  RunResult notFound = Run({"job", "status", "no-such-job"});
  EXPECT_EQ(notFound.status, 1) << notFound.out;
  EXPECT_EQ(notFound.err, "");
}

}  // namespace
