// Files that are whole or absent: written under a private temporary name next
// to their final place, then installed in one step. Every download writes
// through one (api::FileSink streams a body into it).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/fileio.h"

namespace quorvel::util {

// The text of the refusal to replace an existing file.
std::string AlreadyExistsMessage(const std::string& path);

// How a no-overwrite install puts the file in place; each method fails with
// EEXIST semantics (AlreadyExistsMessage) when the final path is taken.
enum class NoReplaceMethod {
  Auto,            // renameat2 RENAME_NOREPLACE, else link, else exclusive copy
  RenameNoReplace,  // renameat2(..., RENAME_NOREPLACE)
  Link,             // link(2) then unlink of the temporary name
  ExclusiveCopy,    // open(O_CREAT|O_EXCL) of the final path and a copy
};

// A temporary file in the directory of `finalPath`, created exclusively under a unique
// name (so concurrent writers of the same target never share one file, and a
// planted file or link of that name is never followed), mode 0666 before the
// umask. Until Install succeeds, the destructor removes it: no temporary file
// outlives a failure.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // How a failure to create the temporary file reads.
  enum class CreateFailure {
    TempFile,  // "failed to create temp file: open <temporary path>: <reason>"
    File,      // "failed to create file: open <final path>: <reason>", as a direct write would say
  };
  // The temporary name is short (util::TempPrefixBeside), so any legal final
  // name can be written.
  static Result<PendingFile> Create(const std::string& finalPath, CreateFailure failure = CreateFailure::TempFile);

  // Appends the whole buffer. Errors: "failed to write file: <cause>".
  Error Write(const char* data, std::size_t n);
  // Errors: "failed to close file: <cause>".
  Error Close();
  // Closes when still open, then puts the file at the final path. With
  // `overwrite` a rename replaces whatever is there in one step; without, an
  // existing file is never replaced, even one that appeared a moment ago.
  // Errors: "failed to rename temp file: <cause>", AlreadyExistsMessage,
  // "failed to install downloaded file: <cause>".
  Error Install(bool overwrite, NoReplaceMethod method = NoReplaceMethod::Auto);
  // Removes the temporary file now (also done by the destructor).
  void Discard();

  const std::string& TempPath() const { return tmpPath_; }
  const std::string& FinalPath() const { return finalPath_; }
  int64_t BytesWritten() const { return written_; }

 private:
  Error installNoReplace(NoReplaceMethod method);
  Error installByCopy();
  Fd fd_;
  bool live_ = false;  // the temporary file exists and is ours
  std::string tmpPath_;
  std::string finalPath_;
  int64_t written_ = 0;
};

}  // namespace quorvel::util
