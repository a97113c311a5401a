#include "auth/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace quorvel::auth {

namespace {

std::mutex openersMu;
// Started and not yet reaped. Made on first use, so starting a command does
// not register its destructor.
std::vector<pid_t>& openers() {
  static std::vector<pid_t> started;
  return started;
}

// The first executable regular file called name in the directories of path
// (an empty entry is the working directory); ENOENT when there is none, or
// the error of the last candidate that exists but cannot be run.
Result<std::string> findProgram(const std::string& name, const std::string& path) {
  int err = ENOENT;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return SystemError("failed to start", name, err);
}

}  // namespace

Error openBrowser(const std::string& url, const env::Vars& vars) {
  std::string path = vars.Get("PATH");
  if (path.empty()) path = "/bin:/usr/bin";
  auto found = findProgram("xdg-open", path);
  if (!found.ok()) return found.err;
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return SystemError("failed to start", "xdg-open", rc);
  // The browser must not inherit the callback server's listening socket (it
  // would keep the port open after the login) nor any other descriptor.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A session of its own: an interrupt at the terminal ends the login, not
  // the browser it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  std::vector<std::string> entries = vars.Entries();
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid, found.value.c_str(), &actions, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return SystemError("failed to start", "xdg-open", rc);
  std::lock_guard lock(openersMu);
  openers().push_back(pid);
  return {};
}

int ReapBrowserOpeners() {
  std::lock_guard lock(openersMu);
  std::vector<pid_t> running;
  for (pid_t pid : openers()) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) running.push_back(pid);
  }
  openers() = running;
  return static_cast<int>(running.size());
}

}  // namespace quorvel::auth
