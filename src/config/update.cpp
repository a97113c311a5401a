// The configuration's load-change-save under an exclusive lock, so that
// processes changing it at the same moment (agents run many commands at
// once) each see the others' changes instead of overwriting them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "config/config.h"
#include "util/fileio.h"
#include "util/localfile.h"

namespace quorvel::config {

Result<util::Fd> LockConfig(const env::Vars& vars) {
  auto path = ConfigPath(vars);
  if (!path.ok()) return path.err;
  std::string dir = path.value.substr(0, path.value.find_last_of('/'));
  if (Error err = util::MkdirAll(dir, 0700)) return err.Wrap("failed to create config directory");
  // A lock file of its own: config.json itself is replaced by a rename on
  // every save, and a lock on a replaced file would guard nothing.
  const std::string lockPath = path.value + ".lock";
  util::LocalFile file = util::OpenRegularFile(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (file.err) return file.err.Wrap("failed to lock config");
  while (::flock(file.fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return SystemError("flock", lockPath, errno).Wrap("failed to lock config");
  }
  return std::move(file.fd);
}

Result<Config> Update(const env::Vars& vars, const std::function<Error(Config&)>& change) {
  // A change that fails leaves no trace: while there is no configuration
  // directory yet, the change is first tried on what Load gives, and the
  // directory (with its lock file) is made only when there is something to save.
  auto path = ConfigPath(vars);
  if (!path.ok()) return path.err;
  struct stat st {};
  if (::stat(path.value.substr(0, path.value.find_last_of('/')).c_str(), &st) != 0) {
    auto trial = Load(vars);
    if (!trial.ok()) return trial.err;
    if (Error err = change(trial.value)) return err;
  }
  auto lock = LockConfig(vars);
  if (!lock.ok()) return lock.err;
  auto loaded = Load(vars);
  if (!loaded.ok()) return loaded.err;
  if (Error err = change(loaded.value)) return err;
  if (Error err = Save(vars, loaded.value)) return err;
  return loaded;
}

}  // namespace quorvel::config
