// The job vocabulary and the reading of status and listing answers.
#include "generation/job.h"

#include "generation/decode.h"

namespace quorvel::generation {

bool IsTerminal(const JobStatus& s) { return s == kStatusSucceeded || s == kStatusFailed; }
bool IsSuccess(const JobStatus& s) { return s == kStatusSucceeded; }

double MicroCreditsToCredits(int64_t microCredits) { return static_cast<double>(microCredits) / 1e6; }

namespace {

Error parseAsset(const nlohmann::json& v, Asset& a) {
  constexpr const char* kWhere = "Asset";
  if (Error e = decode::Object(v, kWhere)) return e;
  for (auto [key, field] : {std::pair{"asset_path", &a.asset_path}, std::pair{"asset_url", &a.asset_url},
                            std::pair{"asset_type", &a.asset_type}, std::pair{"format", &a.format},
                            std::pair{"provider", &a.provider}, std::pair{"model", &a.model},
                            std::pair{"credential_type", &a.credential_type}}) {
    if (Error e = decode::String(v, key, *field, kWhere)) return e;
  }
  return decode::Int(v, "size_bytes", a.size_bytes, kWhere);
}

}  // namespace

Result<JobResult> ParseJobStatusAnswer(const std::string& jobID, const nlohmann::json& answer) {
  constexpr const char* kWhere = "jobStatusResponse";
  if (Error e = decode::Object(answer, kWhere)) return e;
  JobResult r;
  r.ID = jobID;
  std::string errorMessage, errorText;
  if (Error e = decode::String(answer, "status", r.Status, kWhere)) return e;
  if (Error e = decode::String(answer, "error_message", errorMessage, kWhere)) return e;
  if (Error e = decode::String(answer, "error", errorText, kWhere)) return e;
  r.ErrorMessage = errorMessage.empty() ? errorText : errorMessage;
  if (answer.is_object()) {
    if (auto it = answer.find("assets"); it != answer.end() && !it->is_null()) {
      if (!it->is_array()) return Error("cannot decode " + std::string(it->type_name()) + " into " + kWhere + ".assets");
      for (const auto& item : *it) {
        Asset a;
        if (Error e = parseAsset(item, a)) return e;
        r.Assets.push_back(std::move(a));
      }
    }
    if (auto it = answer.find("cost"); it != answer.end() && !it->is_null()) {
      if (Error e = decode::Object(*it, "jobCost")) return e;
      if (Error e = decode::Int(*it, "cost_micro_credits", r.CostMicroCredits, "jobCost")) return e;
      r.HasCost = true;
    }
  }
  return r;
}

Result<JobListResult> ParseJobListAnswer(const nlohmann::json& answer) {
  constexpr const char* kWhere = "jobListResponse";
  if (Error e = decode::Object(answer, kWhere)) return e;
  JobListResult r;
  if (Error e = decode::Int(answer, "total", r.Total, kWhere)) return e;
  if (Error e = decode::Int(answer, "limit", r.Limit, kWhere)) return e;
  if (Error e = decode::Int(answer, "offset", r.Offset, kWhere)) return e;
  if (answer.is_object()) {
    if (auto it = answer.find("data"); it != answer.end() && !it->is_null()) {
      if (!it->is_array()) return Error("cannot decode " + std::string(it->type_name()) + " into " + kWhere + ".data");
      for (const auto& v : *it) {
        constexpr const char* kItem = "JobListItem";
        if (Error e = decode::Object(v, kItem)) return e;
        JobListItem item;
        for (auto [key, field] : {std::pair{"id", &item.id}, std::pair{"status", &item.status},
                                  std::pair{"model", &item.model}, std::pair{"type", &item.type},
                                  std::pair{"created_at", &item.created_at}}) {
          if (Error e = decode::String(v, key, *field, kItem)) return e;
        }
        r.Jobs.push_back(std::move(item));
      }
    }
  }
  return r;
}

PollSchedule::PollSchedule(Clock::time_point start, std::chrono::nanoseconds interval)
    : start_(start), interval_(interval) {}

PollSchedule::Clock::time_point PollSchedule::NextCheck(Clock::time_point lastCheckStart,
                                                        Clock::time_point now) const {
  // The first tick strictly after the moment the previous check began: the
  // ticker's one slot was free from then on, so that tick was kept, and any
  // later one that fell due while it was unread was dropped.
  auto sinceStart = lastCheckStart - start_;
  auto ticks = sinceStart < std::chrono::nanoseconds::zero() ? 0 : sinceStart / interval_ + 1;
  auto due = start_ + ticks * interval_;
  return due <= now ? now : due;
}

}  // namespace quorvel::generation
