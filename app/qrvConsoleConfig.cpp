/*
 * Turns an options file into argument strings and merges them with the real command line. The
 * file's arguments are parsed first, then the command line is parsed over the same options object,
 * so its values overwrite the file's. StateFile places a file name in the state folder when there
 * is one.
 */
#include "qrvConsoleConfig.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace qrv {

namespace {

// Strips blanks, tabs and carriage returns at both ends; a line of only these becomes empty.
std::string Trim(const std::string& aText) {
  const auto first = aText.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = aText.find_last_not_of(" \t\r");
  return aText.substr(first, last - first + 1);
}

}  // namespace

bool ReadConsoleConfig(const std::string& aFile, std::vector<std::string>& aArguments, std::string& aError) {
  std::ifstream in(aFile);
  if (!in) {
    aError = "cannot read the options file '" + aFile + "'";
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // A line without the leading dashes gets them, so "port 5433" reads as "--port 5433".
    if (line.rfind("--", 0) != 0) line = "--" + line;
    // "--name value": the value is the rest of the line, blanks included.
    const auto blank = line.find_first_of(" \t");
    const auto eq = line.find('=');
    // The name ends at a blank only when that blank comes before any '=': "--rp=a b" stays one
    // argument, while "--rp a=b" gives "--rp" and "a=b".
    const bool split = blank != std::string::npos && (eq == std::string::npos || blank < eq);
    const std::string name = line.substr(0, split ? blank : std::min(eq, line.size()));
    if (name == "--config") {
      aError = aFile + ":" + std::to_string(number) + ": an options file cannot name another one";
      return false;
    }
    aArguments.push_back(split ? name : line);
    if (split) {
      // "name = value" reads like "name=value".
      std::string value = Trim(line.substr(blank));
      if (!value.empty() && value.front() == '=') value = Trim(value.substr(1));
      aArguments.push_back(value);
    }
  }
  // bad() separates a read error from the normal end of file, which only sets eof and fail.
  if (in.bad()) {
    aError = "cannot read the options file '" + aFile + "'";
    return false;
  }
  return true;
}

bool LoadConsoleOptions(const std::vector<std::string>& aArguments, TqrvConsoleOptions& aOptions, std::string& aError) {
  TqrvConsoleOptions commandLine = aOptions;
  if (!ParseConsoleOptions(aArguments, commandLine, aError)) return false;
  // Without --config, or with --help or --version, the first parse is the result and no file is
  // read.
  if (commandLine.Config.empty() || commandLine.Help || commandLine.Version) {
    aOptions = commandLine;
    return true;
  }
  // The file's lines stand alone (a value never comes from the command
  // line); the command line is applied on top.
  std::vector<std::string> fromFile;
  if (!ReadConsoleConfig(commandLine.Config, fromFile, aError)) return false;
  // Starts again from the caller's options, not from the first parse, so the file sets values
  // first and the second pass over aArguments overwrites them: a file with "port 6000" and "--port
  // 7000" on the command line give 7000.
  TqrvConsoleOptions merged = aOptions;
  if (!ParseConsoleOptions(fromFile, merged, aError)) {
    aError = commandLine.Config + ": " + aError;
    return false;
  }
  if (!ParseConsoleOptions(aArguments, merged, aError)) return false;
  aOptions = merged;
  return true;
}

std::string StateFile(const TqrvConsoleOptions& aOptions, const std::string& aName) {
  if (aOptions.StateDir.empty()) return aName;
  return (std::filesystem::path(aOptions.StateDir) / aName).string();
}

}  // namespace qrv
