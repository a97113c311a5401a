// Every command family run in-process through the factory against the fake
// transport: for each row, the answers the service gives, the exit status
// and the document printed. Success and each classified failure of a
// family (authentication, not found, refused input, service error, failed
// connection) are rows of its table; every registered answer must be used.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "api/context.h"
#include "generation/job.h"
#include "util/timefmt.h"

#include "unit/handler_table.h"

namespace {

using qvunit::Answer;
using qvunit::FailedAnswer;
using qvunit::FakeTransport;
using qvunit::InProcess;
using qvunit::JSONAnswer;
using qvunit::kAuthFailedDocument;
using qvunit::Row;
using qvunit::runTable;
using qvunit::Stub;
using qvunit::TextAnswer;

// The paths carry no host, and ws-test and job-7 are written into them, so a row that names
// another workspace or job needs a path of its own.
const char* kJob = "/workspaces/ws-test/multimedia/generations/job-7";
const char* kJobs = "/workspaces/ws-test/multimedia/generations";
// The catalogue path is not under a workspace. A single model is read from the same path with its
// key appended, as in /multimedia/models/img-1.
const char* kModels = "/multimedia/models";
// Shared by the image, video and layers rows: all three commands start their job with a POST to
// this one path.
const char* kGenerate = "/workspaces/ws-test/multimedia/generate";

// A status request cut at the wait's time limit ends the wait as its timeout,
// even when the transport reports the cut a little before the clock reaches
// the limit (libcurl's timer may fire early), and the caller's own deadline
// wins when it is the earlier one.
TEST(WaitForJob, ARequestCutAtTheLimitEndsAsTheWaitsTimeout) {
  // callerDeadline is an offset from the moment the context is built, and empty when the caller
  // sets none. want is the whole error text, compared for equality.
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> callerDeadline;  // from now
    std::string want;
  };
  // In the first case only the one-minute Timeout applies, and its length shows up in the message
  // as 1m0s. In the second, 30 seconds is less than the wait's 60, so the context's own error is
  // expected and the text names no job.
  for (const Case& c : std::vector<Case>{
           {"own limit", std::nullopt, "timeout waiting for job job-7 after 1m0s"},
           {"caller's earlier deadline", std::chrono::seconds(30), "context deadline exceeded"},
       }) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<FakeTransport>();
    // The deadline kind on the failed answer stands for the cut, and nothing here waits for a
    // limit to pass on the clock. WaitForJob has to go by that kind: a check of the clock alone
    // would still see time left and report a plain request failure.
    http->Register("GET", kJob, FailedAnswer("context deadline exceeded", quorvel::api::kDeadlineKind));
    InProcess p(http);
    quorvel::api::Client client = p.factory().NewClient();
    quorvel::api::Context ctx = quorvel::api::Context::Background();
    quorvel::generation::WaitOptions opts;
    opts.WorkspaceID = "ws-test";
    opts.PollInterval = std::chrono::seconds(5);
    opts.Timeout = std::chrono::minutes(1);
    // A caller's deadline before the wait's own is the one that binds.
    if (c.callerDeadline) ctx = ctx.WithDeadline(quorvel::api::Context::Clock::now() + *c.callerDeadline);
    auto r = quorvel::generation::WaitForJob(ctx, client, "job-7", opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.text(), c.want);
    // Fails the case if the wait ended without sending its status request, because the registered
    // answer would be left over.
    http->Verify();
  }
}

