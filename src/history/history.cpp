#include "history/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "output/json.h"
#include "util/fileio.h"
#include "util/localfile.h"
#include "util/jsonread.h"
#include "util/quote.h"
#include "util/strings.h"

namespace quorvel::history {

namespace {

Error lockFile(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return SystemError("flock", path, errno);
  }
  return {};
}

Error unlockFile(int fd, const std::string& path) {
  if (::flock(fd, LOCK_UN) != 0) return SystemError("flock", path, errno);
  return {};
}

enum class LockOutcome { Locked, Missing, OpenFailed, LockFailed };

struct LockedFile {
  util::Fd fd;
  LockOutcome outcome = LockOutcome::OpenFailed;
  Error err;
};

// Opens path with flags and takes the exclusive lock. While we waited, a
// rewrite may have renamed a new file over the path (or a clear removed it);
// the lock we got then belongs to a file nobody will read again. So after
// locking, the open file must still be the one the path names, or we start
// over. Without O_CREAT a missing path ends with Missing.
LockedFile openLocked(const std::string& path, int flags) {
  for (;;) {
    LockedFile lf;
    // Only a regular file: a FIFO planted as the history would block.
    util::LocalFile file = util::OpenRegularFile(path, flags, 0600);
    if (file.err) {
      lf.outcome = (file.missing && !(flags & O_CREAT)) ? LockOutcome::Missing : LockOutcome::OpenFailed;
      lf.err = file.err;
      return lf;
    }
    const int fd = file.fd.get();
    lf.fd = std::move(file.fd);
    if (Error err = lockFile(fd, path)) {
      lf.outcome = LockOutcome::LockFailed;
      lf.err = err;
      return lf;
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) {
      lf.outcome = LockOutcome::LockFailed;
      lf.err = SystemError("fstat", path, errno);
      return lf;
    }
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      lf.outcome = LockOutcome::Locked;
      return lf;
    }
    // Replaced or removed while we waited: drop this one and look again.
  }
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string encodeLines(const std::vector<Entry>& entries, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < entries.size(); ++i) {
    out += encodeEntry(entries[i]);
    out += '\n';
  }
  return out;
}

// Replaces the file at path (whose lock the caller holds) with content,
// flushed to disk before the rename: readers see the old file or the new one
// whole. The new file has mode 0600 and is not locked; a writer waiting for
// the lock on the old one notices the replacement and opens the path again.
Error replaceFile(const std::string& path, const std::string& content) {
  return util::ReplaceFile(path, content, {.keepModeAndOwner = false, .followSymlink = false, .sync = true});
}

}  // namespace

nlohmann::json SanitizeParameters(const nlohmann::json& input) {
  if (!input.is_object()) return nullptr;
  static const char* const kPictureKeys[] = {"image", "images_base64", "first_frame_image", "last_frame_image"};
  nlohmann::json out = nlohmann::json::object();
  for (auto it = input.begin(); it != input.end(); ++it) {
    if (std::find(std::begin(kPictureKeys), std::end(kPictureKeys), it.key()) != std::end(kPictureKeys)) continue;
    if (it.key() == "metadata" && it->is_object()) {
      nlohmann::json metadata = *it;
      metadata.erase("turn_token");
      out[it.key()] = std::move(metadata);
      continue;
    }
    out[it.key()] = *it;
  }
  return out;
}

std::string encodeEntry(const Entry& e) {
  output::Json j = output::Json::object();
  j["id"] = e.id;
  j["type"] = e.type;
  j["model"] = e.model;
  j["prompt"] = e.prompt;
  j["seed"] = e.seed;
  if (e.parameters.is_object() && !e.parameters.empty()) j["parameters"] = output::FromGeneric(e.parameters);
  j["status"] = e.status;
  output::PutOmitEmpty(j, "file", e.file);
  output::PutOmitEmpty(j, "url", e.url);
  output::PutOmitEmpty(j, "error", e.error);
  output::PutOmitEmpty(j, "duration_ms", static_cast<long long>(e.duration_ms));
  j["created_at"] = util::FormatRFC3339Nano(e.created_at);
  return output::EncodeJSON(j, false);
}

