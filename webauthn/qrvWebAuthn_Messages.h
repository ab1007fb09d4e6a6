// The engine's message catalogue: the fixed English texts its errors carry,
// filled with qrv::Format in the placeholder order shown.
#pragma once

namespace qrv::messages {

// Every text here is filled with qrv::Format, and the arguments must follow the placeholders in
// order; here %s takes the name of the value.
inline constexpr const char* SInvalidValue = "Invalid %s Value.";
// Arguments: the name, the length found, then the length expected; both lengths go to %d.
inline constexpr const char* SInvalidLength = "Invalid %s [%d] Length. Expected Value %d.";
// Arguments: the name, the value found, then the value expected, all three as text.
inline constexpr const char* SInvalidValueExpected = "Invalid %s [%s] Value. Expected Value %s.";
inline constexpr const char* SFieldEmpty = "The Field %s cannot be empty.";
// The limit is in bytes, so text made of multi-byte UTF-8 characters reaches it in fewer
// characters.
inline constexpr const char* SFieldTooLong = "The Field %s cannot be longer than %d bytes.";
inline constexpr const char* SFieldNotUTF8 = "The Field %s is not valid UTF-8.";
inline constexpr const char* SFieldTooManyItems = "The Field %s cannot hold more than %d items.";
inline constexpr const char* SFieldRepeatedItem = "The Field %s cannot hold the same item twice.";
inline constexpr const char* SFieldUnknownItem = "The Field %s holds an unknown value.";
inline constexpr const char* SPayloadNotUTF8 = "The Payload is not valid UTF-8.";
inline constexpr const char* SObjectNotFound = "Object %s not found.";
inline constexpr const char* SErrorInMethod = "Error in method %s.";
inline constexpr const char* SInvalidSignature = "Invalid Signature.";
inline constexpr const char* SAlgorithmNotSupported = "The Algorithm: %s is not Supported.";
inline constexpr const char* SAttestationNotSupported = "The Attestation: %s is not supported.";
inline constexpr const char* SInvalidAttestationFormat = "Invalid Attestation Statement Format %s.";
inline constexpr const char* SCredentialIdExists = "The Credential Id %s already exists.";
inline constexpr const char* SCredentialIdNotExists = "The Credential Id %s does not exists.";
inline constexpr const char* SAuthenticationExpired = "The Authentication %s has expired.";
// The counter just received comes first and the stored counter second; both go to %u, so they are
// passed as unsigned values.
inline constexpr const char* SSignCount =
    "The value of authData.Signcount: %u is equal or less than credentialRecord.Signcount: %u.";
inline constexpr const char* SUnauthorized = "Unauthorized HTTP Request.";
inline constexpr const char* SPayloadEmpty = "The Payload cannot be empty.";
inline constexpr const char* SRegistrationError = "There was an error during the Registration.";
inline constexpr const char* SAuthenticationError = "There was an error during the Authentication.";
inline constexpr const char* STrustPathNotVerified =
    "The Attestation Trust Path cannot be verified with the Attestation Root Certificates.";
// The same trust-path outcome as STrustPathNotVerified, but it names the metadata BLOB, not the
// root certificates, as the cause.
inline constexpr const char* SMetadataNotVerified =
    "The Attestation Trust Path cannot be verified: the Metadata BLOB could not be verified.";
// %s takes the status as text.
inline constexpr const char* SAuthenticatorStatus = "The Authenticator Status: %s is not accepted.";

}  // namespace qrv::messages
