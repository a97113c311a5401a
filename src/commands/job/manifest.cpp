#include "commands/job/manifest.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "output/json.h"
#include "util/env.h"
#include "util/fileio.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace quorvel::commands {

std::string manifestPath(const Factory& f) {
  return f.Paths().OutputManifest();
}

// The line goes out in one write to a file opened for appending, so
// concurrent writers never interleave within a line. The manifest's default
// place is in the shared temporary directory, so a symbolic link or a
// non-regular file (a FIFO would block the process) planted there is not
// followed.
void recordDownloadedJobAsset(const Factory& f, const std::string& jobIDArg, const std::string& pathArg) {
  std::string jobID = util::Trimmed(jobIDArg), path = util::Trimmed(pathArg);
  if (jobID.empty() || path.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string absPath = path;
  fs::path abs = fs::absolute(path, ec);
  if (!ec) absPath = abs.lexically_normal().string();
  std::string realPath;
  if (char* rp = realpath(absPath.c_str(), nullptr)) {
    realPath = rp;
    std::free(rp);
  }

  output::Json entry = output::Json::object();
  entry["job_id"] = jobID;
  entry["file"] = absPath;
  output::PutOmitEmpty(entry, "real_path", realPath);
  entry["created_at"] = util::FormatRFC3339(util::FromTimePoint(f.Now()));
  std::string line = output::EncodeJSON(entry, false) + "\n";

  std::string manifest = manifestPath(f);
  auto slash = manifest.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (util::MkdirAll(manifest.substr(0, slash), 0755)) return;
  }
  util::Fd fd(::open(manifest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return;
  struct stat st {};
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) (void)util::WriteAll(fd.get(), line, manifest);
}

}  // namespace quorvel::commands
