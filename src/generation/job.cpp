// The job vocabulary and the reading of status and listing answers.
#include "generation/job.h"

#include "api/context.h"
#include "util/jsonread.h"

namespace quorvel::generation {

bool IsTerminal(const JobStatus& s) { return s == kStatusSucceeded || s == kStatusFailed; }
bool IsSuccess(const JobStatus& s) { return s == kStatusSucceeded; }

// 2500000 micro-credits give 2.5; the cast comes before the division so that the fraction is kept.
double MicroCreditsToCredits(int64_t microCredits) { return static_cast<double>(microCredits) / 1e6; }

namespace {

// The string members share one loop that pairs each key with the field it fills; the first reader
// error ends the parse.
Error parseAsset(const nlohmann::json& v, Asset& a) {
  constexpr const char* kWhere = "Asset";
  if (Error e = jsonread::Object(v, kWhere)) return e;
  for (auto [key, field] : {std::pair{"asset_path", &a.asset_path}, std::pair{"asset_url", &a.asset_url},
                            std::pair{"asset_type", &a.asset_type}, std::pair{"format", &a.format},
                            std::pair{"provider", &a.provider}, std::pair{"model", &a.model},
                            std::pair{"credential_type", &a.credential_type}}) {
    if (Error e = jsonread::String(v, key, *field, kWhere)) return e;
  }
  return jsonread::Int(v, "size_bytes", a.size_bytes, kWhere);
}

}  // namespace

// The ID comes from the caller, not from the answer. Any reader error drops the whole result, so a
// caller never gets a job with only some of its assets.
Result<JobResult> ParseJobStatusAnswer(const std::string& jobID, const nlohmann::json& answer) {
  constexpr const char* kWhere = "jobStatusResponse";
  if (Error e = jsonread::Object(answer, kWhere)) return e;
  JobResult r;
  r.ID = jobID;
  std::string errorMessage, errorText;
  if (Error e = jsonread::String(answer, "status", r.Status, kWhere)) return e;
  if (Error e = jsonread::String(answer, "error_message", errorMessage, kWhere)) return e;
  if (Error e = jsonread::String(answer, "error", errorText, kWhere)) return e;
  // error_message wins when both texts are present; error is used only when the former is empty.
  r.ErrorMessage = errorMessage.empty() ? errorText : errorMessage;
  auto assets = jsonread::ArrayMember(answer, "assets", kWhere);
  if (!assets.ok()) return assets.err;
  if (assets.value) {
    for (const auto& item : *assets.value) {
      Asset a;
      if (Error e = parseAsset(item, a)) return e;
      r.Assets.push_back(std::move(a));
    }
  }
  auto cost = jsonread::ObjectMember(answer, "cost", kWhere);
  if (!cost.ok()) return cost.err;
  if (cost.value) {
    if (Error e = jsonread::Int(*cost.value, "cost_micro_credits", r.CostMicroCredits, "jobCost")) return e;
    // Set only after the amount was read, which lets a caller tell a reported cost of 0 from an
    // answer without a cost.
    r.HasCost = true;
  }
  return r;
}

// One malformed item fails the whole page rather than being skipped, so Jobs never silently lacks
// an entry that the answer held.
Result<JobListResult> ParseJobListAnswer(const nlohmann::json& answer) {
  constexpr const char* kWhere = "jobListResponse";
  if (Error e = jsonread::Object(answer, kWhere)) return e;
  JobListResult r;
  if (Error e = jsonread::Int(answer, "total", r.Total, kWhere)) return e;
  if (Error e = jsonread::Int(answer, "limit", r.Limit, kWhere)) return e;
  if (Error e = jsonread::Int(answer, "offset", r.Offset, kWhere)) return e;
  auto data = jsonread::ArrayMember(answer, "data", kWhere);
  if (!data.ok()) return data.err;
  if (data.value) {
    for (const auto& v : *data.value) {
      constexpr const char* kItem = "JobListItem";
      if (Error e = jsonread::Object(v, kItem)) return e;
      JobListItem item;
      for (auto [key, field] : {std::pair{"id", &item.id}, std::pair{"status", &item.status},
                                std::pair{"model", &item.model}, std::pair{"type", &item.type},
                                std::pair{"created_at", &item.created_at}}) {
        if (Error e = jsonread::String(v, key, *field, kItem)) return e;
      }
      r.Jobs.push_back(std::move(item));
    }
  }
  return r;
}

// The interval must not be zero, because NextCheck divides by it.
PollSchedule::PollSchedule(Clock::time_point start, std::chrono::nanoseconds interval)
    : start_(start), interval_(interval) {}

PollSchedule::Clock::time_point PollSchedule::NextCheck(Clock::time_point lastCheckStart,
                                                        Clock::time_point now) const {
  // The first tick strictly after the moment the previous check began: the
  // ticker's one slot was free from then on, so that tick was kept, and any
  // later one that fell due while it was unread was dropped.
  auto sinceStart = lastCheckStart - start_;
  auto ticks = sinceStart < std::chrono::nanoseconds::zero() ? 0 : sinceStart / interval_ + 1;
  // With an interval longer than the time since start_, ticks is 1; only the
  // sum with start_ can pass the clock's end, and it stops there.
  auto due = api::SaturatingAdd(start_, ticks * interval_);
  return due <= now ? now : due;
}

}  // namespace quorvel::generation
