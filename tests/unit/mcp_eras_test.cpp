// Both eras of the protocol in one `quorvel mcp` process: how a request's
// `_meta` makes it modern or legacy or refused, the methods the modern
// revision removed, each error code of both eras, the modern shape of every
// result, requests of one era after the other's, the tasks that answer
// without the service, and the task IDs that carry their call.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/mcp/tasks.h"
#include "mcp/era.h"
#include "mcp/jsonrpc.h"
#include "unit/handler_harness.h"
#include "unit/mcp_session.h"

namespace {

namespace rpc = quorvel::mcp;
namespace mcp = quorvel::commands::mcp;
using nlohmann::json;
using qvunit::serve;

// The two keys that a modern request must carry in _meta. Leaving out one or giving it the wrong
// type is what the refusal cases below do.
const char* kPV = "io.modelcontextprotocol/protocolVersion";
const char* kCC = "io.modelcontextprotocol/clientCapabilities";

// The smallest _meta accepted as modern: the version and a capabilities object, which may be
// empty.
json modernMeta(const json& caps = json::object()) { return {{kPV, "2026-07-28"}, {kCC, caps}}; }
// The extension counts as declared because its setting is an object, here an empty one.
json tasksCaps() { return {{"extensions", {{"io.modelcontextprotocol/tasks", json::object()}}}}; }

// Null params leave the key out altogether, while json::object() sends an empty object; the tests
// use both. dump() without an indent keeps the message on one line.
std::string request(const json& id, const std::string& method, const json& params) {
  json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return m.dump();
}
// params is taken by value because _meta is written into it, replacing one the caller may have put
// there. A request that needs a faulty _meta is therefore built with request() instead.
std::string modernRequest(const json& id, const std::string& method, json params = json::object(),
                          const json& caps = json::object()) {
  params["_meta"] = modernMeta(caps);
  return request(id, method, params);
}

// Opens a legacy session at 2025-11-25. Its ID is a string, so it cannot be confused with the
// numbers of the other requests.
const std::string kInit1125 =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25",)"
        R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// ---- _meta ---------------------------------------------------------------------

struct MetaCase {
  const char* name;
  const char* method;
  json params;
  int code;       // 0: accepted
  bool modern;    // when accepted
  bool tasks = false;
  const char* error = "";  // a part of the refusal's text
};

TEST(McpMeta, EachMetaIsModernLegacyOrRefusedWithItsCode) {
  // In these braces a list whose elements are all pairs beginning with a string becomes an object,
  // so {{"_meta", x}} is an object with one key. json::array() and json::object() are spelled out
  // where an empty value's type is the point of the case.
  const std::vector<MetaCase> cases = {
      {"no params", "tools/list", nullptr, 0, false},
      {"no _meta", "tools/list", json::object(), 0, false},
      {"only a progress token", "tools/call", {{"_meta", {{"progressToken", 1}}}}, 0, false},
      {"legacy _meta not an object is ignored", "tools/list", {{"_meta", "x"}}, 0, false},
      {"modern", "tools/list", {{"_meta", modernMeta()}}, 0, true},
      {"modern with the tasks extension", "tools/call", {{"_meta", modernMeta(tasksCaps())}}, 0, true, true},
      {"an extension setting that is not an object",
       "tools/call",
       {{"_meta", modernMeta({{"extensions", {{"io.modelcontextprotocol/tasks", true}}}})}},
       0,
       true,
       false},
      {"another extension only",
       "tools/call",
       {{"_meta", modernMeta({{"extensions", {{"io.modelcontextprotocol/ui", json::object()}}}})}},
       0,
       true,
       false},
      {"discover without _meta", "server/discover", nullptr, rpc::kInvalidParams, false, false,
       "server/discover needs _meta"},
      {"discover with _meta not an object",
       "server/discover",
       {{"_meta", json::array()}},
       rpc::kInvalidParams,
       false,
       false,
       "needs _meta"},
      {"discover with an empty _meta",
       "server/discover",
       {{"_meta", json::object()}},
       rpc::kInvalidParams,
       false,
       false,
       "protocolVersion\"] is missing"},
      {"capabilities without a version",
       "tools/list",
       {{"_meta", {{kCC, json::object()}}}},
       rpc::kInvalidParams,
       false,
       false,
       "protocolVersion\"] is missing"},
      {"version a number",
       "tools/list",
       {{"_meta", {{kPV, 20260728}, {kCC, json::object()}}}},
       rpc::kInvalidParams,
       false,
       false,
       "must be a string"},
      {"version without capabilities",
       "tools/list",
       {{"_meta", {{kPV, "2026-07-28"}}}},
       rpc::kInvalidParams,
       false,
       false,
       "clientCapabilities\"] is missing"},
      {"capabilities an array",
       "tools/list",
       {{"_meta", {{kPV, "2026-07-28"}, {kCC, json::array()}}}},
       rpc::kInvalidParams,
       false,
       false,
       "must be an object"},
      {"capabilities null",
       "tools/list",
       {{"_meta", {{kPV, "2026-07-28"}, {kCC, nullptr}}}},
       rpc::kInvalidParams,
       false,
       false,
       "must be an object"},
      {"unknown version",
       "tools/list",
       {{"_meta", {{kPV, "1900-01-01"}, {kCC, json::object()}}}},
       rpc::kUnsupportedProtocolVersion,
       false,
       false,
       "Unsupported protocol version: 1900-01-01"},
      {"the next version",
       "tools/list",
       {{"_meta", {{kPV, "2026-07-29"}, {kCC, json::object()}}}},
       rpc::kUnsupportedProtocolVersion,
       false,
       false,
       "2026-07-29"},
      {"a legacy version per request",
       "tools/list",
       {{"_meta", {{kPV, "2025-11-25"}, {kCC, json::object()}}}},
       rpc::kUnsupportedProtocolVersion,
       false,
       false,
       "spoken after initialize"},
      // A client of another revision learns the versions before anything else.
      {"unknown version without capabilities",
       "tools/list",
       {{"_meta", {{kPV, "2027-01-01"}}}},
       rpc::kUnsupportedProtocolVersion,
       false,
       false,
       "2027-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The method matters as well as the params: server/discover is refused without _meta, whereas
    // tools/list without it is a legacy request.
    rpc::MetaCheck r = rpc::ReadMeta(c.params, c.method);
    if (c.code == 0) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.meta.modern, c.modern);
      // Asking for a different extension, or giving this one a setting that is not an object,
      // leaves the flag false but does not refuse the request.
      EXPECT_EQ(r.meta.tasksExtension, c.tasks);
      if (c.modern) {
        EXPECT_EQ(r.meta.version, "2026-07-28");
      }
    } else {
      ASSERT_FALSE(r.ok);
      EXPECT_EQ(r.code, c.code);
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
      // This refusal carries data a client can act on: the versions spoken, newest first, and the
      // one it asked for. The legacy versions are listed although they are refused in _meta, as
      // they are open to a client that sends initialize.
      if (c.code == rpc::kUnsupportedProtocolVersion) {
        EXPECT_EQ(r.data["supported"],
                  quorvel::output::Json({"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26"}));
        // Reading the key from constant params needs it to exist; each case with this code has a
        // version in its _meta.
        EXPECT_EQ(r.data["requested"], quorvel::output::Json(c.params["_meta"][kPV]));
      } else {
        EXPECT_TRUE(r.data.is_null());
      }
    }
  }
}

