// The headless program's options file (--config) and state folder
// (--state-dir).
#pragma once

#include <string>
#include <vector>

#include "qrvConsoleOptions.h"

namespace qrv {

// Reads an options file: the command line's options, one per line
// ("--name value", "--name=value" or "--flag"; the leading "--" may be left
// out). Empty lines and lines starting with '#' are skipped. Appends the
// arguments to aArguments; returns false and fills aError when the file
// cannot be read or a line is not an option.
bool ReadConsoleConfig(const std::string& aFile, std::vector<std::string>& aArguments, std::string& aError);

// Parses the command line; when it names an options file, the file's options
// come first and the command line's win. An options file cannot name
// another one.
bool LoadConsoleOptions(const std::vector<std::string>& aArguments, TqrvConsoleOptions& aOptions, std::string& aError);

// aName in the state folder (aName itself when there is none).
std::string StateFile(const TqrvConsoleOptions& aOptions, const std::string& aName);

}  // namespace qrv
