// Directories and files beneath a trusted base directory, reached one level at
// a time through directory descriptors and never through a symbolic link below
// the base. The skill installers write into project checkouts, which can hold
// links, FIFOs and files planted by whoever wrote the repository: a path walked
// by name could be redirected between a check and a write, a descriptor
// opened with O_NOFOLLOW cannot.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fileio.h"

namespace quorvel::util {

// Opens base/rel as a directory. base is opened as given, links included (the
// caller trusts it: a home directory may well be a link); "" is the working
// directory. Every element of rel is opened with O_NOFOLLOW and, when create
// is true, made with mkdirat (mode before the umask) when missing. path below
// is base/rel up to the element that failed. Errors:
//   "<path> is a symbolic link, not a directory" (a link in place of a level),
//   "mkdir <path>: not a directory" (any other non-directory in its place),
//   "open <path>: no such file or directory" of kind kNotExistKind (only
//   without create), otherwise "mkdir|open <path>: <reason>".
Result<Fd> OpenDirBeneath(const std::string& base, std::string_view rel, mode_t mode, bool create);

// What a name inside a directory is, the name itself and never what a link
// points to.
enum class EntryKind { Absent, Regular, Link, Directory, Other };
// path names the entry in errors ("lstat <path>: <reason>").
Result<EntryKind> EntryAt(int dirfd, const std::string& name, const std::string& path);

// Replaces the entry name of dirfd with a regular file holding data (mode
// before the umask). The data goes to a new file under a short random name
// (".qv-" and 12 hex digits, far below NAME_MAX) created in the same directory
// with O_EXCL | O_NOFOLLOW, which is then renamed over name: a link at name is
// replaced by the file, never written through. A name that is neither absent,
// a regular file nor a link is refused without being opened: "<path> is not
// a regular file". A regular file replaced keeps its permission bits; a new
// file, or one in place of a link, has mode. On failure the temporary file
// is removed and name is unchanged. path names the file in errors.
Error ReplaceAt(int dirfd, const std::string& name, std::string_view data, mode_t mode, const std::string& path);

// Removes the entry name of dirfd: a directory together with everything
// beneath it, anything else (a link included) as the entry itself, so the
// target of a link is never touched. Directories nested more than 64 levels
// below name are refused ("<path>: nested too deeply") rather than followed
// to the descriptor limit. path names the entry in errors.
Error RemoveAllAt(int dirfd, const std::string& name, const std::string& path);

}  // namespace quorvel::util
