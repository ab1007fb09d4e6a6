// Command line and log output of the headless program.
#pragma once

#include <string>
#include <vector>

namespace qrv {

struct TqrvConsoleOptions {
  std::string Host = "127.0.0.1";
  std::string Port = "5433";
  std::string RelyingParty = "localhost";
  bool Help = false;
  bool Version = false;
  // Use a self-made metadata BLOB without checking its signature.
  bool MetadataUnsigned = false;
  // Options file read before the command line (headless program).
  std::string Config;
  // Folder of qrv.pem, credential.txt, credentials.db and blob.jwt; empty:
  // the working directory.
  std::string StateDir;
  // "text" (readable lines) or "json" (one object per line).
  std::string LogFormat = "text";
  // Where pending ceremonies live: empty (in memory) or "redis://host:port/db".
  std::string Ceremonies;
  // Where credentials live: empty (credentials.db) or "postgresql://...".
  std::string Credentials;
};

// Reads --host, --port, --rp (each as "--name value" or "--name=value"),
// --metadata-unsigned, --config, --state-dir, --log-format (text or json),
// --ceremonies, --credentials,
// --help/-h and --version. Returns false and fills
// aError for anything else.
bool ParseConsoleOptions(const std::vector<std::string>& aArguments, TqrvConsoleOptions& aOptions,
                         std::string& aError);

std::string ConsoleUsage(const std::string& aProgram);

// Makes the process's metadata client follow the options (the BLOB file
// lives in the state folder when one is given).
void ApplyMetadataOptions(const TqrvConsoleOptions& aOptions);

// One log entry as lines for a terminal: CR LF and lone CR become line
// ends, other control bytes (which a request body may carry) are shown as
// \xNN so they cannot drive the terminal; ends with a line end.
std::string FormatConsoleEntry(const std::string& aEntry);

}  // namespace qrv
