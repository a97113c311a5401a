#include "canvas/download.h"

#include <sys/stat.h>

#include "api/filesink.h"
#include "util/pendingfile.h"

namespace quorvel::canvas {

Result<SavedAsset> downloadCanvasAsset(const api::Context& ctx, const api::Client& client, const std::string& urlOrPath,
                                    const std::string& destPath) {
  // Callers know a failure to create the file by the text a direct write
  // gives.
  api::FileSink sink([&](const api::ResponseHead&) {
    return util::PendingFile::Create(destPath, util::PendingFile::CreateFailure::File);
  });
  auto head = client.GetRaw(ctx, urlOrPath, sink);
  if (!head.ok()) return sink.Failure(head.err);
  if (sink.head().status >= 400) return api::decodeError(sink.head().status, sink.errorBody());
  util::PendingFile* file = sink.file();
  if (!file) return Error("failed to write file: no answer");
  if (Error e = sink.CheckComplete()) return e;
  if (Error e = file->Install(true)) return e;
  SavedAsset saved;
  saved.contentType = head.value.contentType;
  struct stat st {};
  if (::stat(destPath.c_str(), &st) == 0) saved.size = static_cast<int64_t>(st.st_size);
  return saved;
}

}  // namespace quorvel::canvas
