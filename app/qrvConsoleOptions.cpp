/*
 * Parses the headless server's arguments into TqrvConsoleOptions, returns its usage text, copies
 * the metadata choices into the MDS defaults and makes log text printable. ParseConsoleOptions
 * only overwrites the fields that appear, which lets LoadConsoleOptions run it twice over one
 * options object.
 */
#include "qrvConsoleOptions.h"

#include <cstdio>

#include "qrvConsoleConfig.h"
#include "qrvWebAuthn_MDS.h"

namespace qrv {

bool ParseConsoleOptions(const std::vector<std::string>& aArguments, TqrvConsoleOptions& aOptions,
                         std::string& aError) {
  // Arguments are read left to right, and a later occurrence of an option overwrites an earlier
  // one.
  for (std::size_t i = 0; i < aArguments.size(); ++i) {
    const std::string& arg = aArguments[i];
    // The three flags are matched before any '=' split, so "--help=x" ends as an unknown option.
    if (arg == "--help" || arg == "-h") {
      aOptions.Help = true;
      continue;
    }
    if (arg == "--version") {
      aOptions.Version = true;
      continue;
    }
    if (arg == "--metadata-unsigned") {
      aOptions.MetadataUnsigned = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    bool hasValue = false;
    const auto eq = arg.find('=');
    // Only arguments starting with "--" are split, at the first '=': "--rp=a=b" sets RelyingParty
    // to "a=b".
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    std::string* target = nullptr;
    if (name == "--host") {
      target = &aOptions.Host;
    } else if (name == "--port") {
      target = &aOptions.Port;
    } else if (name == "--rp") {
      target = &aOptions.RelyingParty;
    } else if (name == "--config") {
      target = &aOptions.Config;
    } else if (name == "--state-dir") {
      target = &aOptions.StateDir;
    } else if (name == "--log-format") {
      target = &aOptions.LogFormat;
    } else if (name == "--ceremonies") {
      target = &aOptions.Ceremonies;
    } else if (name == "--credentials") {
      target = &aOptions.Credentials;
    } else {
      aError = "unknown option '" + arg + "'";
      return false;
    }
    // Without '=', the next argument is the value whatever it looks like, so "--host --port" sets
    // Host to "--port".
    if (!hasValue) {
      if (i + 1 >= aArguments.size()) {
        aError = "option '" + name + "' needs a value";
        return false;
      }
      value = aArguments[++i];
    }
    *target = value;
  }
  // Checked once, on the value left after all overrides, so a bad value already held in aOptions
  // before the call is rejected too.
  if (aOptions.LogFormat != "text" && aOptions.LogFormat != "json") {
    aError = "--log-format must be 'text' or 'json', not '" + aOptions.LogFormat + "'";
    return false;
  }
  return true;
}

std::string ConsoleUsage(const std::string& aProgram) {
  return "Usage: " + aProgram +
         " [--host ADDRESS] [--port PORT] [--rp RELYING-PARTY]\n"
         "\n"
         "Runs the WebAuthn relying-party demo server over HTTPS and logs every\n"
         "request, response and ceremony outcome to standard output.\n"
         "\n"
         "  --host ADDRESS       address to listen on (default 127.0.0.1)\n"
         "  --port PORT          port to listen on (default 5433)\n"
         "  --rp RELYING-PARTY   relying-party identifier and host name of the\n"
         "                       test page URL (default localhost)\n"
         "  --metadata-unsigned  use blob.jwt without checking its signature (a\n"
         "                       self-made metadata BLOB, for tests)\n"
         "  --config FILE        read options from FILE first, one per line\n"
         "                       (the command line wins)\n"
         "  --state-dir DIR      folder of qrv.pem, credentials.db, credential.txt\n"
         "                       and blob.jwt (default: the current folder)\n"
         "  --log-format FORMAT  text (default) or json: one JSON object per line\n"
         "  --ceremonies URL     keep pending ceremonies in Redis, shared by several\n"
         "                       instances: redis://host:port/database (default:\n"
         "                       in memory)\n"
         "  --credentials URL    keep credentials in PostgreSQL, shared by several\n"
         "                       instances: postgresql://user@host:port/database\n"
         "                       (default: credentials.db)\n"
         "  --help               show this text\n"
         "  --version            show the version\n"
         "\n"
         "Reads qrv.pem (certificate and key) and keeps credentials.db,\n"
         "credential.txt and blob.jwt in the state folder. Stop with Ctrl+C.\n";
}

// Reads the current MDS defaults, changes only the unsigned-blob switch and, with a state folder,
// the blob file name, then stores them back.
void ApplyMetadataOptions(const TqrvConsoleOptions& aOptions) {
  TqrvWebAuthn_MDS::TDefaults defaults = TqrvWebAuthn_MDS::GetDefaults();
  defaults.AllowUnsignedBlob = aOptions.MetadataUnsigned;
  if (!aOptions.StateDir.empty()) {
    // E.g. --state-dir /srv/qrv puts the default blob file name under /srv/qrv; without a state
    // folder the file name is left as it was.
    defaults.Filename = StateFile(aOptions, TqrvWebAuthn_MDS::DefaultBlobFilename);
  }
  TqrvWebAuthn_MDS::SetDefaults(defaults);
}

// CR and CRLF become one LF. LF, tab and bytes from 0x20 but DEL are copied, so UTF-8 passes
// through. Other controls and DEL become the text \xNN, so a byte 0x01 prints as four characters.
std::string FormatConsoleEntry(const std::string& aEntry) {
  std::string out;
  out.reserve(aEntry.size() + 1);
  for (std::size_t i = 0; i < aEntry.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(aEntry[i]);
    if (c == '\r') {
      out += '\n';
      if (i + 1 < aEntry.size() && aEntry[i + 1] == '\n') {
        ++i;
      }
    } else if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7F)) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  // A final newline is added when missing, so each entry, even an empty one, ends its own line.
  if (out.empty() || out.back() != '\n') {
    out += '\n';
  }
  return out;
}

}  // namespace qrv
