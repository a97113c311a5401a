// The command families that work on local state, run in-process through the
// factory like handler_table_test.cpp: `env` (plain text for a person, its
// failures as "Error: " and the usage on stderr), the workspace every
// service command resolves, `doctor`, `version`, and the `skill` and `init`
// installers. Each row has a home of its own; the rows that write say what
// they left behind.
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "buildinfo.h"
#include "skills/installer.h"
#include "unit/handler_table.h"

namespace {

namespace fs = std::filesystem;

using qvunit::FailedAnswer;
using qvunit::InProcess;
using qvunit::JSONAnswer;
using qvunit::readText;
using qvunit::Row;
using qvunit::runTable;

// Built from the run's own directory and not from its HOME variable, so it still names the same
// file after a row has unset HOME. Both the set-ups that write the file and the checks that read
// it back go through here, which keeps the two sides on one path.
std::string configPath(InProcess& p) { return p.home() + "/.quorvel/config.json"; }

// A set-up that writes the configuration file of the run with this text.
std::function<void(InProcess&)> withConfig(std::string text) {
  // The text is moved into the closure because the returned function runs much later, inside
  // runTable, when the parameter of withConfig is long gone.
  return [text = std::move(text)](InProcess& p) {
    // An ofstream makes no directories and reports a failed open only through its state, so
    // without this step the file would silently be missing and the row would test the case of no
    // configuration at all. One level is enough, since the home exists already, and a directory
    // that is already there is no error.
    fs::create_directory(p.home() + "/.quorvel");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command under test opens it. Earlier content is truncated.
    std::ofstream(configPath(p)) << text;
  };
}

// The configuration file as JSON (null when there is none).
nlohmann::json savedConfig(InProcess& p) {
  // A missing file has to be told apart here: readText gives "" for it, and parsing "" would give
  // a discarded value and not null. Indexing the null that comes back gives null again, so a check
  // such as ["current_env"] == "stage" fails as a plain mismatch.
  if (!fs::exists(configPath(p))) return nullptr;
  // With exceptions turned off, malformed text becomes a discarded value instead of a throw from
  // the parser.
  return nlohmann::json::parse(readText(configPath(p)), nullptr, false);
}

// A check that the configuration file still holds exactly this text.
std::function<void(InProcess&)> configIs(std::string text) {
  // The comparison is byte for byte, so it also catches a command that rewrites the file with the
  // same meaning but other spacing or key order. A deleted file reads as "" and fails against the
  // non-empty texts used here.
  return [text = std::move(text)](InProcess& p) { EXPECT_EQ(readText(configPath(p)), text); };
}

// A check that no configuration file was written.
void noConfig(InProcess& p) { EXPECT_FALSE(fs::exists(configPath(p))) << readText(configPath(p)); }

// The line the env commands log: the run's clock in local time, the message.
std::string logged(const std::string& message) {
  // The stamp can be predicted because the harness holds the run's clock at kNow. localtime_r
  // applies the time zone of the test process, so the expected text follows the machine: in UTC it
  // is "2026/12/16 06:00:00", elsewhere it is shifted. The local copy is there because localtime_r
  // wants the address of a time_t.
  const time_t now = InProcess::kNow;
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // The closing line feed belongs to the entry, so two calls can be joined to expect two log
  // lines, as the row for an environment without a token does.
  return std::string(stamp) + " " + message + "\n";
}

// The parser's report of a failed env subcommand: the message and the usage.
std::string usageError(const std::string& message, const std::string& use, bool setFlags = false) {
  // The help line needs the bare subcommand, so the text of use is cut at its first space: "delete
  // <name>" has it at index 6 and gives "help for delete". "list" has no space, find returns npos
  // and the whole word is kept. The set form has its own branch because its longer flags move the
  // column of the descriptions. The last "\n" is the blank line that ends the usage, and it
  // counts, since stderr is compared whole.
  return "Error: " + message + "\nUsage:\n  quorvel env " + use + " [flags]\n\nFlags:\n" +
         (setFlags ? "      --api-url string   API base URL (e.g., http://localhost:8080)\n"
                     "      --app-url string   App base URL (e.g., http://localhost:3000)\n"
                     "  -h, --help             help for set\n"
                   : "  -h, --help   help for " + use.substr(0, use.find(' ')) + "\n") +
         "\n";
}

// Taken from the build constants so that the rows without a file keep up with a change of the
// production addresses. The addresses of local are written out as literals in the rows instead.
const std::string kProdLine =
    std::string("API: ") + quorvel::buildinfo::kProdAPIURL + "  App: " + quorvel::buildinfo::kProdAppURL;

// A file with a custom environment "stage" that is current, a token for
// prod, and the workspace of the last login.
const std::string kStagedConfig =
    R"({"current_env":"stage","environments":{"stage":{"api_base_url":"https://u:pw@api.stage","app_url":)"
    R"("https://app.stage"},"prod":{"api_base_url":"https://api.p","app_url":"https://app.p","token":"tok-p",)"
    R"("expires_at":1800000000}},"workspace_id":"ws-file","default_workspace":"ws-file"})";
// Valid JSON up to the point where a value must follow. The text is 17 characters long, counting
// the space after the colon, so the parser meets the end of input at column 18, which is the
// column the expected messages name. Changing this text means changing that number in the Env,
// Workspace and Doctor tests.
const std::string kCorruptConfig = R"({"environments": )";

// Nothing here talks to the service, so no row registers an answer. `list` and `current` print on
// stdout, while `set`, `use` and `delete` leave stdout empty and log a stamped line on stderr. A
// failing row expects status 1, an empty stdout and the usage text. Rows that should not write end
// with noConfig when there was no file and with configIs when there was one, so that an unwanted
// write is caught as well as a wrong message.
TEST(HandlerTableLocal, Env) {
  // From "parse error" on this is the wording of nlohmann::json without its exception prefix, so a
  // release of the library that phrases it differently breaks these rows although the commands
  // have not changed.
  const std::string parseError =
      "failed to parse config: parse error at line 1, column 18: syntax error while parsing value - "
      "unexpected end of input; expected '[', '{', or a literal";
  // The members of a Row are given by position: name, arguments, answers, status, stdout, stderr,
  // set-up, check. Those left off at the end keep their defaults. In the listing a name is padded
  // to ten characters and followed by two spaces, so "local" is followed by seven spaces, while
  // "a-long-name-here" has 16 characters and gets just the two. The entries come in alphabetical
  // order, and prod is the current one when nothing has been chosen.
  runTable({
      {"list without a file",
       {"env", "list"},
       {},
       0,
       "Environments:\n  local       API: http://localhost:8080  App: http://localhost:3000\n* prod        " +
           kProdLine + "\n",
       "",
       nullptr,
       noConfig},
      {"list marks the current one and the logged-in one, hides a password, keeps a long name whole",
       {"env", "list"},
       {},
       0,
       "Environments:\n"
       "  a-long-name-here  API: http://l  App: http://m\n"
       "  local       API: http://localhost:8080  App: http://localhost:3000\n"
       "  prod        API: https://api.p  App: https://app.p (logged in)\n"
       "* stage       API: https://api.stage  App: https://app.stage\n",
       "",
       withConfig(R"({"current_env":"stage","environments":{"stage":{"api_base_url":"https://u:pw@api.stage",)"
                  R"("app_url":"https://app.stage"},"a-long-name-here":{"api_base_url":"http://l","app_url":)"
                  R"("http://m"},"prod":{"api_base_url":"https://api.p","app_url":"https://app.p","token":"t"}}})")},
      {"list of a corrupt file",
       {"env", "list"},
       {},
       1,
       "",
       usageError(parseError, "list"),
       withConfig(kCorruptConfig),
       configIs(kCorruptConfig)},
      {"list without a home",
       {"env", "list"},
       {},
       1,
       "",
       usageError("failed to resolve home directory: $HOME is not defined", "list"),
       [](InProcess& p) { p.SetVar("HOME", ""); }},
      {"set stores the addresses without trailing slashes and logs them as typed",
       {"env", "set", "dev", "--api-url", "http://api.dev///", "--app-url", "http://app.dev/"},
       {},
       0,
       "",
       logged(R"(Environment "dev" configured: API=http://api.dev///, App=http://app.dev/)"),
       withConfig(kStagedConfig),
       [](InProcess& p) {
         // Parsed once into a local copy, because the lines below take entries out of it until
         // what is left should equal the file as it was before the command.
         auto saved = savedConfig(p);
         // Three slashes are dropped from the API address and one from the app address, although
         // the log line above shows both as typed. The dump is compact and nlohmann::json sorts
         // its keys, so the expected text must list them alphabetically. It also shows that a new
         // environment gets no token member.
         EXPECT_EQ(saved["environments"]["dev"].dump(),
                   R"({"api_base_url":"http://api.dev","app_url":"http://app.dev"})");
         // Nothing else of the file is lost.
         auto before = nlohmann::json::parse(kStagedConfig);
         // The new entry goes first, then "local", which the starting file does not name. Erasing
         // a key that is absent does nothing, so the check holds whether or not the command stores
         // the built-in environment.
         saved["environments"].erase("dev");
         saved["environments"].erase("local");
         // Compared as values, so spacing and key order do not matter. This covers the current
         // environment, both workspace members, the token of prod and the address of stage with
         // its "u:pw@" part: `env list` hides the password in its output, but the file must keep
         // it.
         EXPECT_EQ(saved, before);
       }},
      {"set of prod keeps its token",
       {"env", "set", "prod", "--api-url", "https://api.q", "--app-url", "https://app.q"},
       {},
       0,
       "",
       logged(R"(Environment "prod" configured: API=https://api.q, App=https://app.q)"),
       withConfig(kStagedConfig),
       [](InProcess& p) {
         // Both addresses are replaced while the token and its expiry stay. expires_at comes
         // before token here although the starting text has them the other way round, because the
         // keys are sorted on output.
         EXPECT_EQ(savedConfig(p)["environments"]["prod"].dump(),
                   R"({"api_base_url":"https://api.q","app_url":"https://app.q","expires_at":1800000000,)"
                   R"("token":"tok-p"})");
       }},
      {"set without --app-url",
       {"env", "set", "dev", "--api-url", "http://api.dev"},
       {},
       1,
       "",
       usageError("both --api-url and --app-url are required", "set <name>", true),
       nullptr,
       noConfig},
      {"set without --api-url",
       {"env", "set", "dev", "--app-url", "http://app.dev"},
       {},
       1,
       "",
       usageError("both --api-url and --app-url are required", "set <name>", true),
       nullptr,
       noConfig},
      {"set with an empty --app-url",
       {"env", "set", "dev", "--api-url", "http://api.dev", "--app-url", ""},
       {},
       1,
       "",
       usageError("both --api-url and --app-url are required", "set <name>", true),
       nullptr,
       noConfig},
      {"set without a name",
       {"env", "set", "--api-url", "http://api.dev", "--app-url", "http://app.dev"},
       {},
       1,
       "",
       usageError("accepts 1 arg(s), received 0", "set <name>", true),
       nullptr,
       noConfig},
      {"set over a corrupt file loses nothing",
       {"env", "set", "dev", "--api-url", "http://api.dev", "--app-url", "http://app.dev"},
       {},
       1,
       "",
       usageError(parseError, "set <name>", true),
       withConfig(kCorruptConfig),
       configIs(kCorruptConfig)},
      {"set when the file cannot be locked writes nothing",
       {"env", "set", "dev", "--api-url", "http://api.dev", "--app-url", "http://app.dev"},
       {},
       1,
       "",
       usageError("failed to lock config: open {home}/.quorvel/config.json.lock: is a directory", "set <name>", true),
       [](InProcess& p) { fs::create_directories(p.home() + "/.quorvel/config.json.lock"); },
       noConfig},
      {"use of an environment without a token notes it",
       {"env", "use", "stage"},
       {},
       0,
       "",
       logged(R"(Switched to environment "stage" (API: https://api.stage, App: https://app.stage))") +
           logged("Note: You are not logged in to this environment. Run 'login' to authenticate."),
       withConfig(kStagedConfig),
       [](InProcess& p) { EXPECT_EQ(savedConfig(p)["current_env"], "stage"); }},
      {"use of a logged-in environment",
       {"env", "use", "prod"},
       {},
       0,
       "",
       logged(R"(Switched to environment "prod" (API: https://api.p, App: https://app.p))"),
       withConfig(kStagedConfig),
       [](InProcess& p) { EXPECT_EQ(savedConfig(p)["current_env"], "prod"); }},
      {"use of an unknown name writes nothing",
       {"env", "use", "nope"},
       {},
       1,
       "",
       usageError(R"(environment "nope" not found)", "use <name>"),
       nullptr,
       noConfig},
      {"use of a corrupt file",
       {"env", "use", "local"},
       {},
       1,
       "",
       usageError(parseError, "use <name>"),
       withConfig(kCorruptConfig),
       configIs(kCorruptConfig)},
      {"current without a file",
       {"env", "current"},
       {},
       0,
       std::string("Current environment: prod\n  API URL: ") + quorvel::buildinfo::kProdAPIURL +
           "\n  App URL: " + quorvel::buildinfo::kProdAppURL + "\n  Status:  not logged in\n",
       "",
       nullptr,
       noConfig},
      {"current of the stored choice",
       {"env", "current"},
       {},
       0,
       "Current environment: stage\n  API URL: https://api.stage\n  App URL: https://app.stage\n"
       "  Status:  not logged in\n",
       "",
       withConfig(kStagedConfig)},
      {"current logged in, chosen by QUORVEL_ENV",
       {"env", "current"},
       {},
       0,
       "Current environment: prod\n  API URL: https://api.p\n  App URL: https://app.p\n  Status:  logged in\n",
       "",
       [](InProcess& p) {
         // withConfig only builds a function, so it has to be called with p here for the file to
         // be written. That file makes "stage" current, so an answer of "prod" can come from
         // nothing but the variable set next.
         withConfig(kStagedConfig)(p);
         p.SetVar("QUORVEL_ENV", "prod");
       }},
      {"current of a QUORVEL_ENV that names no environment shows local's addresses",
       {"env", "current"},
       {},
       0,
       "Current environment: gone\n  API URL: http://localhost:8080\n  App URL: http://localhost:3000\n"
       "  Status:  not logged in\n",
       "",
       [](InProcess& p) { p.SetVar("QUORVEL_ENV", "gone"); }},
      {"current of a corrupt file",
       {"env", "current"},
       {},
       1,
       "",
       usageError(parseError, "current"),
       withConfig(kCorruptConfig)},
      {"current of an unreadable file",
       {"env", "current"},
       {},
       1,
       "",
       usageError("failed to read config: open {home}/.quorvel/config.json: not a regular file", "current"),
       [](InProcess& p) { fs::create_directories(configPath(p)); }},
      {"delete of the current environment makes local current",
       {"env", "delete", "stage"},
       {},
       0,
       "",
       logged(R"(Environment "stage" deleted)"),
       withConfig(kStagedConfig),
       [](InProcess& p) {
         // "stage" was the current environment, so its removal must also move current_env. The
         // fallback is "local" and not "prod", although prod is what a run without a file uses.
         // The last two lines make sure that the other environment's token and the workspace
         // survive the rewrite.
         auto saved = savedConfig(p);
         EXPECT_EQ(saved["current_env"], "local");
         EXPECT_FALSE(saved["environments"].contains("stage")) << saved;
         EXPECT_EQ(saved["environments"]["prod"]["token"], "tok-p");
         EXPECT_EQ(saved["workspace_id"], "ws-file");
       }},
      {"delete of local is refused",
       {"env", "delete", "local"},
       {},
       1,
       "",
       usageError(R"(cannot delete predefined environment "local")", "delete <name>"),
       withConfig(kStagedConfig),
       configIs(kStagedConfig)},
      {"delete of prod is refused",
       {"env", "delete", "prod"},
       {},
       1,
       "",
       usageError(R"(cannot delete predefined environment "prod")", "delete <name>"),
       withConfig(kStagedConfig),
       configIs(kStagedConfig)},
      {"delete of an unknown name",
       {"env", "delete", "nope"},
       {},
       1,
       "",
       usageError(R"(environment "nope" not found)", "delete <name>"),
       withConfig(kStagedConfig),
       configIs(kStagedConfig)},
      {"delete of a corrupt file",
       {"env", "delete", "stage"},
       {},
       1,
       "",
       usageError(parseError, "delete <name>"),
       withConfig(kCorruptConfig),
       configIs(kCorruptConfig)},
  });
}

// ws-test is the workspace the harness puts into QUORVEL_WORKSPACE by default, so a request for
// this path shows that the variable was the one that decided.
const char* kJob = "/workspaces/ws-test/multimedia/generations/job-7";
// The answer carries no progress. The 0.5 in the expected document below is filled in by the
// command for a running job.
const std::string kRunning = R"({"id":"job-7","status":"running"})";
const std::string kRunningDocument = R"({"success":true,"data":{"id":"job-7","status":"running","progress":0.5}})";

// The workspace a service command works in: the --workspace flag, then
// QUORVEL_WORKSPACE, then the file's workspace_id, then its
// default_workspace; without one the command fails as not logged in.
TEST(HandlerTableLocal, Workspace) {
  // The harness sets QUORVEL_WORKSPACE for each run and the variable outranks the file, so a row
  // about the file has to unset it or it would test the variable instead.
  auto noWorkspaceVar = [](InProcess& p) { p.SetVar("QUORVEL_WORKSPACE", ""); };
  // Returns a set-up that joins two others. Both are captured by value, since the outer call is
  // over by the time runTable uses the result.
  auto fileOnly = [noWorkspaceVar](std::string config) {
    return [noWorkspaceVar, set = withConfig(std::move(config))](InProcess& p) {
      set(p);
      noWorkspaceVar(p);
    };
  };
  // The workspace in the registered path is the real assertion: a request for another workspace
  // would not match it, and the registered answer would be left unused, which also fails the row.
  // With both members in the file, ws-file is asked and not ws-def. The failing rows register
  // nothing and end with status 2, also when a token is present and just the workspace is missing.
  // Their notes appear twice, in the document's details and on stderr, and the two texts must be
  // changed together.
  runTable({
      {"no login",
       {"job", "status", "job-7"},
       {},
       2,
       R"({"success":false,"error":{"code":"AUTH_FAILED","message":"not authenticated. Run 'quorvel login' first",)"
       R"("details":{"hint":"quorvel login","token_source":"QUORVEL_TOKEN","note":"the token came from )"
       R"(QUORVEL_TOKEN, whose expiry is not known here; next: replace it, or unset it and run 'quorvel login', or )"
       R"(run 'quorvel doctor' to see more"}}})",
       "quorvel: note: the token came from QUORVEL_TOKEN, whose expiry is not known here; next: replace it, or "
       "unset it and run 'quorvel login', or run 'quorvel doctor' to see more\n",
       noWorkspaceVar},
      {"no login and no token",
       {"job", "status", "job-7"},
       {},
       2,
       R"({"success":false,"error":{"code":"AUTH_FAILED","message":"not authenticated. Run 'quorvel login' first",)"
       R"("details":{"hint":"quorvel login","token_source":"none","note":"no token was found (QUORVEL_CLI_TOKEN, )"
       R"(QUORVEL_TOKEN and the configuration file's environment \"prod\" hold none); next: run 'quorvel login', )"
       R"(or 'quorvel doctor' to see more"}}})",
       "quorvel: note: no token was found (QUORVEL_CLI_TOKEN, QUORVEL_TOKEN and the configuration file's "
       "environment \"prod\" hold none); next: run 'quorvel login', or 'quorvel doctor' to see more\n",
       [noWorkspaceVar](InProcess& p) {
         // Both variables have to go. QUORVEL_CLI_TOKEN needs no unsetting, because the harness
         // starts from an empty set of variables and does not add it. With no file either,
         // token_source becomes "none", where the row before still names QUORVEL_TOKEN.
         noWorkspaceVar(p);
         p.SetVar("QUORVEL_TOKEN", "");
       }},
      {"the file's workspace_id",
       {"job", "status", "job-7"},
       {{"GET", "/workspaces/ws-file/multimedia/generations/job-7", JSONAnswer(200, kRunning)}},
       0,
       kRunningDocument,
       "",
       fileOnly(R"({"workspace_id":"ws-file","default_workspace":"ws-def"})")},
      {"the file's default_workspace",
       {"job", "status", "job-7"},
       {{"GET", "/workspaces/ws-def/multimedia/generations/job-7", JSONAnswer(200, kRunning)}},
       0,
       kRunningDocument,
       "",
       fileOnly(R"({"default_workspace":"ws-def"})")},
      {"QUORVEL_WORKSPACE before the file",
       {"job", "status", "job-7"},
       {{"GET", kJob, JSONAnswer(200, kRunning)}},
       0,
       kRunningDocument,
       "",
       withConfig(R"({"workspace_id":"ws-file"})")},
      {"the --workspace flag before everything",
       {"canvas", "inspect", "cv-1", "--workspace", "ws-flag"},
       {{"GET", "/workspaces/ws-flag/canvas/cv-1", JSONAnswer(200, R"({"id":"cv-1","name":"B"})")}},
       0,
       R"({"success":true,"data":{"canvas_id":"cv-1","workspace_id":"","name":"B","updated_at":"",)"
       R"("object_count":0,"objects":[],"recent_generations":[]}})",
       "",
       withConfig(R"({"workspace_id":"ws-file"})")},
      {"a corrupt file",
       {"job", "status", "job-7"},
       {},
       2,
       R"({"success":false,"error":{"code":"AUTH_FAILED","message":"failed to load config: failed to parse config: )"
       R"(parse error at line 1, column 18: syntax error while parsing value - unexpected end of input; expected )"
       R"('[', '{', or a literal",)"
       R"("details":{"hint":"quorvel login","token_source":"QUORVEL_TOKEN","note":"the token came from )"
       R"(QUORVEL_TOKEN, but the configuration file could not be read; next: run 'quorvel doctor' to see more"}}})",
       "quorvel: note: the token came from QUORVEL_TOKEN, but the configuration file could not be read; next: run "
       "'quorvel doctor' to see more\n",
       withConfig(kCorruptConfig)},
      {"no home",
       {"job", "status", "job-7"},
       {},
       2,
       R"({"success":false,"error":{"code":"AUTH_FAILED","message":"failed to load config: failed to resolve home )"
       R"(directory: $HOME is not defined",)"
       R"("details":{"hint":"quorvel login","token_source":"QUORVEL_TOKEN","note":"the token came from )"
       R"(QUORVEL_TOKEN, but the configuration file could not be read; next: run 'quorvel doctor' to see more"}}})",
       "quorvel: note: the token came from QUORVEL_TOKEN, but the configuration file could not be read; next: run "
       "'quorvel doctor' to see more\n",
       [](InProcess& p) { p.SetVar("HOME", ""); }},
  });
}

