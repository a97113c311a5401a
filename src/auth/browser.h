// Opening the user's browser: `xdg-open` started without waiting for it.
#pragma once

#include <string>

#include "util/error.h"

namespace quorvel::auth {

// Starts `xdg-open` (found through PATH) with the URL as its only argument,
// with standard input, output and error on /dev/null and no other open file
// of this process, and returns without waiting. The error says only whether
// the program could be started ("failed to start xdg-open: ...").
Error openBrowser(const std::string& url);

// Collects the exit status of every opener started by openBrowser that has
// finished by now, so none stays a zombie; returns how many still run
// (those are adopted by init once this process ends).
int ReapBrowserOpeners();

}  // namespace quorvel::auth
