// The TestPKI fixture library itself: what other suites rely on.
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include "TestPKI.h"
#include "qrvBase64.h"
#include "qrvSSL_Helpers.h"

namespace qrv {
namespace {

using namespace testpki;

// Each expectation is a worked DER encoding: 128 gets a leading 0x00 so its high bit does not read
// as negative, and -129 is two's complement 0xFF7F. Tag 702 exceeds 30, so it takes the high-tag
// form: 0xBF is context class, constructed, 0x1F, then 702 = 5*128+62 gives 0x85 0x3E.
TEST(TestPKI, DERBuildingBlocks) {
  EXPECT_EQ(der::Integer(0), (TBytes{0x02, 0x01, 0x00}));
  EXPECT_EQ(der::Integer(127), (TBytes{0x02, 0x01, 0x7F}));
  EXPECT_EQ(der::Integer(128), (TBytes{0x02, 0x02, 0x00, 0x80}));
  EXPECT_EQ(der::Integer(-1), (TBytes{0x02, 0x01, 0xFF}));
  EXPECT_EQ(der::Integer(-129), (TBytes{0x02, 0x02, 0xFF, 0x7F}));
  EXPECT_EQ(der::OID("2.5.29.19"), (TBytes{0x06, 0x03, 0x55, 0x1D, 0x13}));
  EXPECT_EQ(der::Context(702, der::Integer(0)), (TBytes{0xBF, 0x85, 0x3E, 0x03, 0x02, 0x01, 0x00}));
  // Passing false makes the tag primitive, giving 0x81 instead of 0xA1, with zero length.
  EXPECT_EQ(der::Context(1, {}, false), (TBytes{0x81, 0x00}));
  const TBytes longContent(200, 0xAA);
  const TBytes octets = der::OctetString(longContent);
  // 200 exceeds 127, so the length takes the long form: 0x81 announces one length byte, 0xC8 =
  // 200.
  EXPECT_EQ(TBytes(octets.begin(), octets.begin() + 3), (TBytes{0x04, 0x81, 0xC8}));
  EXPECT_EQ(der::Sequence({der::Null(), der::Boolean(true)}),
            (TBytes{0x30, 0x05, 0x05, 0x00, 0x01, 0x01, 0xFF}));
}

TEST(TestPKI, KeysAndTheirCOSEForms) {
  const TTestKey p256 = TTestKey::P256();
  EXPECT_TRUE(p256.IsEC());
  EXPECT_EQ(p256.X().size(), 32u);
  // The P256 fixture's X has a non-zero first byte, unlike ECWithLeadingZeroX on 124, whose X must
  // keep its zero rather than shrink below the field size.
  EXPECT_NE(p256.X()[0], 0);
  EXPECT_EQ(TTestKey::P521().Y().size(), 66u);
  EXPECT_EQ(p256.COSEKeyJSON(), "{\"1\":2,\"3\":-7,\"-1\":1,\"-2\":\"" + Base64URLEncode(p256.X()) +
                                    "\",\"-3\":\"" + Base64URLEncode(p256.Y()) + "\"}");
  const TBytes cbor = p256.COSEKeyCBOR();
  // CBOR map of 5 entries: kty 2, alg -7 (0x26), crv (-1 as 0x20) 1, then key -2 (0x21) with a
  // 32-byte byte string (0x58 0x20).
  const TBytes head = {0xA5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20};
  EXPECT_EQ(TBytes(cbor.begin(), cbor.begin() + 10), head);
  // Header, X, then the three-byte head for key -3 and Y.
  EXPECT_EQ(cbor.size(), 10u + 32 + 3 + 32);

  const TTestKey rsa = TTestKey::SharedRSA();
  EXPECT_TRUE(rsa.IsRSA());
  EXPECT_EQ(rsa.E(), (TBytes{1, 0, 1}));
  EXPECT_EQ(rsa.N().size(), 256u);
  // The algorithm is passed explicitly here; without it the CBOR form on 121 writes -257.
  EXPECT_EQ(rsa.COSEKeyJSON(-65535), "{\"1\":3,\"3\":-65535,\"-1\":\"" + Base64URLEncode(rsa.N()) +
                                         "\",\"-2\":\"AQAB\"}");
  const TBytes rsaCbor = rsa.COSEKeyCBOR();
  // 0x39 0x01 0x00 encodes -(256+1) = -257, and 0x59 starts a byte string with a two-byte length,
  // needed for the 256-byte modulus.
  EXPECT_EQ(TBytes(rsaCbor.begin(), rsaCbor.begin() + 9),
            (TBytes{0xA4, 0x01, 0x03, 0x03, 0x39, 0x01, 0x00, 0x20, 0x59}));
  // SharedRSA hands back the same underlying key object on every call.
  EXPECT_EQ(TTestKey::SharedRSA().Get(), rsa.Get());
  EXPECT_EQ(TTestKey::ECWithLeadingZeroX(TKeyKind::P384).X()[0], 0);

  // Ed25519: an OKP key (crv 6, x only) that signs the message itself.
  const TTestKey ed = TTestKey::Ed25519();
  EXPECT_TRUE(ed.IsEd25519());
  EXPECT_FALSE(ed.IsEC());
  EXPECT_EQ(ed.X().size(), 32u);
  EXPECT_TRUE(ed.Y().empty());
  EXPECT_EQ(ed.COSEKeyJSON(), "{\"1\":1,\"3\":-8,\"-1\":6,\"-2\":\"" + Base64URLEncode(ed.X()) + "\"}");
  const TBytes edCbor = ed.COSEKeyCBOR();
  // Map of 4 entries: kty 1, alg -8 (0x27), crv 6, and the 32-byte x; there is no y entry.
  EXPECT_EQ(TBytes(edCbor.begin(), edCbor.begin() + 10),
            (TBytes{0xA4, 0x01, 0x01, 0x03, 0x27, 0x20, 0x06, 0x21, 0x58, 0x20}));
  EXPECT_EQ(edCbor.size(), 10u + 32);
  const TBytes message = BytesOf("message");
  const TBytes signature = ed.Sign(message, "SHA512");  // the digest name is ignored
  EXPECT_EQ(signature.size(), 64u);
  TEVPMDCtxPtr md(EVP_MD_CTX_new());
  // The digest is null and the one-shot EVP_DigestVerify is used, as OpenSSL requires for Ed25519.
  ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, ed.Get()), 1);
  EXPECT_EQ(EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()), 1);
  // Adopt takes ownership of a duplicate and derives the kind from the key itself.
  EXPECT_EQ(TTestKey::Adopt(EVP_PKEY_dup(ed.Get())).Kind(), TKeyKind::Ed25519);
}