// The doctor document of a run with the harness's variables, no file and
// a service that accepts the token, with these members replaced (a JSON
// pointer and its value).
std::string doctorDocument(const std::vector<std::pair<std::string, nlohmann::ordered_json>>& changes = {}) {
  // An ordered_json keeps the members in the order written here, and that order is part of the
  // test, because runTable compares dumped text. "{home}" stays in the strings as it is and is
  // replaced by runTable once the row has a home. A new member in the doctor's output must be
  // added here at the position where the command prints it.
  auto j = nlohmann::ordered_json::parse(
      std::string(R"({"success":true,"data":{"version":")") + quorvel::buildinfo::kVersion +
      R"(","config_file":{"path":"{home}/.quorvel/config.json","exists":false},)"
      R"("environment":{"value":"prod","source":"default"},)"
      R"("api_url":{"value":"http://127.0.0.1:9","source":"QUORVEL_API_URL"},)"
      R"("app_url":{"value":")" +
      quorvel::buildinfo::kProdAppURL +
      R"(","source":"built-in environment prod"},)"
      R"("token":{"present":true,"source":"QUORVEL_TOKEN"},)"
      R"("workspace":{"value":"ws-test","source":"QUORVEL_WORKSPACE"},)"
      R"("files":{"model_cache":"{home}/.cache/quorvel/models/)"
      R"(91354bc54fa0a30661554d46a287d1b1ac591c182047c398e8b2b18df165fee6.json",)"
      R"("history":"{home}/.quorvel/history/ws-test.jsonl"},)"
      R"("trust_store":{"SSL_CERT_FILE":"","SSL_CERT_DIR":""},)"
      R"("turn":{"running":false,"variables":[],"context_file":{"path":"{home}/no-context.json",)"
      R"("source":"QUORVEL_CANVAS_CONTEXT_FILE","state":"not found"},"output_dir":"{home}/output"},)"
      R"("profile":{"path":"/users/profile","checked":true,"ok":true,"result":"the service accepted the token",)"
      R"("user_email":"u@x"}}})");
  // The prefix lets callers write "/token" for "/data/token". An existing member is replaced in
  // place, while a missing one is created at the end of its object: "/turn/context_file/reason"
  // therefore lands after "state", as the command prints it. A mistyped pointer is not an error
  // here; it adds a stray member and shows up as a mismatch.
  for (const auto& [pointer, value] : changes) j[nlohmann::ordered_json::json_pointer("/data" + pointer)] = value;
  return j.dump();
}

