#include "qrvBrowserLauncher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <thread>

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

namespace {

long long MonotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Closes every descriptor from 3 up but aKeepA and aKeepB (aKeepA < aKeepB).
void CloseAllBut(int aKeepA, int aKeepB, int aMaxFd) {
  const auto closeRange = [aMaxFd](int aFirst, int aLast) {
    if (aFirst > aLast) return;
    if (::close_range(static_cast<unsigned>(aFirst), static_cast<unsigned>(aLast), 0) != 0)
      for (int fd = aFirst; fd <= aLast && fd < aMaxFd; ++fd) ::close(fd);
  };
  closeRange(3, aKeepA - 1);
  closeRange(aKeepA + 1, aKeepB - 1);
  closeRange(aKeepB + 1, INT_MAX);
}

// The watching child: reads the program's error stream for a while and
// reports an early failure through aReport. Only async-signal-safe calls
// (it runs between fork and _exit in a copy of a threaded process).
[[noreturn]] void WatchChild(pid_t aProgram, int aErrors, int aReport, int aMaxFd) {
  // It and the drain may outlive the server: they hold none of its sockets
  // or streams.
  const int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (devnull > 2) ::close(devnull);
  }
  CloseAllBut(aErrors < aReport ? aErrors : aReport, aErrors < aReport ? aReport : aErrors, aMaxFd);
  char tail[1024];
  std::size_t length = 0;
  bool exited = false;
  bool eof = false;
  int status = 0;
  const long long deadline = MonotonicMs() + kEarlyExitWatchMs;
  for (;;) {
    if (!exited && ::waitpid(aProgram, &status, WNOHANG) == aProgram) exited = true;
    if (exited && eof) break;
    const long long left = deadline - MonotonicMs();
    if (left <= 0) break;
    if (eof) {
      const timespec pause{0, 20 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
      continue;
    }
    pollfd fd{aErrors, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left < 100 ? left : 100)) > 0) {
      char chunk[512];
      const ssize_t n = ::read(aErrors, chunk, sizeof chunk);
      if (n <= 0) {
        eof = n == 0 || errno != EINTR;
        continue;
      }
      // Keep the last bytes only.
      static_assert(sizeof chunk <= sizeof tail);
      const std::size_t add = static_cast<std::size_t>(n);
      if (length + add > sizeof tail) {
        const std::size_t drop = length + add - sizeof tail;
        std::memmove(tail, tail + drop, length - drop);
        length -= drop;
      }
      std::memcpy(tail + length, chunk, add);
      length += add;
    }
  }
  if (exited && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    [[maybe_unused]] ssize_t ignored = ::write(aReport, &status, sizeof status);
    ignored = ::write(aReport, tail, length);
  }
  ::close(aReport);
  if (!eof) {
    // The program runs on and may write more: a drain keeps its error
    // stream open (never full, never a broken pipe) until it ends.
    if (::fork() == 0) {
      char chunk[512];
      for (;;) {
        const ssize_t n = ::read(aErrors, chunk, sizeof chunk);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
    }
  }
  ::_exit(0);
}

// "status 1: last line" or "signal 11" from a watch report.
std::string EarlyExitReason(const std::string& aReport) {
  int status = 0;
  std::memcpy(&status, aReport.data(), sizeof status);
  std::string text = aReport.substr(sizeof status);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  const auto lineStart = text.find_last_of('\n');
  if (lineStart != std::string::npos) text.erase(0, lineStart + 1);
  std::string reason =
      WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(WEXITSTATUS(status));
  if (!text.empty()) reason += ": " + text;
  return reason;
}

}  // namespace

bool SpawnDetached(const std::string& aExecutable, const std::vector<std::string>& aArguments, std::string& aError,
                   TqrvEarlyExitReport aOnEarlyExit) {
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

  // Descriptors to mark close-on-exec in the child when the kernel cannot do
  // it in one call.
  rlimit limit{};
  int maxFd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    maxFd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
  }

  // The grandchild reports a failed exec through this pipe; a clean close
  // (close-on-exec) means the program runs. With a watch, its error stream
  // goes to the watching child, which reports an early failure through a
  // pipe of its own.
  const bool watch = static_cast<bool>(aOnEarlyExit);
  int report[2];
  int errors[2] = {-1, -1};
  int exitReport[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    aError = std::strerror(errno);
    return false;
  }
  const auto closeAll = [&] {
    for (int fd : {report[0], report[1], errors[0], errors[1], exitReport[0], exitReport[1]})
      if (fd >= 0) ::close(fd);
  };
  if (watch && (::pipe2(errors, O_CLOEXEC) != 0 || ::pipe2(exitReport, O_CLOEXEC) != 0)) {
    aError = std::strerror(errno);
    closeAll();
    return false;
  }

  const pid_t child = ::fork();
  if (child < 0) {
    aError = std::strerror(errno);
    closeAll();
    return false;
  }
  if (child == 0) {
    ::close(report[0]);
    if (watch) ::close(exitReport[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0 || !watch) ::_exit(grandchild < 0 ? 1 : 0);
      ::close(report[1]);
      ::close(errors[1]);
      WatchChild(grandchild, errors[0], exitReport[1], maxFd);
    }
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(watch ? errors[1] : devnull, 2);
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
  if (watch) {
    ::close(errors[0]);
    ::close(errors[1]);
    ::close(exitReport[1]);
  }
  int execError = 0;
  ssize_t n;
  while ((n = ::read(report[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  const bool execFailed = n == static_cast<ssize_t>(sizeof execError);
  if (watch && !execFailed) {
    // The watching child answers within the watch; its report is read
    // (and the child reaped) off the caller's thread.
    std::thread([child, fd = exitReport[0], onEarlyExit = std::move(aOnEarlyExit)] {
      std::string text;
      char buffer[512];
      for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
          text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          break;
        }
      }
      ::close(fd);
      int ignored = 0;
      while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
      }
      if (text.size() >= sizeof(int)) onEarlyExit(EarlyExitReason(text));
    }).detach();
    return true;
  }
  if (watch) ::close(exitReport[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (execFailed) {
    aError = std::strerror(execError);
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    aError = "could not create the process";
    return false;
  }
  return true;
}

bool LaunchBrowser(const std::string& aBrowser, const std::string& aURL, std::string& aError,
                   TqrvEarlyExitReport aOnEarlyExit) {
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
  TqrvEarlyExitReport report;
  if (aOnEarlyExit) {
    report = [aBrowser, executable, onEarlyExit = std::move(aOnEarlyExit)](const std::string& aReason) {
      onEarlyExit(aBrowser + " exited at once with " + aReason + " (" + executable + ")");
    };
  }
  if (!SpawnDetached(executable, {aURL}, error, std::move(report))) {
    aError = aBrowser + " could not be started: " + executable + ": " + error;
    return false;
  }
  return true;
}

}  // namespace qrv
