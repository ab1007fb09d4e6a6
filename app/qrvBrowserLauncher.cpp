#include "qrvBrowserLauncher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace qrv {

std::vector<std::string> BrowserExecutables(const std::string& aBrowser) {
  if (aBrowser == "chrome") {
    return {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"};
  }
  if (aBrowser == "msedge") {
    return {"microsoft-edge", "microsoft-edge-stable"};
  }
  if (aBrowser == "firefox") {
    return {"firefox", "firefox-esr"};
  }
  if (aBrowser == "safari") {
    return {};
  }
  return {aBrowser};
}

std::string FindExecutable(const std::vector<std::string>& aNames) {
  const char* path = std::getenv("PATH");
  const std::string searchPath = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const auto& name : aNames) {
    if (name.empty()) {
      continue;
    }
    if (name.find('/') != std::string::npos) {
      if (::access(name.c_str(), X_OK) == 0) {
        return name;
      }
      continue;
    }
    std::size_t start = 0;
    while (start <= searchPath.size()) {
      const auto end = searchPath.find(':', start);
      std::string dir = searchPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (dir.empty()) {
        dir = ".";
      }
      const std::string candidate = dir + "/" + name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
  }
  return "";
}

bool SpawnDetached(const std::string& aExecutable, const std::vector<std::string>& aArguments, std::string& aError) {
  // Everything the child needs is prepared before fork: after fork only
  // async-signal-safe calls are allowed in a threaded program.
  std::vector<std::string> args;
  args.push_back(aExecutable);
  args.insert(args.end(), aArguments.begin(), aArguments.end());
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a clean close
  // (close-on-exec) means the program runs.
  // Descriptors to mark close-on-exec in the child when the kernel cannot do
  // it in one call.
  rlimit limit{};
  int maxFd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    maxFd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    aError = std::strerror(errno);
    return false;
  }

  const pid_t child = ::fork();
  if (child < 0) {
    aError = std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      ::_exit(grandchild < 0 ? 1 : 0);
    }
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (devnull > 2) {
        ::close(devnull);
      }
    }
    // The browser must not inherit our sockets (a listening socket kept
    // open by it would hold the port after the server stops).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < maxFd; ++fd) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    ::execv(argv[0], argv.data());
    const int error = errno;
    [[maybe_unused]] ssize_t ignored = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int execError = 0;
  ssize_t n;
  while ((n = ::read(report[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof execError)) {
    aError = std::strerror(execError);
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    aError = "could not create the process";
    return false;
  }
  return true;
}

bool LaunchBrowser(const std::string& aBrowser, const std::string& aURL, std::string& aError) {
  const auto names = BrowserExecutables(aBrowser);
  if (names.empty()) {
    aError = aBrowser + " is not available on this system";
    return false;
  }
  const std::string executable = FindExecutable(names);
  if (executable.empty()) {
    std::string tried;
    for (const auto& name : names) {
      tried += (tried.empty() ? "" : ", ") + name;
    }
    aError = aBrowser + " could not be started: none of " + tried + " was found";
    return false;
  }
  std::string error;
  if (!SpawnDetached(executable, {aURL}, error)) {
    aError = aBrowser + " could not be started: " + executable + ": " + error;
    return false;
  }
  return true;
}

}  // namespace qrv
