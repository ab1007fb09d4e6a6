// Bases of the WebAuthn records (a record with its own JSON document, a
// record with its own CBOR decoder), the algorithm list and the extensions
// that several messages carry, and the two fixed answer bodies (error and
// success) of the endpoints. The conventions of every record class are
// described in qrvWebAuthn_Classes.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qrvBase.h"
#include "qrvWebAuthn_Types.h"

namespace qrv {

class TqrvJSON;
class TqrvJSONView;
class TqrvCBOR;

// ==== Bases =====================================================================

// A record with a JSON document of its own (created on first use).
class TqrvWebAuthn_JSON {
 public:
  TqrvWebAuthn_JSON();
  virtual ~TqrvWebAuthn_JSON();
  // Records copy as values: the fields are copied, the JSON document (scratch
  // space of ReadJSON/AsJSON) is not.
  TqrvWebAuthn_JSON(const TqrvWebAuthn_JSON&);
  TqrvWebAuthn_JSON& operator=(const TqrvWebAuthn_JSON&);
  TqrvWebAuthn_JSON(TqrvWebAuthn_JSON&&) noexcept;
  TqrvWebAuthn_JSON& operator=(TqrvWebAuthn_JSON&&) noexcept;

  // Clears the record's document and parses the text into it (never throws
  // for bad JSON; derived records then copy their members and may throw for
  // a missing required member).
  virtual void ReadJSON(const std::string& aText);
  // The record's body. The base gives the text of the document.
  virtual std::string AsJSON();

 protected:
  // The record's document, created on first use.
  TqrvJSON& JSON();
  // The document's text; the document is then released (records kept in the
  // stores should not carry their scratch documents).
  std::string TakeText();
  void ReleaseJSON();

 private:
  std::unique_ptr<TqrvJSON> FJSON;
};

// Base of every record read from a request body (or from client data, a COSE
// key text ...).
class TqrvWebAuthn_Request : public TqrvWebAuthn_JSON {};

// Base of the records written as response bodies.
class TqrvWebAuthn_Response : public TqrvWebAuthn_JSON {};

// A record that owns one CBOR decoder (created on first use).
class TqrvWebAuthn_CBOR {
 public:
  TqrvWebAuthn_CBOR();
  virtual ~TqrvWebAuthn_CBOR();
  // Copies do not share or copy the decoder (each gets its own on first use).
  TqrvWebAuthn_CBOR(const TqrvWebAuthn_CBOR&);
  TqrvWebAuthn_CBOR& operator=(const TqrvWebAuthn_CBOR&);
  TqrvWebAuthn_CBOR(TqrvWebAuthn_CBOR&&) noexcept;
  TqrvWebAuthn_CBOR& operator=(TqrvWebAuthn_CBOR&&) noexcept;

 protected:
  TqrvCBOR& CBOR();

 private:
  std::unique_ptr<TqrvCBOR> FCBOR;
};

// ==== Algorithm list ==============================================================

// An ordered list of algorithm names ("es256", "rs256" ...), kept as texts:
// request items are stored as sent, also names that match no algorithm.
class TqrvWebAuthnAlgorithmList {
 public:
  // Appends the algorithm's text (waunalgRS1 appends the empty text).
  void AddAlgorithm(TqrvWebAuthnAlgorithm aAlgorithm);
  // Appends a text as it is.
  void Add(const std::string& aText) { FItems.push_back(aText); }
  // Whether the list holds the algorithm's text, compared without regard to case.
  bool AlgorithmExists(TqrvWebAuthnAlgorithm aAlgorithm) const;
  void Clear() { FItems.clear(); }
  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  const std::string& operator[](int aIndex) const { return FItems.at(static_cast<size_t>(aIndex)); }
  const std::vector<std::string>& Items() const { return FItems; }
  std::vector<std::string>::const_iterator begin() const { return FItems.begin(); }
  std::vector<std::string>::const_iterator end() const { return FItems.end(); }

 private:
  std::vector<std::string> FItems;
};

// ==== Extensions ====================================================================

class TqrvWebAuthn_Extension_CredProps {
 public:
  bool Enabled = false;
  std::uint32_t CredProtect = 0;
};

// Registration extensions; also the authenticator's extension outputs (the
// CBOR map after the credential public key, given as JSON text).
class TqrvWebAuthn_Extensions : public TqrvWebAuthn_JSON {
 public:
  // CredProps starts with Enabled true.
  TqrvWebAuthn_Extensions();
  // When "credProtect" is present: CredProps.Enabled := true and
  // CredProps.CredProtect := its integer value; otherwise nothing changes.
  void ReadJSON(const std::string& aText) override;

  TqrvWebAuthn_Extension_CredProps CredProps;
};

// ==== Error body ============================================================================

// The ready-made JSON message of a registration options request without a
// user name; the only error message embedded as an object.
inline constexpr const char* SWebAuthnUsernameRequired =
    "{\"error\": \"Please enter a username to register.\"}";

class TqrvWebAuthn_Response_Error : public TqrvWebAuthn_JSON {
 public:
  // {"error":"<message, escaped>"}. Only the system's own ready-made JSON
  // message (SWebAuthnUsernameRequired) is embedded as an object, giving
  // {"error":{"error": "..."}}; any other text, also one that begins with
  // "{" or carries outside text, is written as one JSON string, so the body
  // always parses.
  std::string AsJSON() override;
  // Reads "error" back into Error (a string member unescaped, an object
  // member as its JSON text). Throws when "error" is missing.
  void ReadJSON(const std::string& aText) override;

  std::string Error;
};

// The fixed body of a successful verification.
inline constexpr const char* SWebAuthnVerifiedOk = "{\"verified\": \"ok\"}";

}  // namespace qrv
