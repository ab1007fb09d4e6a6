/*
 * Stores one credential record as a text file and reads it back. WriteFileAtomically writes to a
 * temporary file made by mkstemp beside the target, flushes it, renames it over the target and
 * then flushes the folder. SaveCredentialRecord feeds it the record's JSON plus CR LF.
 * LoadCredentialRecord reads the whole file, turns every line end into CR LF and hands the text to
 * the record's JSON reader. It returns nullptr for a missing file and throws for one that exists
 * but cannot be read.
 */
#include "qrvCredentialFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "qrvBase.h"
#include "qrvWebAuthn_Classes.h"

namespace qrv {

namespace {

// The folder part of a path, which is synced after the rename: "a/b/c.txt" gives "a/b", "c.txt"
// gives "." and "/c.txt" gives "/" rather than an empty string.
std::string FolderOf(const std::string& aFileName) {
  const auto slash = aFileName.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : aFileName.substr(0, slash);
}

[[noreturn]] void Fail(const std::string& aFileName, const char* aWhat, int aErrno) {
  throw EqrvError(Format("Cannot write the file %s (%s: %s).", aFileName.c_str(), aWhat, std::strerror(aErrno)));
}

}  // namespace

void WriteFileAtomically(const std::string& aFileName, const std::string& aText) {
  // mkstemp replaces the trailing six X characters in place, so the pattern needs a writable,
  // NUL-terminated buffer; keeping the temporary file in the target's folder keeps the later
  // rename on one file system.
  std::string temp = aFileName + ".XXXXXX";
  std::vector<char> pattern(temp.begin(), temp.end());
  pattern.push_back('\0');
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    Fail(aFileName, "create", errno);
  }
  // temp now holds the real name mkstemp chose, which every cleanup path below unlinks.
  temp.assign(pattern.data());

  std::size_t written = 0;
  // write may write fewer bytes than asked or be interrupted, so the loop resumes at the offset
  // reached and retries on EINTR until all bytes are out.
  while (written < aText.size()) {
    const ssize_t n = ::write(fd, aText.data() + written, aText.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      Fail(aFileName, "write", error);
    }
    written += static_cast<std::size_t>(n);
  }
  // The record holds no secret, but other users of the machine have no
  // business reading it either.
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  // The data must be on disk before the rename, or a crash could leave the name pointing at an
  // empty or partial file; errno is saved before unlink can overwrite it.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    Fail(aFileName, "flush", error);
  }
  if (::rename(temp.c_str(), aFileName.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    Fail(aFileName, "rename", error);
  }
  // Make the rename itself durable.
  const int dir = ::open(FolderOf(aFileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void SaveCredentialRecord(const std::string& aFileName, TqrvWebAuthn_CredentialRecord& aRecord) {
  WriteFileAtomically(aFileName, aRecord.AsJSON() + "\r\n");
}

std::unique_ptr<TqrvWebAuthn_CredentialRecord> LoadCredentialRecord(const std::string& aFileName) {
  std::ifstream in(aFileName, std::ios::binary);
  if (!in) {
    struct stat info {};
    // Only ENOENT counts as "no file yet"; a file that exists but cannot be opened is an error.
    if (::stat(aFileName.c_str(), &info) != 0 && errno == ENOENT) {
      return nullptr;
    }
    throw EqrvError(Format("Cannot read the file %s.", aFileName.c_str()));
  }
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // As a line list: lines end at LF, CR LF or a lone CR; each is rejoined
  // with CR LF.
  std::string text;
  text.reserve(content.size() + 2);
  std::string line;
  bool pendingLine = false;
  // Example: "{...}\n", "{...}\r" and "{...}" all become "{...}\r\n"; a CR directly followed by LF
  // counts as one line end, so "a\r\nb" gives "a\r\nb\r\n", while "\n\n" still gives two CR LF.
  for (std::size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c == '\r' || c == '\n') {
      text += line;
      text += "\r\n";
      line.clear();
      pendingLine = false;
      if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
        ++i;
      }
    } else {
      line += c;
      pendingLine = true;
    }
  }
  if (pendingLine) {
    text += line;
    text += "\r\n";
  }

  auto record = std::make_unique<TqrvWebAuthn_CredentialRecord>();
  record->ReadJSON(text);
  return record;
}

}  // namespace qrv