// The rows fix how failures map to exit statuses: 1 for not found, service errors and failed
// connections, 2 for authentication, 3 for input the command refuses. A 401 is followed by a POST
// to /auth/refresh, and only when that is refused too does the run end with the authentication
// document.
TEST(HandlerTable, Job) {
  // There is no top-level model here, so the m-1 in the expected status document has to come from
  // the first asset. There is no progress either, yet the document expects 0.5 for a running job.
  const std::string running = R"({"id":"job-7","status":"running","assets":[{"model":"m-1"}]})";
  // The asset URL is built on kFakeAPI so that the download's second request also lands on the
  // fake transport, where it is matched as /storage/job-7.png.
  const std::string done = R"({"id":"job-7","status":"succeeded","model":"m-1","assets":[{"asset_url":")" +
                           std::string(InProcess::kFakeAPI) + R"(/storage/job-7.png","format":"png"}]})";
  // One job out of a total of 1 at offset 0 leaves nothing to fetch, which is why the expected
  // document ends with has_more false.
  const std::string list = R"({"data":[{"id":"job-7","status":"running","model":"m-1","type":"image",)"
                           R"("created_at":"2026-12-16T06:00:00Z"}],"total":1,"limit":20,"offset":0})";
  // Each row gives a name, the arguments, the answers, the exit status and the document. An empty
  // answer list, as for the blank ID, means the command must refuse before it sends anything. The
  // wait row relies on its two answers to the same path being used in order, running and then
  // succeeded, with a 1ms poll interval to keep it quick. Waiting for a job that failed still
  // exits 0, because the wait itself succeeded; the failure is in the data. The download's
  // size_bytes of 3 is the length of the body "PNG".
  runTable({
      {"status",
       {"job", "status", "job-7"},
       {{"GET", kJob, JSONAnswer(200, running)}},
       0,
       R"({"success":true,"data":{"id":"job-7","status":"running","progress":0.5,"model":"m-1"}})"},
      {"status not found",
       {"job", "status", "job-7"},
       {{"GET", kJob, JSONAnswer(404, R"({"error":"not found"})")}},
       1,
       R"({"success":false,"error":{"code":"NOT_FOUND","message":"job job-7 not found"}})"},
      {"status unauthorized",
       {"job", "status", "job-7"},
       {{"GET", kJob, JSONAnswer(401, R"({"error":"unauthorized"})")},
        {"POST", "/auth/refresh", JSONAnswer(401, "{}")}},
       2,
       kAuthFailedDocument},
      {"status service error",
       {"job", "status", "job-7"},
       {{"GET", kJob, JSONAnswer(500, R"({"error":"boom"})")}},
       1,
       R"({"success":false,"error":{"code":"INTERNAL",)"
       R"("message":"failed to get job status: request failed (500): boom"}})"},
      {"status refused connection",
       {"job", "status", "job-7"},
       {{"GET", kJob, FailedAnswer()}},
       1,
       R"({"success":false,"error":{"code":"INTERNAL",)"
       R"("message":"failed to get job status: GET http://127.0.0.1:9/workspaces/ws-test/multimedia/)"
       R"(generations/job-7: Couldn't connect to server"}})"},
      {"status blank ID",
       {"job", "status", " "},
       {},
       3,
       R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"job ID is required"}})"},
      {"wait",
       {"job", "wait", "job-7", "--poll-interval", "1ms"},
       {{"GET", kJob, JSONAnswer(200, running)}, {"GET", kJob, JSONAnswer(200, done)}},
       0,
       R"({"success":true,"data":{"id":"job-7","status":"succeeded",)"
       R"("asset_url":"http://127.0.0.1:9/storage/job-7.png","duration_ms":0,"job_id":"job-7"}})"},
      {"wait failed job",
       {"job", "wait", "job-7"},
       {{"GET", kJob, JSONAnswer(200, R"({"id":"job-7","status":"failed","error":"no"})")}},
       0,
       R"({"success":true,"data":{"id":"job-7","status":"failed","error_message":"no","duration_ms":0,)"
       R"("job_id":"job-7"}})"},
      {"download",
       {"job", "download", "job-7", "-o", "{home}/out.png"},
       {{"GET", kJob, JSONAnswer(200, done)}, {"GET", "/storage/job-7.png", TextAnswer(200, "PNG", "image/png")}},
       0,
       R"({"success":true,"job_id":"job-7","file":"{home}/out.png","size_bytes":3})"},
      {"download not found",
       {"job", "download", "job-7", "-o", "{home}/out.png"},
       {{"GET", kJob, JSONAnswer(404, R"({"error":"not found"})")}},
       1,
       R"({"success":false,"error":{"code":"NOT_FOUND","message":"job job-7 not found"}})"},
      {"list",
       {"job", "list"},
       {{"GET", kJobs, JSONAnswer(200, list)}},
       0,
       R"({"jobs":[{"id":"job-7","status":"running","model":"m-1","type":"image",)"
       R"("created_at":"2026-12-16T06:00:00Z"}],"total":1,"limit":20,"offset":0,"has_more":false})"},
      {"list unauthorized",
       {"job", "list"},
       {{"GET", kJobs, JSONAnswer(401, "{}")}, {"POST", "/auth/refresh", JSONAnswer(401, "{}")}},
       2,
       kAuthFailedDocument},
  });
}

