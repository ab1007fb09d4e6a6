// Shared set-up of the attestation tests: an engine whose metadata client
// reads a BLOB written by the test (never the network), and helpers that run
// one whole registration ceremony for a generated attestation.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "AttestationGenerator.h"
#include "qrvJSON.h"
#include "qrvWebAuthn_Attestation_Checks.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_MDS.h"
#include "qrvWebAuthn_Server.h"

namespace qrv::test {

// The engine with its metadata lookups pointed at a local BLOB file; the
// download address is a closed loopback port, so a missing file fails fast
// instead of reaching out.
// The test metadata PKI's root as a PEM file (one per process): the anchor
// the generator's BLOBs are verified with.
inline std::string MetadataAnchorFile() {
  static const std::string path = [] {
    const std::string file = (std::filesystem::path(::testing::TempDir()) /
                              ("qrv_metadata_anchor_" + std::to_string(::getpid()) + ".pem"))
                                 .string();
    std::ofstream(file, std::ios::binary) << TAttestationGenerator::MetadataRoot().PEM();
    return file;
  }();
  return path;
}

class TAttestationTestServer : public TqrvWebAuthn_Server {
 public:
  std::string BlobFile;

  // Exposed for the tests that call it on its own.
  using TqrvWebAuthn_Server::DoValidateAttestation_None;

 protected:
  std::unique_ptr<TqrvWebAuthn_MDS> CreateMetadataClient() override {
    auto client = std::make_unique<TqrvWebAuthn_MDS>();
    client->SetFilename(BlobFile);
    client->SetTrustAnchorFile(MetadataAnchorFile());
    client->SetURL("https://127.0.0.1:9/blob.jwt");
    client->SetConnectTimeoutMs(2000);
    client->SetTimeoutMs(2000);
    return client;
  }
};

class AttestationTest : public ::testing::Test {
 protected:
  // One generator (and so one set of roots) for the whole program: building
  // roots is cheap, but every test then agrees with the same BLOB.
  static TAttestationGenerator& Generator() {
    static TAttestationGenerator generator;
    return generator;
  }

  void SetUp() override {
    static std::atomic<int> counter{0};
    BlobPath = (std::filesystem::path(::testing::TempDir()) /
                ("qrv_attestation_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".jwt"))
                   .string();
    WriteBlob(Generator().MetadataBlob());
    Server.BlobFile = BlobPath;
    TqrvWSWebAuthn_Options options;
    options.SetAlgorithms({waunalgES256, waunalgES384, waunalgES512, waunalgRS256});
    Server.SetWebAuthnOptions(options);
    Server.OnWebAuthnRegistrationSuccessful = [this](TqrvWebAuthn_Server*, TqrvWebAuthn_Registration&,
                                                     TqrvWebAuthn_CredentialRecord& record, bool&) {
      LastRecordJSON = record.AsJSON();
      LastCredentialId = record.CredentialId;
    };
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(BlobPath, ignored);
  }

  void WriteBlob(const std::string& text) {
    std::ofstream out(BlobPath, std::ios::binary | std::ios::trunc);
    out << text;
  }

  void SetPolicy(const std::function<void(TqrvWSWebAuthnAttestation_Policy&)>& change) {
    TqrvWSWebAuthn_Options options;
    options.Assign(*Server.WebAuthnOptions());
    change(options.AttestationPolicy());
    Server.SetWebAuthnOptions(options);
  }

  // Asks the engine for creation options and answers them with a generated
  // registration; returns the engine's result. EdDSA is offered only when
  // the request lists it, so the request does (with ES256) for an EdDSA key.
  std::string Register(EAttFormat format, const TRegistrationHooks& hooks = {}) {
    std::string options;
    Server.GetRegistrationOptionsResponse(hooks.CredentialAlg == -8 ? R"({"username":"alice","algorithms":["eddsa","es256"]})"
                                                                    : R"({"username":"alice"})",
                                          options);
    TqrvJSON doc(options);
    auto challenge = doc.Node("challenge");
    if (!challenge) throw std::runtime_error("no challenge in " + options);
    Last = Generator().Build(format, challenge->Value(), hooks);
    std::string result;
    Server.ValidateRegistrationOptions(Last.RequestJSON, result);
    return result;
  }

  // The registration's failure message, or "<registered>".
  std::string RegistrationError(EAttFormat format, const TRegistrationHooks& hooks = {}) {
    try {
      Register(format, hooks);
    } catch (const EqrvError& e) {
      return e.what();
    }
    return "<registered>";
  }

  TAttestationTestServer Server;
  std::string BlobPath;
  TGeneratedRegistration Last;
  std::string LastRecordJSON;
  std::string LastCredentialId;
};

inline const char* kVerifiedOk = "{\"verified\": \"ok\"}";

}  // namespace qrv::test
