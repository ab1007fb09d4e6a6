// The routines keep no state: threads verifying at once see only their own
// answers and their own OpenSSL error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TestPKI.h"
#include "qrvWebAuthn_Helpers.h"

namespace qrv {
namespace {

using namespace testpki;

TEST(CryptoThreads, ParallelVerificationsKeepTheirOwnAnswersAndMessages) {
  const TTestKey ec = TTestKey::P256();
  const TTestKey rsa = TTestKey::SharedRSA();
  const TCertificate root = SelfSignedRoot("/CN=Threads Root");
  const TCertificate leaf = IssueLeaf(root, "/CN=Threads Leaf");
  const TBytes digest = Digest("SHA256", BytesOf("threads"));
  const TBytes ecSignature = ec.SignDigest(digest);
  const TBytes rsaSignature = rsa.SignDigest(digest, "SHA256");
  TBytes badRsa = rsaSignature;
  badRsa.back() ^= 1;
  const std::string ecCose = ec.COSEKeyJSON();
  // The message each failing call must give, taken on this thread first.
  auto messageOf = [&](int nid, const TBytes& signature) -> std::string {
    try {
      RSAVerifyDigest(nid, rsa.Get(), digest, signature);
    } catch (const EqrvError& error) {
      return error.what();
    }
    return "verified";
  };
  const std::string messages[2] = {messageOf(NID_sha256, badRsa),
                                   messageOf(NID_sha384, rsaSignature)};
  ASSERT_NE(messages[0], messages[1]);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        TEVPPKeyPtr key = ECPublicKeyFromCOSE(ecCose);
        if (!key || !ECDSAVerifyDigest(key.get(), digest, ecSignature)) ++wrong;
        if (ParsePEMCertificate(BytesOf("garbage"))) ++wrong;
        if (!VerifyCertificateChain({root.DER()}, leaf.DER(), {})) ++wrong;
        try {
          // Odd threads use a digest NID the signature was not made with.
          RSAVerifyDigest(t % 2 ? NID_sha384 : NID_sha256, rsa.Get(), digest,
                          t % 2 ? rsaSignature : badRsa);
          ++wrong;
        } catch (const EqrvError& error) {
          if (error.what() != messages[t % 2]) ++wrong;
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qrv
