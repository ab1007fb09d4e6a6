// The demo's credential file: the JSON text of the last registered
// credential record followed by CR LF.
#pragma once

#include <memory>
#include <string>

namespace qrv {

class TqrvWebAuthn_CredentialRecord;

inline constexpr const char* qrvCredentialFileName = "credential.txt";

// Replaces aFileName with aText atomically: the text goes to a temporary
// file in the same folder, is flushed to disk, and is then renamed over the
// old file, so a reader never sees half a file. Throws EqrvError on failure
// (the old file is then left as it was).
void WriteFileAtomically(const std::string& aFileName, const std::string& aText);

// Writes the record's JSON text and CR LF to aFileName (atomically).
void SaveCredentialRecord(const std::string& aFileName, TqrvWebAuthn_CredentialRecord& aRecord);

// Reads aFileName back into a new record: nullptr when the file does not
// exist; the record's read error when its content is damaged. The text is
// taken as a list of lines joined with CR LF and ending with CR LF.
std::unique_ptr<TqrvWebAuthn_CredentialRecord> LoadCredentialRecord(const std::string& aFileName);

}  // namespace qrv
