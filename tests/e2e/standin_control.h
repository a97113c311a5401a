// Reading and changing the stand-in's state through its control endpoints
// (/__control/...): the requests it received, its catalogue, injected faults.
#pragma once

#include <httplib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace qvtest {

// Sends a control request and returns the decoded answer (null when there
// is none or it is not JSON; the test fails on a transport error).
inline nlohmann::json ControlJSON(const StandIn& s, const std::string& method, const std::string& path,
                                  const nlohmann::json& body = nullptr) {
  httplib::Client c = s.client();
  const std::string text = body.is_null() ? std::string() : body.dump();
  httplib::Result res = method == "GET"      ? c.Get(path)
                        : method == "DELETE" ? c.Delete(path, text, "application/json")
                                             : c.Post(path, text, "application/json");
  if (!res) {
    ADD_FAILURE() << "control request " << method << " " << path << " failed";
    return nullptr;
  }
  EXPECT_LT(res->status, 300) << method << " " << path << ": " << res->body;
  return nlohmann::json::parse(res->body, nullptr, false);
}

// Adds a model record to the stand-in's catalogue (replacing one with the
// same key); "position" puts it at that index of the list.
inline void AddModel(const StandIn& s, const nlohmann::json& record) {
  ControlJSON(s, "POST", "/__control/models", record);
}

// The requests the stand-in received whose path matches the glob, oldest
// first (method "" for any).
inline std::vector<nlohmann::json> ReceivedRequests(const StandIn& s, const std::string& pathGlob,
                                                    const std::string& method = "") {
  std::string path = "/__control/requests?path=" + httplib::detail::encode_query_param(pathGlob);
  if (!method.empty()) path += "&method=" + method;
  nlohmann::json answer = ControlJSON(s, "GET", path);
  std::vector<nlohmann::json> out;
  if (answer.is_object() && answer["requests"].is_array()) {
    for (const auto& r : answer["requests"]) out.push_back(r);
  }
  return out;
}

// The bodies of the generation requests received so far, oldest first.
inline std::vector<nlohmann::json> GenerateBodies(const StandIn& s) {
  std::vector<nlohmann::json> out;
  for (const auto& r : ReceivedRequests(s, "/workspaces/*/multimedia/generate", "POST")) out.push_back(r["body"]);
  return out;
}

}  // namespace qvtest
