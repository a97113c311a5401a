// Lexical path helpers with the semantics of Go's path/filepath on Unix:
// the paths the commands print are cleaned the same way every time, so the
// default output directory "." gives bare file names ("layer_1.png").
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvel::util {

// The shortest lexically equal path: repeated slashes become one, "."
// elements go, ".." elements remove the element before them (never above
// the root; kept at the start of a relative path). An empty result is ".".
std::string CleanPath(std::string_view path);

// dir and name joined by one slash and cleaned; an empty dir gives name
// cleaned, an empty name gives dir cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// The absolute form of path, cleaned: a relative path is taken against the
// working directory. Fails only when the working directory cannot be read
// ("getwd .: <reason>").
Result<std::string> AbsPath(std::string_view path);

// A name made from an identifier (a job ID) that stays one file name inside
// the directory it is joined to: "/" and NUL become "_", and an empty name,
// "." or ".." gets a leading "_".
std::string FileNameFromID(std::string_view id);

}  // namespace quorvel::util