// Kept as a bare object because it is used in two wrappings: inside the data array of the
// catalogue, and as the data of a single-model answer. The info row depends on its parameter names
// and values, so a change here must be carried into that expected text.
const std::string kImageModel =
    R"({"model_key":"img-1","name":"Image One","capabilities":["text_to_image"],"is_default":true,)"
    R"("parameters":{"prompt":{"type":"string","required":true},"dimension":{"type":"string","default":"1024x1024",)"
    R"("enum":["1024x1024","1344x768"],"alias":{"16:9":"1344x768"}},"seed":{"type":"integer"}},)"
    R"("pricing":{"cost_micro_credits":39000,"unit":"image"}})";
// The duration enum of 4 and 8 is what makes --duration 5 fail in the video table. In the params
// document these values become the strings "4" and "8", while the default stays the number 8.
const std::string kVideoModel =
    R"({"model_key":"vid-1","name":"Video One","capabilities":["text_to_video"],"is_default":true,)"
    R"("parameters":{"prompt":{"type":"string"},"duration_seconds":{"type":"integer","default":8,"enum":[4,8]},)"
    R"("dimension":{"type":"string","default":"1280x720","enum":["1280x720"]},"seed":{"type":"integer"}},)"
    R"("pricing":{"cost_micro_credits":100000,"unit":"second"}})";
// Built from the two strings above during static initialization, which runs in order of definition
// within a source file. It has to stay below both of them, or it would be joined from strings not
// yet constructed.
const std::string kCatalogue = R"({"data":[)" + kImageModel + "," + kVideoModel + "]}";

