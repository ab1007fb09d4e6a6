// In-process engine benchmarks, one thread:
//  - assertion verification (ES256, RS256, EdDSA) on a prepared pending
//    authentication with a fresh challenge every iteration, with 1 and with
//    100,000 credentials stored, next to OpenSSL's own EVP_DigestVerify rate
//    for the same primitive;
//  - registration verification per attestation format with a metadata BLOB
//    of the public service's size and with a tiny one;
//  - decoding alone (CBOR attestation object, JSON request bodies).
//
// Timed figures are the calling thread's CPU time (manual time for the
// ceremony steps, whose set-up per iteration is not counted), so they stay
// comparable when other processes share the machine. A summary of the
// target ratios is printed after the run.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "bench_support.h"
#include "qrvBase64.h"
#include "qrvWebAuthn_Helpers.h"

using namespace qrv;
using namespace qrv::bench;
using qrv::softauth::AssertionSpec;
using qrv::softauth::SoftAuthenticator;
using qrv::test::EAttFormat;

namespace {

// ---- OpenSSL's own rate ------------------------------------------------------------------

struct TPKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct TMdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// authenticatorData (37 bytes) || clientDataHash (32 bytes), as an assertion signs.
TBytes SignedDataSample() {
  TBytes data = test::RandomBytes(37);
  const TBytes hash = test::RandomBytes(32);
  data.insert(data.end(), hash.begin(), hash.end());
  return data;
}

// EVP_DigestVerifyInit + EVP_DigestVerify with a public key already parsed:
// what one verification costs OpenSSL itself (SHA-256 for ECDSA and RSA, no
// digest for Ed25519, which hashes the message itself).
void RawDigestVerify(benchmark::State& state, const testpki::TTestKey& key) {
  const EVP_MD* md = key.IsEd25519() ? nullptr : EVP_sha256();
  const TBytes data = SignedDataSample();
  const TBytes sig = key.Sign(data, "SHA256");
  const TBytes spki = key.PublicKeyDER();
  const unsigned char* p = spki.data();
  std::unique_ptr<EVP_PKEY, TPKeyFree> pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!pub) {
    state.SkipWithError("d2i_PUBKEY failed");
    return;
  }
  for (auto _ : state) {
    std::unique_ptr<EVP_MD_CTX, TMdCtxFree> ctx(EVP_MD_CTX_new());
    int ok = EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pub.get()) == 1 &&
             EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
}

void BM_Raw_EVP_DigestVerify_P256(benchmark::State& state) { RawDigestVerify(state, testpki::TTestKey::P256()); }
void BM_Raw_EVP_DigestVerify_RSA2048(benchmark::State& state) {
  RawDigestVerify(state, testpki::TTestKey::SharedRSA());
}
void BM_Raw_EVP_DigestVerify_Ed25519(benchmark::State& state) {
  RawDigestVerify(state, testpki::TTestKey::Ed25519());
}

// Key import from coordinates (as from a COSE key) plus verification, with
// the full public-key check (which multiplies the point by the group order)
// or the quick one (range, on the curve, not infinity; enough for curves of
// cofactor 1 such as P-256): how much of an assertion's cost the check takes.
void ImportAndVerify(benchmark::State& state, bool fullCheck) {
  const testpki::TTestKey key = testpki::TTestKey::P256();
  const TBytes data = SignedDataSample();
  const TBytes sig = key.Sign(data, "SHA256");
  TBytes point{0x04};
  const TBytes x = key.X(), y = key.Y();
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  for (auto _ : state) {
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pub = nullptr;
    bool ok = EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &pub, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX* check = ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr) : nullptr;
    ok = ok && check && (fullCheck ? EVP_PKEY_public_check(check) : EVP_PKEY_public_check_quick(check)) == 1;
    std::unique_ptr<EVP_MD_CTX, TMdCtxFree> md(EVP_MD_CTX_new());
    ok = ok && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pub) == 1 &&
         EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(check);
    EVP_PKEY_free(pub);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    if (!ok) state.SkipWithError("import or verification failed");
  }
}