TEST(McpMeta, TheProgressTokenIsReadInEitherEra) {
  // There is no version here, so the request is legacy, and its token is still read.
  EXPECT_EQ(rpc::ReadMeta({{"_meta", {{"progressToken", "p"}}}}, "tools/call").meta.progressToken, "p");
  json modern = modernMeta();
  modern["progressToken"] = 7;
  EXPECT_EQ(rpc::ReadMeta({{"_meta", modern}}, "tools/call").meta.progressToken, 7);
  // A fraction is neither a string nor an integer. The token is dropped, leaving null.
  EXPECT_TRUE(rpc::ReadMeta({{"_meta", {{"progressToken", 1.5}}}}, "tools/call").meta.progressToken.is_null());
}

TEST(McpMeta, TheRemovedMethodsAreNamedAndTheOthersAreNot) {
  for (const char* m : {"ping", "logging/setLevel", "resources/subscribe", "resources/unsubscribe", "tasks/result",
                        "tasks/list"}) {
    EXPECT_FALSE(rpc::RemovedInModern(m).empty()) << m;
  }
  // An empty answer means just "not removed", so the legacy initialize belongs here, and so does
  // the empty name.
  for (const char* m :
       {"initialize", "tools/list", "tools/call", "server/discover", "tasks/get", "resources/list", ""}) {
    EXPECT_TRUE(rpc::RemovedInModern(m).empty()) << m;
  }
}

TEST(McpMeta, AModernResultLeadsWithItsTypeAndKeepsItsOwnMeta) {
  quorvel::output::Json payload = quorvel::output::Json::object();
  payload["content"] = quorvel::output::Json::array();
  payload["_meta"] = {{"x", 1}};
  // The payload brings a resultType of its own, set last, to show that the given type replaces it
  // and moves to the front.
  payload["resultType"] = "ignored";
  const auto r = rpc::ModernResult("task", payload, {{"name", "quorvel"}});
  // Comparing the dump fixes the order of the keys too. The payload's own _meta entry stays, and
  // the server's information is added beside it.
  EXPECT_EQ(r.dump(), R"({"resultType":"task","content":[],"_meta":{"x":1,)"
      R"("io.modelcontextprotocol/serverInfo":{"name":"quorvel"}}})");
}

