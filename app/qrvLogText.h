// Log entries carry text from outside (request bodies, messages that quote
// input). Such text is made inert before it reaches the window or the
// terminal: it cannot start a line of its own, move the cursor or flood the
// log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qrv {

// At most this many bytes of a body go into a log entry.
inline constexpr std::size_t kMaxLoggedBodyBytes = 4096;

// The text with CR as "\r", LF as "\n", tab as "\t", every other C0 control
// and DEL as "\xHH", every C1 control (U+0080..U+009F) as "\u00HH" and every
// byte that is not part of well-formed UTF-8 as "\xHH". Other text, including
// backslashes, stays as it is.
std::string EscapeLogText(std::string_view aText);

// A body for a log entry: escaped as above, and when longer than
// kMaxLoggedBodyBytes cut there (at a character boundary) with the note
// " [... N bytes in total]".
std::string LogBodyText(std::string_view aBody);
// The same for a body of aTotalSize bytes of which aBody holds the start (at
// least LoggedBodyPrefix's worth).
std::string LogBodyText(std::string_view aBody, std::size_t aTotalSize);
// As much of a body as LogBodyText reads: what a log entry made later needs
// to keep of it.
inline std::string_view LoggedBodyPrefix(std::string_view aBody) { return aBody.substr(0, kMaxLoggedBodyBytes + 1); }

}  // namespace qrv