// Several rows ask for the same catalogue and expect different answers. They only work if no row
// sees a model cache left by an earlier one, since a cached list would answer in place of the
// registered 401 or 503.
TEST(HandlerTable, Models) {
  // Parameters are expected in name order (dimension, prompt, seed), not in the order the model
  // lists them. The compact list and info print plain text, so their expected strings include the
  // line breaks. The image models row gets the full catalogue and must leave vid-1 out. A 503 is
  // sent again, while the rows with a 500 in the other tables register a single answer and expect
  // its error straight away.
  runTable({
      {"list",
       {"models", "list", "--compact"},
       {{"GET", kModels, JSONAnswer(200, kCatalogue)}},
       0,
       "image_models:\n  - img-1  # Image One; refs=no; caps=[text_to_image]\n\nvideo_models:\n  - vid-1  # Video One; "
       "refs=no; caps=[text_to_video]\n"},
      {"info",
       {"models", "info", "img-1"},
       {{"GET", "/multimedia/models/img-1", JSONAnswer(200, "{\"data\":" + kImageModel + "}")}},
       0,
       "key: img-1\nname: Image One\ntype: image\nprovider: \ncapabilities: [text_to_image]\nreference_images: "
       "false\nparameters:\n  dimension:\n    type: string\n    default: 1024x1024\n    values: [1024x1024, "
       "1344x768]\n  prompt:\n    type: string\n    required: true\n  seed:\n    type: integer\n\nusage:\n  quorvel "
       "image \"your prompt\" --model img-1 --dimension <value> --seed <value>\n"},
      {"params",
       {"models", "params", "vid-1"},
       {{"GET", "/multimedia/models/vid-1", JSONAnswer(200, "{\"data\":" + kVideoModel + "}")}},
       0,
       R"({"success":true,"data":{"model":"vid-1","flags":[{"flag":"--aspect, --dimension","parameter":"dimension",)"
       R"("short":"-a, -d","type":"string","default":"1280x720","values":["1280x720"]},{"flag":"--duration",)"
       R"("parameter":"duration_seconds","type":"integer","default":8,"values":["4","8"]},{"flag":"<prompt>",)"
       R"("parameter":"prompt","type":"string"},{"flag":"--seed","parameter":"seed","type":"integer"}]}})"},
      {"info not found",
       {"models", "info", "nope"},
       {{"GET", "/multimedia/models/nope", JSONAnswer(404, R"({"error":"not found"})")}},
       1,
       R"({"success":false,"error":{"code":"NOT_FOUND","message":"model not found",)"
           R"("details":{"hint":"quorvel models list"}}})"},
      {"list unauthorized",
       {"models", "list"},
       {{"GET", kModels, JSONAnswer(401, "{}")}, {"POST", "/auth/refresh", JSONAnswer(401, "{}")}},
       2,
       kAuthFailedDocument},
      {"list service error",
       {"models", "list"},
       // Sent again up to the retry budget, four attempts in all.
       {{"GET", kModels, JSONAnswer(503, R"({"error":"down"})"), 4}},
       1,
       R"({"success":false,"error":{"code":"INTERNAL","message":"request failed (503): down"}})"},
      {"image models",
       {"image", "models"},
       {{"GET", kModels, JSONAnswer(200, kCatalogue)}},
       0,
       R"({"success":true,"data":{"models":[{"key":"img-1","name":"Image One","provider":"",)"
       R"("capabilities":["text_to_image"]}]}})"},
      {"video models refused connection",
       {"video", "models"},
       {{"GET", kModels, FailedAnswer()}},
       1,
       R"({"success":false,"error":{"code":"INTERNAL",)"
       R"("message":"GET http://127.0.0.1:9/multimedia/models: Couldn't connect to server"}})"},
  });
}

// The model is looked up before the job is started, so the rows need an answer for the model
// first. An unknown model counts as refused input here, with exit status 3, whereas models info
// reports the same 404 as NOT_FOUND with exit status 1.
TEST(HandlerTable, ImageAndVideo) {
  // The image and video rows share this answer. The video document still says vid-1, so the model
  // printed is the one asked for and not the img-1 named here. The estimate does come from this
  // answer: 39000 micro-credits / 1000000 = 0.039 credits in both, although the video model's own
  // price would give 8 x 100000 = 800000.
  const std::string started =
      R"({"success":true,"job_id":"job-7","status":"pending","model":"img-1","estimated_cost_micro_credits":39000})";
  // Registered with kEvery in place of a count, so the rows do not pin down how many times a run
  // looks the model up.
  std::vector<Stub> image = {
      {"GET", "/multimedia/models/img-1", JSONAnswer(200, "{\"data\":" + kImageModel + "}"), FakeTransport::kEvery}};
  // Takes the list by value and returns the extended copy, so image and video stay unchanged and
  // can be reused by each row. Calls nest when a row needs more than one extra answer, as for the
  // 401 and the refused refresh.
  auto with = [](std::vector<Stub> stubs, Stub more) {
    stubs.push_back(std::move(more));
    return stubs;
  };
  // The row with --duration 5 uses this list as it is, without a POST answer, because the value
  // must be refused against the model's enum before a job is started.
  std::vector<Stub> video = {
      {"GET", "/multimedia/models/vid-1", JSONAnswer(200, "{\"data\":" + kVideoModel + "}"), FakeTransport::kEvery}};
  // For the job ID -j7 the suggested commands put their options first and the ID after "--", so
  // that it is not read as a flag; the file name simply joins "image-" and "-j7" into
  // image--j7.png. That answer carries no cost, so estimated_credits and is_estimate are absent
  // from its document. Images suggest a check after 10 seconds and a .png file, videos after 60
  // seconds and an .mp4 file.
  runTable({
      {"image",
       {"image", "a cat", "-m", "img-1"},
       with(image, {"POST", kGenerate, JSONAnswer(200, started)}),
       0,
       R"({"success":true,"job_id":"job-7","quorvel_generation_started":{"kind":"image","count":1},)"
       R"("model":"img-1","status":"pending","estimated_credits":0.039,"is_estimate":true,)"
       R"("check_after_seconds":10,"check_command":"quorvel job status job-7",)"
       R"("download_command":"quorvel job download job-7 -o ./image-job-7.png --overwrite",)"
       R"("wait_command":"quorvel job wait job-7 --download -o ./image-job-7.png --overwrite",)"
       R"("sync_command":"quorvel history pending --sync"})"},
      {"image whose job ID reads as a flag",
       {"image", "a cat", "-m", "img-1"},
       with(image, {"POST", kGenerate, JSONAnswer(200, R"({"success":true,"job_id":"-j7","status":"pending"})")}),
       0,
       R"({"success":true,"job_id":"-j7","quorvel_generation_started":{"kind":"image","count":1},)"
       R"("model":"img-1","status":"pending","check_after_seconds":10,"check_command":"quorvel job status -- -j7",)"
       R"("download_command":"quorvel job download -o ./image--j7.png --overwrite -- -j7",)"
       R"("wait_command":"quorvel job wait --download -o ./image--j7.png --overwrite -- -j7",)"
       R"("sync_command":"quorvel history pending --sync"})"},
      {"image refused input",
       {"image", "a cat", "-m", "img-1"},
       with(image, {"POST", kGenerate, JSONAnswer(400, R"({"error":"prompt rejected"})")}),
       3,
       R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"request failed (400): prompt rejected"}})"},
      {"image unauthorized",
       {"image", "a cat", "-m", "img-1"},
       with(with(image, {"POST", kGenerate, JSONAnswer(401, "{}")}), {"POST", "/auth/refresh", JSONAnswer(401, "{}")}),
       2,
       kAuthFailedDocument},
      {"image service error",
       {"image", "a cat", "-m", "img-1"},
       with(image, {"POST", kGenerate, JSONAnswer(500, R"({"error":"boom"})")}),
       1,
       R"({"success":false,"error":{"code":"INTERNAL","message":"request failed (500): boom"}})"},
      {"image unknown model",
       {"image", "a cat", "-m", "nope"},
       {{"GET", "/multimedia/models/nope", JSONAnswer(404, "{}"), FakeTransport::kEvery}},
       3,
       R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"model \"nope\" not found",)"
       R"("details":{"hint":"quorvel image models"}}})"},
      {"video",
       {"video", "waves", "-m", "vid-1"},
       with(video, {"POST", kGenerate, JSONAnswer(200, started)}),
       0,
       R"({"success":true,"job_id":"job-7","quorvel_generation_started":{"kind":"video","count":1},)"
       R"("model":"vid-1","status":"pending","estimated_credits":0.039,"is_estimate":true,)"
       R"("check_after_seconds":60,"check_command":"quorvel job status job-7",)"
       R"("download_command":"quorvel job download job-7 -o ./video-job-7.mp4 --overwrite",)"
       R"("wait_command":"quorvel job wait job-7 --download -o ./video-job-7.mp4 --overwrite",)"
       R"("sync_command":"quorvel history pending --sync"})"},
      {"video refused input",
       {"video", "waves", "-m", "vid-1", "--duration", "5"},
       video,
       3,
       R"({"success":false,"error":{"code":"VALIDATION_ERROR",)"
       R"("message":"duration 5 is invalid; valid values: 4, 8"}})"},
      {"video refused connection",
       {"video", "waves", "-m", "vid-1"},
       with(video, {"POST", kGenerate, FailedAnswer()}),
       1,
       R"({"success":false,"error":{"code":"INTERNAL",)"
       R"("message":"POST http://127.0.0.1:9/workspaces/ws-test/multimedia/generate: Couldn't connect to server"}})"},
  });
}

