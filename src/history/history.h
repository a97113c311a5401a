// The local record of the generations started from this machine: one JSON
// Lines file per workspace (and per user when QUORVEL_USER_ID names one) under
// ~/.quorvel/history, found through the run's config::Paths.
//
// Several processes may use one file at once. Every change (append, trim,
// batch update, clear) holds an exclusive flock on the open file; rewrites go
// through a temporary file renamed over the history file, so a reader that
// takes no lock sees either the old or the new file whole, never a truncated
// one. A process that waited for the lock re-checks that the path still names
// the file it locked, and reopens when a rewrite or a clear replaced it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/paths.h"
#include "util/error.h"
#include "util/timefmt.h"

namespace quorvel::history {

// One generation. The JSON form keeps the members in this order.
struct Entry {
  std::string id;           // the service's job ID
  std::string type;         // "image" or "video"
  std::string model;
  std::string prompt;       // the full prompt
  int64_t seed = 0;         // written also when 0
  nlohmann::json parameters;  // object of input parameters; omitted when null or empty
  std::string status;       // "pending" when recorded, later the status last seen
  std::string file;         // omitted when empty
  std::string url;          // omitted when empty
  std::string error;        // omitted when empty
  int64_t duration_ms = 0;  // omitted when 0
  util::Time created_at;    // set by Add
  std::string workspace_id;  // in memory only: never written, ignored when read
};

// Longest line (bytes before its line feed) a history file may hold; a longer
// one makes the whole read fail.
inline constexpr std::size_t kMaxLineBytes = 65535;
// An append that leaves more than kTrimAbove entries cuts the file back to the
// newest kTrimKeep.
inline constexpr std::size_t kTrimAbove = 200;
inline constexpr std::size_t kTrimKeep = 100;

// Appends the entry with created_at set to `now` in the local offset (the
// caller's record is not changed), then trims the file when needed. The
// parameters are stored as SanitizeParameters leaves them. An entry whose line
// would exceed kMaxLineBytes is refused ("failed to encode entry: ...").
Error Add(const config::Paths& paths, const std::string& workspaceID, const Entry& entry,
          std::chrono::system_clock::time_point now);

// A generation input as the history keeps it: without the inline pictures
// (`image`, `images_base64`, `first_frame_image`, `last_frame_image`) and
// without `metadata.turn_token`; everything else as given. Picture data is
// never copied. Not an object: null.
nlohmann::json SanitizeParameters(const nlohmann::json& input);
// Every entry in file order; a missing file gives an empty list.
Result<std::vector<Entry>> Load(const config::Paths& paths, const std::string& workspaceID);
// Entries newest first, keeping only typeFilter (exact match) when it is not
// empty, at most limit of them when limit > 0.
Result<std::vector<Entry>> List(const config::Paths& paths, const std::string& workspaceID,
                                const std::string& typeFilter, int64_t limit);
// The first entry in file order with that ID; "entry %q not found" otherwise.
Result<Entry> Get(const config::Paths& paths, const std::string& workspaceID, const std::string& id);
// Entries whose status is exactly "pending", in file order.
Result<std::vector<Entry>> ListPending(const config::Paths& paths, const std::string& workspaceID);
// Deletes the history file of the workspace (and user); a missing file is fine.
Error Clear(const config::Paths& paths, const std::string& workspaceID);

using UpdateFunc = std::function<void(Entry&)>;
// Runs updates[id] on every entry with that ID and rewrites the file once.
// An empty map or a missing file leaves everything untouched.
Error UpdateBatch(const config::Paths& paths, const std::string& workspaceID,
                  const std::map<std::string, UpdateFunc>& updates);

// The pieces below are exposed for tests.

// Compact one-line JSON form of an entry (without the line feed).
std::string encodeEntry(const Entry& e);
// Decodes one line; false when the line is not an entry.
bool decodeEntry(const std::string& line, Entry& out);
// Splits file content into entries by the reading rules; an error when a line
// is longer than kMaxLineBytes.
Result<std::vector<Entry>> parseEntries(const std::string& content);
// The reading rules applied to a path (no lock).
Result<std::vector<Entry>> loadFromPath(const std::string& path);

}  // namespace quorvel::history
