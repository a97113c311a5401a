#include "auth/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

extern char** environ;

namespace quorvel::auth {

namespace {

std::mutex openersMu;
// Started and not yet reaped. Made on first use, so starting a command does
// not register its destructor.
std::vector<pid_t>& openers() {
  static std::vector<pid_t> started;
  return started;
}

}  // namespace

Error openBrowser(const std::string& url) {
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
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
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