bool decodeEntry(const std::string& line, Entry& out) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(line);
  } catch (const std::exception&) {
    return false;
  }
  if (!j.is_object()) return false;
  // A member of the wrong type rejects the line.
  constexpr const char* kWhere = "Entry";
  Entry e;
  for (auto [key, field] : {std::pair{"id", &e.id}, std::pair{"type", &e.type}, std::pair{"model", &e.model},
                            std::pair{"prompt", &e.prompt}, std::pair{"status", &e.status}, std::pair{"file", &e.file},
                            std::pair{"url", &e.url}, std::pair{"error", &e.error}}) {
    if (jsonread::String(j, key, *field, kWhere)) return false;
  }
  if (jsonread::Int(j, "seed", e.seed, kWhere) || jsonread::Int(j, "duration_ms", e.duration_ms, kWhere)) return false;
  auto parameters = jsonread::ObjectMember(j, "parameters", kWhere);
  if (!parameters.ok()) return false;
  if (parameters.value) e.parameters = std::move(j.at("parameters"));
  std::string createdAt;
  if (jsonread::String(j, "created_at", createdAt, kWhere)) return false;
  if (auto it = j.find("created_at"); it != j.end() && !it->is_null()) {
    auto t = util::ParseRFC3339(createdAt);
    if (!t.ok()) return false;
    e.created_at = t.value;
  }
  out = std::move(e);
  return true;
}

