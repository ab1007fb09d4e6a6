// WebAuthn data model and wire formats, one header per family:
//   qrvWebAuthn_Classes_Base.h         record bases, algorithm list, extensions,
//                                      the error and success bodies
//   qrvWebAuthn_Classes_Options.h      options messages (both ceremonies)
//   qrvWebAuthn_Classes_Verify.h       verify messages and client data
//   qrvWebAuthn_Classes_AuthData.h     authenticator data and COSE key
//   qrvWebAuthn_Classes_Attestation.h  attestation object, statements, TPM
//   qrvWebAuthn_Classes_Record.h       the credential record
//   qrvWebAuthn_Classes_Stores.h       pending ceremonies and credentials
// This header includes them all; include a family's own header where only
// that family is needed.
//
// Conventions of these classes
// ----------------------------
// * Records are plain classes with public members named as the fields of the
//   wire format (`Username`, `UserVerification`, `Challenge` ...). Owned child
//   records are plain members (always present), so `aResponse.Rp.Id = ...`.
//   Read-only derived values are const methods (`AttestnCert()`,
//   `GetAaguidAsHex()`).
// * `ReadJSON(text)` fills a record from JSON text; a member that is absent
//   leaves its field unchanged (reading never clears what it does not find),
//   except where a required member is missing: then EqrvError names it
//   ("Missing member \"type\" in the client data."). `AsJSON()` writes the
//   record's body.
// * Texts read from JSON are kept in the JSON document's raw form (escape
//   sequences as written, UTF-8 bytes unchanged). Every value that came from
//   outside (requests, client data, CBOR, files) is written back with the
//   document's always-a-string path, so no value can change the shape of a
//   body or of the credential file.
// * Byte values travel as base64url text; hexadecimal is upper case.
// * Errors are EqrvError with the exact message.
// * Objects are not shared between threads, except the stores (which lock
//   themselves) and the records inside them (read after creation; the engine
//   updates a credential record under its own lock).
#pragma once

#include "qrvWebAuthn_Classes_Base.h"
#include "qrvWebAuthn_Classes_Options.h"
#include "qrvWebAuthn_Classes_Verify.h"
#include "qrvWebAuthn_Classes_AuthData.h"
#include "qrvWebAuthn_Classes_Attestation.h"
#include "qrvWebAuthn_Classes_Record.h"
#include "qrvWebAuthn_Classes_Stores.h"
