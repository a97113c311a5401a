// Tables of in-process command runs: each row gives a command line, the
// answers the fake transport holds for it, the exit status and the whole
// document on stdout (and, where a row says, the whole of stderr). Every
// row runs on a fresh InProcess with its own home, and every registered
// answer must be used.
#pragma once

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "unit/handler_harness.h"

namespace qvunit {

struct Stub {
  std::string method;
  std::string path;  // a regular expression for the whole path
  Answer answer;
  int times = 1;
};

struct Row {
  std::string name;
  std::vector<std::string> args;
  std::vector<Stub> stubs;
  int exit = 0;
  // The whole of stdout: compact JSON when it starts with "{", else text.
  std::string document;
  // The whole of stderr, when given.
  std::optional<std::string> err = std::nullopt;
  // Prepares the row's run (files in its home, its variables) after the
  // table's own set-up.
  std::function<void(InProcess&)> setUp = nullptr;
  // Checks what the run left behind, after its output.
  std::function<void(InProcess&)> check = nullptr;
};

// The whole content of a file ("" when it cannot be read).
inline std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The document of a refused token, with the next step and where the token
// came from.
inline const std::string kAuthFailedDocument =
    R"({"success":false,"error":{"code":"AUTH_FAILED","message":"authentication failed","details":{)"
    R"("hint":"quorvel login","token_source":"QUORVEL_TOKEN","note":"the token came from QUORVEL_TOKEN, whose )"
    R"(expiry is not known here; next: replace it, or unset it and run 'quorvel login', or run 'quorvel doctor' )"
    R"(to see more"}}})";

// "{home}" in an argument or a document stands for the run's home.
inline std::string withHome(std::string s, const std::string& home) {
  for (size_t at; (at = s.find("{home}")) != std::string::npos;) s.replace(at, 6, home);
  return s;
}

// A wait's elapsed time depends on the machine; it is pinned to 0 here.
inline void zeroDurations(nlohmann::ordered_json& j) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (key == "duration_ms" && value.is_number())
        value = 0;
      else
        zeroDurations(value);
    }
  } else if (j.is_array()) {
    for (auto& v : j) zeroDurations(v);
  }
}

// Runs each row on a fresh run (its own home) and checks the exit status,
// the document and that the answers were used as registered.
inline void runTable(const std::vector<Row>& rows, const std::function<void(InProcess&)>& setUp = {}) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto http = std::make_shared<FakeTransport>();
    for (const auto& s : row.stubs) http->Register(s.method, s.path, s.answer, s.times);
    InProcess p(http);
    if (setUp) setUp(p);
    if (row.setUp) row.setUp(p);
    std::vector<std::string> args;
    for (const auto& a : row.args) args.push_back(withHome(a, p.home()));
    int status = p.Run(args);
    std::string out = p.out();
    EXPECT_EQ(status, row.exit) << out << p.err();
    const bool json = !row.document.empty() && row.document[0] == '{';
    if (!json) {
      EXPECT_EQ(out, withHome(row.document, p.home()));
    } else {
      auto doc = nlohmann::ordered_json::parse(out, nullptr, false);
      zeroDurations(doc);
      if (doc.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << out;
      } else {
        EXPECT_EQ(doc.dump(), withHome(row.document, p.home()));
      }
    }
    if (row.err) {
      EXPECT_EQ(p.err(), withHome(*row.err, p.home()));
    }
    if (row.check) row.check(p);
    http->Verify();
    if (!json) continue;
    // Requests go to the run's API address (login asks the environment's
    // own) with the run's token; uploads to storage carry none.
    for (const auto& r : http->Sent()) {
      if (row.args[0] != "login") {
        EXPECT_EQ(r.url.rfind(InProcess::kFakeAPI, 0), 0u) << r.url;
      }
      bool upload = r.path.rfind("/upload/", 0) == 0;
      EXPECT_EQ(r.Header("Authorization"), upload ? "" : "Bearer test-token") << r.url;
    }
  }
}

}  // namespace qvunit
