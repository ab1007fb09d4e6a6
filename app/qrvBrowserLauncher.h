// Starts a web browser, detached from this process, on a URL. The four
// browser names of the demo ("chrome", "msedge", "firefox", "safari") map to
// the usual executables of Linux desktops.
#pragma once

#include <string>
#include <vector>

namespace qrv {

// The executables tried for a browser name, in order (empty for a browser
// that has no Linux build, such as "safari"). An unknown name is tried as
// an executable of its own.
std::vector<std::string> BrowserExecutables(const std::string& aBrowser);

// Full path of the first of aNames found as an executable file on PATH
// ("" when none).
std::string FindExecutable(const std::vector<std::string>& aNames);

// Starts aExecutable with aArguments in a new session, detached (its
// standard streams on /dev/null, never waited for by this process). True
// when it was executed; otherwise false and aError says why.
bool SpawnDetached(const std::string& aExecutable, const std::vector<std::string>& aArguments, std::string& aError);

// Starts the browser with aURL. True on success; otherwise false and aError
// holds a sentence for the log.
bool LaunchBrowser(const std::string& aBrowser, const std::string& aURL, std::string& aError);

}  // namespace qrv
