// Every attestation format registers end to end through the engine's public
// operations: creation options, then the verification of a generated
// registration with the metadata step and the trust path against a local
// metadata BLOB. Then the policy gates and the trust path's failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "attestation_fixture.h"
#include "qrvBase64.h"

namespace qrv::test {
namespace {

using ::testing::HasSubstr;

struct TFormatCase {
  const char* Name;
  EAttFormat Format;
  std::int64_t CredentialAlg;  // 0 = the format's default
};

class AttestationRegistersTest : public AttestationTest, public ::testing::WithParamInterface<TFormatCase> {};

TEST_P(AttestationRegistersTest, RegistersEndToEnd) {
  const TFormatCase& c = GetParam();
  TRegistrationHooks hooks;
  hooks.CredentialAlg = c.CredentialAlg;
  EXPECT_EQ(Register(c.Format, hooks), kVerifiedOk);
  // The record handed to the application belongs to this credential.
  EXPECT_EQ(LastCredentialId, Last.CredentialIdB64);
  EXPECT_THAT(LastRecordJSON, HasSubstr(Last.CredentialIdB64));
}

INSTANTIATE_TEST_SUITE_P(
    EveryFormat, AttestationRegistersTest,
    ::testing::Values(TFormatCase{"None", EAttFormat::None, 0},                //
                      TFormatCase{"PackedFull", EAttFormat::PackedFull, 0},    //
                      TFormatCase{"PackedSelfES256", EAttFormat::PackedSelf, 0},
                      TFormatCase{"PackedSelfES384", EAttFormat::PackedSelf, -35},
                      TFormatCase{"PackedSelfES512", EAttFormat::PackedSelf, -36},
                      TFormatCase{"PackedSelfRS256", EAttFormat::PackedSelf, -257},
                      TFormatCase{"NoneEdDSA", EAttFormat::None, -8},
                      TFormatCase{"PackedSelfEdDSA", EAttFormat::PackedSelf, -8},
                      TFormatCase{"PackedFullEdDSA", EAttFormat::PackedFull, -8},
                      TFormatCase{"FidoU2F", EAttFormat::FidoU2F, 0},  //
                      TFormatCase{"TpmRsa", EAttFormat::TpmRsa, 0},    //
                      TFormatCase{"TpmEcc", EAttFormat::TpmEcc, 0},    //
                      TFormatCase{"TpmEccP384", EAttFormat::TpmEcc, -35},
                      TFormatCase{"AndroidKey", EAttFormat::AndroidKey, 0},
                      TFormatCase{"AndroidKeyP384", EAttFormat::AndroidKey, -35},
                      TFormatCase{"Apple", EAttFormat::Apple, 0}),
    [](const ::testing::TestParamInfo<TFormatCase>& info) { return std::string(info.param.Name); });

TEST_F(AttestationTest, TpmWithEcAttestationKeyAndES256SignatureRegisters) {
  TRegistrationHooks hooks;
  hooks.AttestationKeyType = TKeyKind::P256;
  hooks.AttestationKeyTypeSet = true;
  EXPECT_EQ(Register(EAttFormat::TpmRsa, hooks), kVerifiedOk);
}

TEST_F(AttestationTest, PackedCertificateWithoutAaguidExtensionRegisters) {
  TRegistrationHooks hooks;
  hooks.AttestationCert = [](TCertSpec& spec) { spec.RemoveExtension(oid::kFidoAaguid); };
  EXPECT_EQ(Register(EAttFormat::PackedFull, hooks), kVerifiedOk);
}

TEST_F(AttestationTest, AndroidPurposeListedTwiceTakesTheLaterEntry) {
  TRegistrationHooks hooks;
  hooks.KeyDescription = [](TKeyDescription& kd) {
    kd.TeeEnforced = {TKeyDescription::Purpose(3), TKeyDescription::Origin(0), TKeyDescription::Purpose(2)};
  };
  EXPECT_EQ(Register(EAttFormat::AndroidKey, hooks), kVerifiedOk);
}

// ---- Policy ----------------------------------------------------------------------------------

TEST_F(AttestationTest, AndroidSafetynetIsRefusedWhateverThePolicy) {
  TRegistrationHooks hooks;
  hooks.AttestationObject = [](TCbor& object) { object.Set("fmt", TCbor::TextString("android-safetynet")); };
  EXPECT_EQ(RegistrationError(EAttFormat::None, hooks), "The Attestation: android-safetynet is not supported.");
}

TEST_F(AttestationTest, EachFormatIsRefusedWhenItsPolicyFlagIsOff) {
  struct TCase {
    EAttFormat Format;
    void (TqrvWSWebAuthnAttestation_Policy::*Set)(bool);
    const char* Text;
  };
  const TCase cases[] = {
      {EAttFormat::None, &TqrvWSWebAuthnAttestation_Policy::SetNoneAttestation, "none"},
      {EAttFormat::PackedFull, &TqrvWSWebAuthnAttestation_Policy::SetPackedAttestation, "packed"},
      {EAttFormat::FidoU2F, &TqrvWSWebAuthnAttestation_Policy::SetFidoU2FAttestation, "fido-u2f"},
      {EAttFormat::TpmEcc, &TqrvWSWebAuthnAttestation_Policy::SetTPMAttestation, "tpm"},
      {EAttFormat::AndroidKey, &TqrvWSWebAuthnAttestation_Policy::SetAndroidKeyAttestation, "android-key"},
      {EAttFormat::Apple, &TqrvWSWebAuthnAttestation_Policy::SetAppleAttestation, "apple"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    SetPolicy([&](TqrvWSWebAuthnAttestation_Policy& p) { (p.*c.Set)(false); });
    EXPECT_EQ(RegistrationError(c.Format), std::string("The Attestation: ") + c.Text + " is not supported.");
    SetPolicy([&](TqrvWSWebAuthnAttestation_Policy& p) { (p.*c.Set)(true); });
  }
}

TEST_F(AttestationTest, SelfAttestationPassesItsChecksThenMeetsThePolicy) {
  SetPolicy([](TqrvWSWebAuthnAttestation_Policy& p) { p.SetSelfAttestation(false); });
  EXPECT_EQ(RegistrationError(EAttFormat::PackedSelf), "The Attestation: self is not supported.");
  // A broken self signature fails before the policy is asked.
  TRegistrationHooks hooks;
  hooks.AttStmt = [](TCbor& stmt) { stmt.Find("sig")->Bytes[8] ^= 0x01; };
  EXPECT_EQ(RegistrationError(EAttFormat::PackedSelf, hooks), "Invalid Signature.");
}

// ---- Metadata and trust path ---------------------------------------------------------------------

// An authenticator model the metadata does not list gets roots "[]": its
// trust path cannot be verified.
TEST_F(AttestationTest, UnknownAaguidFailsTheTrustPath) {
  const std::string unknown = "0123456789ABCDEF0123456789ABCDEF";
  for (EAttFormat format : {EAttFormat::TpmRsa, EAttFormat::AndroidKey, EAttFormat::Apple}) {
    SCOPED_TRACE(FormatName(format));
    TRegistrationHooks hooks;
    hooks.Aaguid = unknown;
    EXPECT_THAT(RegistrationError(format, hooks), HasSubstr("Trust Path"));
    // The same registration with a known model passes.
    EXPECT_EQ(RegistrationError(format), "<registered>");
  }
}

TEST_F(AttestationTest, CertificateFromAnotherRootFailsTheTrustPath) {
  auto entries = Generator().MetadataEntries();
  // The packed model now claims the apple root.
  entries[0].RootCertificates = {Generator().RootOf(EAttFormat::Apple).DER()};
  WriteBlob(TAttestationGenerator::MetadataBlob(entries));
  EXPECT_THAT(RegistrationError(EAttFormat::PackedFull), HasSubstr("Trust Path"));
  EXPECT_EQ(RegistrationError(EAttFormat::TpmRsa), "<registered>");
}

TEST_F(AttestationTest, RootThatIsNotACertificateEndsTheRegistration) {
  auto entries = Generator().MetadataEntries();
  entries[3].RootCertificates = {TBytes{0x30, 0x03, 0x02, 0x01, 0x01}};
  WriteBlob(TAttestationGenerator::MetadataBlob(entries));
  EXPECT_EQ(RegistrationError(EAttFormat::TpmEcc), "Failed to add trusted root certificate to Store.");
}

TEST_F(AttestationTest, ExpiredAttestationCertificateFailsTheTrustPath) {
  TRegistrationHooks hooks;
  hooks.AttestationCert = [](TCertSpec& spec) {
    spec.NotBeforeDays = -30;
    spec.NotAfterDays = -1;
  };
  EXPECT_THAT(RegistrationError(EAttFormat::AndroidKey, hooks), HasSubstr("Trust Path"));
}

// U2F certificates carry no AAGUID (the authenticator data has zeros): the
// metadata lists a U2F model by its certificates' key identifier, and the
// entry found that way makes the attestation basic, which the "none" policy
// does not touch.
TEST_F(AttestationTest, FidoU2FLooksUpTheModelByTheCertificateKeyIdentifier) {
  SetPolicy([](TqrvWSWebAuthnAttestation_Policy& p) { p.SetNoneAttestation(false); });
  EXPECT_EQ(RegistrationError(EAttFormat::FidoU2F), "<registered>");
  // Another model's key (not listed) stays a "none" attestation.
  TRegistrationHooks other;
  other.AttestationKeyType = TKeyKind::P256;
  other.AttestationKeyTypeSet = true;
  EXPECT_EQ(RegistrationError(EAttFormat::FidoU2F, other), "The Attestation: none is not supported.");
  // A model listed by AAGUID is still found by the certificate's AAGUID
  // extension when its key identifier is not listed.
  auto entries = Generator().MetadataEntries();
  entries.push_back({"ABABABABABABABABABABABABABABABAB", {"basic_full"}, {Generator().RootOf(EAttFormat::FidoU2F).DER()}, {}});
  WriteBlob(TAttestationGenerator::MetadataBlob(entries));
  other.Aaguid = "ABABABABABABABABABABABABABABABAB";
  EXPECT_EQ(RegistrationError(EAttFormat::FidoU2F, other), "<registered>");
}

// The latest status report of the model decides: a compromised or revoked
// authenticator registers no more.
TEST_F(AttestationTest, ACompromisedAuthenticatorIsRefusedByItsStatus) {
  for (const char* status : {"REVOKED", "USER_VERIFICATION_BYPASS", "ATTESTATION_KEY_COMPROMISE",
                             "USER_KEY_REMOTE_COMPROMISE", "USER_KEY_PHYSICAL_COMPROMISE", "UPDATE_AVAILABLE"}) {
    SCOPED_TRACE(status);
    auto entries = Generator().MetadataEntries();
    for (auto& entry : entries) entry.Status = status;
    WriteBlob(TAttestationGenerator::MetadataBlob(entries));
    const std::string expected = std::string(status) == "UPDATE_AVAILABLE"
                                     ? "<registered>"
                                     : std::string("The Authenticator Status: ") + status + " is not accepted.";
    EXPECT_EQ(RegistrationError(EAttFormat::TpmEcc), expected);
    EXPECT_EQ(RegistrationError(EAttFormat::FidoU2F), expected);
  }
}

// A BLOB that fails its checks gives no metadata: attestations that need a
// trust path say so, those that do not still register.
TEST_F(AttestationTest, WithoutAVerifiedBlobTrustPathsFailWithTheirOwnMessage) {
  const std::string signedBlob = Generator().MetadataBlob();
  const std::string payload = signedBlob.substr(signedBlob.find('.'), signedBlob.rfind('.') - signedBlob.find('.'));
  WriteBlob("eyJhbGciOiJub25lIn0" + payload + ".");
  EXPECT_EQ(RegistrationError(EAttFormat::TpmRsa),
            "The Attestation Trust Path cannot be verified: the Metadata BLOB could not be verified.");
  EXPECT_EQ(RegistrationError(EAttFormat::PackedSelf), "<registered>");
  EXPECT_EQ(RegistrationError(EAttFormat::None), "<registered>");
}

// Real devices send their attestation certificate with its intermediate; the
// metadata lists the root. Only the metadata's certificates are anchors.
TEST_F(AttestationTest, ChainsThroughTheSentIntermediateToTheMetadataRoot) {
  for (EAttFormat format : {EAttFormat::PackedFull, EAttFormat::TpmRsa, EAttFormat::AndroidKey, EAttFormat::Apple}) {
    SCOPED_TRACE(FormatName(format));
    EXPECT_EQ(RegistrationError(format), "<registered>");
    // Without the intermediate there is no chain.
    TRegistrationHooks alone;
    alone.AttStmt = [](TCbor& s) { s.Find("x5c")->Items.resize(1); };
    EXPECT_THAT(RegistrationError(format, alone), HasSubstr("Trust Path"));
  }
}

TEST_F(AttestationTest, AMetadataIntermediateIsAnAnchorButARootInsideX5cIsNot) {
  // The packed model's metadata names its intermediate, not the root: the
  // chain ends there (partial chain).
  auto entries = Generator().MetadataEntries();
  entries[0].RootCertificates = {Generator().IntermediateOf(EAttFormat::PackedFull).DER()};
  WriteBlob(TAttestationGenerator::MetadataBlob(entries));
  EXPECT_EQ(RegistrationError(EAttFormat::PackedFull), "<registered>");

  // The model's own root sent inside x5c does not make a chain trusted when
  // the metadata names another root.
  entries[0].RootCertificates = {Generator().RootOf(EAttFormat::Apple).DER()};
  WriteBlob(TAttestationGenerator::MetadataBlob(entries));
  const TBytes ownRoot = Generator().RootOf(EAttFormat::PackedFull).DER();
  TRegistrationHooks withRoot;
  withRoot.AttStmt = [&](TCbor& s) { s.Find("x5c")->Items.push_back(TCbor::ByteString(ownRoot)); };
  EXPECT_THAT(RegistrationError(EAttFormat::PackedFull, withRoot), HasSubstr("Trust Path"));
}

}  // namespace
}  // namespace qrv::test
