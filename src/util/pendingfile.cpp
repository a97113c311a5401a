/*
 * Writes data to an exclusively created temporary file beside its target and then moves it into
 * place. The normal order is Create, Write as often as needed, then Install, which closes the
 * descriptor first. The live_ flag records that the temporary name still has to be removed;
 * Discard acts on it, and the destructor, move assignment and failed installs all go through
 * Discard. Without overwrite, installation tries an atomic no-replace rename, then a hard link,
 * then an exclusive copy, moving on only when a method is unsupported.
 */
#include "util/pendingfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace quorvel::util {

std::string AlreadyExistsMessage(const std::string& path) {
  return "file " + path + " already exists (use --overwrite to replace)";
}

namespace {

// The suffix need not be secret or unique, because Create opens with O_EXCL and draws again on a
// collision. The generator is per thread, so no lock is needed.
std::string randomSuffix() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32)};
  std::string s(8, 'x');
  for (auto& c : s) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return s;
}

// Link failures that mean "this file system has no hard links" rather than a
// real problem with the paths.
bool linksUnsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EXDEV; }

}  // namespace

PendingFile::~PendingFile() { Discard(); }

// Clearing live_ in the source leaves one owner of the temporary name; otherwise the source's
// destructor would unlink a file the new object still uses.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      live_(std::exchange(other.live_, false)),
      tmpPath_(std::move(other.tmpPath_)),
      finalPath_(std::move(other.finalPath_)),
      written_(other.written_) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is removed first, since its name is about to be overwritten and nothing
    // else would clean it up.
    Discard();
    fd_ = std::move(other.fd_);
    live_ = std::exchange(other.live_, false);
    tmpPath_ = std::move(other.tmpPath_);
    finalPath_ = std::move(other.finalPath_);
    written_ = other.written_;
  }
  return *this;
}

Result<PendingFile> PendingFile::Create(const std::string& finalPath, CreateFailure failure) {
  PendingFile f;
  f.finalPath_ = finalPath;
  const std::string prefix = TempPrefixBeside(finalPath);
  for (int attempt = 0;; attempt++) {
    std::string tmp = prefix + randomSuffix() + ".tmp";
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) {
      f.fd_ = std::move(fd);
      f.live_ = true;
      f.tmpPath_ = std::move(tmp);
      return f;
    }
    int err = errno;
    // A taken name leads to a new suffix, up to a bound so that a persistent EEXIST ends in an
    // error; an interrupted open is retried without limit.
    if (err == EINTR || (err == EEXIST && attempt < 100)) continue;
    if (failure == CreateFailure::File) return SystemError("open", finalPath, err).Wrap("failed to create file");
    return SystemError("open", tmp, err).Wrap("failed to create temp file");
  }
}

Error PendingFile::Write(const char* data, std::size_t n) {
  if (!fd_) return Error("failed to write file: file already closed");
  if (Error e = WriteAll(fd_.get(), std::string_view(data, n), tmpPath_)) return e.Wrap("failed to write file");
  // Counted only after the whole buffer is written, so a failed call adds nothing even if part of
  // it reached the file.
  written_ += static_cast<int64_t>(n);
  return {};
}

Error PendingFile::Close() {
  if (!fd_) return {};
  // Ownership is given up before the close, so neither a second Close nor the destructor can close
  // the same descriptor number again.
  int fd = fd_.release();
  // A failed close is final on Linux (the descriptor is gone); retrying
  // could close someone else's descriptor.
  if (::close(fd) != 0 && errno != EINTR) return SystemError("close", tmpPath_, errno).Wrap("failed to close file");
  return {};
}

// Repeated calls are harmless: once live_ is false the name is not unlinked again, even though
// tmpPath_ keeps its text.
void PendingFile::Discard() {
  fd_.reset();
  if (live_) {
    ::unlink(tmpPath_.c_str());
    live_ = false;
  }
}

