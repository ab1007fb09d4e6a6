// Certificate helpers: PEM layout, parsing, extensions, stores, chains.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <chrono>
#include <random>

#include "TestPKI.h"
#include "qrvBase64.h"
#include "qrvSSL_Helpers.h"

namespace qrv {
namespace {

using namespace testpki;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Reads the bytes one for one as characters, so PEM output can be compared with string literals
// and a failing expectation prints readable text.
std::string Text(const TBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A fixed seed gives the same bytes on every run, so a failing case can be reproduced from the
// seed that the test passes in.
TBytes RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  TBytes bytes(size);
  // Each byte keeps only the low eight bits of one 32-bit draw from the generator.
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

// The certificate's Base64 must appear as one unwrapped line, with CRLF after the begin marker,
// CRLF before the end marker, and no newline after the end marker.
TEST(CertificateDERToPEM, OneBase64LineBetweenTheMarkers) {
  // The sizes cover Base64 remainders 0, 1 and 2. 48 bytes encode to exactly 64 characters, which
  // is one full standard PEM line, and 1000 and 5000 bytes would be wrapped in standard PEM but
  // must stay on one line here.
  for (size_t size : {0u, 1u, 2u, 3u, 48u, 1000u, 5000u}) {
    const TBytes der = RandomBytes(size, static_cast<unsigned>(size));
    EXPECT_EQ(Text(CertificateDERToPEM(der)), "-----BEGIN CERTIFICATE-----\r\n" +
                                                  Base64Encode(der) +
                                                  "\r\n-----END CERTIFICATE-----")
        << "size " << size;
  }
  // With no DER the markers still appear, with an empty line between them.
  EXPECT_EQ(Text(CertificateDERToPEM({})),
            "-----BEGIN CERTIFICATE-----\r\n\r\n-----END CERTIFICATE-----");
}

TEST(ParsePEMCertificate, ParsesOneLineAndStandardPEM) {
  const TCertificate certificate = SelfSignedRoot("/C=US/O=Test/CN=Parse");
  // Both the one-line form this library writes and the test PKI's standard PEM must decode to the
  // same DER.
  for (const TBytes& pem : {CertificateDERToPEM(certificate.DER()), BytesOf(certificate.PEM())}) {
    TX509Ptr parsed = ParsePEMCertificate(pem);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(GetCertificateDER(parsed.get()), certificate.DER());
  }
  TX509Ptr parsed = ParseDERCertificate(certificate.DER());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(GetCertificateSubject(parsed.get()), "/C=US/O=Test/CN=Parse");
}

TEST(ParsePEMCertificate, TextThatIsNoCertificateGivesNoneAndLeavesNoError) {
  // The inputs are empty input, random bytes, plain text, valid markers around bytes that are not
  // a certificate, and markers around text that is not Base64.
  const std::vector<TBytes> inputs = {
      {},
      RandomBytes(300, 7),
      BytesOf("not a certificate"),
      CertificateDERToPEM(RandomBytes(200, 8)),  // markers around garbage
      BytesOf("-----BEGIN CERTIFICATE-----\r\n!!!!\r\n-----END CERTIFICATE-----"),
  };
  for (const TBytes& input : inputs) {
    TX509Ptr parsed;
    // A parse failure is reported as an empty pointer, never as an exception.
    EXPECT_NO_THROW(parsed = ParsePEMCertificate(input));
    EXPECT_FALSE(parsed);
    // The parse must drain OpenSSL's thread-local error queue on failure, or a later unrelated
    // call could report this parse's error.
    EXPECT_EQ(ERR_peek_error(), 0u) << "the failed parse left an OpenSSL error queued";
    // Public-key extraction turns the same parse failure into an exception with a fixed message.
    EXPECT_THAT([&] { GetCertificatePublicKey(input); },
                ThrowsMessage<EqrvError>(StrEq("Failed to parse PEM certificate.")));
  }
}

TEST(GetCertificatePublicKey, GivesTheCertificatesKey) {
  const TTestKey key = TTestKey::P256();
  const TCertificate certificate = SelfSignedRoot("/CN=Key", key);
  TEVPPKeyPtr extracted = GetCertificatePublicKey(certificate.OneLinePEM());
  ASSERT_TRUE(extracted);
  EXPECT_EQ(EVP_PKEY_eq(extracted.get(), key.Get()), 1);
}

// The builder adds the same private OID twice, first with value 1 and then with value 2, so the
// lookup must return the later one.
TEST(GetCertificateExtensionByOID, NumericDottedExactMatchLastWins) {
  const TCertificate certificate = TCertificateBuilder()
                                       .CA(false)
                                       .Extension("1.3.6.1.4.1.45724.1.1.4", der::OctetString({1}))
                                       .Extension("1.3.6.1.4.1.45724.1.1.4", der::OctetString({2}))
                                       .Build();
  TX509Ptr parsed = ParseDERCertificate(certificate.DER());
  ASSERT_TRUE(parsed);

  X509_EXTENSION* constraints = GetCertificateExtensionByOID(parsed.get(), "2.5.29.19");
  ASSERT_NE(constraints, nullptr);
  // The value is the extension's inner DER. CA false is the default, so DER leaves it out and what
  // remains is an empty SEQUENCE, 0x30 0x00.
  EXPECT_EQ(GetCertificateExtensionValue(constraints), (TBytes{0x30, 0x00}));
  EXPECT_TRUE(GetCertificateExtensionCritical(constraints));

  // Only the exact dotted text matches. A trailing dot, short or long names, a shorter or longer
  // arc, a leading space and the empty string all find nothing.
  for (const char* miss : {"2.5.29.19.", "basicConstraints", "Basic Constraints", "2.5.29.1",
                           "2.5.29.190", " 2.5.29.19", ""})
    EXPECT_EQ(GetCertificateExtensionByOID(parsed.get(), miss), nullptr) << miss;

  X509_EXTENSION* aaguid = GetCertificateExtensionByOID(parsed.get(), "1.3.6.1.4.1.45724.1.1.4");
  ASSERT_NE(aaguid, nullptr);
  // OctetString({2}) encodes as tag 0x04, length 1, content 2, which shows that the second
  // extension won.
  EXPECT_EQ(GetCertificateExtensionValue(aaguid), (TBytes{0x04, 0x01, 0x02}));
  EXPECT_FALSE(GetCertificateExtensionCritical(aaguid));
  // A null certificate gives null rather than an error.
  EXPECT_EQ(GetCertificateExtensionByOID(nullptr, "2.5.29.19"), nullptr);
}

TEST(GetCertificateExtensionByOID, AnOIDLongerThanTheBufferNeverMatchesByItsPrefix) {
  // "1.2.3" grows by seven characters per step until it reaches 300 characters. 5 + 7·43 = 306, so
  // the OID ends at 306 characters.
  std::string longOid = "1.2.3";
  while (longOid.size() < 300) longOid += ".123456";
  const TCertificate certificate =
      TCertificateBuilder().Extension(longOid, der::OctetString({7})).Build();
  TX509Ptr parsed = ParseDERCertificate(certificate.DER());
  ASSERT_TRUE(parsed);
  // The cuts at 253, 254 and 255 characters are valid OID prefixes of the real extension, and none
  // of them may match it.
  for (size_t cut : {size_t{253}, size_t{254}, size_t{255}})
    EXPECT_EQ(GetCertificateExtensionByOID(parsed.get(), longOid.substr(0, cut)), nullptr) << cut;
  // The full 306-character OID finds nothing either, so an OID this long never matches, whether
  // cut or whole.
  EXPECT_EQ(GetCertificateExtensionByOID(parsed.get(), longOid), nullptr);
}

TEST(CertificateFacts, VersionSubjectIssuerAndBasicConstraints) {
  const TCertificate root = SelfSignedRoot("/C=US/O=Example/CN=Root");
  const TCertificate leaf = TCertificateBuilder()
                                .Subject("/C=US/O=Example/OU=Authenticator Attestation/CN=Leaf")
                                .IssuedBy(root)
                                .CA(false)
                                .Build();
  // Version(0) makes an X.509 v1 certificate, which carries no extensions, so it has no
  // basicConstraints.
  const TCertificate v1 = TCertificateBuilder().Version(0).Subject("").Build();

  TX509Ptr r = ParseDERCertificate(root.DER()), l = ParseDERCertificate(leaf.DER()),
           o = ParseDERCertificate(v1.DER());
  ASSERT_TRUE(r && l && o);
  // The version is the zero-based field from the encoding: v3 reads as 2 and v1 reads as 0.
  EXPECT_EQ(GetCertificateVersion(l.get()), 2);
  EXPECT_EQ(GetCertificateVersion(o.get()), 0);
  EXPECT_EQ(GetCertificateSubject(l.get()),
            "/C=US/O=Example/OU=Authenticator Attestation/CN=Leaf");
  EXPECT_EQ(GetCertificateIssuer(l.get()), "/C=US/O=Example/CN=Root");
  // An empty subject name reads as an empty string, not as an error.
  EXPECT_EQ(GetCertificateSubject(o.get()), "");
  // The optional is true or false when basicConstraints is present and nullopt when the extension
  // is absent, as on the v1 certificate.
  EXPECT_EQ(GetCertificateBasicConstraintsCA(r.get()), std::optional<bool>(true));
  EXPECT_EQ(GetCertificateBasicConstraintsCA(l.get()), std::optional<bool>(false));
  EXPECT_EQ(GetCertificateBasicConstraintsCA(o.get()), std::nullopt);
}

TEST(CreateTrustedRootStore, AddsRootsAndRefusesACorruptOne) {
  const TCertificate a = SelfSignedRoot("/CN=A"), b = SelfSignedRoot("/CN=B");
  // An empty root list still yields a usable, empty store.
  EXPECT_TRUE(CreateTrustedRootStore({}));
  TX509StorePtr store = CreateTrustedRootStore({a.DER(), b.DER()});
  ASSERT_TRUE(store);
  // Each root DER becomes one object in the store, so two roots give two objects.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 2);

  TBytes truncated = b.DER();
  truncated.resize(truncated.size() / 2);
  // A truncated certificate, random bytes or an empty entry in the middle of the list each make
  // the whole call throw, rather than skipping the bad entry and keeping the good ones around it.
  for (const TBytes& corrupt : {truncated, RandomBytes(64, 3), TBytes{}}) {
    EXPECT_THAT([&] { CreateTrustedRootStore({a.DER(), corrupt, b.DER()}); },
                ThrowsMessage<EqrvError>(StrEq("Failed to add trusted root certificate to Store.")));
  }
}

// Certificates must be pushed in input order, and an entry that does not parse raises instead of
// being left out.
TEST(CreateCertificateStack, KeepsOrderAndNeverPushesAnEmptyEntry) {
  const TCertificate a = SelfSignedRoot("/CN=A"), b = SelfSignedRoot("/CN=B");
  TX509StackPtr stack = CreateCertificateStack({a.DER(), b.DER()});
  ASSERT_TRUE(stack);
  ASSERT_EQ(sk_X509_num(stack.get()), 2);
  EXPECT_EQ(GetCertificateSubject(sk_X509_value(stack.get(), 0)), "/CN=A");
  EXPECT_EQ(GetCertificateSubject(sk_X509_value(stack.get(), 1)), "/CN=B");
  // An empty list gives an empty stack, not a null one.
  EXPECT_EQ(sk_X509_num(CreateCertificateStack({}).get()), 0);

  EXPECT_THAT([&] { CreateCertificateStack({a.DER(), RandomBytes(40, 1)}); },
              ThrowsMessage<EqrvError>(StrEq("Failed to push certificate onto the oStack.")));
}

// The fixture creates the two CA certificates once for the whole suite, so every test case shares
// the same root and intermediate.
class VerifyCertificateChainTest : public ::testing::Test {
 protected:
  // The root and intermediate are valid from ten years back to ten years ahead, so in every case
  // only the leaf's dates can make verification fail.
  static void SetUpTestSuite() {
    // Long-lived CA certificates, so the leaves' validity alone decides.
    Root = new TCertificate(
        TCertificateBuilder().Subject("/CN=Chain Root").CA(true).ValidDays(-3650, 3650).Build());
    Intermediate = new TCertificate(TCertificateBuilder()
                                        .Subject("/CN=Chain Intermediate")
                                        .IssuedBy(*Root)
                                        .CA(true)
                                        .ValidDays(-3650, 3650)
                                        .Build());
  }
  // The certificates are raw pointers owned by the suite and freed here, after the suite's last
  // test.
  static void TearDownTestSuite() {
    delete Root;
    delete Intermediate;
  }
  static TCertificate* Root;
  static TCertificate* Intermediate;
};
// Each pointer stays null until SetUpTestSuite runs, so no test may reach them outside the
// fixture.
TCertificate* VerifyCertificateChainTest::Root = nullptr;
TCertificate* VerifyCertificateChainTest::Intermediate = nullptr;

TEST_F(VerifyCertificateChainTest, AnswersByTrustAndValidity) {
  const TCertificate leaf = IssueLeaf(*Root, "/CN=Leaf");
  const TCertificate viaIntermediate = IssueLeaf(*Intermediate, "/CN=Leaf 2");
  const TCertificate expired = TCertificateBuilder().IssuedBy(*Root).Expired().Build();
  // ValidDays(2, 30) makes the leaf valid from two days ahead until thirty days ahead.
  const TCertificate notYetValid = TCertificateBuilder().IssuedBy(*Root).ValidDays(2, 30).Build();
  // Same subject as the real root, different key: the name matches, the
  // signature does not.
  const TCertificate impostor = SelfSignedRoot("/CN=Chain Root");
  const TCertificate unrelated = SelfSignedRoot("/CN=Unrelated");
  // An RSA root signs a P-384 leaf with SHA-384, so the check must allow the chain's key type to
  // change from one certificate to the next.
  const TCertificate rsaRoot = SelfSignedRoot("/CN=RSA Root", TTestKey::SharedRSA());
  const TCertificate rsaLeaf = TCertificateBuilder()
                                   .IssuedBy(rsaRoot)
                                   .Key(TTestKey::P384())
                                   .SignatureDigest("SHA384")
                                   .Build();

  // Each case lists the trusted roots, the leaf DER, the untrusted intermediates and the expected
  // answer.
  struct TCase {
    const char* Name;
    TBytesList Roots;
    TBytes Leaf;
    TBytesList Intermediates;
    bool Expected;
  } cases[] = {
      {"own root", {Root->DER()}, leaf.DER(), {}, true},
      {"own root among others", {unrelated.DER(), Root->DER()}, leaf.DER(), {}, true},
      {"unrelated root", {unrelated.DER()}, leaf.DER(), {}, false},
      {"same name, other key", {impostor.DER()}, leaf.DER(), {}, false},
      {"empty roots", {}, leaf.DER(), {}, false},
      {"expired leaf", {Root->DER()}, expired.DER(), {}, false},
      {"leaf not yet valid", {Root->DER()}, notYetValid.DER(), {}, false},
      {"through intermediate", {Root->DER()}, viaIntermediate.DER(), {Intermediate->DER()}, true},
      {"intermediate missing", {Root->DER()}, viaIntermediate.DER(), {}, false},
      {"intermediate as only root", {Intermediate->DER()}, viaIntermediate.DER(), {}, false},
      {"RSA root, P-384 leaf", {rsaRoot.DER()}, rsaLeaf.DER(), {}, true},
      {"leaf that does not parse", {Root->DER()}, RandomBytes(80, 5), {}, false},
      {"empty leaf", {Root->DER()}, {}, {}, false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(VerifyCertificateChain(c.Roots, c.Leaf, c.Intermediates), c.Expected) << c.Name;
    // Every case, failing ones included, must leave OpenSSL's error queue empty.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.Name << " left an OpenSSL error queued";
  }
}

// The attestation trust step: the metadata's certificates are the only
// anchors, an intermediate among them included; whatever the statement
// brings is an untrusted link at most.
TEST_F(VerifyCertificateChainTest, ToAnchorsTakesOnlyTheGivenAnchors) {
  const TCertificate viaIntermediate = IssueLeaf(*Intermediate, "/CN=Leaf 2");
  // selfMade has the real root's subject but a different key, so the leaf it signs looks as if the
  // real root had issued it.
  const TCertificate selfMade = SelfSignedRoot("/CN=Chain Root");
  // forged names selfMade as its issuer. Its chain can only be completed by the sender's own
  // self-signed certificate, which is never an anchor.
  const TCertificate forged = IssueLeaf(selfMade, "/CN=Forged");
  const TCertificate expired = TCertificateBuilder().IssuedBy(*Intermediate).Expired().Build();
  struct TCase {
    const char* Name;
    TBytesList Anchors;
    TBytes Leaf;
    TBytesList Intermediates;
    bool Expected;
  } cases[] = {
      {"root anchor, intermediate sent", {Root->DER()}, viaIntermediate.DER(), {Intermediate->DER()}, true},
      {"root anchor, root sent too", {Root->DER()}, viaIntermediate.DER(), {Intermediate->DER(), Root->DER()}, true},
      {"intermediate as anchor", {Intermediate->DER()}, viaIntermediate.DER(), {}, true},
      {"intermediate missing", {Root->DER()}, viaIntermediate.DER(), {}, false},
      {"self-signed root sent, not an anchor", {Intermediate->DER()}, forged.DER(), {selfMade.DER()}, false},
      {"only the sender's root", {}, forged.DER(), {selfMade.DER()}, false},
      {"expired leaf", {Root->DER()}, expired.DER(), {Intermediate->DER()}, false},
  };
  // A true answer needs a path from the leaf to one of the given anchors. Intermediates only fill
  // gaps in that path, and a root sent among them is ignored as a trust source.
  for (const TCase& c : cases) {
    EXPECT_EQ(VerifyCertificateChainToAnchors(c.Anchors, c.Leaf, c.Intermediates), c.Expected) << c.Name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.Name << " left an OpenSSL error queued";
  }
  // The plain check keeps demanding a self-signed root.
  EXPECT_FALSE(VerifyCertificateChain({Intermediate->DER()}, viaIntermediate.DER(), {}));
}

TEST(GetCertificateKeyIdentifier, Sha1OfThePublicKeyBits) {
  const TTestKey key = TTestKey::P256();
  const TCertificate certificate = TCertificateBuilder().Key(key).Build();
  // The expected identifier is hashed over the uncompressed point: 0x04 followed by X and Y at
  // full width, 1 + 32 + 32 = 65 bytes for P-256.
  TBytes point{0x04};
  const TBytes x = key.X(), y = key.Y();
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  std::string expected;
  // Each digest byte becomes two lowercase hex digits, high nibble first, so SHA-1's 20 bytes give
  // 40 characters.
  for (std::uint8_t b : testpki::Digest("SHA1", point)) {
    static const char* kHex = "0123456789abcdef";
    expected += kHex[b >> 4];
    expected += kHex[b & 15];
  }
  EXPECT_EQ(GetCertificateKeyIdentifier(certificate.DER()), expected);
  // Bytes that do not parse as a certificate give an empty string rather than an exception.
  EXPECT_EQ(GetCertificateKeyIdentifier(RandomBytes(40, 3)), "");
}

// An optional fourth argument takes the place of the current time when validity is checked.
TEST_F(VerifyCertificateChainTest, VerificationTimeSetting) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const TCertificate expired = TCertificateBuilder().IssuedBy(*Root).Expired().Build();
  const TCertificate leaf = IssueLeaf(*Root, "/CN=Leaf");
  // The expired leaf was valid 10 days ago; the root too.
  EXPECT_TRUE(VerifyCertificateChain({Root->DER()}, expired.DER(), {}, now - hours(24 * 10)));
  EXPECT_FALSE(VerifyCertificateChain({Root->DER()}, expired.DER(), {}, now));
  // The good leaf is not valid in two years, nor before it was issued.
  EXPECT_TRUE(VerifyCertificateChain({Root->DER()}, leaf.DER(), {}, now + hours(24)));
  EXPECT_FALSE(VerifyCertificateChain({Root->DER()}, leaf.DER(), {}, now + hours(24 * 730)));
  EXPECT_FALSE(VerifyCertificateChain({Root->DER()}, leaf.DER(), {}, now - hours(24 * 3)));
}

TEST_F(VerifyCertificateChainTest, CorruptRootOrIntermediateRaises) {
  const TCertificate leaf = IssueLeaf(*Root, "/CN=Leaf");
  const TBytes corrupt = RandomBytes(100, 9);
  // A corrupt root raises the store's message, so roots go through the same path as
  // CreateTrustedRootStore.
  EXPECT_THAT([&] { VerifyCertificateChain({Root->DER(), corrupt}, leaf.DER(), {}); },
              ThrowsMessage<EqrvError>(StrEq("Failed to add trusted root certificate to Store.")));
  // A corrupt intermediate raises the stack's message, so intermediates go through the same path
  // as CreateCertificateStack.
  EXPECT_THAT([&] { VerifyCertificateChain({Root->DER()}, leaf.DER(), {corrupt}); },
              ThrowsMessage<EqrvError>(StrEq("Failed to push certificate onto the oStack.")));
}

}  // namespace
}  // namespace qrv