// The engine's signature step alone: COSE key JSON to an OpenSSL key, then
// the verification of a digest. `importOnce`: the key is imported before the
// loop (what an assertion of a known credential costs in signature work);
// otherwise on every call, as a one-off verification does.
void CoseVerify(benchmark::State& state, const testpki::TTestKey& key, TqrvWebAuthnAlgorithm algorithm,
                bool importOnce) {
  const TBytes data = SignedDataSample();
  const TBytes sig = key.Sign(data, "SHA256");
  const std::string cose = key.COSEKeyJSON();
  const TqrvCOSEPublicKey imported(algorithm, cose);
  for (auto _ : state) {
    const TBytes digest = GetAlgorithmDigest(algorithm, data);
    const bool ok = importOnce ? imported.Verify(digest, sig) : VerifySignatureWithCOSEKey(algorithm, cose, digest, sig);
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
}

// ---- Assertion verification ----------------------------------------------------------------

// range(0): credentials stored, the verified one included (the others
// belong to other users and have their own ids); range(1): pending
// authentications held besides the one verified (they answer options
// requests that were never verified).
void Assertion(benchmark::State& state, std::int64_t coseAlg) {
  TBenchEngine env(TinyBlob());
  if (coseAlg == -8) {
    // Enrolment asks for the default list, so EdDSA joins it here.
    TqrvWSWebAuthn_Options options;
    options.Assign(*env.Engine.WebAuthnOptions());
    TqrvWebAuthnAlgorithms algorithms = options.Algorithms();
    algorithms.insert(waunalgEdDSA);
    options.SetAlgorithms(algorithms);
    env.Engine.SetWebAuthnOptions(options);
  }
  SoftAuthenticator authenticator(coseAlg);
  const TqrvWebAuthn_CredentialRecord record = env.Enrol(authenticator);
  for (std::int64_t i = 1; i < state.range(0); ++i) {
    TqrvWebAuthn_CredentialRecord other;
    other.Assign(record);
    other.CredentialId = Base64URLEncode(test::RandomBytes(16));
    other.UserId = BytesToHex(test::RandomBytes(16));
    other.Username = "user" + std::to_string(i);
    env.Engine.AddCredential(other);
  }
  for (std::int64_t i = 0; i < state.range(1); ++i) env.AuthenticationOptions();

  AssertionSpec spec;
  spec.UserHandle = record.UserId;
  std::uint32_t counter = 0;
  std::string result;
  for (auto _ : state) {
    const std::string challenge = TBenchEngine::Challenge(env.AuthenticationOptions());
    spec.SignCount = ++counter;
    const std::string body = authenticator.AssertionResponse(challenge, spec);
    const double t0 = ThreadCpuSeconds();
    env.Engine.ValidateAuthenticationOptions(body, result);
    state.SetIterationTime(ThreadCpuSeconds() - t0);
    // Keeps the store at its starting size (verified records otherwise stay
    // until they are swept, a minute or more later).
    env.Engine.GetAuthentications().DeleteItem(challenge);
  }
  if (result != "{\"verified\": \"ok\"}") state.SkipWithError(("unexpected answer: " + result).c_str());
}
void BM_Assertion_ES256(benchmark::State& state) { Assertion(state, -7); }
void BM_Assertion_RS256(benchmark::State& state) { Assertion(state, -257); }
void BM_Assertion_EdDSA(benchmark::State& state) { Assertion(state, -8); }

// ---- Registration verification --------------------------------------------------------------

void Registration(benchmark::State& state, EAttFormat format, bool largeBlob) {
  TBenchEngine env(largeBlob ? LargeBlob() : TinyBlob());
  auto& generator = Generator();
  std::string result;
  // One registration first, so the BLOB's index is built before timing (its
  // one-off cost is BM_Metadata_IndexBuild).
  {
    const std::string challenge = TBenchEngine::Challenge(env.RegistrationOptions());
    env.Engine.ValidateRegistrationOptions(generator.Build(format, challenge).RequestJSON, result);
    env.Engine.GetRegistrations().DeleteItem(challenge);
  }
  for (auto _ : state) {
    const std::string challenge = TBenchEngine::Challenge(env.RegistrationOptions());
    const std::string body = generator.Build(format, challenge).RequestJSON;
    const double t0 = ThreadCpuSeconds();
    env.Engine.ValidateRegistrationOptions(body, result);
    state.SetIterationTime(ThreadCpuSeconds() - t0);
    env.Engine.GetRegistrations().DeleteItem(challenge);
  }
  if (result != "{\"verified\": \"ok\"}") state.SkipWithError(("unexpected answer: " + result).c_str());
  state.counters["blob_bytes"] = static_cast<double>(largeBlob ? LargeBlob().size() : TinyBlob().size());
}

// The one-off cost of reading and indexing a BLOB (after it changed on disk).
void MetadataIndexBuild(benchmark::State& state, bool largeBlob) {
  TBenchEngine env(largeBlob ? LargeBlob() : TinyBlob());
  const std::string aaguid = Generator().AaguidOf(EAttFormat::PackedFull);
  for (auto _ : state) {
    TqrvWebAuthn_MDS::ClearCache();
    TqrvWebAuthn_MDS client;
    benchmark::DoNotOptimize(client.GetAuthenticatorAttestationTypes(aaguid));
  }
}
void BM_Metadata_IndexBuild_Tiny(benchmark::State& state) { MetadataIndexBuild(state, false); }
void BM_Metadata_IndexBuild_Large(benchmark::State& state) { MetadataIndexBuild(state, true); }

// ---- Options requests --------------------------------------------------------------------

// range(0): pending registrations already in the store.
void BM_RegistrationOptions(benchmark::State& state) {
  TBenchEngine env(TinyBlob());
  for (std::int64_t i = 0; i < state.range(0); ++i) env.RegistrationOptions();
  const std::string body = R"({"username":"alice","algorithms":[]})";
  std::string result;
  for (auto _ : state) {
    const double t0 = ThreadCpuSeconds();
    env.Engine.GetRegistrationOptionsResponse(body, result);
    state.SetIterationTime(ThreadCpuSeconds() - t0);
    env.Engine.GetRegistrations().DeleteItem(TBenchEngine::Challenge(result));
  }
}

// ---- Decoding alone ------------------------------------------------------------------------

void DecodeAttestationObject(benchmark::State& state, EAttFormat format) {
  const std::string text = Base64URLEncode(Generator().Build(format).AttestationObject);
  for (auto _ : state) {
    TqrvWebAuthn_AttestationObject object;
    object.ReadCBOR(text);
    benchmark::DoNotOptimize(object.Fmt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Decode_RegistrationOptionsRequestJSON(benchmark::State& state) {
  const std::string body =
      R"({"username":"alice@example.com","user_verification":"preferred","attestation":"direct",)"
      R"("attachment":"all","discoverable_credential":"preferred","algorithms":["es256","rs256"],"hints":[]})";
  for (auto _ : state) {
    TqrvWebAuthn_RegistrationOptions_Request request;
    request.ReadJSON(body);
    benchmark::DoNotOptimize(request.Username);
  }
}

void BM_Decode_AuthenticationVerifyRequestJSON(benchmark::State& state) {
  SoftAuthenticator authenticator(-7);
  AssertionSpec spec;
  spec.UserHandle = "0123456789abcdef0123456789abcdef";
  const std::string body = authenticator.AssertionResponse(TqrvWebAuthn_Server::NewChallenge(), spec);
  for (auto _ : state) {
    TqrvWebAuthn_AuthenticationVerify_Request request;
    request.ReadJSON(body);
    benchmark::DoNotOptimize(request.Id);
  }
}

// ---- Registration of the benchmarks ------------------------------------------------------

struct TFormat {
  const char* Name;
  EAttFormat Format;
  // The signature verifications the format needs with the generator's
  // certificates (all P-256 but the TPM's RSA attestation key): the
  // statement's signature, then one per link of the chain up to the root
  // (the root's own signature is not checked).
  int P256Verifications;
  int RSAVerifications;
};
const TFormat kFormats[] = {
    {"none", EAttFormat::None, 0, 0},
    {"packed_self", EAttFormat::PackedSelf, 1, 0},
    {"packed_full", EAttFormat::PackedFull, 3, 0},     // statement, leaf, intermediate
    {"fido_u2f", EAttFormat::FidoU2F, 2, 0},           // statement, leaf (issued by the root)
    {"tpm_rsa", EAttFormat::TpmRsa, 2, 1},             // statement (RSA), leaf, intermediate
    {"android_key", EAttFormat::AndroidKey, 3, 0},     // statement, leaf, intermediate
    {"apple", EAttFormat::Apple, 2, 0},                // no statement signature; leaf, intermediate
};

void RegisterAll() {
  benchmark::RegisterBenchmark("Raw_EVP_DigestVerify/P256", BM_Raw_EVP_DigestVerify_P256);
  benchmark::RegisterBenchmark("Raw_EVP_DigestVerify/RSA2048", BM_Raw_EVP_DigestVerify_RSA2048);
  benchmark::RegisterBenchmark("Raw_EVP_DigestVerify/Ed25519", BM_Raw_EVP_DigestVerify_Ed25519);
  benchmark::RegisterBenchmark("Raw_Import_FullCheck_Verify/P256", [](benchmark::State& s) { ImportAndVerify(s, true); });
  benchmark::RegisterBenchmark("Raw_Import_QuickCheck_Verify/P256", [](benchmark::State& s) { ImportAndVerify(s, false); });
  for (bool importOnce : {false, true})
    for (bool rsa : {false, true})
      benchmark::RegisterBenchmark(
          (std::string(importOnce ? "Helper_ImportedCOSEKey_Verify/" : "Helper_VerifySignatureWithCOSEKey/") +
           (rsa ? "RS256" : "ES256"))
              .c_str(),
          [rsa, importOnce](benchmark::State& s) {
            if (rsa) CoseVerify(s, testpki::TTestKey::SharedRSA(), waunalgRS256, importOnce);
            else CoseVerify(s, testpki::TTestKey::P256(), waunalgES256, importOnce);
          });
  benchmark::RegisterBenchmark("Assertion/ES256", BM_Assertion_ES256)
      ->ArgNames({"stored", "pending"})
      ->Args({1, 0})
      ->Args({100000, 0})
      ->Args({1, 10000})
      ->UseManualTime();
  benchmark::RegisterBenchmark("Assertion/RS256", BM_Assertion_RS256)
      ->ArgNames({"stored", "pending"})
      ->Args({1, 0})
      ->Args({100000, 0})
      ->UseManualTime();
  benchmark::RegisterBenchmark("Assertion/EdDSA", BM_Assertion_EdDSA)
      ->ArgNames({"stored", "pending"})
      ->Args({1, 0})
      ->Args({100000, 0})
      ->UseManualTime();
  benchmark::RegisterBenchmark("RegistrationOptions", BM_RegistrationOptions)->Arg(0)->Arg(10000)->UseManualTime();
  // Tiny BLOB first for every format, then the large one: the index cache
  // holds one file, so grouping keeps each group on its own BLOB.
  for (bool large : {false, true})
    for (const TFormat& f : kFormats) {
      const std::string name = std::string("Registration/") + f.Name + (large ? "/blob_large" : "/blob_tiny");
      const EAttFormat format = f.Format;
      benchmark::RegisterBenchmark(name.c_str(), [format, large](benchmark::State& s) {
        Registration(s, format, large);
      })->UseManualTime();
    }
  benchmark::RegisterBenchmark("Metadata_IndexBuild/blob_tiny", BM_Metadata_IndexBuild_Tiny);
  benchmark::RegisterBenchmark("Metadata_IndexBuild/blob_large", BM_Metadata_IndexBuild_Large)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Decode_AttestationObjectCBOR/none", [](benchmark::State& s) {
    DecodeAttestationObject(s, EAttFormat::None);
  });
  benchmark::RegisterBenchmark("Decode_AttestationObjectCBOR/packed_full", [](benchmark::State& s) {
    DecodeAttestationObject(s, EAttFormat::PackedFull);
  });
  benchmark::RegisterBenchmark("Decode_AttestationObjectCBOR/tpm_rsa", [](benchmark::State& s) {
    DecodeAttestationObject(s, EAttFormat::TpmRsa);
  });
  benchmark::RegisterBenchmark("Decode_RegistrationOptionsRequestJSON", BM_Decode_RegistrationOptionsRequestJSON);
  benchmark::RegisterBenchmark("Decode_AuthenticationVerifyRequestJSON", BM_Decode_AuthenticationVerifyRequestJSON);
}

// ---- Summary of the targets ------------------------------------------------------------------

// Console output as usual, plus the per-iteration time of every run (manual
// time where the benchmark sets it, CPU time otherwise) for the summary.
class TSummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit TSummaryReporter(OutputOptions aOptions) : ConsoleReporter(aOptions) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const bool manual = run.run_name.str().find("manual_time") != std::string::npos;
      const double seconds = manual ? run.real_accumulated_time : run.cpu_accumulated_time;
      FSeconds[run.run_name.str()] = seconds / static_cast<double>(run.iterations);
    }
  }

  void PrintSummary() const {
    std::printf("\nSummary (per-iteration thread CPU time; rate = 1/time)\n");
    auto find = [&](const std::string& prefix) -> double {
      for (const auto& [name, s] : FSeconds)
        if (name.rfind(prefix, 0) == 0) return s;
      return 0;
    };
    auto ratio = [&](const char* label, const std::string& engine, const std::string& raw, double target) {
      const double e = find(engine), r = find(raw);
      if (e <= 0 || r <= 0) {
        std::printf("  %-44s n/a\n", label);
        return;
      }
      std::printf("  %-44s %8.0f/s vs raw %8.0f/s = %5.1f%%  (target >= %.0f%%: %s)\n", label, 1 / e, 1 / r,
                  100 * r / e, target, 100 * r / e >= target ? "met" : "MISSED");
    };
    ratio("ES256 assertion, 1 credential stored", "Assertion/ES256/stored:1/pending:0/",
          "Raw_EVP_DigestVerify/P256", 90);
    ratio("ES256 assertion, 100,000 credentials stored", "Assertion/ES256/stored:100000/pending:0/",
          "Raw_EVP_DigestVerify/P256", 90);
    ratio("RS256 assertion, 1 credential stored", "Assertion/RS256/stored:1/pending:0/",
          "Raw_EVP_DigestVerify/RSA2048", 80);
    ratio("RS256 assertion, 100,000 credentials stored", "Assertion/RS256/stored:100000/pending:0/",
          "Raw_EVP_DigestVerify/RSA2048", 80);
    ratio("EdDSA assertion, 1 credential stored", "Assertion/EdDSA/stored:1/pending:0/",
          "Raw_EVP_DigestVerify/Ed25519", 80);
    ratio("EdDSA assertion, 100,000 credentials stored", "Assertion/EdDSA/stored:100000/pending:0/",
          "Raw_EVP_DigestVerify/Ed25519", 80);
    ratio("ES256 assertion, 10,000 pending in store", "Assertion/ES256/stored:1/pending:10000/",
          "Raw_EVP_DigestVerify/P256", 90);
    for (const TFormat& f : kFormats) {
      const double tiny = find(std::string("Registration/") + f.Name + "/blob_tiny");
      const double large = find(std::string("Registration/") + f.Name + "/blob_large");
      if (tiny <= 0 || large <= 0) continue;
      std::printf("  registration %-12s tiny %8.1f us  large %8.1f us  = %4.2fx  (target <= 1.5x: %s)\n", f.Name,
                  tiny * 1e6, large * 1e6, large / tiny, large / tiny <= 1.5 ? "met" : "MISSED");
    }
    if (find("Registration/none/blob_large") > 0) std::printf("  large BLOB: %zu bytes\n", LargeBlob().size());
    // Registrations with a chain against the raw cost of the verifications
    // they must do (OpenSSL's own rate from this run).
    const double p256 = find("Raw_EVP_DigestVerify/P256"), rsa = find("Raw_EVP_DigestVerify/RSA2048");
    for (const TFormat& f : kFormats) {
      const double tiny = find(std::string("Registration/") + f.Name + "/blob_tiny");
      if (tiny <= 0 || p256 <= 0 || rsa <= 0 || f.P256Verifications + f.RSAVerifications < 2) continue;
      const double raw = f.P256Verifications * p256 + f.RSAVerifications * rsa;
      std::printf("  registration %-12s %8.1f us vs raw signatures %6.1f us (%d P-256 + %d RSA) = %4.2fx  "
                  "(target <= 3x: %s)\n",
                  f.Name, tiny * 1e6, raw * 1e6, f.P256Verifications, f.RSAVerifications, tiny / raw,
                  tiny / raw <= 3 ? "met" : "MISSED");
    }
  }

 private:
  std::map<std::string, double> FSeconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  TSummaryReporter reporter(::isatty(1) ? benchmark::ConsoleReporter::OO_Defaults
                                         : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