TEST(TestPKI, CertificateBuilderWritesWhatItIsTold) {
  const TCertificate root = SelfSignedRoot("/C=US/O=Test/CN=Root", TTestKey::P384());
  const TCertificate leaf =
      TCertificateBuilder()
          .Subject("/C=DE/O=Maker/OU=Authenticator Attestation/CN=Leaf")
          .IssuedBy(root)
          .Serial(77)
          .ExtendedKeyUsage({"2.23.133.8.3"})
          .SubjectAltNameDirectory({{"2.23.133.2.1", "id:FFFFF1D0"}, {"2.23.133.2.2", "NPCT6xx"}})
          .Extension("1.3.6.1.4.1.45724.1.1.4", der::OctetString(TBytes(16, 0x42)))
          .SignatureDigest("SHA384")
          .Build();
  TX509Ptr x = ParsePEMCertificate(BytesOf(leaf.PEM()));
  ASSERT_TRUE(x);
  EXPECT_EQ(leaf.Subject(), "/C=DE/O=Maker/OU=Authenticator Attestation/CN=Leaf");
  EXPECT_EQ(GetCertificateIssuer(x.get()), "/C=US/O=Test/CN=Root");
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())), 77);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA384);
  EXPECT_EQ(X509_verify(x.get(), root.Key().Get()), 1);
  // The builder was given no basic-constraints extension, so none is reported.
  EXPECT_EQ(GetCertificateBasicConstraintsCA(x.get()), std::nullopt);

  TExtendedKeyUsagePtr eku(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(x.get(), NID_ext_key_usage, nullptr, nullptr)));
  ASSERT_TRUE(eku);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku.get()), 1);
  char oid[64];
  OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(eku.get(), 0), 1);
  EXPECT_STREQ(oid, "2.23.133.8.3");

  TGeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_TRUE(names);
  ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), 0);
  ASSERT_EQ(name->type, GEN_DIRNAME);
  // Both directory attributes sit in a single directory name rather than in separate names.
  EXPECT_EQ(X509_NAME_entry_count(name->d.directoryName), 2);

  const TBytes aaguid = GetCertificateExtensionValue(
      GetCertificateExtensionByOID(x.get(), "1.3.6.1.4.1.45724.1.1.4"));
  // The returned value is the exact DER the builder was handed, octet-string wrapper included.
  EXPECT_EQ(aaguid, der::OctetString(TBytes(16, 0x42)));
}

TEST(TestPKI, SignaturesVerifyWithOpenSSL) {
  const TBytes data = BytesOf("to be signed");
  // Ed25519 is left out because it signs the message itself and ignores the digest name.
  for (const TTestKey& key : {TTestKey::P256(), TTestKey::P521(), TTestKey::SharedRSA()}) {
    for (const char* digest : {"SHA1", "SHA256", "SHA512"}) {
      const TBytes signature = key.Sign(data, digest);
      TEVPMDCtxPtr context(EVP_MD_CTX_new());
      // Verification uses the same named digest, so a scheme or digest mismatch in Sign shows up
      // as a failure here.
      ASSERT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, EVP_get_digestbyname(digest), nullptr,
                                     key.Get()),
                1);
      EXPECT_EQ(EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(),
                                 data.size()),
                1)
          << digest;
      // Sign == SignDigest of the digest (same scheme, same digest).
      const TBytes viaDigest = key.SignDigest(Digest(digest, data), digest);
      TEVPMDCtxPtr again(EVP_MD_CTX_new());
      EVP_DigestVerifyInit(again.get(), nullptr, EVP_get_digestbyname(digest), nullptr, key.Get());
      EXPECT_EQ(EVP_DigestVerify(again.get(), viaDigest.data(), viaDigest.size(), data.data(),
                                 data.size()),
                1)
          << digest;
    }
  }
}

}  // namespace
}  // namespace qrv
