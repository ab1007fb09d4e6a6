// Starts a web browser, detached from this process, on a URL. The four
// browser names of the demo ("chrome", "msedge", "firefox", "safari") map to
// the usual executables of Linux desktops.
#pragma once

#include <functional>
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

// Called, on a thread of its own, when a started program ends within
// kEarlyExitWatch with a failure; aReason says how ("status 1: <the last
// line it wrote to its error stream>", "signal 11").
using TqrvEarlyExitReport = std::function<void(const std::string& aReason)>;

// How long a started program is watched for an early failure.
inline constexpr int kEarlyExitWatchMs = 2000;

// Starts aExecutable with aArguments in a new session, detached (its
// standard streams on /dev/null, never waited for by this process). True
// when it was executed; otherwise false and aError says why. With
// aOnEarlyExit, its error stream is read for kEarlyExitWatchMs (then
// drained and dropped) and an exit with a failure in that time is
// reported; the call itself still returns as soon as the program runs.
bool SpawnDetached(const std::string& aExecutable, const std::vector<std::string>& aArguments, std::string& aError,
                   TqrvEarlyExitReport aOnEarlyExit = nullptr);

// Starts the browser with aURL. True on success; otherwise false and aError
// holds a sentence for the log. aOnEarlyExit as for SpawnDetached, with a
// sentence for the log ("chrome exited at once with status 1: ...").
bool LaunchBrowser(const std::string& aBrowser, const std::string& aURL, std::string& aError,
                   TqrvEarlyExitReport aOnEarlyExit = nullptr);

}  // namespace qrv