// ---- a session of each era and of both -------------------------------------------------

struct SessionCase {
  const char* name;
  std::string line;
  int code;               // 0: a result
  const char* message;    // a part of the error's message, or of the result's dump
};

TEST(McpEras, EachModernRequestGetsItsResultOrItsErrorCode) {
  qvunit::InProcess run;
  // The checks after the loop pick answers by position: 0 is discover, 1 tools/list, 2 ping, 8 the
  // unknown method and 9 tasks/get without the extension. A case inserted before these shifts
  // them. The requests are sent in one session with no initialize, so none of them may depend on a
  // handshake.
  const std::vector<SessionCase> cases = {
      {"discover", modernRequest(1, "server/discover"), 0, "\"supportedVersions\":[\"2026-07-28\",\"2025-11-25\""},
      {"tools/list", modernRequest(2, "tools/list"), 0, "\"cacheScope\":\"public\""},
      {"ping removed", modernRequest(3, "ping"), rpc::kMethodNotFound, "ping"},
      {"logging/setLevel removed", modernRequest(4, "logging/setLevel", {{"level", "info"}}), rpc::kMethodNotFound,
       "logging/setLevel"},
      {"resources/subscribe removed", modernRequest(5, "resources/subscribe", {{"uri", "x"}}), rpc::kMethodNotFound,
       "resources/subscribe"},
      {"resources/unsubscribe removed", modernRequest(6, "resources/unsubscribe", {{"uri", "x"}}),
       rpc::kMethodNotFound, "resources/unsubscribe"},
      {"tasks/result removed", modernRequest(7, "tasks/result", {{"taskId", "t"}}, tasksCaps()), rpc::kMethodNotFound,
       "tasks/result"},
      {"tasks/list removed", modernRequest(8, "tasks/list", json::object(), tasksCaps()), rpc::kMethodNotFound,
       "tasks/list"},
      {"unknown method", modernRequest(9, "prompts/list"), rpc::kMethodNotFound, "prompts/list"},
      {"tasks/get without the extension", modernRequest(10, "tasks/get", {{"taskId", "t"}}),
       rpc::kMissingRequiredClientCapability, "io.modelcontextprotocol/tasks"},
      {"tasks/cancel without the extension", modernRequest(11, "tasks/cancel", {{"taskId", "t"}}),
       rpc::kMissingRequiredClientCapability, "io.modelcontextprotocol/tasks"},
      {"tasks/update without the extension", modernRequest(12, "tasks/update", {{"taskId", "t"}}),
       rpc::kMissingRequiredClientCapability, "io.modelcontextprotocol/tasks"},
      {"tasks/get of an unknown task", modernRequest(13, "tasks/get", {{"taskId", "t"}}, tasksCaps()),
       rpc::kInvalidParams, "Task not found"},
      {"tasks/get without an ID", modernRequest(14, "tasks/get", json::object(), tasksCaps()), rpc::kInvalidParams,
       "\"taskId\""},
      {"tasks/update of an unknown task", modernRequest(15, "tasks/update", {{"taskId", "t"}}, tasksCaps()),
       rpc::kInvalidParams, "Task not found"},
      {"tasks/cancel of an unknown task", modernRequest(16, "tasks/cancel", {{"taskId", "t"}}, tasksCaps()),
       rpc::kInvalidParams, "Task not found"},
      {"unknown tool", modernRequest(17, "tools/call", {{"name", "login"}}), rpc::kInvalidParams, "Unknown tool"},
      {"bad arguments", modernRequest(18, "tools/call", {{"name", "job_status"}, {"arguments", {{"job", "x"}}}}),
       rpc::kInvalidParams, "\"job\""},
      {"malformed _meta", request(19, "tools/list", {{"_meta", {{kPV, "2026-07-28"}}}}), rpc::kInvalidParams,
       "clientCapabilities"},
      {"unsupported version", request(20, "tools/list", {{"_meta", {{kPV, "1900-01-01"}, {kCC, json::object()}}}}),
       rpc::kUnsupportedProtocolVersion, "1900-01-01"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  auto out = serve(run, lines);
  // Must stop the test on a mismatch, because the loop indexes the answers by the number of the
  // case.
  ASSERT_EQ(out.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const json& m = out[i];
    // Ties the answer to its request; the cases count on answers arriving in the order of the
    // requests.
    EXPECT_EQ(m["id"], json::parse(c.line)["id"]);
    if (c.code == 0) {
      ASSERT_TRUE(m.contains("result")) << m;
      EXPECT_EQ(m["result"]["resultType"], "complete");
      EXPECT_EQ(m["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "quorvel");
      EXPECT_NE(m["result"].dump().find(c.message), std::string::npos) << m;
    } else {
      ASSERT_TRUE(m.contains("error")) << m;
      EXPECT_EQ(m["error"]["code"], c.code);
      EXPECT_NE(m["error"]["message"].get<std::string>().find(c.message), std::string::npos) << m;
    }
  }
  // The cache hints: the tools change only with the binary.
  EXPECT_EQ(out[1]["result"]["ttlMs"], 3600000);
  EXPECT_EQ(qvunit::toolNames(out[1]["result"]["tools"]), qvunit::snapshotToolNames());
  EXPECT_EQ(
      out[0]["result"]["capabilities"],
      json({{"tools", {{"listChanged", false}}}, {"extensions", {{"io.modelcontextprotocol/tasks", json::object()}}}}));
  EXPECT_EQ(out[0]["result"]["ttlMs"], 3600000);
  EXPECT_EQ(out[0]["result"]["cacheScope"], "public");
  EXPECT_FALSE(out[0]["result"]["instructions"].get<std::string>().empty());
  // The modern tool list has no per-tool task support: the extension leaves
  // the choice to the server.
  for (const auto& t : out[1]["result"]["tools"]) EXPECT_FALSE(t.contains("execution")) << t["name"];
  // The removed methods' errors say why.
  EXPECT_NE(out[2]["error"]["data"]["reason"].get<std::string>().find("removed"), std::string::npos);
  // A method that was never known gets the same code as a removed one, but no data, so a client
  // can tell the two apart.
  EXPECT_EQ(out[8]["error"].count("data"), 0u);
  // The data has the shape of the capabilities a client would have to declare for the request to
  // be accepted.
  EXPECT_EQ(out[9]["error"]["data"],
            json({{"requiredCapabilities", {{"extensions", {{"io.modelcontextprotocol/tasks", json::object()}}}}}}));
}

TEST(McpEras, AModernRequestAfterInitializeIsServedModernAndALegacyOneStaysLegacy) {
  qvunit::InProcess run;
  // Eight messages give seven answers, as the notification gets none. From the third message on,
  // message i is therefore answered at index i - 1, counting from 0: the modern tools/list is
  // message 2 and its answer is out[1].
  auto out = serve(run, {kInit1125, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                         modernRequest(1, "tools/list"), request(2, "tools/list", nullptr), modernRequest(3, "ping"),
                         request(4, "ping", nullptr), request(5, "server/discover", nullptr),
                         modernRequest(6, "server/discover")});
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0]["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(out[1]["result"]["resultType"], "complete");
  EXPECT_EQ(out[1]["result"]["cacheScope"], "public");
  // The legacy result must be free of the modern fields although a modern request was served just
  // before it: the era belongs to the request, not to the process.
  EXPECT_FALSE(out[2]["result"].contains("resultType"));
  EXPECT_FALSE(out[2]["result"].contains("ttlMs"));
  EXPECT_EQ(qvunit::toolNames(out[2]["result"]["tools"]), qvunit::snapshotToolNames());
  // The same method splits by era within one session: the modern ping is refused here, and the
  // legacy one next to it gets its empty result.
  EXPECT_EQ(out[3]["error"]["code"], rpc::kMethodNotFound);
  EXPECT_EQ(out[4]["result"], json::object());
  // server/discover is modern only, session or not.
  EXPECT_EQ(out[5]["error"]["code"], rpc::kInvalidParams);
  EXPECT_EQ(out[6]["result"]["resultType"], "complete");
}

TEST(McpEras, ALegacyRequestAfterModernOnesStillNeedsInitialize) {
  qvunit::InProcess run;
  // Legacy requests are sent on both sides of the initialize, so the same tools/list is first
  // refused and then served.
  auto out = serve(run, {modernRequest(1, "server/discover"), modernRequest(2, "tools/list"),
                         request(3, "tools/list", nullptr), request(4, "ping", nullptr), kInit1125,
                         request(5, "tools/list", nullptr), modernRequest(6, "tools/list")});
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0]["result"]["resultType"], "complete");
  EXPECT_EQ(out[1]["result"]["resultType"], "complete");
  // Modern requests open no session.
  EXPECT_EQ(out[2]["error"]["code"], rpc::kNotInitialized);
  // Unlike tools/list, ping is answered before initialize.
  EXPECT_EQ(out[3]["result"], json::object());
  EXPECT_EQ(out[4]["result"]["protocolVersion"], "2025-11-25");
  EXPECT_FALSE(out[5]["result"].contains("resultType"));
  EXPECT_EQ(out[6]["result"]["resultType"], "complete");
}

// ---- legacy tasks without the service ------------------------------------------------------

TEST(McpEras, TheLegacyTaskCapabilityComesWith20251125Only) {
  qvunit::InProcess run;
  // The second initialize, in the same process, asks for an older version. Its answer must follow
  // that version and not repeat the capabilities of the first.
  auto out = serve(run, {kInit1125, request(1, "tools/list", nullptr),
                         R"({"jsonrpc":"2.0","id":2,"method":"initialize",)"
                             R"("params":{"protocolVersion":"2025-06-18"}})"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["result"]["capabilities"]["tasks"], json({{"list", json::object()},
                                                             {"cancel", json::object()},
                                                             {"requests", {{"tools", {{"call", json::object()}}}}}}));
  EXPECT_FALSE(out[0]["result"]["capabilities"].contains("extensions"));
  EXPECT_FALSE(out[2]["result"]["capabilities"].contains("tasks"));
  // Tools that wait or transfer, and the generations, may run as tasks.
  const std::set<std::string> taskTools = {"image", "video", "job_wait", "job_wait_many", "job_download",
                                           "canvas_download", "scrape", "layers"};
  for (const auto& t : out[1]["result"]["tools"]) {
    SCOPED_TRACE(t["name"].get<std::string>());
    if (taskTools.count(t["name"])) {
      // "optional" leaves the choice to the caller. A tool outside the set has no execution key at
      // all, rather than one that says no.
      EXPECT_EQ(t["execution"], json({{"taskSupport", "optional"}}));
    } else {
      EXPECT_FALSE(t.contains("execution"));
    }
  }
}

TEST(McpEras, EachLegacyTaskRequestThatNeedsNoServiceGetsItsCode) {
  qvunit::InProcess run;
  // The outline of a resumable ID is right: prefix, body and 32 hex digits. It is refused for what
  // the body lacks, not for its form.
  const std::string forged = "job." + std::string("e30") + "." + std::string(32, 'a');  // "{}": no call in it
  // The two faulty task calls get different codes. A task asked of a tool that does not run as one
  // is "method not found", while a task parameter of the wrong type is "invalid params".
  const std::vector<SessionCase> cases = {
      {"list of none", request(1, "tasks/list", nullptr), 0, "{\"tasks\":[]}"},
      {"list with an unknown cursor", request(2, "tasks/list", {{"cursor", "nope"}}), rpc::kInvalidParams, "cursor"},
      {"list with a cursor not a string", request(3, "tasks/list", {{"cursor", 5}}), rpc::kInvalidParams, "cursor"},
      {"get of an unknown task", request(4, "tasks/get", {{"taskId", "abc"}}), rpc::kInvalidParams, "Task not found"},
      {"get of an ID without its call", request(5, "tasks/get", {{"taskId", forged}}), rpc::kInvalidParams,
       "Task not found"},
      {"get without an ID", request(6, "tasks/get", json::object()), rpc::kInvalidParams, "taskId"},
      {"result of an unknown task", request(7, "tasks/result", {{"taskId", "abc"}}), rpc::kInvalidParams,
       "Task not found"},
      {"cancel of an unknown task", request(8, "tasks/cancel", {{"taskId", "abc"}}), rpc::kInvalidParams,
       "Task not found"},
      {"a task for a tool that never runs as one",
       request(9, "tools/call", {{"name", "job_status"}, {"arguments", {{"job-id", "j"}}}, {"task", json::object()}}),
       rpc::kMethodNotFound, "does not run as a task"},
      {"task not an object",
       request(10, "tools/call", {{"name", "job_wait"}, {"arguments", {{"job-id", "j"}}}, {"task", 60000}}),
       rpc::kInvalidParams, "\"task\""},
      {"tasks/update is modern only", request(11, "tasks/update", {{"taskId", "abc"}}), rpc::kMethodNotFound,
       "tasks/update"},
  };
  // These are legacy requests, so the session must be opened first. That adds one answer at the
  // front, and case i is answered at i + 1.
  std::vector<std::string> lines = {kInit1125};
  for (const auto& c : cases) lines.push_back(c.line);
  auto out = serve(run, lines);
  ASSERT_EQ(out.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const json& m = out[i + 1];
    EXPECT_EQ(m["id"], json::parse(c.line)["id"]);
    if (c.code == 0) {
      ASSERT_TRUE(m.contains("result")) << m;
      EXPECT_NE(m["result"].dump().find(c.message), std::string::npos) << m;
    } else {
      ASSERT_TRUE(m.contains("error")) << m;
      EXPECT_EQ(m["error"]["code"], c.code);
      EXPECT_NE(m["error"]["message"].get<std::string>().find(c.message), std::string::npos) << m;
    }
  }
}

// ---- task IDs and shapes -----------------------------------------------------------------

TEST(McpTaskIDs, AResumableIDCarriesItsCallAndEveryIDIsUnguessable) {
  // The arguments mix a string, a boolean, a space, a slash and a letter outside ASCII, and the
  // time does not fit in 32 bits, so a lossy encoding would show in the comparisons below.
  mcp::ResumableCall call{"job_wait", {{"job-id", "j-1"}, {"download", true}, {"output", "a b/ü.png"}}, 1767000000123};
  const std::string id = mcp::NewTaskID(call);
  EXPECT_EQ(id.rfind("job.", 0), 0u) << id;
  auto back = mcp::DecodeTaskID(id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->tool, "job_wait");
  EXPECT_EQ(back->arguments, call.arguments);
  EXPECT_EQ(back->createdMs, 1767000000123);
  // Two tasks of one call never share an ID.
  EXPECT_NE(mcp::NewTaskID(call), id);
  const std::string plain = mcp::NewTaskID(std::nullopt);
  // Without a call the ID is the 32 random characters alone, with no prefix and nothing to decode.
  EXPECT_EQ(plain.size(), 32u);
  EXPECT_FALSE(mcp::DecodeTaskID(plain).has_value());
  // A call too long to carry makes a plain ID.
  mcp::ResumableCall big{"job_wait_many", {{"job-id", json::array()}}, 1};
  // Three hundred job IDs push the call past what an ID may carry. It must then fall back to the
  // plain 32 characters, not be cut short.
  for (int i = 0; i < 300; i++) big.arguments["job-id"].push_back("job-" + std::to_string(i));
  EXPECT_EQ(mcp::NewTaskID(big).size(), 32u);
}

TEST(McpTaskIDs, AnIDThatDoesNotReadBackWholeCarriesNoCall) {
  const std::string id = mcp::NewTaskID(mcp::ResumableCall{"job_wait", {{"job-id", "j"}}, 5});
  // The text after the last dot is the random part. The cases below reuse it unchanged when it is
  // the body that they break.
  const std::string random = id.substr(id.rfind('.') + 1);
  // Skips the four characters of "job." and stops before the last dot. In "job.AB.ff" that dot is
  // at 6, so 6 - 4 = 2 characters are taken: "AB".
  const std::string carried = id.substr(4, id.rfind('.') - 4);
  // Each entry breaks one thing. The first group damages the form around a valid body, including
  // random parts of 31 and 33 characters; the second keeps the form and puts in a body with a
  // wrong or absent field.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no prefix", carried + "." + random},
      {"short random part", "job." + carried + "." + random.substr(1)},
      {"long random part", "job." + carried + "." + random + "a"},
      {"upper-case hex", "job." + carried + "." + std::string(32, 'A')},
      {"no random part", "job." + carried},
      {"not base64url", "job.*" + carried + "." + random},
      {"JSON not an object", "job.WzFd." + random},                       // [1]
      {"no tool", "job.eyJhIjp7fSwiYyI6MX0." + random},                    // {"a":{},"c":1}
      {"arguments not an object", "job.eyJ0IjoieCIsImEiOjEsImMiOjF9." + random},  // {"t":"x","a":1,"c":1}
      {"no creation time", "job.eyJ0IjoieCIsImEiOnt9fQ." + random},        // {"t":"x","a":{}}
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(mcp::DecodeTaskID(text).has_value()) << text;
  }
  // The unaltered ID must still decode, or the refusals above could have a cause that the cases do
  // not name.
  EXPECT_TRUE(mcp::DecodeTaskID(id).has_value());
  // {"t":"x","a":{},"c":1} reads back: the cases above differ from it by one field each.
  EXPECT_TRUE(mcp::DecodeTaskID("job.eyJ0IjoieCIsImEiOnt9LCJjIjoxfQ." + random).has_value());
}

TEST(McpTaskIDs, TheRequestedLifetimeIsHeldToItsBounds) {
  EXPECT_EQ(mcp::TaskTTL(nullptr), mcp::kTaskTTLDefaultMs);
  // A number written as a string is not converted; like null, it gives the default.
  EXPECT_EQ(mcp::TaskTTL("60000"), mcp::kTaskTTLDefaultMs);
  // One below, at and one above the minimum: the first is raised to the bound and the other two
  // are kept. The maximum is tested the same way from its side.
  EXPECT_EQ(mcp::TaskTTL(mcp::kTaskTTLMinMs - 1), mcp::kTaskTTLMinMs);
  EXPECT_EQ(mcp::TaskTTL(mcp::kTaskTTLMinMs), mcp::kTaskTTLMinMs);
  EXPECT_EQ(mcp::TaskTTL(mcp::kTaskTTLMinMs + 1), mcp::kTaskTTLMinMs + 1);
  // A negative lifetime is a number, so it is raised to the minimum instead of taking the default.
  EXPECT_EQ(mcp::TaskTTL(-5), mcp::kTaskTTLMinMs);
  EXPECT_EQ(mcp::TaskTTL(mcp::kTaskTTLMaxMs), mcp::kTaskTTLMaxMs);
  EXPECT_EQ(mcp::TaskTTL(mcp::kTaskTTLMaxMs + 1), mcp::kTaskTTLMaxMs);
  // Far beyond a 64-bit integer. The bound has to be applied before any conversion, since
  // converting such a double to an integer is undefined.
  EXPECT_EQ(mcp::TaskTTL(1e300), mcp::kTaskTTLMaxMs);
}

TEST(McpTaskIDs, EachEraNamesTheStatusOfAnErrorResultItsOwnWay) {
  mcp::Task t;
  t.id = "x";
  t.createdMs = 0;
  t.updatedMs = 1500;
  // The state has not been set yet, so this also shows that a new task starts as working.
  EXPECT_EQ(mcp::LegacyStatus(t), "working");
  const auto working = mcp::LegacyTaskJSON(t);
  // Time 0 is the Unix epoch, written in UTC and without a fraction of a second.
  EXPECT_EQ(working["createdAt"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(working["pollInterval"], mcp::kTaskPollIntervalMs);
  // The same interval has a different key in each era: pollInterval in the legacy one,
  // pollIntervalMs in the modern one.
  EXPECT_EQ(mcp::ModernTaskJSON(t, true)["pollIntervalMs"], mcp::kTaskPollIntervalMs);
  EXPECT_FALSE(mcp::ModernTaskJSON(t, true).contains("result"));
  // The same task is changed step by step from here on, so each group of checks relies on the
  // fields set before it.
  t.state = mcp::TaskState::Done;
  t.isError = true;
  t.modernResult = {{"resultType", "complete"}, {"isError", true}};
  // A call that ended with an error result is "failed" to a legacy client. To a modern one the
  // task is "completed", and the error shows in isError inside the result.
  EXPECT_EQ(mcp::LegacyStatus(t), "failed");
  EXPECT_EQ(mcp::ModernStatus(t), "completed");
  EXPECT_EQ(mcp::ModernTaskJSON(t, true)["result"]["isError"], true);
  // With false as the second argument the result is left out even though the task has one.
  EXPECT_FALSE(mcp::ModernTaskJSON(t, false).contains("result"));
  // A finished task gives no interval, as there is nothing left to poll for.
  EXPECT_FALSE(mcp::LegacyTaskJSON(t).contains("pollInterval"));
  t.isError = false;
  EXPECT_EQ(mcp::LegacyStatus(t), "completed");
  t.state = mcp::TaskState::Cancelled;
  EXPECT_EQ(mcp::LegacyStatus(t), "cancelled");
  EXPECT_EQ(mcp::ModernStatus(t), "cancelled");
  // modernResult is still set from the step above, so this shows that a cancelled task withholds
  // even a result it holds.
  EXPECT_FALSE(mcp::ModernTaskJSON(t, true).contains("result"));
}

}  // namespace

namespace {

// The next message on s that answers id; notifications on the way are kept.
json answerTo(qvunit::LiveSession& s, const json& id, std::vector<json>& notes) {
  for (;;) {
    json m = s.Next();
    // A null message is handed back at once, since waiting on would loop without end; the caller's
    // checks then fail on it.
    if (m.is_null() || (m.contains("id") && m["id"] == id)) return m;
    // Whatever does not answer id is kept in order of arrival, so the test can count the
    // notifications at its end.
    notes.push_back(m);
  }
}

TEST(McpTaskSession, ATaskWhoseCallFailsIsFailedInOneEraAndCompletedInTheOther) {
  // No service: job_wait fails at once with its error document, so the
  // tasks end by themselves.
  qvunit::InProcess run;
  qvunit::LiveSession s(run);
  std::vector<json> notes;
  s.Send(kInit1125);
  ASSERT_EQ(answerTo(s, "init", notes)["result"]["protocolVersion"], "2025-11-25");
  s.Send(
      request(1, "tools/call", {{"name", "job_wait"}, {"arguments", {{"job-id", "j-1"}}}, {"task", json::object()}}));
  const json created = answerTo(s, 1, notes);
  const std::string legacyId = created["result"]["task"]["taskId"];
  ASSERT_FALSE(legacyId.empty()) << created;
  // No polling comes before this request, so its answer has to wait until the task has ended.
  s.Send(request(2, "tasks/result", {{"taskId", legacyId}}));
  const json result = answerTo(s, 2, notes);
  // The failed call is a result with isError set, not a protocol error, and its _meta names the
  // task it belongs to.
  EXPECT_EQ(result["result"]["isError"], true) << result;
  EXPECT_EQ(result["result"]["structuredContent"]["success"], false);
  EXPECT_EQ(result["result"]["_meta"]["io.modelcontextprotocol/related-task"]["taskId"], legacyId);
  s.Send(request(3, "tasks/get", {{"taskId", legacyId}}));
  EXPECT_EQ(answerTo(s, 3, notes)["result"]["status"], "failed");

  // There is no task parameter here. The declared extension alone lets the server answer with a
  // task.
  s.Send(modernRequest(4, "tools/call", {{"name", "job_wait"}, {"arguments", {{"job-id", "j-2"}}}}, tasksCaps()));
  const json modernCreated = answerTo(s, 4, notes);
  EXPECT_EQ(modernCreated["result"]["resultType"], "task") << modernCreated;
  const std::string modernId = modernCreated["result"]["taskId"];
  json got;
  // At most 200 polls with 50 ms between them, about ten seconds. The IDs 100 to 299 stay clear of
  // the small numbers used elsewhere in the session, so an answer cannot be taken for another.
  for (int i = 0; i < 200; i++) {
    s.Send(modernRequest(100 + i, "tasks/get", {{"taskId", modernId}}, tasksCaps()));
    got = answerTo(s, 100 + i, notes);
    // Anything but "working" ends the polling. If the task never gets that far, the last answer
    // fails the check after the loop.
    if (got["result"]["status"] != "working") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(got["result"]["status"], "completed") << got;
  EXPECT_EQ(got["result"]["result"]["isError"], true);
  EXPECT_EQ(got["result"]["result"]["resultType"], "complete");
  // The legacy task's end went out as a notification; the modern one's did not.
  int statusNotes = 0;
  for (const auto& n : notes) {
    // The default "" covers messages without a method, and other kinds of notification are passed
    // over.
    if (n.value("method", "") != "notifications/tasks/status") continue;
    statusNotes++;
    EXPECT_EQ(n["params"]["taskId"], legacyId);
    EXPECT_EQ(n["params"]["status"], "failed");
  }
  EXPECT_EQ(statusNotes, 1);
  // One store: each era finds the other's task by its ID.
  s.Send(modernRequest(5, "tasks/get", {{"taskId", legacyId}}, tasksCaps()));
  // The legacy task reported as failed above is completed when asked for the modern way, and the
  // next request shows the reverse. The wording comes from the request's era and not from the era
  // that created the task.
  EXPECT_EQ(answerTo(s, 5, notes)["result"]["status"], "completed");
  s.Send(request(6, "tasks/get", {{"taskId", modernId}}));
  EXPECT_EQ(answerTo(s, 6, notes)["result"]["status"], "failed");
  EXPECT_EQ(s.Close(), 0);
}

}  // namespace

// ---- task lifetime on the server's clock ----------------------------------------------------

TEST(McpTaskStore, AFinishedTaskLivesItsTtlOnTheStoresClockAndAWorkingOneStays) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767000000000));
  auto now = t0;
  // The clock reads now by reference, so moving that variable ages the tasks without sleeping. It
  // is declared before the store and therefore outlives it.
  mcp::TaskStore store([&now] { return now; });
  auto task = [&](const std::string& id, mcp::TaskState state) {
    auto t = std::make_shared<mcp::Task>();
    t->id = id;
    t->state = state;
    t->createdMs = mcp::UnixMs(t0);
    // Both tasks get the same creation time and lifetime, so their state alone can explain why one
    // goes and the other stays.
    t->ttlMs = 60000;
    store.Add(t);
  };
  task("done", mcp::TaskState::Done);
  task("working", mcp::TaskState::Working);
  // One millisecond before the end, the finished task must still be found.
  now = t0 + std::chrono::milliseconds(59999);
  EXPECT_NE(store.Find("done"), nullptr);
  // At exactly 60,000 ms the finished task is gone, so the lifetime excludes its last instant. The
  // working task has passed the same age and must still be found.
  now = t0 + std::chrono::milliseconds(60000);
  EXPECT_EQ(store.Find("done"), nullptr);
  EXPECT_NE(store.Find("working"), nullptr);
}