Result<std::vector<Entry>> parseEntries(const std::string& content) {
  std::vector<Entry> entries;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    std::size_t end = nl == std::string::npos ? content.size() : nl;
    if (end - pos > kMaxLineBytes) {
      return Error("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    }
    std::string line = content.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Entry e;
    if (!line.empty() && decodeEntry(line, e)) entries.push_back(std::move(e));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return entries;
}

Result<std::vector<Entry>> loadFromPath(const std::string& path) {
  util::LocalFile file = util::OpenRegularFile(path, O_RDONLY);
  if (file.err) {
    if (file.missing) return std::vector<Entry>{};
    return file.err.Wrap("failed to open history");
  }
  auto data = util::ReadAll(file.fd.get(), path, util::kNoSizeLimit);
  if (!data.ok()) return data.err.Wrap("failed to read history");
  auto entries = parseEntries(data.value);
  if (!entries.ok()) return entries.err.Wrap("failed to read history");
  return entries;
}

Error Add(const config::Paths& paths, const std::string& workspaceID, const Entry& entry,
          std::chrono::system_clock::time_point now) {
  auto path = paths.HistoryFile(workspaceID);
  if (!path.ok()) return path.err;
  if (Error err = util::MkdirAll(dirOf(path.value), 0700)) return err.Wrap("failed to create history directory");

  // Field by field, so the caller's parameters are not copied before the
  // pictures are left out.
  Entry e;
  e.id = entry.id;
  e.type = entry.type;
  e.model = entry.model;
  e.prompt = entry.prompt;
  e.seed = entry.seed;
  e.parameters = SanitizeParameters(entry.parameters);
  e.status = entry.status;
  e.file = entry.file;
  e.url = entry.url;
  e.error = entry.error;
  e.duration_ms = entry.duration_ms;
  e.created_at = util::InLocal(util::FromTimePoint(now));
  std::string line;
  try {
    line = encodeEntry(e);
  } catch (const std::exception& ex) {
    return Error(ex.what()).Wrap("failed to encode entry");
  }
  // A line longer than readers accept would make the whole file unreadable.
  if (line.size() > kMaxLineBytes) {
    return Error("entry of " + std::to_string(line.size()) + " bytes exceeds the " + std::to_string(kMaxLineBytes) +
                 "-byte line limit")
        .Wrap("failed to encode entry");
  }
  line += '\n';

  // Read-write so the trim below can read the file under the same lock.
  LockedFile lf = openLocked(path.value, O_RDWR | O_APPEND | O_CREAT);
  if (lf.outcome == LockOutcome::OpenFailed) return lf.err.Wrap("failed to open history file");
  if (lf.outcome != LockOutcome::Locked) return lf.err.Wrap("failed to lock history file");
  // A last line cut short (a writer killed mid-write) must not swallow ours.
  struct stat st {};
  char last = '\n';
  if (::fstat(lf.fd.get(), &st) == 0 && st.st_size > 0 && ::pread(lf.fd.get(), &last, 1, st.st_size - 1) == 1 &&
      last != '\n') {
    line.insert(line.begin(), '\n');
  }
  if (Error err = util::WriteAll(lf.fd.get(), line, path.value)) return err.Wrap("failed to write entry");

  // Trim while still holding the lock. Counting line feeds first keeps the
  // common case (a file well under the bound) free of JSON decoding.
  auto data = util::ReadAll(lf.fd.get(), path.value, util::kNoSizeLimit);
  if (data.ok() && static_cast<std::size_t>(std::count(data.value.begin(), data.value.end(), '\n')) > kTrimAbove) {
    auto entries = parseEntries(data.value);
    if (entries.ok() && entries.value.size() > kTrimAbove) {
      (void)replaceFile(path.value, encodeLines(entries.value, entries.value.size() - kTrimKeep));
    }
  }
  (void)unlockFile(lf.fd.get(), path.value);
  return {};
}

Result<std::vector<Entry>> Load(const config::Paths& paths, const std::string& workspaceID) {
  auto path = paths.HistoryFile(workspaceID);
  if (!path.ok()) return path.err;
  return loadFromPath(path.value);
}

Result<std::vector<Entry>> List(const config::Paths& paths, const std::string& workspaceID,
                                const std::string& typeFilter, int64_t limit) {
  auto loaded = Load(paths, workspaceID);
  if (!loaded.ok()) return loaded.err;
  std::vector<Entry> entries;
  for (auto& e : loaded.value) {
    if (typeFilter.empty() || e.type == typeFilter) entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return b.created_at < a.created_at; });
  if (limit > 0 && static_cast<uint64_t>(limit) < entries.size()) entries.resize(static_cast<std::size_t>(limit));
  return entries;
}

Result<Entry> Get(const config::Paths& paths, const std::string& workspaceID, const std::string& id) {
  auto loaded = Load(paths, workspaceID);
  if (!loaded.ok()) return loaded.err;
  for (auto& e : loaded.value) {
    if (e.id == id) return std::move(e);
  }
  return Error("entry " + util::Quote(id) + " not found");
}

Result<std::vector<Entry>> ListPending(const config::Paths& paths, const std::string& workspaceID) {
  auto loaded = Load(paths, workspaceID);
  if (!loaded.ok()) return loaded.err;
  std::vector<Entry> pending;
  for (auto& e : loaded.value) {
    if (e.status == "pending") pending.push_back(std::move(e));
  }
  return pending;
}

Error Clear(const config::Paths& paths, const std::string& workspaceID) {
  auto path = paths.HistoryFile(workspaceID);
  if (!path.ok()) return path.err;
  // Under the lock, so a rewrite in progress cannot rename its copy back in
  // after the file is gone; an append waiting for the lock then starts a new file.
  LockedFile lf = openLocked(path.value, O_RDONLY);
  if (lf.outcome == LockOutcome::Missing) return {};
  if (lf.outcome == LockOutcome::Locked) {
    if (::unlink(path.value.c_str()) != 0 && errno != ENOENT) {
      return SystemError("remove", path.value, errno).Wrap("failed to clear history");
    }
    return {};
  }
  // The file cannot be opened or locked (for example no read permission):
  // remove it all the same, as deleting needs only the directory.
  if (::unlink(path.value.c_str()) != 0 && errno != ENOENT) {
    return SystemError("remove", path.value, errno).Wrap("failed to clear history");
  }
  return {};
}

Error UpdateBatch(const config::Paths& paths, const std::string& workspaceID,
                  const std::map<std::string, UpdateFunc>& updates) {
  if (updates.empty()) return {};
  auto path = paths.HistoryFile(workspaceID);
  if (!path.ok()) return path.err;
  LockedFile lf = openLocked(path.value, O_RDWR);
  if (lf.outcome == LockOutcome::Missing) return {};
  if (lf.outcome == LockOutcome::OpenFailed) return lf.err.Wrap("failed to open history file");
  if (lf.outcome != LockOutcome::Locked) return lf.err.Wrap("failed to lock history file");

  auto data = util::ReadAll(lf.fd.get(), path.value, util::kNoSizeLimit);
  if (!data.ok()) return data.err.Wrap("failed to read history");
  auto entries = parseEntries(data.value);
  if (!entries.ok()) return entries.err.Wrap("failed to read history");
  for (auto& e : entries.value) {
    auto it = updates.find(e.id);
    if (it != updates.end() && it->second) it->second(e);
  }
  if (Error err = replaceFile(path.value, encodeLines(entries.value, 0))) {
    return err.Wrap("failed to rewrite history");
  }
  (void)unlockFile(lf.fd.get(), path.value);
  return {};
}

}  // namespace quorvel::history