// Canvas inspect does not classify failures the way the job commands do: a 404 and a 401 both come
// out as INTERNAL with exit status 1, even though the 401 still triggers the token refresh.
TEST(HandlerTable, CanvasScrapeAndTurn) {
  // Has no workspace_id or updated_at, which the expected document prints as empty strings instead
  // of dropping. The version and the object count come from the nested content.
  const std::string board = R"({"id":"cv-1","name":"Board","content":{"version":2,"objects":[]}})";
  // The document for the 401 uses the raw string delimiter ~ because its message ends in (401)
  // followed by a quote, and that pair would close a plain raw string early. The two history rows
  // register no answers: with nothing pending, even --sync must finish without a request.
  runTable({
      {"canvas inspect",
       {"canvas", "inspect", "cv-1"},
       {{"GET", "/workspaces/ws-test/canvas/cv-1", JSONAnswer(200, board)}},
       0,
       R"({"success":true,"data":{"canvas_id":"cv-1","workspace_id":"","name":"Board","updated_at":"",)"
       R"("version":2,"object_count":0,"objects":[],"recent_generations":[]}})"},
      {"canvas inspect not found",
       {"canvas", "inspect", "cv-1"},
       {{"GET", "/workspaces/ws-test/canvas/cv-1", JSONAnswer(404, R"({"error":"canvas not found"})")}},
       1,
       R"({"success":false,"error":{"code":"INTERNAL","message":"request failed (404): canvas not found"}})"},
      {"canvas inspect unauthorized",
       {"canvas", "inspect", "cv-1"},
       {{"GET", "/workspaces/ws-test/canvas/cv-1", JSONAnswer(401, "{}")},
        {"POST", "/auth/refresh", JSONAnswer(401, "{}")}},
       1,
       R"~({"success":false,"error":{"code":"INTERNAL","message":"request failed (401)"}})~"},
      {"scrape",
       {"scrape", "https://shop.test/p"},
       {{"POST", "/workspaces/ws-test/scrape",
         JSONAnswer(200, R"({"success":true,"data":{"url":"https://shop.test/p","title":"Lamp",)"
                         R"("images":["https://shop.test/a.jpg"]}})")}},
       0,
       R"({"success":true,"url":"https://shop.test/p","title":"Lamp","description":"","image_count":1})"},
      {"scrape service error",
       {"scrape", "https://shop.test/p"},
       {{"POST", "/workspaces/ws-test/scrape", JSONAnswer(500, R"({"error":"boom"})")}},
       1,
       R"({"success":false,"error":{"code":"INTERNAL","message":"request failed (500): boom"}})"},
      {"history", {"history"}, {}, 0, R"({"success":true,"data":{"count":0,"entries":[]}})"},
      {"history pending sync",
       {"history", "pending", "--sync"},
       {},
       0,
       R"({"success":true,"data":{"count":0,"pending":[],"synced":true}})"},
  });
}

}  // namespace

namespace {

// The turn-1 in these two paths has to match the QUORVEL_TURN_ID that the setup function below
// sets; otherwise the attach requests would not find their answers.
const char* kBegin = "/workspaces/ws-test/velder/turns/turn-1/attachments/begin";
const char* kFinalize = "/workspaces/ws-test/velder/turns/turn-1/attachments/finalize";

// A successful attach makes three requests in order: begin returns an upload slot, the file is PUT
// to that slot's URL, and finalize reports what was delivered. The failure rows stop this chain at
// different points.
TEST(HandlerTable, TurnLayersLoginAndLocal) {
  // The upload URL points at kFakeAPI so that the PUT is answered by the fake transport too, as
  // /upload/s1.
  const std::string slots = std::string(R"({"slots":[{"id":"s1","name":"a.png","upload_url":")") + InProcess::kFakeAPI +
                            R"(/upload/s1","method":"PUT"}]})";
  const std::string delivered = R"({"deliveries":[{"id":"s1","name":"a.png","status":"delivered"}]})";
  // Passed as it is to both login rows. The login counts only once the profile request has
  // succeeded; a 401 there ends it with exit status 2, and no refresh answer is registered because
  // none is to be requested.
  const std::string token = "eyJ0b2tlbiI6InRlc3QtdG9rZW4iLCJ3b3Jrc3BhY2VfaWQiOiJ3cy10ZXN0In0=";
  // When the one upload fails, no finalize answer is registered, so attach must not finalize with
  // nothing uploaded; it exits 1 although its document says success, with the failure listed under
  // the file. A missing file is refused before begin is sent. In the layers row the path
  // /l[12].png is a pattern that covers both /l1.png and /l2.png, so a single entry with a count
  // of 2 answers both downloads.
  runTable(
      {
          {"attach",
           {"attach", "{home}/a.png"},
           {{"POST", kBegin, JSONAnswer(200, slots)},
            {"PUT", "/upload/s1", TextAnswer(200, "", "")},
            {"POST", kFinalize, JSONAnswer(200, delivered)}},
           0,
           R"({"success":true,"data":{"delivered":1,"failed":0,"files":[{"id":"s1","name":"a.png",)"
           R"("status":"delivered"}]}})"},
          {"attach unauthorized",
           {"attach", "{home}/a.png"},
           {{"POST", kBegin, JSONAnswer(401, "{}")}, {"POST", "/auth/refresh", JSONAnswer(401, "{}")}},
           1,
           R"~({"success":false,"error":{"code":"INTERNAL","message":"attach begin: request failed (401)"}})~"},
          {"attach service error",
           {"attach", "{home}/a.png"},
           {{"POST", kBegin, JSONAnswer(500, R"({"error":"boom"})")}},
           1,
           R"({"success":false,"error":{"code":"INTERNAL","message":"attach begin: request failed (500): boom"}})"},
          {"attach upload refused",
           {"attach", "{home}/a.png"},
           {{"POST", kBegin, JSONAnswer(200, slots)}, {"PUT", "/upload/s1", FailedAnswer()}},
           1,
           R"({"success":true,"data":{"delivered":0,"failed":1,"files":[{"id":"s1","name":"a.png",)"
           R"("status":"failed","error":"PUT http://127.0.0.1:9/upload/s1: Couldn't connect to server"}]}})"},
          {"attach missing file",
           {"attach", "{home}/none.png"},
           {},
           3,
           R"({"success":false,"error":{"code":"VALIDATION_ERROR",)"
           R"("message":"cannot read \"{home}/none.png\": stat {home}/none.png: no such file or directory"}})"},
          {"ask without options",
           {"ask", "-q", "Which?"},
           {},
           3,
           R"~({"success":false,"error":{"code":"VALIDATION_ERROR",)~"
           R"~("message":"questions[0] needs at least 2 options (use a plain reply for open-ended questions)"}})~"},
          {"layers",
           {"layers", "{home}/a.png", "-o", "{home}/layers", "--count", "2"},
           {{"POST", kGenerate, JSONAnswer(200, R"({"success":true,"job_id":"job-7","status":"pending"})")},
            {"GET", kJob,
             JSONAnswer(200, R"({"id":"job-7","status":"succeeded","assets":[{"asset_url":"http://127.0.0.1:9/l1.png",)"
                             R"("format":"png"},{"asset_url":"http://127.0.0.1:9/l2.png","format":"png"}]})")},
            {"GET", "/l[12].png", TextAnswer(200, "PNG", "image/png"), 2}},
           0,
           R"({"success":true,"job_id":"job-7","model":"qwen-image-layered","layer_count":2,)"
           R"("files":[{"layer":1,"file":"{home}/layers/layer_1.png","size_bytes":3},{"layer":2,)"
           R"("file":"{home}/layers/layer_2.png","size_bytes":3}]})"},
          {"layers refused input",
           {"layers", "{home}/a.png", "-o", "{home}/layers"},
           {{"POST", kGenerate, JSONAnswer(400, R"({"error":"bad image"})")}},
           3,
           R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"request failed (400): bad image"}})"},
          {"login token",
           {"login", "--token", token},
           {{"GET", "/users/profile", JSONAnswer(200, R"({"email":"u@x"})")}},
           0,
           R"({"success":true,"workspace_id":"ws-test","workspace_name":"","user_email":"u@x"})"},
          {"login token refused",
           {"login", "--token", token},
           {{"GET", "/users/profile", JSONAnswer(401, "{}")}},
           2,
           R"({"success":false,"error":{"code":"AUTH_FAILED","message":"Login failed",)"
           R"("details":"Token validation failed: unauthorized"}})"},
          {"history get missing",
           {"history", "get", "job-7"},
           {},
           1,
           R"({"success":false,"error":{"code":"NOT_FOUND","message":"entry \"job-7\" not found"}})"},
      },
      [](InProcess& p) {
        // Runs on a row's InProcess before its command, to supply what the attach and layers rows
        // expect to find: the turn ID and an input image in the home directory, which the rows
        // write as {home}.
        p.SetVar("QUORVEL_TURN_ID", "turn-1");
        // The file holds only the eight-byte PNG signature. The stream is a temporary, so it is
        // flushed and closed at the end of this statement, before the command reads the file.
        std::ofstream(p.home() + "/a.png") << "\x89PNG\r\n\x1a\n";
      });
}

}  // namespace

