#include "qrvWebAuthn_MDS_Verify.h"

#include "qrvBase64.h"
#include "qrvJSON.h"
#include "qrvSSL_Helpers.h"
#include "qrvSSL_JWS.h"

namespace qrv {

namespace {

[[noreturn]] void Refuse(const std::string& aReason) { throw EqrvError("The Metadata BLOB " + aReason); }

// header.payload.signature, ignoring white space around and inside (a file
// may end with a line break).
std::vector<std::string> Segments(const std::string& aText) {
  std::vector<std::string> parts(1);
  for (char c : aText) {
    if (c == '.')
      parts.emplace_back();
    else if (static_cast<unsigned char>(c) > ' ')
      parts.back() += c;
  }
  return parts;
}

std::string SubjectOf(const TBytes& aDER) {
  TX509Ptr certificate = ParseDERCertificate(aDER);
  return certificate ? GetCertificateSubject(certificate.get()) : std::string("?");
}

// Every certificate of the chain that names revocation lists is checked
// against the lists that can be fetched; a list that cannot be fetched or
// used is logged and skipped.
void CheckRevocation(const std::vector<TBytes>& aChain, const TqrvMetadataTrust& aTrust) {
  for (std::size_t i = 0; i < aChain.size(); ++i) {
    std::vector<TBytes> issuers;
    if (i + 1 < aChain.size())
      issuers.push_back(aChain[i + 1]);
    else
      issuers = aTrust.Anchors;
    for (const std::string& uri : GetCRLDistributionPoints(aChain[i])) {
      const std::optional<TBytes> crl = aTrust.FetchCRL ? aTrust.FetchCRL(uri) : std::nullopt;
      std::optional<bool> revoked;
      for (const TBytes& issuer : issuers)
        if (crl && !revoked) revoked = IsCertificateRevoked(aChain[i], issuer, *crl);
      if (revoked && *revoked) Refuse("certificate " + SubjectOf(aChain[i]) + " is revoked.");
      if (!revoked && aTrust.Log)
        aTrust.Log("The revocation list " + uri + " could not be " + (crl ? "used" : "fetched") + ".");
    }
  }
}

}  // namespace

TqrvMetadataBlob VerifyMetadataBlob(const std::string& aText, const TqrvMetadataTrust& aTrust) {
  const std::vector<std::string> parts = Segments(aText);
  if (aTrust.AllowUnsigned) {
    // A self-made BLOB is taken as it comes: whatever its payload lists (a
    // text of another form lists nothing).
    TqrvMetadataBlob blob;
    if (parts.size() == 3) blob.Payload = Base64URLDecodeToString(parts[1]);
    blob.Document = std::make_shared<const TqrvJSON>(blob.Payload);
    return blob;
  }

  // 1. Three segments, each base64url.
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty()) Refuse("is not a JWS compact text.");
  const TqrvJSON header(Base64URLDecodeToString(parts[0]));
  if (!header.Node("alg")) Refuse("header cannot be read.");

  // 2. A payload with entries and a serial number.
  TqrvMetadataBlob blob;
  blob.Payload = Base64URLDecodeToString(parts[1]);
  blob.Document = std::make_shared<const TqrvJSON>(blob.Payload);
  const TqrvJSON& payload = *blob.Document;
  const IqrvObjectJSON entries = payload.Node("entries");
  const IqrvObjectJSON number = payload.Node("no");
  if (!entries || !entries->HasJSONObject() || !number) Refuse("payload has no entries or no serial number.");
  blob.Number = number->ValueAsInt64(-1);
  if (const IqrvObjectJSON next = payload.Node("nextUpdate")) blob.NextUpdate = next->Value();

  // 3. The signer's certificate and the rest of its chain (standard base64).
  const IqrvObjectJSON x5c = header.Node("x5c");
  std::vector<TBytes> chain;
  if (x5c && x5c->HasJSONObject())
    for (int i = 0; i < x5c->Count(); ++i)
      if (const IqrvObjectJSON item = x5c->Item(i)) chain.push_back(Base64URLDecode(item->Value()));
  if (chain.empty() || chain.front().empty()) Refuse("header names no signer certificate (x5c).");

  // 4. The signature over "header.payload" with the signer's key.
  const std::string alg = header.Node("alg")->Value();
  const std::string signingInput = parts[0] + "." + parts[1];
  if (!VerifyJWSSignature(alg, chain.front(), signingInput, Base64URLDecode(parts[2])))
    Refuse("signature is not valid.");

  // 5. The signer's chain to a trust anchor, now.
  const std::vector<TBytes> intermediates(chain.begin() + 1, chain.end());
  if (!VerifyCertificateChain(aTrust.Anchors, chain.front(), intermediates))
    Refuse("signer certificate chain cannot be verified with the trust anchor.");

  // 6. Revocation of the chain's certificates.
  CheckRevocation(chain, aTrust);
  return blob;
}

}  // namespace qrv
