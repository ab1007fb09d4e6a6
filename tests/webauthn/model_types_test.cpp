// Enumerations and their wire texts.
#include <gtest/gtest.h>

#include "qrvBase.h"
#include "qrvWebAuthn_Types.h"

namespace qrv {
namespace {

// The writers give lowercase wire texts. The table below feeds these same texts back to the
// readers, so a changed spelling fails in both directions.
TEST(ModelTypes, PreferenceTextsBothWays) {
  EXPECT_EQ(UserVerificationToText(waunuvPreferred), "preferred");
  EXPECT_EQ(UserVerificationToText(waunuvRequired), "required");
  EXPECT_EQ(UserVerificationToText(waunuvDiscouraged), "discouraged");
  EXPECT_EQ(ResidentKeyToText(waunrkRequired), "required");
  EXPECT_EQ(AttestationToText(waunaNone), "none");
  EXPECT_EQ(AttestationToText(waunaIndirect), "indirect");
  EXPECT_EQ(AttestationToText(waunaDirect), "direct");
  EXPECT_EQ(AttestationToText(waunaEnterprise), "enterprise");
  EXPECT_EQ(AttachmentToText(waunamAllSupported), "all");
  EXPECT_EQ(AttachmentToText(waunamCrossPlatform), "cross-platform");
  EXPECT_EQ(AttachmentToText(waunamPlatform), "platform");

  // Readers never fail; other texts, other letter case and "" give the default.
  struct {
    // One text is tried against all four readers at once, and each column holds that reader's
    // expected result. A text a reader doesn't know gives that reader's default. For example,
    // "direct" yields waunaDirect from the attestation reader but the preferred defaults from the
    // two preference readers.
    const char* text;
    TqrvWebAuthnUserVerification uv;
    TqrvWebAuthnResidentKey rk;
    TqrvWebAuthnAttestation att;
    TqrvWebAuthnAttachment am;
  } const cases[] = {
      {"required", waunuvRequired, waunrkRequired, waunaNone, waunamAllSupported},
      {"discouraged", waunuvDiscouraged, waunrkDiscouraged, waunaNone, waunamAllSupported},
      {"REQUIRED", waunuvPreferred, waunrkPreferred, waunaNone, waunamAllSupported},
      {"", waunuvPreferred, waunrkPreferred, waunaNone, waunamAllSupported},
      {"direct", waunuvPreferred, waunrkPreferred, waunaDirect, waunamAllSupported},
      {"enterprise", waunuvPreferred, waunrkPreferred, waunaEnterprise, waunamAllSupported},
      {"Direct", waunuvPreferred, waunrkPreferred, waunaNone, waunamAllSupported},
      {"platform", waunuvPreferred, waunrkPreferred, waunaNone, waunamPlatform},
      {"cross-platform", waunuvPreferred, waunrkPreferred, waunaNone, waunamCrossPlatform},
      {"all", waunuvPreferred, waunrkPreferred, waunaNone, waunamAllSupported},
  };
  // SCOPED_TRACE puts the text into any failure message, so a failing row can be told apart from
  // the others that share this loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TextToUserVerification(c.text), c.uv);
    EXPECT_EQ(TextToResidentKey(c.text), c.rk);
    EXPECT_EQ(TextToAttestation(c.text), c.att);
    EXPECT_EQ(TextToAttachment(c.text), c.am);
  }
}

// Each row ties an enumerator to its text and its COSE identifier. The text mapping and the COSE
// mapping are each checked in both directions.
TEST(ModelTypes, AlgorithmTextsAndCOSEIdentifiers) {
  struct {
    TqrvWebAuthnAlgorithm alg;
    const char* text;
    std::int32_t cose;
  } const cases[] = {{waunalgES256, "es256", -7},    {waunalgES384, "es384", -35},  {waunalgES512, "es512", -36},
                     {waunalgRS256, "rs256", -257},  {waunalgRS384, "rs384", -258}, {waunalgRS512, "rs512", -259},
                     {waunalgRS1, "", -65535},      {waunalgEdDSA, "eddsa", -8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AlgorithmToText(c.alg), c.text);
    EXPECT_EQ(AlgorithmToCOSE(c.alg), c.cose);
    EXPECT_EQ(COSEToAlgorithm(c.cose), c.alg);
    // RS1 writes the empty text, and the loop below shows that TextToAlgorithm refuses "". So only
    // its COSE round trip is checked.
    if (c.alg != waunalgRS1) {
      EXPECT_EQ(TextToAlgorithm(c.text), c.alg);
    }
  }
  // Text reading is exact and case-sensitive: "ES256" and "EdDSA" are refused although "es256" and
  // "eddsa" are known. Every refusal throws EqrvError with this one message, and a call that
  // returns counts as a failure.
  for (const char* bad : {"", "ES256", "es 256", "ed25519", "EdDSA"}) {
    SCOPED_TRACE(bad);
    try {
      TextToAlgorithm(bad);
      ADD_FAILURE() << "no error";
    } catch (const EqrvError& e) {
      EXPECT_STREQ(e.what(), "Unknown Algorithm");
    }
  }
  // -65536 is one below RS1's -65535. 4294967289 is 2^32 - 7, which would equal ES256's -7 if cut
  // to 32 bits, so its refusal shows that the 64-bit value is compared whole.
  for (std::int64_t bad : {0LL, -47LL, 7LL, -65536LL, 4294967289LL}) {
    EXPECT_THROW(COSEToAlgorithm(bad), EqrvError) << bad;
  }
}

TEST(ModelTypes, FormatsAttestationTypesAndStates) {
  const char* formats[] = {"none", "packed", "tpm", "android-key", "android-safetynet", "fido-u2f", "apple"};
  // Each known format name must survive a read followed by a write unchanged.
  for (const char* f : formats) EXPECT_EQ(AttestationStatementFormatToText(TextToAttestationStatementFormat(f)), f);
  // Format names also match with exact case. Unknown and empty texts both give waunasfUnknown,
  // which writes back as "".
  EXPECT_EQ(TextToAttestationStatementFormat("Packed"), waunasfUnknown);
  EXPECT_EQ(TextToAttestationStatementFormat(""), waunasfUnknown);
  EXPECT_EQ(AttestationStatementFormatToText(waunasfUnknown), "");

  EXPECT_EQ(TextToAuthenticatorAttestationType("basic_full"), waunaatBasicFull);
  EXPECT_EQ(TextToAuthenticatorAttestationType("basic_surrogate"), waunaatBasicSurrogate);
  EXPECT_EQ(TextToAuthenticatorAttestationType("ecdaa"), waunaatECDAA);
  EXPECT_EQ(TextToAuthenticatorAttestationType("attca"), waunaatATTCA);
  EXPECT_EQ(TextToAuthenticatorAttestationType("anonca"), waunaatANONCA);
  // Only the exact lowercase spellings are recognised. Upper case falls to waunaatNONE, the same
  // result as the literal "none".
  EXPECT_EQ(TextToAuthenticatorAttestationType("ATTCA"), waunaatNONE);
  EXPECT_EQ(TextToAuthenticatorAttestationType("none"), waunaatNONE);

  EXPECT_EQ(AuthenticationStateToText(waunasUndefined), "undefined");
  EXPECT_EQ(AuthenticationStateToText(waunasAuthenticationOptions), "authentication_options");
  EXPECT_EQ(AuthenticationStateToText(waunasAuthenticationOptionsExpired), "authentication_options_expired");
  EXPECT_EQ(AuthenticationStateToText(waunasAuthenticationVerify), "authentication_verify");
}

TEST(ModelTypes, COSEAndTpmCodes) {
  // COSE key types 1 to 3 are known; any other code gives wauncktUnknown rather than an error.
  EXPECT_EQ(COSEToKeyType(1), wauncktOKP);
  EXPECT_EQ(COSEToKeyType(2), wauncktEC2);
  EXPECT_EQ(COSEToKeyType(3), wauncktRSA);
  EXPECT_EQ(COSEToKeyType(4), wauncktUnknown);
  const TqrvWebAuthnAlgorithmCurve curves[] = {waunalgcP256,   waunalgcP384, waunalgcP521,   waunalgcX25519,
                                               waunalgcX448,   waunalgcEd25519, waunalgcEd448};
  // The curve codes 1 to 7 map in the array's order. The codes just outside that range, 0 and 8,
  // both give waunalgcUnknown.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(COSEToAlgorithmCurve(i + 1), curves[i]);
  EXPECT_EQ(COSEToAlgorithmCurve(0), waunalgcUnknown);
  EXPECT_EQ(COSEToAlgorithmCurve(8), waunalgcUnknown);

  // The TPM readers likewise return an Unknown enumerator for codes they don't list instead of
  // throwing.
  EXPECT_EQ(TpmToAlgPublic(0x0001), wauntapRSA);
  EXPECT_EQ(TpmToAlgPublic(0x0023), wauntapECC);
  EXPECT_EQ(TpmToAlgPublic(0x0025), wauntapUnknown);
  EXPECT_EQ(TpmToAlgIdHash(0x0004), wauntaihSHA1);
  EXPECT_EQ(TpmToAlgIdHash(0x000B), wauntaihSHA256);
  EXPECT_EQ(TpmToAlgIdHash(0x000C), wauntaihSHA384);
  EXPECT_EQ(TpmToAlgIdHash(0x000D), wauntaihSHA512);
  EXPECT_EQ(TpmToAlgIdHash(0x0012), wauntaihUnknown);
  EXPECT_EQ(TpmToEccCurve(0x0003), wautecTpmEccNistP256);
  EXPECT_EQ(TpmToEccCurve(0x0005), wautecTpmEccNistP521);
  EXPECT_EQ(TpmToEccCurve(0x0006), wautecUnknown);

  // TPMA_OBJECT: every recognised bit, nothing from the others.
  const TqrvWebAuthnTpmObjectAttributes all = TpmToObjectAttributes(0xFFFFFFFFu);
  // With every bit set, the result holds exactly 12 attributes. Each recognised attribute appears
  // once, and the other bits add nothing.
  EXPECT_EQ(all.size(), 12u);
  EXPECT_TRUE(TpmToObjectAttributes(0xFFF0F309u).empty());  // bits 0, 3, 8, 9, 12-15, 20-31 only
  // The result is compared with the whole expected collection, so a missing or extra attribute
  // fails the check.
  EXPECT_EQ(TpmToObjectAttributes(0x00040472u),
            (TqrvWebAuthnTpmObjectAttributes{wauntoaFixedTpm, wauntoaFixedParent, wauntoaSensitiveDataOrigin,
                                             wauntoaUserWithAuth, wauntoaNoDa, wauntoaSignEncrypt}));
  EXPECT_EQ(TpmToObjectAttributes(0x00030000u), (TqrvWebAuthnTpmObjectAttributes{wauntoaRestricted, wauntoaDecrypt}));
}

}  // namespace
}  // namespace qrv