namespace {

using qvunit::readText;

// Every time a run writes or judges comes from its factory's clock: the
// history entry and the manifest line it stamps, the turn context's expiry
// and the freshness of the model cache.
TEST(HandlerClock, StampsAndExpiriesFollowTheRunsClock) {
  // One transport and one home directory serve the whole test, so the files and variables of
  // earlier steps remain for later ones, and the order of the steps matters. Time moves only where
  // SetNow is called.
  auto http = std::make_shared<FakeTransport>();
  InProcess p(http);
  const auto now = std::chrono::system_clock::from_time_t(InProcess::kNow);

  // A generation's history entry and a download's manifest line.
  http->Register("GET", "/multimedia/models/img-1", JSONAnswer(200, "{\"data\":" + kImageModel + "}"),
                 FakeTransport::kEvery);
  http->Register("POST", kGenerate, JSONAnswer(200, R"({"success":true,"job_id":"job-7","status":"pending"})"));
  ASSERT_EQ(p.Run({"image", "a cat", "-m", "img-1"}), 0) << p.out();
  // The history file is named after the workspace and holds one JSON document per line. Parsing
  // the whole text works only while it has exactly one entry, so a second generation before this
  // point would break the parse.
  auto entry = nlohmann::json::parse(readText(p.home() + "/.quorvel/history/ws-test.jsonl"));
  auto stamped = quorvel::util::ParseRFC3339(entry["created_at"].get<std::string>());
  ASSERT_TRUE(stamped.ok()) << entry.dump();
  EXPECT_EQ(stamped.value, quorvel::util::FromTimePoint(now)) << entry.dump();

  http->Register("GET", kJob,
                 JSONAnswer(200, std::string(R"({"id":"job-7","status":"succeeded","assets":[{"asset_url":")") +
                                     InProcess::kFakeAPI + R"(/storage/a.png","format":"png"}]})"));
  http->Register("GET", "/storage/a.png", TextAnswer(200, "PNG", "image/png"));
  // Half a second past a whole one shows that the manifest stamp is cut and not rounded:
  // 06:00:01.5 must be written as 06:00:01Z.
  p.SetNow(now + std::chrono::milliseconds(1500));
  ASSERT_EQ(p.Run({"job", "download", "job-7", "-o", p.home() + "/a.png"}), 0) << p.out();
  // The manifest is read from the home directory because that is where the downloaded file was
  // put. As with the history, parsing all of it at once relies on there being a single line.
  auto line = nlohmann::json::parse(readText(p.home() + "/manifest.jsonl"));
  EXPECT_EQ(line["created_at"], "2026-12-16T06:00:01Z");

  // The turn context file is valid through the second it names.
  p.SetVar("QUORVEL_CANVAS_CONTEXT_FILE", p.home() + "/context.json");
  std::ofstream(p.home() + "/context.json")
      << R"({"surface":"canvas_agent","canvas_id":"cv-file","expires_at":)" << InProcess::kNow << "}";
  // Answers one request only, for the first inspect. The second must stop before asking the
  // service, because the expired file no longer supplies a canvas ID and none is given on the
  // command line.
  http->Register("GET", "/workspaces/ws-test/canvas/cv-file", JSONAnswer(200, R"({"id":"cv-file","name":"F"})"));
  // 999 milliseconds past expires_at is still within the second it names, so the file counts. One
  // full second past it does not, and the command then exits 3 for a missing canvas ID.
  p.SetNow(now + std::chrono::milliseconds(999));
  EXPECT_EQ(p.Run({"canvas", "inspect"}), 0) << p.out();
  p.SetNow(now + std::chrono::seconds(1));
  EXPECT_EQ(p.Run({"canvas", "inspect"}), 3) << p.out();
  EXPECT_NE(p.out().find("canvas id required"), std::string::npos) << p.out();

  // The model cache is fresh for 24 hours after it was written, by the run's clock.
  http->Register("GET", kModels, JSONAnswer(200, kCatalogue), 2);
  // The first request for the full list: the image run above asked only for img-1 by its own path.
  // This run writes the cache file whose age the next steps test.
  ASSERT_EQ(p.Run({"models", "list", "--compact"}), 0);
  std::string cacheDir = p.home() + "/.cache/quorvel/models";
  ASSERT_TRUE(std::filesystem::is_directory(cacheDir));
  // The newest file there is the list's (written just now, by the file system's clock).
  std::chrono::system_clock::time_point writtenAt{};
  // The file's time comes from the file system and not from the run's clock, which is set to a
  // fixed date. The limits below are therefore measured from the time read here. Taking the latest
  // time picks the list's file even if an earlier step has cached something else in the same
  // directory.
  for (const auto& file : std::filesystem::directory_iterator(cacheDir)) {
    struct stat st {};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    // Seconds and nanoseconds are both kept, because the check below goes just one nanosecond past
    // the limit. Dropping the fraction would set writtenAt too early, and the cache would then
    // still be fresh where it should have expired.
    auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    writtenAt = std::max(writtenAt, at);
  }
  // Exactly 24 hours is the last moment at which the cache is still used, so this run must print
  // the list without a second request.
  p.SetNow(writtenAt + std::chrono::hours(24));
  ASSERT_EQ(p.Run({"models", "list", "--compact"}), 0);
  EXPECT_EQ(http->Sent("GET", kModels).size(), 1u) << "a cache 24 hours old is still fresh";
  // The smallest step past the limit must make the cache stale, which uses up the second of the
  // two registered answers.
  p.SetNow(writtenAt + std::chrono::hours(24) + std::chrono::nanoseconds(1));
  ASSERT_EQ(p.Run({"models", "list", "--compact"}), 0);
  EXPECT_EQ(http->Sent("GET", kModels).size(), 2u) << "a cache older than 24 hours is asked again";
  // Checks the whole test at once: the generation, the downloads, the single canvas request and
  // both list requests must have used up their registered answers.
  http->Verify();
}

}  // namespace
