/*
 * Turns a failed service call into an error document by searching the error's text for known
 * substrings. The handlers pass classifyFailure a list of rules whose order sets the precedence,
 * then print the result, which ends the command. For job waits and downloads the classification is
 * also available as a value, and the printing handler is built on it. Generation differs: billing
 * refusals are recognised before any text is searched.
 */
#include "commands/classify.h"

#include <chrono>

#include "api/client.h"
#include "api/transport.h"

namespace quorvel::commands {

namespace {

// The search is case-sensitive and finds a text anywhere, even inside a longer number or an ID,
// which is why rule order matters. An empty string in texts would match every error.
bool matches(const std::string& text, const failureRule& rule) {
  for (const auto& t : rule.texts) {
    if (text.find(t) != std::string::npos) return true;
  }
  return false;
}

// A rule with an empty message passes on the error's own wording, as badRequest does to keep the
// reason for the refusal.
output::ErrorInfo resultOf(const Error& err, const failureRule& rule) {
  return {rule.code, rule.message.empty() ? err.text() : rule.message, ""};
}

// Built when a failure is classified, not at every start.
failureRule unauthorized() { return {{"401", "unauthorized"}, output::kAuthFailed, "authentication failed"}; }
failureRule badRequest() { return {{"400"}, output::kValidationError, ""}; }

failureRule notFound(const std::string& message) { return {{"404", "not found"}, output::kNotFound, message}; }

std::string jobNotFound(const std::string& jobID) { return "job " + jobID + " not found"; }

// The text of a billing refusal as the client words it, also when the error
// was wrapped on its way here.
std::string billingText(const Error& err) {
  std::string message = err.Field("message");
  return message.empty() ? "billing: " + err.Field("code") : message;
}

}  // namespace

// The two passes let a marked rule win over an unmarked one even when it stands later in the list.
// Order decides only among rules with the same mark.
output::ErrorInfo classifyFailure(const Error& err, const std::vector<failureRule>& rules) {
  const std::string& text = err.text();
  for (const auto& rule : rules) {
    if (rule.evenForTransportFailure && matches(text, rule)) return resultOf(err, rule);
  }
  if (!api::IsTransportFailure(err)) {
    for (const auto& rule : rules) {
      if (!rule.evenForTransportFailure && matches(text, rule)) return resultOf(err, rule);
    }
  }
  return {output::kInternal, text, ""};
}

void failClassified(const Error& err, const std::vector<failureRule>& rules) {
  output::ErrorInfo e = classifyFailure(err, rules);
  output::PrintError(e.code, e.message, e.details);
}

void handleJobStatusError(const std::string& jobID, const Error& err) {
  failClassified(err, {unauthorized(), notFound(jobNotFound(jobID)), badRequest()});
}

// The final true marks the timeout rule. Without it, a connection failure whose text says
// "timeout" would skip the rules and come out as kInternal.
output::ErrorInfo classifyJobWaitError(const std::string& jobID, const Error& err) {
  return classifyFailure(err, {{{"timeout"}, output::kTimeout, "timeout waiting for job " + jobID, true},
                               unauthorized(),
                               notFound(jobNotFound(jobID)),
                               badRequest()});
}

void handleJobWaitError(const std::string& jobID, const Error& err) {
  output::ErrorInfo e = classifyJobWaitError(jobID, err);
  output::PrintError(e.code, e.message, e.details);
}

output::ErrorInfo classifyJobDownloadError(const std::string& jobID, const Error& err) {
  // The refusal of an existing file names its path, and a path made from a
  // job ID may hold "401" or "404" by chance: it is matched first.
  return classifyFailure(err, {{{"already exists"}, output::kValidationError, ""},
                               unauthorized(),
                               notFound(jobNotFound(jobID)),
                               badRequest()});
}

void handleJobDownloadError(const std::string& jobID, const Error& err) {
  output::ErrorInfo e = classifyJobDownloadError(jobID, err);
  output::PrintError(e.code, e.message, e.details);
}

// There is no not-found rule, so a 404 on the listing comes out as kInternal with the error's own
// text.
void handleJobListError(const Error& err) { failClassified(err, {unauthorized(), badRequest()}); }

void handleModelsError(const Error& err) {
  output::ErrorInfo e = classifyFailure(err, {unauthorized(), notFound("model not found"), badRequest()});
  // The hint depends on the classified code, so it is added only when the not-found rule won.
  if (e.code == output::kNotFound) e.facts = output::Json{{"hint", "quorvel models list"}};
  output::PrintErrorInfo(std::move(e));
}

void handleGenerateError(const Error& err, std::chrono::system_clock::time_point now) {
  // The billing branch relies on the print calls not returning; otherwise a second document would
  // follow the first.
  if (api::IsBillingError(err)) {
    if (err.Field("code") == "concurrency_limit_reached") {
      // Not retried (another attempt could start a billed job); the
      // service's Retry-After tells the caller when a slot may be free.
      auto after = api::ParseRetryAfter(err.Field(api::kRetryAfterField), now);
      if (after) {
        output::Json facts = output::Json::object();
        // Rounds milliseconds up to whole seconds: 1500 gives (1500 + 999) / 1000 = 2, and 2000
        // stays 2. Rounding down would send the caller back too early.
        facts["retry_after_seconds"] = static_cast<long long>((after->count() + 999) / 1000);
        output::PrintErrorInfo({output::kConcurrencyLimitReached, billingText(err), "", facts});
      }
      // Reached when no wait time could be read from the error, so the document carries no
      // retry_after_seconds.
      output::PrintError(output::kConcurrencyLimitReached, billingText(err));
    }
    output::PrintError(output::kGenerationFailed, billingText(err));
  }
  // The 402 rule covers refusals for lack of credits that IsBillingError did not recognise.
  failClassified(err, {unauthorized(),
                       {{"402", "insufficient credits"}, output::kGenerationFailed, "insufficient credits"},
                       badRequest()});
}

}  // namespace quorvel::commands