// The ordered type matters: plain nlohmann::json would sort {"value":..,"source":..} to put source
// first, and the text comparison would then fail. Malformed text throws, so a mistake in a row
// does not pass unseen.
nlohmann::ordered_json parsed(const std::string& text) { return nlohmann::ordered_json::parse(text); }

// A failed check of the token, with the error's text.
nlohmann::ordered_json profileFailed(const std::string& result) {
  // A list made up of pairs that begin with a string becomes a JSON object, in this order. Since
  // it replaces the whole member, user_email of the accepted case disappears too. The row without
  // a token does not use this, as it reports checked as false and has no ok member.
  return {{"path", "/users/profile"}, {"checked", true}, {"ok", false}, {"result", result}};
}

// The canvas context file of the run, with this text.
std::function<void(InProcess&)> withContext(std::string text) {
  // This is the path the harness gives in QUORVEL_CANVAS_CONTEXT_FILE, and it stays empty unless a
  // row writes it, hence "not found" in the basic document. The clock stands at kNow, 06:00:00Z,
  // so an expires_at of exactly kNow is still used, while kNow - 1 is rejected as "expired at
  // 2026-12-16T05:59:59Z".
  return [text = std::move(text)](InProcess& p) { std::ofstream(p.home() + "/no-context.json") << text; };
}

