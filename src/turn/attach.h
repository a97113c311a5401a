// Delivery of local files into the running agent turn (`quorvel attach`):
// announce the files and receive one upload slot each ("begin"), stream each
// file to its slot, ask the service to deliver the uploaded ones
// ("finalize"), and append the delivered paths to the turn's record file in
// the temporary directory for the agent runtime.
//
// Uploads stream the open file as the request body with its Content-Length
// (never chunked, never read into memory), through the libcurl transport as
// a plain client: no bearer token, no headers but Content-Type, no request
// log, no overall time limit, cut after 120 seconds without a byte moving.
// At most kMaxUploadsInFlight run at once. Upload threads only return
// values; nothing here prints.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/context.h"
#include "output/json.h"
#include "util/error.h"
#include "util/fileio.h"

namespace quorvel::turn {

inline constexpr int kMaxUploadsInFlight = 4;

// One announced file (`attachSpec`).
struct AttachItem {
  std::string name;       // last element of the absolute path
  std::string mime_type;  // util::MimeTypeForPath of the absolute path
  int64_t size_bytes = 0;
};
output::Json ToJson(const AttachItem& s);

// One upload slot given by begin (`attachSlot`).
struct AttachSlot {
  std::string id;
  std::string name;
  std::string upload_url;
  std::string method;  // "" means POST
};

// One line of the receipt (`attachDelivery`).
struct AttachDelivery {
  std::string id;
  std::string name;
  std::string status;  // "delivered", "failed", or what the service reports
  std::string error;   // omitted when empty
};
output::Json ToJson(const AttachDelivery& d);

// The printed receipt (`attachReceipt`).
struct AttachReceipt {
  int delivered = 0;
  int failed = 0;
  std::vector<AttachDelivery> files;
};
output::Json ToJson(const AttachReceipt& r);

// A validated argument: its absolute path, its announcement and the regular
// file opened at validation. The upload reads from that descriptor, so what
// is sent is the file that was examined, and exactly the announced size. A
// regular file that could not be opened has no descriptor but the error,
// which becomes its upload's outcome.
struct AttachFile {
  std::string path;
  AttachItem item;
  std::shared_ptr<util::Fd> fd;
  Error openError;
};

// Makes every path absolute (util::AbsPath) and examines it, following
// symbolic links, in argument order; the first failure is the error, with the text the command prints: "bad path %q:
// %s", "cannot read %q: %s", "%q is a directory; pass file paths". Each file is opened without blocking and must be a
// regular file ("cannot read %q: open <path>: not a regular file"): a FIFO would hang the upload and a device such as
// /dev/zero never ends. Its size is taken from the descriptor. A regular file that cannot be opened is no validation
// failure: it keeps the open error for its upload.
Result<std::vector<AttachFile>> ValidateAttachPaths(const std::vector<std::string>& args);

// The answers of begin ("slots") and finalize ("deliveries"): an object whose
// member is an array of objects with string members, read leniently
// (util/jsonread.h); an absent or null member gives no records. Errors begin
// with "invalid answer: ".
Result<std::vector<AttachSlot>> decodeAttachSlots(const nlohmann::json& answer);
Result<std::vector<AttachDelivery>> decodeAttachDeliveries(const nlohmann::json& answer);

// begin and finalize (through the API client, with the token and refresh).
Result<std::vector<AttachSlot>> BeginAttach(const api::Context& ctx, const api::Client& client,
                                            const std::string& workspaceID, const std::string& turnID,
                                            const std::vector<AttachItem>& files);
Result<std::vector<AttachDelivery>> FinalizeAttach(const api::Context& ctx, const api::Client& client,
                                                   const std::string& workspaceID, const std::string& turnID,
                                                   const std::vector<std::string>& ids);

// Streams exactly size bytes of the open file, from its start, to its
// slot with that Content-Length. Success is any status below 300; otherwise
// "upload %s: %d %s" (slot name, status, first 4096 bytes of the answer,
// trimmed). Only http and https upload URLs are used, and only the methods
// POST (also for an empty method) and PUT: the method goes into the request
// line, so anything else is refused ("upload %s: unsupported upload method
// %q").
Error streamUpload(const api::Context& ctx, const api::Transport& transport, const util::Fd& file, int64_t size,
                   const std::string& mimeType, const AttachSlot& slot);

// Uploads file i to slot i for every i, at most maxInFlight at once, started
// in index order; returns the outcome of each upload at its index. The
// upload function is a parameter so that tests can watch the bound.
using UploadFn = std::function<Error(size_t index)>;
std::vector<Error> RunUploads(size_t count, int maxInFlight, const UploadFn& upload);

// The receipt from the upload outcomes (failed ones first, in index order)
// and finalize's deliveries; also the finalize list (IDs of the successful
// uploads, in index order) for the caller.
std::vector<std::string> SuccessfulSlotIDs(const std::vector<AttachSlot>& slots, const std::vector<Error>& outcomes);
AttachReceipt BuildReceipt(const std::vector<AttachSlot>& slots, const std::vector<Error>& outcomes,
                           const std::vector<AttachDelivery>& finalized);
// Names of the deliveries whose status is exactly "delivered".
std::set<std::string> DeliveredNames(const AttachReceipt& r);

// The record of delivered files:
// <tmpDir>/.quorvel-attached-<turn ID with "/" and NUL as "_">.txt.
std::string attachedSentinelPath(const std::string& turnID, const std::string& tmpDir);

// Appends path i for every slot i whose name is in `delivered`, one per
// line, in one write. Never fails: any problem (including a record that is
// a symbolic link, not a regular file, or owned by another user) leaves the
// record alone silently.
void recordAttached(const std::string& turnID, const std::vector<std::string>& paths,
                    const std::vector<AttachSlot>& slots, const std::set<std::string>& delivered,
                    const std::string& tmpDir);

}  // namespace quorvel::turn
