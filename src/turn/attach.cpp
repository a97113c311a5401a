/*
 * Carries local files into a turn. ValidateAttachPaths opens and describes them, BeginAttach
 * announces them and gets upload slots, streamUpload sends one file's bytes to its slot, and
 * RunUploads runs such uploads on a bounded number of threads. The ids of the uploads that
 * succeeded go to FinalizeAttach, and BuildReceipt merges the upload failures with the service's
 * deliveries. Paths, slots and outcomes are separate lists tied together by index, so their order
 * has to be kept from one step to the next. recordAttached finally appends the delivered paths to
 * a per-turn file.
 */
#include "turn/attach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <semaphore>
#include <thread>

#include "api/constants.h"
#include "api/transport.h"
#include "api/url.h"
#include "config/paths.h"
#include "util/fileio.h"
#include "util/jsonread.h"
#include "util/localfile.h"
#include "util/mime.h"
#include "util/path.h"
#include "util/quote.h"
#include "util/strings.h"

namespace quorvel::turn {

// ---- records ---------------------------------------------------------------------

output::Json ToJson(const AttachItem& s) {
  output::Json o = output::Json::object();
  o["name"] = s.name;
  o["mime_type"] = s.mime_type;
  o["size_bytes"] = s.size_bytes;
  return o;
}

output::Json ToJson(const AttachDelivery& d) {
  output::Json o = output::Json::object();
  o["id"] = d.id;
  o["name"] = d.name;
  o["status"] = d.status;
  output::PutOmitEmpty(o, "error", d.error);
  return o;
}

output::Json ToJson(const AttachReceipt& r) {
  output::Json o = output::Json::object();
  o["delivered"] = r.delivered;
  o["failed"] = r.failed;
  // Made as an array up front, so a receipt without files gives [] and not null.
  output::Json files = output::Json::array();
  for (const auto& d : r.files) files.push_back(ToJson(d));
  o["files"] = std::move(files);
  return o;
}

// ---- paths -----------------------------------------------------------------------

namespace {

// "/a/b.png" gives "b.png"; "/" leaves nothing after its slash and gives "/", so the name is not
// empty.
std::string baseName(const std::string& absPath) {
  auto slash = absPath.rfind('/');
  std::string b = slash == std::string::npos ? absPath : absPath.substr(slash + 1);
  return b.empty() ? "/" : b;
}

}  // namespace

// All or nothing: the first path refused ends the call, and the descriptors opened so far close
// with the discarded vector. The result follows the order of args, and a path given twice yields
// two entries, each opened separately.
Result<std::vector<AttachFile>> ValidateAttachPaths(const std::vector<std::string>& args) {
  std::vector<AttachFile> files;
  files.reserve(args.size());
  for (const auto& arg : args) {
    auto abs = util::AbsPath(arg);
    if (!abs.ok()) return Error("bad path " + util::Quote(arg) + ": " + abs.err.text());
    struct stat st {};
    if (stat(abs.value.c_str(), &st) != 0) {
      return Error("cannot read " + util::Quote(abs.value) + ": " + SystemError("stat", abs.value, errno).text());
    }
    // stat follows links, so a link to a directory is refused here too.
    if (S_ISDIR(st.st_mode)) return Error(util::Quote(abs.value) + " is a directory; pass file paths");
    AttachFile f;
    f.path = abs.value;
    f.item.name = baseName(abs.value);
    f.item.mime_type = util::MimeTypeForPath(abs.value);
    util::LocalFile opened = util::OpenRegularFile(abs.value, O_RDONLY);
    // st still holds what stat found. A failed open ends the whole call only for something that is
    // not a regular file, such as a FIFO or a device.
    if (opened.err && !S_ISREG(st.st_mode)) {
      return Error("cannot read " + util::Quote(abs.value) + ": " + opened.err.text());
    }
    if (opened.err) {
      // A regular file that cannot be opened (no permission to read it) is
      // announced like the others and reported failed; the rest still go.
      f.openError = opened.err;
    } else if (fstat(opened.fd.get(), &st) != 0) {
      // The size announced is that of the file opened, which may differ from
      // what the path named a moment earlier.
      return Error("cannot read " + util::Quote(abs.value) + ": " + SystemError("fstat", abs.value, errno).text());
    } else {
      // Copies of the AttachFile share this one descriptor, which closes with the last of them.
      // Keeping it open lets the upload read the very file checked here, even if the path is
      // replaced meanwhile.
      f.fd = std::make_shared<util::Fd>(std::move(opened.fd));
    }
    // From fstat when the open succeeded, otherwise still the size stat reported.
    f.item.size_bytes = static_cast<int64_t>(st.st_size);
    files.push_back(std::move(f));
  }
  return files;
}

// ---- service calls -------------------------------------------------------------------

namespace {

Error invalidAnswer(const Error& e) { return Error("invalid answer: " + e.text()); }

// The array member `key` of an answer (absent or null: none), each element
// an object whose string members are read into a record by `fields`.
template <class Record>
Result<std::vector<Record>> readRecords(const nlohmann::json& answer, const char* key, const char* answerWhere,
                                        const char* recordWhere,
                                        std::vector<std::pair<const char*, std::string*>> (*fields)(Record&)) {
  if (!answer.is_object()) return Error("invalid answer: not a JSON object");
  auto list = jsonread::ArrayMember(answer, key, answerWhere);
  if (!list.ok()) return invalidAnswer(list.err);
  std::vector<Record> out;
  if (list.value == nullptr) return out;
  for (const auto& o : *list.value) {
    if (Error e = jsonread::Object(o, recordWhere)) return invalidAnswer(e);
    Record r;
    // The pairs hold pointers into r, so r may be moved into out only after this loop.
    for (auto [name, field] : fields(r)) {
      if (Error e = jsonread::String(o, name, *field, recordWhere)) return invalidAnswer(e);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Ties each JSON key to the member it fills. The pointers are good only while s stays where it is.
std::vector<std::pair<const char*, std::string*>> slotFields(AttachSlot& s) {
  return {{"id", &s.id}, {"name", &s.name}, {"upload_url", &s.upload_url}, {"method", &s.method}};
}

std::vector<std::pair<const char*, std::string*>> deliveryFields(AttachDelivery& d) {
  return {{"id", &d.id}, {"name", &d.name}, {"status", &d.status}, {"error", &d.error}};
}

}  // namespace

Result<std::vector<AttachSlot>> decodeAttachSlots(const nlohmann::json& answer) {
  return readRecords<AttachSlot>(answer, "slots", "attachBeginResponse", "attachSlot", slotFields);
}

Result<std::vector<AttachDelivery>> decodeAttachDeliveries(const nlohmann::json& answer) {
  return readRecords<AttachDelivery>(answer, "deliveries", "attachFinalizeResponse", "attachDelivery",
                                     deliveryFields);
}

// Slots come back in the order of the answer, and later steps match slot i with file i. A failed
// request returns the client's error unchanged.
Result<std::vector<AttachSlot>> BeginAttach(const api::Context& ctx, const api::Client& client,
                                            const std::string& workspaceID, const std::string& turnID,
                                            const std::vector<AttachItem>& files) {
  output::Json body = output::Json::object();
  output::Json arr = output::Json::array();
  for (const auto& f : files) arr.push_back(ToJson(f));
  body["files"] = std::move(arr);
  nlohmann::json answer;
  if (Error e = client.Post(ctx, api::AttachmentsBeginPath(workspaceID, turnID), &body, &answer)) return e;
  return decodeAttachSlots(answer);
}

Result<std::vector<AttachDelivery>> FinalizeAttach(const api::Context& ctx, const api::Client& client,
                                                   const std::string& workspaceID, const std::string& turnID,
                                                   const std::vector<std::string>& ids) {
  output::Json body = output::Json::object();
  body["ids"] = ids;
  nlohmann::json answer;
  if (Error e = client.Post(ctx, api::AttachmentsFinalizePath(workspaceID, turnID), &body, &answer)) return e;
  return decodeAttachDeliveries(answer);
}

// ---- uploads ---------------------------------------------------------------------------

Error streamUpload(const api::Context& ctx, const api::Transport& transport, const util::Fd& file, int64_t size,
                   const std::string& mimeType, const AttachSlot& slot) {
  std::string scheme = util::ToLower(slot.upload_url.substr(0, slot.upload_url.find(':')));
  if (slot.upload_url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
    return Error("upload " + slot.name + ": upload URL " +
                 util::Quote(api::RedactURL(slot.upload_url, /*dropQuery=*/true)) + " is not http or https");
  }
  // The method becomes the request line: only the two an upload can use.
  const std::string method = slot.method.empty() ? "POST" : slot.method;
  // The comparison is case-sensitive: "put" is refused, while an empty method has already become
  // POST.
  if (method != "POST" && method != "PUT") {
    return Error("upload " + slot.name + ": unsupported upload method " + util::Quote(slot.method));
  }
  // The offset belongs to the open file and not to this call, so an earlier read would otherwise
  // make the body start midway. For the same reason one descriptor must not serve two uploads at
  // once.
  if (lseek(file.get(), 0, SEEK_SET) != 0) return SystemError("lseek", slot.name, errno).Wrap("upload " + slot.name);

  api::UploadRequest req;
  req.method = method;
  req.url = slot.upload_url;
  req.fd = file.get();
  req.length = size;
  req.contentType = mimeType;
  auto res = api::Upload(ctx, transport, req, 4096);
  if (!res.ok()) return res.err;
  // A redirect that reaches this point counts as a failure: 302 gives "upload <name>: 302 <body>".
  if (res.value.status < 300) return {};
  return Error("upload " + slot.name + ": " + std::to_string(res.value.status) + " " +
               std::string(util::TrimSpace(res.value.body)));
}

// Starts one thread per upload and returns when all have ended, with outcomes[i] belonging to
// upload(i). The vector has its full size from the start, so threads write separate elements
// without a lock. upload itself is called from several threads at once and must allow that.
std::vector<Error> RunUploads(size_t count, int maxInFlight, const UploadFn& upload) {
  std::vector<Error> outcomes(count);
  // With no permits the first acquire would wait forever.
  if (maxInFlight < 1) maxInFlight = 1;
  std::counting_semaphore<> permits(maxInFlight);
  std::vector<std::thread> workers;
  // Avoids reallocation while threads run: an exception that destroyed a joinable std::thread
  // would terminate the process.
  workers.reserve(count);
  for (size_t i = 0; i < count; i++) {
    // Taken before the thread is created, so the loop itself waits. With 5 uploads and 2 permits,
    // the third thread starts only after one of the first two releases.
    permits.acquire();
    try {
      workers.emplace_back([&outcomes, &permits, &upload, i] {
        // Each task writes only its own slot; nothing escapes the thread.
        try {
          outcomes[i] = upload(i);
        } catch (const std::exception& e) {
          outcomes[i] = Error(std::string("upload failed: ") + e.what());
        } catch (...) {
          outcomes[i] = Error("upload failed");
        }
        // Reached after a normal return and after either catch, so a failed upload gives its
        // permit back too.
        permits.release();
      });
    } catch (const std::system_error& e) {
      outcomes[i] = Error(std::string("cannot start upload: ") + e.what());
      // No thread exists to release this permit; with a limit of 1 the next acquire would hang.
      permits.release();
    }
  }
  // The threads refer to outcomes and permits, both locals here, so they must end before the
  // return.
  for (auto& w : workers) w.join();
  return outcomes;
}

// ---- receipt --------------------------------------------------------------------------------

std::vector<std::string> SuccessfulSlotIDs(const std::vector<AttachSlot>& slots, const std::vector<Error>& outcomes) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < slots.size() && i < outcomes.size(); i++) {
    // An Error tests true when it holds a failure, so only clean outcomes pass.
    if (!outcomes[i]) ids.push_back(slots[i].id);
  }
  return ids;
}

// Failed uploads come first, then the service's deliveries. A slot that uploaded well is not added
// here; it appears only if finalized names it. One failed upload plus deliveries "delivered" and
// "rejected" gives delivered 1, failed 2.
AttachReceipt BuildReceipt(const std::vector<AttachSlot>& slots, const std::vector<Error>& outcomes,
                           const std::vector<AttachDelivery>& finalized) {
  AttachReceipt r;
  for (size_t i = 0; i < slots.size() && i < outcomes.size(); i++) {
    if (outcomes[i]) r.files.push_back({slots[i].id, slots[i].name, "failed", outcomes[i].text()});
  }
  r.files.insert(r.files.end(), finalized.begin(), finalized.end());
  for (const auto& d : r.files) {
    // Any other status, an empty one included, counts as failed.
    if (d.status == "delivered") {
      r.delivered++;
    } else {
      r.failed++;
    }
  }
  return r;
}

// These are names as the receipt has them; recordAttached looks up slot names in the set, not
// local base names.
std::set<std::string> DeliveredNames(const AttachReceipt& r) {
  std::set<std::string> names;
  for (const auto& d : r.files) {
    if (d.status == "delivered") names.insert(d.name);
  }
  return names;
}

// ---- record of delivered files -----------------------------------------------------------------

std::string attachedSentinelPath(const std::string& turnID, const std::string& tmpDir) {
  // The id must stay a single path component: "a/b" becomes "a_b". A NUL would cut the path short
  // when it is passed to open.
  std::string safe = turnID;
  for (char& c : safe) {
    if (c == '/' || c == '\0') c = '_';
  }
  return tmpDir + "/" + config::kAttachedRecordPrefix + safe + config::kAttachedRecordSuffix;
}

// Best effort: nothing is reported to the caller, whatever fails.
void recordAttached(const std::string& turnID, const std::vector<std::string>& paths,
                    const std::vector<AttachSlot>& slots, const std::set<std::string>& delivered,
                    const std::string& tmpDir) {
  // paths[i] and slots[i] are taken as the same file, which holds only if the sizes agree.
  if (turnID.empty() || paths.empty() || paths.size() != slots.size()) return;
  std::string lines;
  for (size_t i = 0; i < paths.size(); i++) {
    if (delivered.count(slots[i].name) != 0) lines += paths[i] + "\n";
  }
  std::string file = attachedSentinelPath(turnID, tmpDir);
  // No link is followed and no FIFO can block the open; only a regular file
  // of this user is appended to.
  util::Fd fd(open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return;
  struct stat st {};
  // Checked on the descriptor, so the file examined is the one written, whatever happens to the
  // name. Without O_EXCL the open may have found an existing file, possibly another user's.
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && !lines.empty()) {
    (void)util::WriteAll(fd.get(), lines, file);
  }
}

}  // namespace quorvel::turn
