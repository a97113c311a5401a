// Go's %q of a text: the quoted form used inside messages; quoting for a shell.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::util {

// s in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v;
// invalid UTF-8 bytes and other control characters as \xNN; other
// non-printable characters as \uNNNN or \UNNNNNNNN (lower-case hex);
// printable Unicode characters kept as they are.
std::string Quote(std::string_view s);

// s quoted for a POSIX shell: "''" for the empty text; unchanged when every
// byte is a letter, a digit or one of "@%+=:,./_-"; otherwise in single
// quotes, each single quote inside written as '\''.
std::string ShellQuote(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space
// (Unicode 15.0 general categories L, M, N, P, S).
bool IsPrint(char32_t r);

}  // namespace quorvel::util
