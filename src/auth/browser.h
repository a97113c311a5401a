// Opening the user's browser: `xdg-open` started without waiting for it.
#pragma once

#include <string>

#include "util/env.h"
#include "util/error.h"

namespace quorvel::auth {

// Starts `xdg-open` with the URL as its only argument, with standard input,
// output and error on /dev/null and no other open file of this process, and
// returns without waiting. The program is looked up in the PATH of vars
// (/bin:/usr/bin when unset, as execvp does) and gets vars as its
// environment. The error says only whether the program could be started
// ("failed to start xdg-open: ...").
Error openBrowser(const std::string& url, const env::Vars& vars);

// Collects the exit status of every opener started by openBrowser that has
// finished by now, so none stays a zombie; returns how many still run
// (those are adopted by init once this process ends).
int ReapBrowserOpeners();

}  // namespace quorvel::auth
