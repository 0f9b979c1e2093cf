#pragma once

#include <string>
#include <string_view>

namespace talvik {

// A text from outside (a server's answer, a file name) as the window may show it on one line:
// control characters (C0 and DEL) and the Unicode line and paragraph separators become escapes
// ("\n", "\u2028", ...), so that no such text can start a line of its own in the log or a
// message box and pass for one the client wrote. Everything else, the "\" of a name included,
// stays as it is.
std::string ShownText(std::string_view text);

}  // namespace talvik