// The status, not the document, says whether the client can work: "success" stays true in the rows
// that end with 1, because the report itself was made. A refused token, a failed request, a
// missing token or workspace, an unreadable file and a missing home give 1. A rejected context
// file or an unknown QUORVEL_ENV is reported but still gives 0.
TEST(HandlerTableLocal, Doctor) {
  const char* kProfile = "/users/profile";
  const std::string accepted = R"({"email":"u@x"})";
  // The text holds no double quotes or backslashes, which is what allows a row below to splice it
  // straight into JSON source. It is expected in two places of the document for a corrupt file:
  // the file's own error and the result of the profile check.
  const std::string parseError =
      "failed to parse config: parse error at line 1, column 18: syntax error while "
      "parsing value - unexpected end of input; expected '[', '{', or a literal";
  // The registered answers also fix how many requests are made, as each serves one request and has
  // to be used. The 401 row needs a second one because the client tries /auth/refresh before it
  // gives up. The 503 row has a single answer, so a retry would find nothing left to take. The
  // first four rows leave out stderr, which is then not checked; an empty string there would
  // demand that nothing was printed.
  runTable({
      {"the service accepts the token",
       {"doctor"},
       {{"GET", kProfile, JSONAnswer(200, accepted)}},
       0,
       doctorDocument()},
      {"the service refuses the token",
       {"doctor"},
       {{"GET", kProfile, JSONAnswer(401, R"({"error":"unauthorized"})")},
        {"POST", "/auth/refresh", JSONAnswer(401, "{}")}},
       1,
       doctorDocument({{"/profile", profileFailed("request failed (401)")}})},
      {"the service is unreachable",
       {"doctor"},
       {{"GET", kProfile, FailedAnswer()}},
       1,
       doctorDocument(
           {{"/profile", profileFailed("GET http://127.0.0.1:9/users/profile: Couldn't connect to server")}})},
      {"a service error is reported as seen, without a retry",
       {"doctor"},
       {{"GET", kProfile, JSONAnswer(503, R"({"error":"down"})")}},
       1,
       doctorDocument({{"/profile", profileFailed("request failed (503): down")}})},
      {"no token: nothing is asked",
       {"doctor"},
       {},
       1,
       doctorDocument(
           {{"/token", parsed(R"({"present":false,"source":"none"})")},
            {"/profile", parsed(R"({"path":"/users/profile","checked":false,"result":"no token to check"})")}}),
       "",
       [](InProcess& p) { p.SetVar("QUORVEL_TOKEN", ""); }},
      {"no workspace: the client cannot work though the token is taken",
       {"doctor"},
       {{"GET", kProfile, JSONAnswer(200, accepted)}},
       1,
       doctorDocument({{"/workspace", parsed(R"({"value":"","source":"none"})")}, {"/files/history", ""}}),
       "",
       [](InProcess& p) { p.SetVar("QUORVEL_WORKSPACE", ""); }},
      {"everything from the file",
       {"doctor"},
       {{"GET", kProfile, JSONAnswer(200, accepted)}},
       0,
       doctorDocument(
           {{"/config_file/exists", true},
            {"/environment", parsed(R"({"value":"stage","source":"configuration file"})")},
            {"/api_url/source", "configuration file, environment stage"},
            {"/app_url", parsed(R"({"value":"http://app.stage","source":"configuration file, environment stage"})")},
            {"/token", parsed(R"({"present":true,"source":"configuration file, environment stage",)"
                              R"("expires_at":1800000000})")},
            {"/workspace", parsed(R"({"value":"ws-file","source":"configuration file"})")},
            {"/files/history", "{home}/.quorvel/history/ws-file.jsonl"}}),
       "",
       [](InProcess& p) {
         // The address and the token are not free choices: runTable expects requests to start with
         // the harness's fake API address and to carry "Bearer test-token". The file therefore
         // repeats both values, and what tells this row apart is the reported source.
         withConfig(R"({"current_env":"stage","environments":{"stage":{"api_base_url":"http://127.0.0.1:9",)"
                    R"("app_url":"http://app.stage","token":"test-token","expires_at":1800000000}},)"
                    R"("workspace_id":"ws-file"})")(p);
         // The harness sets these three, and they outrank the file. Left in place, they would be
         // named as the sources and the file's values would go untested. The app address has no
         // such variable, so nothing has to be unset for it.
         for (const char* name : {"QUORVEL_TOKEN", "QUORVEL_WORKSPACE", "QUORVEL_API_URL"}) p.SetVar(name, "");
       }},
      {"a token outside any environment",
       {"doctor"},
       {{"GET", kProfile, JSONAnswer(200, accepted)}},
       0,
       doctorDocument({{"/config_file/exists", true},
                       {"/token/source", "configuration file"},
                       {"/workspace", parsed(R"({"value":"ws-file","source":"configuration file"})")},
                       {"/files/history", "{home}/.quorvel/history/ws-file.jsonl"}}),
       "",
       [](InProcess& p) {
         // Here the token stands at the top level of the file and not within an environment, so
         // the source is given as "configuration file" without an environment's name.
         // QUORVEL_API_URL is left set, which keeps the environment and address parts of the basic
         // document valid.
         withConfig(R"({"token":"test-token","workspace_id":"ws-file"})")(p);
         for (const char* name : {"QUORVEL_TOKEN", "QUORVEL_WORKSPACE"}) p.SetVar(name, "");
       }},
      {"QUORVEL_CLI_TOKEN before QUORVEL_TOKEN",
       {"doctor"},
       {{"GET", kProfile, JSONAnswer(200, accepted)}},
       0,
       doctorDocument({{"/token/source", "QUORVEL_CLI_TOKEN"}}),
       "",
       [](InProcess& p) {
         // The two values differ on purpose. runTable checks the Authorization header for
         // "test-token", so the row shows which token was sent as well as which one the report
         // names.
         p.SetVar("QUORVEL_CLI_TOKEN", "test-token");
         p.SetVar("QUORVEL_TOKEN", "other-token");
       }},
      {"QUORVEL_ENV naming no environment",
       {"doctor"},
       {{"GET", kProfile, JSONAnswer(200, accepted)}},
       0,
       doctorDocument(
           {{"/environment",
             parsed(R"~({"value":"gone","source":"QUORVEL_ENV (no such environment; local is used)"})~")},
            {"/app_url", parsed(R"({"value":"http://localhost:3000","source":"built-in environment local"})")}}),
       "",
       [](InProcess& p) { p.SetVar("QUORVEL_ENV", "gone"); }},
      {"a corrupt file",
       {"doctor"},
       {},
       1,
       doctorDocument({{"/config_file", parsed(R"({"path":"{home}/.quorvel/config.json","exists":true,"error":")" +
                                               parseError + R"("})")},
                       {"/profile", profileFailed(parseError)}}),
       "",
       withConfig(kCorruptConfig)},
      {"no home: no file, no cache, and the client cannot work",
       {"doctor"},
       {},
       1,
       doctorDocument(
           {{"/config_file", parsed(R"({"path":"","exists":false,"error":"failed to resolve home directory: )"
                                    R"($HOME is not defined"})")},
            {"/files", parsed(R"({"model_cache":"","history":""})")},
            {"/turn/output_dir", "./output"},
            {"/profile", profileFailed("failed to resolve home directory: $HOME is not defined")}}),
       "",
       [](InProcess& p) { p.SetVar("HOME", ""); }},
      {"turn: the variables that are set, and the output directory without its trailing slash",
       {"doctor"},
       {{"GET", kProfile, JSONAnswer(200, accepted)}},
       0,
       doctorDocument({{"/turn/running", true},
                       {"/turn/variables", parsed(R"(["QUORVEL_TURN_ID","QUORVEL_CANVAS_ID","QUORVEL_OUTPUT_DIR"])")},
                       {"/turn/output_dir", "/work/out"}}),
       "",
       [](InProcess& p) {
         // Setting these is enough for the report to call the turn running, even though the
         // context file is still not found. The expected list has the names in this order. Both
         // slashes at the end of "/work/out//" are dropped in output_dir.
         p.SetVar("QUORVEL_TURN_ID", "turn-1");
         p.SetVar("QUORVEL_CANVAS_ID", "cv-1");
         p.SetVar("QUORVEL_OUTPUT_DIR", "/work/out//");
       }},
      {"turn: a context file valid through the second it names is used",
       {"doctor"},
       {{"GET", kProfile, JSONAnswer(200, accepted)}},
       0,
       doctorDocument({{"/turn/running", true},
                       {"/turn/context_file/state", "used"},
                       {"/turn/context_file/canvas_id", "cv-file"}}),
       "",
       withContext(R"({"surface":"canvas_agent","canvas_id":"cv-file","expires_at":)" +
                   std::to_string(InProcess::kNow) + "}")},
      {"turn: an expired context file is rejected and says why",
       {"doctor"},
       {{"GET", kProfile, JSONAnswer(200, accepted)}},
       0,
       doctorDocument({{"/turn/context_file/state", "rejected"},
                       {"/turn/context_file/reason", "expired at 2026-12-16T05:59:59Z"}}),
       "",
       withContext(R"({"surface":"canvas_agent","canvas_id":"cv-file","expires_at":)" +
                   std::to_string(InProcess::kNow - 1) + "}")},
      {"turn: a context file that is not JSON",
       {"doctor"},
       {{"GET", kProfile, JSONAnswer(200, accepted)}},
       0,
       doctorDocument({{"/turn/context_file/state", "rejected"}, {"/turn/context_file/reason", "is not JSON"}}),
       "",
       withContext("{")},
  });
}

// `version` and the root's --version print the same document.
TEST(HandlerTableLocal, Version) {
  // __VERSION__ is the version text of the compiler that builds this test, so the program's own
  // code must be built with the same g++ for the documents to agree. The string is compared with
  // compact dumped JSON and is not parsed first, so its spacing and member order must match
  // exactly.
  const std::string document = std::string(R"({"success":true,"data":{"version":")") + quorvel::buildinfo::kVersion +
                               R"(","commit":")" + quorvel::buildinfo::kCommit + R"(","build_date":")" +
                               quorvel::buildinfo::kBuildDate + R"(","compiler":"g++ )" + __VERSION__ + R"("}})";
  runTable({
      {"version", {"version"}, {}, 0, document, ""},
      {"positional arguments are ignored", {"version", "extra"}, {}, 0, document, ""},
      {"--version", {"--version"}, {}, 0, document, ""},
  });
}

// The order is part of the expectation: the documents list skills in this sequence, which is not
// alphabetical, and installedAndEdited edits the first. The messages spell out the count, as in
// "Installed 4 skills" and "Found 8 skills" for two scopes, so a skill added here means changing
// those texts too.
const std::vector<std::string> kSkills = {"quorvel", "quorvel-generate", "quorvel-models", "quorvel-jobs"};
// The three names appear in the "copied" and "skipped" arrays in this order, and their number is
// written out in "Copied 3 files".
const std::vector<std::string> kCommandFiles = {"generate-image-quorvel.md", "jobs-quorvel.md", "models-quorvel.md"};

// A JSON array of {"name","path"} for these skills under dir: the SKILL.md
// files, or the skills' directories.
std::string skillEntries(const std::vector<std::string>& names, const std::string& dir, bool files = true) {
  // Started as an explicit array, so that an empty list of names would give [] and not null. The
  // commands themselves print null for an empty "installed" or "removed", which the rows write out
  // by hand.
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  // For "quorvel-jobs" the path ends in "/quorvel-jobs/SKILL.md" with files true, as install
  // reports it, and in "/quorvel-jobs" with files false, as uninstall does, since that removes the
  // directory. A "{home}" in dir passes through and is replaced later by runTable.
  for (const auto& n : names) a.push_back({{"name", n}, {"path", dir + "/" + n + (files ? "/SKILL.md" : "")}});
  return a.dump();
}

// The same for skill list, with the scope of each, after the entries of
// before (a JSON array).
std::string skillLocations(const std::vector<std::string>& names, const std::string& scope, const std::string& dir,
                           const std::string& before = "[]") {
  // Taking the earlier entries as text lets calls be nested: the inner call lists the user scope
  // and the outer one appends the project scope, which gives one array with the user's skills
  // first.
  auto a = nlohmann::ordered_json::parse(before);
  for (const auto& n : names) a.push_back({{"name", n}, {"scope", scope}, {"path", dir + "/" + n + "/SKILL.md"}});
  return a.dump();
}

std::string skillFile(InProcess& p, const std::string& name) {
  // This is the place of the user scope, under the run's real directory. The rows for the project
  // scope write their paths out, because those begin at "project" below the home.
  return p.home() + "/.claude/skills/" + name + "/SKILL.md";
}

void writeFile(const std::string& path, const std::string& text) {
  // Makes the missing parents as well, so a row can plant a file deep in a fresh home with one
  // call. An existing file is replaced, which installedAndEdited relies on to swap an installed
  // text for its own.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// What skill install writes for a skill.
std::string embeddedSkill(const std::string& name) {
  // The expected text comes from the data built into the program, so editing a skill does not
  // break the tests. EXPECT is used because the ASSERT macros return without a value and cannot
  // stand in a function that returns a string.
  auto doc = quorvel::skills::ReadEmbedded("agent_setup/claude-code/skills/" + name + "/SKILL.md");
  EXPECT_TRUE(doc.ok()) << name;
  return std::string(doc.value);
}

// The project directory of the skill rows: "project" in the run's home,
// made the working directory (the guard of the test puts the old one back).
void inProject(InProcess& p) {
  // Passed to runTable as the set-up of the whole table, so it runs before a row's own set-up;
  // rows that install for the project while setting up depend on that. The directory sits inside
  // the row's home so that "{home}" can describe its paths.
  fs::create_directory(p.home() + "/project");
  // The working directory belongs to the whole process, and in-process runs share it, so the row's
  // commands see this change. The next row moves on to its own project directory.
  ASSERT_EQ(::chdir((p.home() + "/project").c_str()), 0);
}

// Puts the working directory back when the test ends.
class RestoreWorkingDir {
 public:
  // Takes the directory at construction, so the object has to exist before the first row changes
  // it.
  RestoreWorkingDir() : dir_(fs::current_path()) {}
  ~RestoreWorkingDir() {
    // The overload with an error code does not throw. A destructor is noexcept by default, so an
    // exception leaving it would end the whole test program; if the old directory is gone, the
    // failure is ignored.
    std::error_code ec;
    fs::current_path(dir_, ec);
  }
  // Copying is ruled out because a copy would change the working directory a second time, at the
  // end of its own life.
  RestoreWorkingDir(const RestoreWorkingDir&) = delete;
  RestoreWorkingDir& operator=(const RestoreWorkingDir&) = delete;

 private:
  fs::path dir_;
};

// Installs the user's skills, then makes the first one the user's own text.
void installedAndEdited(InProcess& p) {
  // A set-up may run commands, because InProcess::Run empties both captured streams before each
  // run: the output of this install does not mix with the output the row checks. A failed
  // assertion leaves this function but does not stop the row.
  ASSERT_EQ(p.Run({"skill", "install"}), 0) << p.out();
  // Any text unlike the embedded one would do. It lets the later checks tell a file that was kept
  // from one that was written again.
  writeFile(skillFile(p, "quorvel"), "mine");
}

TEST(HandlerTableLocal, Skill) {
  // Must stay declared before runTable is called and live to the end of the test, since the rows
  // leave the process inside their own project directories.
  RestoreWorkingDir restore;
  const std::string userDir = "{home}/.claude/skills";
  // Serves both the first install and the one with --force: overwritten files count as installed,
  // and there is no "skipped" member in either case.
  const std::string installed4 = R"({"success":true,"data":{"success":true,"scope":"user","target_dir":"{home}/)"
                                 R"(.claude/skills","installed":)" +
                                 skillEntries(kSkills, userDir) +
                                 R"(,"message":"Installed 4 skills. Claude Code integration is ready."}})";
  // Compares complete files. After --force this also proves that the edited first skill was
  // replaced and not just reported as installed.
  auto allEmbedded = [](InProcess& p) {
    for (const auto& n : kSkills) EXPECT_EQ(readText(skillFile(p, n)), embeddedSkill(n)) << n;
  };
  // Builds the document through the library so that quotes within a message are escaped, as in the
  // one about scope "Project". A "{home}" in the message survives the dump and is filled in by
  // runTable.
  auto failed = [](const std::string& message) {
    return nlohmann::ordered_json{{"success", false}, {"error", {{"code", "INTERNAL"}, {"message", message}}}}.dump();
  };
  runTable(
      {
          {"install into a fresh home", {"skill", "install"}, {}, 0, installed4, "", nullptr, allEmbedded},
          {"install again without --force keeps every file as it is",
           {"skill", "install"},
           {},
           0,
           R"({"success":true,"data":{"success":true,"scope":"user","target_dir":"{home}/.claude/skills",)"
           R"("installed":null,"skipped":)" +
               skillEntries(kSkills, userDir) + R"(,"message":"All skills already exist. Use --force to overwrite."}})",
           "",
           installedAndEdited,
           [](InProcess& p) { EXPECT_EQ(readText(skillFile(p, "quorvel")), "mine"); }},
          {"install again with --force rewrites them",
           {"skill", "install", "--force"},
           {},
           0,
           installed4,
           "",
           installedAndEdited,
           allEmbedded},
          {"install beside one present skill; a skill directory without SKILL.md is installed into",
           {"skill", "install"},
           {},
           0,
           R"({"success":true,"data":{"success":true,"scope":"user","target_dir":"{home}/.claude/skills",)"
           R"("installed":)" +
               skillEntries({"quorvel", "quorvel-generate", "quorvel-models"}, userDir) + R"(,"skipped":)" +
               skillEntries({"quorvel-jobs"}, userDir) +
               R"(,"message":"Installed 3 skills. 1 skipped (already exist)."}})",
           "",
           [](InProcess& p) {
             // The two directories differ in one point: quorvel-jobs has a SKILL.md and is
             // skipped, while quorvel holds just a note and still counts as not installed. That
             // makes 3 installed and 1 skipped out of 4.
             writeFile(skillFile(p, "quorvel-jobs"), "mine");
             writeFile(p.home() + "/.claude/skills/quorvel/notes.txt", "keep");
           },
           [](InProcess& p) {
             EXPECT_EQ(readText(skillFile(p, "quorvel-jobs")), "mine");
             EXPECT_EQ(readText(p.home() + "/.claude/skills/quorvel/notes.txt"), "keep");
             EXPECT_EQ(readText(skillFile(p, "quorvel")), embeddedSkill("quorvel"));
           }},
          {"install for the project",
           {"skill", "install", "--scope", "project"},
           {},
           0,
           R"({"success":true,"data":{"success":true,"scope":"project","target_dir":"{home}/project/.claude/skills",)"
           R"("installed":)" +
               skillEntries(kSkills, "{home}/project/.claude/skills") +
               R"(,"message":"Installed 4 skills. Claude Code integration is ready."}})",
           "",
           nullptr,
           [](InProcess& p) { EXPECT_FALSE(fs::exists(p.home() + "/.claude")); }},
          {"install over a SKILL.md that is a directory",
           {"skill", "install", "--force"},
           {},
           1,
           failed("{home}/.claude/skills/quorvel/SKILL.md is not a regular file"),
           "",
           [](InProcess& p) { fs::create_directories(skillFile(p, "quorvel")); }},
          {"install does not follow a link in place of .claude",
           {"skill", "install"},
           {},
           1,
           failed("failed to create directory {home}/.claude/skills/quorvel: {home}/.claude is a symbolic link, not a "
                  "directory"),
           "",
           [](InProcess& p) {
             // The link leads to a real, empty directory, so an install that followed it would
             // succeed and leave files there. The check that the directory is still empty shows
             // that nothing was written before the refusal.
             fs::create_directory(p.home() + "/elsewhere");
             fs::create_directory_symlink(p.home() + "/elsewhere", p.home() + "/.claude");
           },
           [](InProcess& p) { EXPECT_TRUE(fs::is_empty(p.home() + "/elsewhere")); }},
          {"install for an unknown scope",
           {"skill", "install", "--scope", "Project"},
           {},
           1,
           failed(R"(invalid scope "Project": must be 'user' or 'project')"),
           ""},
          {"install without a home",
           {"skill", "install"},
           {},
           1,
           failed("failed to get home directory: $HOME is not defined"),
           "",
           [](InProcess& p) { p.SetVar("HOME", ""); }},
          {"uninstall of skills that are not there",
           {"skill", "uninstall"},
           {},
           0,
           R"({"success":true,"data":{"success":true,"scope":"user","removed":null,"not_found":)" +
               nlohmann::ordered_json(kSkills).dump() + R"(,"message":"No Quorvel skills found to remove."}})",
           ""},
          {"uninstall removes each skill's directory with what the user put in it",
           {"skill", "uninstall"},
           {},
           0,
           R"({"success":true,"data":{"success":true,"scope":"user","removed":)" +
               skillEntries(kSkills, userDir, false) + R"(,"message":"Removed 4 skills."}})",
           "",
           [](InProcess& p) {
             // Prepares three cases at once: a skill whose text was edited, an extra file beside
             // it, and a foreign skill named "other". The first two must go with their directory,
             // while the last must stay, as removal goes by the known names.
             installedAndEdited(p);
             writeFile(p.home() + "/.claude/skills/quorvel/notes.txt", "extra");
             writeFile(p.home() + "/.claude/skills/other/SKILL.md", "not ours");
           },
           [](InProcess& p) {
             for (const auto& n : kSkills) EXPECT_FALSE(fs::exists(p.home() + "/.claude/skills/" + n)) << n;
             EXPECT_EQ(readText(p.home() + "/.claude/skills/other/SKILL.md"), "not ours");
           }},
          {"uninstall of one present skill; a linked skill directory goes as a link",
           {"skill", "uninstall", "--scope", "project"},
           {},
           0,
           R"({"success":true,"data":{"success":true,"scope":"project","removed":)" +
               skillEntries({"quorvel-jobs"}, "{home}/project/.claude/skills", false) +
               R"(,"not_found":["quorvel","quorvel-generate","quorvel-models"],"message":"Removed 1 skills."}})",
           "",
           [](InProcess& p) {
             // The linked directory holds a SKILL.md of its own, so the skill looks installed when
             // seen through the link. Removal must take away the link alone.
             writeFile(p.home() + "/kept/SKILL.md", "the user's");
             fs::create_directories(p.home() + "/project/.claude/skills");
             fs::create_directory_symlink(p.home() + "/kept", p.home() + "/project/.claude/skills/quorvel-jobs");
           },
           [](InProcess& p) {
             // symlink_status looks at the link itself. A plain exists would follow it, and so
             // would also report false for a link left behind with its target deleted.
             EXPECT_FALSE(fs::exists(fs::symlink_status(p.home() + "/project/.claude/skills/quorvel-jobs")));
             EXPECT_EQ(readText(p.home() + "/kept/SKILL.md"), "the user's");
           }},
          {"uninstall does not follow a link in place of .claude",
           {"skill", "uninstall"},
           {},
           1,
           failed("failed to open {home}/.claude/skills: {home}/.claude is a symbolic link, not a directory"),
           "",
           [](InProcess& p) {
             // Through the link this file appears as .claude/skills/quorvel/SKILL.md, exactly
             // where uninstall looks. Following the link would delete it, so its survival is what
             // the check tests.
             writeFile(p.home() + "/elsewhere/skills/quorvel/SKILL.md", "the user's");
             fs::create_directory_symlink(p.home() + "/elsewhere", p.home() + "/.claude");
           },
           [](InProcess& p) { EXPECT_EQ(readText(p.home() + "/elsewhere/skills/quorvel/SKILL.md"), "the user's"); }},
          {"uninstall for an unknown scope",
           {"skill", "uninstall", "--scope", "all"},
           {},
           1,
           failed(R"(invalid scope "all": must be 'user' or 'project')"),
           ""},
          {"list with nothing installed",
           {"skill", "list"},
           {},
           0,
           R"({"success":true,"data":{"success":true,"skills":null,)"
           R"("message":"No Quorvel skills installed. Run 'quorvel skill install' to install."}})",
           ""},
          {"list of both scopes and a legacy file: user first, each in skill order",
           {"skill", "list"},
           {},
           0,
           R"({"success":true,"data":{"success":true,"skills":)" +
               skillLocations(kSkills, "project", ".claude/skills", skillLocations(kSkills, "user", userDir)) +
               R"~(,"legacy":[{"name":"jobs-quorvel","scope":"project (legacy)","path":".claude/commands/)~"
               R"~(jobs-quorvel.md"}],"message":"Found 8 skills. 1 legacy commands found (consider migrating with )~"
               R"~('quorvel skill install')."}})~",
           "",
           [](InProcess& p) {
             // Four skills for the user and four for the project give "Found 8 skills"; the old
             // command file is counted apart as 1 legacy. The user's entries are expected with
             // full paths and the project's with paths relative to the working directory.
             ASSERT_EQ(p.Run({"skill", "install"}), 0) << p.out();
             ASSERT_EQ(p.Run({"skill", "install", "--scope", "project"}), 0) << p.out();
             writeFile(p.home() + "/project/.claude/commands/jobs-quorvel.md", "old");
           }},
          {"list without a home takes the user's places in the working directory: both scopes show the same",
           {"skill", "list"},
           {},
           0,
           R"({"success":true,"data":{"success":true,"skills":)" +
               skillLocations({"quorvel"}, "project", ".claude/skills",
                              skillLocations({"quorvel"}, "user", ".claude/skills")) +
               R"(,"message":"Found 2 skills."}})",
           "",
           [](InProcess& p) {
             // One file is written but two skills are expected: without HOME the user scope also
             // falls back to .claude/skills in the working directory, so the same file is listed
             // once for each scope. p.home() does not depend on the variable, so unsetting it does
             // not affect the helpers.
             writeFile(p.home() + "/project/.claude/skills/quorvel/SKILL.md", "x");
             p.SetVar("HOME", "");
           }},
          {"list of legacy files only",
           {"skill", "list"},
           {},
           0,
           R"~({"success":true,"data":{"success":true,"skills":null,"legacy":[{"name":"quorvel","scope":)~"
           R"~("user (legacy)","path":"{home}/.claude/commands/quorvel.md"}],"message":"Found 0 skills. 1 legacy )~"
           R"~(commands found (consider migrating with 'quorvel skill install')."}})~",
           "",
           [](InProcess& p) { writeFile(p.home() + "/.claude/commands/quorvel.md", "old"); }},
          {"init claude-code writes the legacy commands into the project",
           {"init", "claude-code"},
           {},
           0,
           R"({"success":true,"data":{"success":true,"target_dir":"{home}/project/.claude/commands","copied":)" +
               nlohmann::ordered_json(kCommandFiles).dump() +
               R"(,"message":"Copied 3 files. Claude Code commands are ready.",)"
               R"("warning":"DEPRECATED: Use 'quorvel skill install --scope project' for the new skill format."}})",
           "",
           nullptr,
           [](InProcess& p) {
             for (const auto& f : kCommandFiles) {
               auto doc = quorvel::skills::ReadEmbedded("agent_setup/claude-code/commands/" + f);
               // Stops at a name that is not embedded, because comparing with the value of a
               // failed lookup would say nothing useful.
               ASSERT_TRUE(doc.ok()) << f;
               EXPECT_EQ(readText(p.home() + "/project/.claude/commands/" + f), doc.value) << f;
             }
           }},
          {"init claude-code does not follow a link in place of .claude/commands",
           {"init", "claude-code"},
           {},
           1,
           failed("failed to create directory {home}/project/.claude/commands: {home}/project/.claude/commands is a "
                  "symbolic link, not a directory"),
           "",
           [](InProcess& p) {
             // Here .claude is a real directory and the link is the last part of the path, where
             // the skill rows above have it as the first. Both positions must be refused.
             fs::create_directories(p.home() + "/project/.claude");
             fs::create_directory(p.home() + "/elsewhere");
             fs::create_directory_symlink(p.home() + "/elsewhere", p.home() + "/project/.claude/commands");
           },
           [](InProcess& p) { EXPECT_TRUE(fs::is_empty(p.home() + "/elsewhere")); }},
          {"init claude-code again keeps the files",
           {"init", "claude-code"},
           {},
           0,
           R"({"success":true,"data":{"success":true,"target_dir":"{home}/project/.claude/commands","copied":null,)"
           R"("skipped":)" +
               nlohmann::ordered_json(kCommandFiles).dump() +
               R"(,"message":"All files already exist. Use --force to overwrite.",)"
               R"("warning":"DEPRECATED: Use 'quorvel skill install --scope project' for the new skill format."}})",
           "",
           [](InProcess& p) {
             // The first run leaves three files and one is then edited. The row's own run must
             // report three skipped and null for "copied", and must leave the edited text alone.
             ASSERT_EQ(p.Run({"init", "claude-code"}), 0) << p.out();
             writeFile(p.home() + "/project/.claude/commands/jobs-quorvel.md", "mine");
           },
           [](InProcess& p) { EXPECT_EQ(readText(p.home() + "/project/.claude/commands/jobs-quorvel.md"), "mine"); }},
          {"init claude-code --force rewrites them",
           {"init", "claude-code", "--force"},
           {},
           0,
           R"({"success":true,"data":{"success":true,"target_dir":"{home}/project/.claude/commands","copied":)" +
               nlohmann::ordered_json(kCommandFiles).dump() +
               R"(,"message":"Copied 3 files. Claude Code commands are ready.",)"
               R"("warning":"DEPRECATED: Use 'quorvel skill install --scope project' for the new skill format."}})",
           "",
           [](InProcess& p) { writeFile(p.home() + "/project/.claude/commands/jobs-quorvel.md", "mine"); },
           [](InProcess& p) { EXPECT_NE(readText(p.home() + "/project/.claude/commands/jobs-quorvel.md"), "mine"); }},
      },
      inProject);
}

}  // namespace