Error PendingFile::Install(bool overwrite, NoReplaceMethod method) {
  // An object that was never created, was discarded or has already been installed stops here. A
  // failed install also removes the temporary file, so Install cannot be retried on the same
  // object.
  if (!live_) return Error("failed to install downloaded file: no temporary file");
  // Closing comes before the move because a close can report a late write error, and such a file
  // must not reach the final path.
  if (Error e = Close()) {
    Discard();
    return e;
  }
  if (overwrite) {
    if (::rename(tmpPath_.c_str(), finalPath_.c_str()) != 0) {
      Error e = SystemError("rename", tmpPath_ + " " + finalPath_, errno).Wrap("failed to rename temp file");
      Discard();
      return e;
    }
    // The rename consumed the temporary name, so a later Discard must not unlink whatever might
    // since have taken it.
    live_ = false;
    return {};
  }
  Error e = installNoReplace(method);
  Discard();  // whatever the outcome, the temporary name goes away
  return e;
}

Error PendingFile::installNoReplace(NoReplaceMethod method) {
  const char* tmp = tmpPath_.c_str();
  const char* fin = finalPath_.c_str();
  if (method == NoReplaceMethod::Auto || method == NoReplaceMethod::RenameNoReplace) {
    int rc;
    do rc = ::renameat2(AT_FDCWD, tmp, AT_FDCWD, fin, RENAME_NOREPLACE);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      live_ = false;
      return {};
    }
    // errno is saved at once, before building the messages can change it.
    int err = errno;
    if (err == EEXIST) return Error(AlreadyExistsMessage(finalPath_));
    // Only an unsupported flag or call leads on to the next method.
    if (method != NoReplaceMethod::Auto || (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)) {
      return SystemError("rename", tmpPath_ + " " + finalPath_, err).Wrap("failed to install downloaded file");
    }
  }
  if (method == NoReplaceMethod::Auto || method == NoReplaceMethod::Link) {
    int rc;
    do rc = ::link(tmp, fin);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};  // the caller removes the temporary name
    int err = errno;
    if (err == EEXIST) return Error(AlreadyExistsMessage(finalPath_));
    if (method != NoReplaceMethod::Auto || !linksUnsupported(err)) {
      return SystemError("link", tmpPath_ + " " + finalPath_, err).Wrap("failed to install downloaded file");
    }
  }
  // Reached directly for ExclusiveCopy, or for Auto once both the rename and the link proved
  // unsupported. Unlike those two, the copy makes the final name visible before its content is
  // complete.
  return installByCopy();
}

// For file systems without hard links or atomic no-replace renames: create the
// final path exclusively (so nothing existing is ever replaced) and copy the
// temporary file into it. A failed copy removes the file it created.
Error PendingFile::installByCopy() {
  Fd in(::open(tmpPath_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return SystemError("open", tmpPath_, errno).Wrap("failed to install downloaded file");
  Fd out;
  do out = Fd(::open(finalPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  while (!out && errno == EINTR);
  if (!out) {
    int err = errno;
    if (err == EEXIST) return Error(AlreadyExistsMessage(finalPath_));
    return SystemError("open", finalPath_, err).Wrap("failed to install downloaded file");
  }
  Error failure;
  char buf[1 << 16];
  for (;;) {
    ssize_t got = ::read(in.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      failure = SystemError("read", tmpPath_, errno);
      break;
    }
    if (got == 0) break;
    if (Error e = WriteAll(out.get(), std::string_view(buf, static_cast<std::size_t>(got)), finalPath_)) {
      failure = e;
      break;
    }
  }
  in.reset();
  // The close result counts as part of the copy, but an earlier read or write error is kept as the
  // cause. EINTR is not a failure here, matching Close.
  if (::close(out.release()) != 0 && !failure && errno != EINTR) failure = SystemError("close", finalPath_, errno);
  if (failure) {
    ::unlink(finalPath_.c_str());
    return failure.Wrap("failed to install downloaded file");
  }
  return {};
}

}  // namespace quorvel::util
