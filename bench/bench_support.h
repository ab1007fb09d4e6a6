// Shared set-up of the in-process benchmarks: an engine whose metadata client
// reads a BLOB file in a temporary folder (never the network), a metadata
// BLOB of realistic size, enrolment of a software authenticator, and thread
// CPU time for timing single calls on a shared machine.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AttestationGenerator.h"
#include "SoftAuthenticator.h"
#include "TestPKI.h"
#include "qrvJSON.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_MDS.h"
#include "qrvWebAuthn_Server.h"

namespace qrv::bench {

// CPU seconds used by the calling thread. Other processes on the machine do
// not count, so figures stay comparable on a loaded host.
inline double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Resident set size of this process in KiB (VmRSS).
inline long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// One attestation generator for the whole program, so every registration
// chains to the roots listed in the BLOBs below.
inline test::TAttestationGenerator& Generator() {
  static test::TAttestationGenerator generator;
  return generator;
}

// The generator's six authenticator models only (a few kilobytes).
inline const std::string& TinyBlob() {
  static const std::string blob = test::TAttestationGenerator::MetadataBlob(Generator().MetadataEntries());
  return blob;
}

// About the size of the public service's BLOB: the generator's models after
// `fillers` other models with random AAGUIDs, each listing one or two root
// certificates (an RSA-2048 and a P-256 one, like many real entries).
inline const std::string& LargeBlob(int fillers = 2450) {
  static const std::string blob = [fillers] {
    using namespace test;
    std::vector<TCertificate> roots;
    for (int i = 0; i < 4; ++i) {
      TCertSpec spec;
      spec.Subject = {{"C", "US"}, {"O", "Filler Vendor " + std::to_string(i)}, {"CN", "Filler Root CA"}};
      spec.IsCA = true;
      spec.Key = (i % 2 == 0) ? TKey::SharedRSA() : TKey::P256();
      roots.push_back(BuildCertificate(spec, nullptr));
    }
    std::vector<TMetadataEntry> entries;
    for (int i = 0; i < fillers; ++i) {
      TMetadataEntry e;
      const TBytes id = RandomBytes(16);
      static const char* digits = "0123456789ABCDEF";
      for (std::uint8_t b : id) {
        e.AaguidHex += digits[b >> 4];
        e.AaguidHex += digits[b & 15];
      }
      e.AttestationTypes = {i % 3 == 0 ? "attca" : "basic_full"};
      e.RootCertificates.push_back(roots[static_cast<std::size_t>(i) % 4].DER());
      if (i % 2 == 0) e.RootCertificates.push_back(roots[static_cast<std::size_t>(i + 1) % 4].DER());
      entries.push_back(std::move(e));
    }
    for (const auto& e : Generator().MetadataEntries()) entries.push_back(e);
    return TAttestationGenerator::MetadataBlob(entries);
  }();
  return blob;
}

// An engine whose metadata lookups read `blob` from a file in a temporary
// folder; the download address is a closed loopback port.
class TBenchEngine {
 public:
  explicit TBenchEngine(const std::string& blob) {
    char tmpl[] = "/tmp/qrv_bench_XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    FDir = tmpl;
    FSaved = TqrvWebAuthn_MDS::GetDefaults();
    TqrvWebAuthn_MDS::TDefaults d;
    d.Filename = (std::filesystem::path(FDir) / "blob.jwt").string();
    d.URL = "https://127.0.0.1:9/never";
    d.ConnectTimeoutMs = 1000;
    d.TimeoutMs = 1000;
    // The generator's BLOBs are signed by its metadata PKI, checked as a
    // real BLOB is.
    d.TrustAnchorFile = (std::filesystem::path(FDir) / "anchor.pem").string();
    std::ofstream(d.TrustAnchorFile, std::ios::binary) << test::TAttestationGenerator::MetadataRoot().PEM();
    TqrvWebAuthn_MDS::SetDefaults(d);
    std::ofstream(d.Filename, std::ios::binary) << blob;
    TqrvWebAuthn_MDS::ClearCache();
    TqrvWSWebAuthn_Options options;
    options.SetAlgorithms({waunalgES256, waunalgES384, waunalgES512, waunalgRS256});
    Engine.SetWebAuthnOptions(options);
  }
  ~TBenchEngine() {
    TqrvWebAuthn_MDS::SetDefaults(FSaved);
    TqrvWebAuthn_MDS::ClearCache();
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
  TBenchEngine(const TBenchEngine&) = delete;
  TBenchEngine& operator=(const TBenchEngine&) = delete;

  std::string RegistrationOptions(const std::string& body = R"({"username":"alice","algorithms":[]})") {
    std::string result;
    Engine.GetRegistrationOptionsResponse(body, result);
    return result;
  }
  std::string AuthenticationOptions(const std::string& body = R"({"username":"alice"})") {
    std::string result;
    Engine.GetAuthenticationOptionsResponse(body, result);
    return result;
  }
  static std::string Challenge(const std::string& optionsJSON) {
    TqrvJSON doc(optionsJSON);
    IqrvObjectJSON node = doc.Node("challenge");
    if (!node) throw std::runtime_error("no challenge in " + optionsJSON);
    return node->Value();
  }

  // Registers the software authenticator ("none" attestation) and adds the
  // credential to the engine's store; returns the record.
  TqrvWebAuthn_CredentialRecord Enrol(const softauth::SoftAuthenticator& authenticator,
                                      const std::string& username = "alice") {
    TqrvWebAuthn_CredentialRecord record;
    bool got = false;
    Engine.OnWebAuthnRegistrationSuccessful = [&](TqrvWebAuthn_Server*, TqrvWebAuthn_Registration&,
                                                  TqrvWebAuthn_CredentialRecord& r, bool&) {
      record.Assign(r);
      got = true;
    };
    const std::string challenge = Challenge(RegistrationOptions("{\"username\":\"" + username + "\"}"));
    std::string result;
    Engine.ValidateRegistrationOptions(authenticator.RegistrationResponse(challenge), result);
    Engine.OnWebAuthnRegistrationSuccessful = nullptr;
    if (!got) throw std::runtime_error("enrolment failed: " + result);
    Engine.AddCredential(record);
    return record;
  }

  TqrvWebAuthn_Server Engine;

 private:
  std::string FDir;
  TqrvWebAuthn_MDS::TDefaults FSaved;
};

}  // namespace qrv::bench
