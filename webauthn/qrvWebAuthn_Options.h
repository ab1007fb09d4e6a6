// The engine's options: accepted algorithms, relying party, timeout,
// accepted origins and the attestation policy. The engine publishes them as
// immutable snapshots; every ceremony works on the snapshot current when it
// started.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qrvWebAuthn_Types.h"

namespace qrv {

// Further accepted origins.
class TqrvWSWebAuthnOrigins_Options {
 public:
  bool AllowCrossOrigins() const { return FAllowCrossOrigins; }
  void SetAllowCrossOrigins(bool aValue) { FAllowCrossOrigins = aValue; }
  // Host names accepted as origin besides the relying party itself.
  const std::vector<std::string>& Origins() const { return FOrigins; }
  void SetOrigins(const std::vector<std::string>& aValue) { FOrigins = aValue; }
  // Host names accepted as top origin.
  const std::vector<std::string>& TopOrigins() const { return FTopOrigins; }
  void SetTopOrigins(const std::vector<std::string>& aValue) { FTopOrigins = aValue; }

  void Assign(const TqrvWSWebAuthnOrigins_Options& aSource);

 private:
  bool FAllowCrossOrigins = false;
  std::vector<std::string> FOrigins;
  std::vector<std::string> FTopOrigins;
};

// Which attestation formats ("packed", "tpm", ...) and types (none, self)
// are accepted. "android-safetynet" has no flag: it is always refused.
class TqrvWSWebAuthnAttestation_Policy {
 public:
  bool NoneAttestation() const { return FNoneAttestation; }
  void SetNoneAttestation(bool aValue) { FNoneAttestation = aValue; }
  bool SelfAttestation() const { return FSelfAttestation; }
  void SetSelfAttestation(bool aValue) { FSelfAttestation = aValue; }
  bool PackedAttestation() const { return FPackedAttestation; }
  void SetPackedAttestation(bool aValue) { FPackedAttestation = aValue; }
  bool TPMAttestation() const { return FTPMAttestation; }
  void SetTPMAttestation(bool aValue) { FTPMAttestation = aValue; }
  bool AndroidKeyAttestation() const { return FAndroidKeyAttestation; }
  void SetAndroidKeyAttestation(bool aValue) { FAndroidKeyAttestation = aValue; }
  bool AppleAttestation() const { return FAppleAttestation; }
  void SetAppleAttestation(bool aValue) { FAppleAttestation = aValue; }
  bool FidoU2FAttestation() const { return FFidoU2FAttestation; }
  void SetFidoU2FAttestation(bool aValue) { FFidoU2FAttestation = aValue; }

  void Assign(const TqrvWSWebAuthnAttestation_Policy& aSource);

 private:
  bool FAndroidKeyAttestation = true;
  bool FAppleAttestation = true;
  bool FFidoU2FAttestation = true;
  bool FNoneAttestation = true;
  bool FSelfAttestation = true;
  bool FPackedAttestation = true;
  bool FTPMAttestation = true;
};

// The engine's options. Copyable; setting Origins or AttestationPolicy copies
// into the owned object.
class TqrvWSWebAuthn_Options {
 public:
  const TqrvWebAuthnAlgorithms& Algorithms() const { return FAlgorithms; }
  void SetAlgorithms(const TqrvWebAuthnAlgorithms& aValue) { FAlgorithms = aValue; }
  // Offered only when a registration options request lists them (besides
  // Algorithms, which are also the list sent when it lists none of them).
  const TqrvWebAuthnAlgorithms& RequestableAlgorithms() const { return FRequestableAlgorithms; }
  void SetRequestableAlgorithms(const TqrvWebAuthnAlgorithms& aValue) { FRequestableAlgorithms = aValue; }
  // Whether a request may ask for the algorithm.
  bool AlgorithmAllowed(TqrvWebAuthnAlgorithm aValue) const {
    return FAlgorithms.count(aValue) != 0 || FRequestableAlgorithms.count(aValue) != 0;
  }
  bool AllowCredentials() const { return FAllowCredentials; }
  void SetAllowCredentials(bool aValue) { FAllowCredentials = aValue; }
  bool AllowSignCountLessOrEqualStoredValue() const { return FAllowSignCountLessOrEqualStoredValue; }
  void SetAllowSignCountLessOrEqualStoredValue(bool aValue) { FAllowSignCountLessOrEqualStoredValue = aValue; }
  // Registration options list the user's existing credentials in
  // "excludeCredentials", so an authenticator cannot be registered twice.
  bool ExcludeCredentials() const { return FExcludeCredentials; }
  void SetExcludeCredentials(bool aValue) { FExcludeCredentials = aValue; }
  TqrvWSWebAuthnOrigins_Options& Origins() { return FOrigins; }
  const TqrvWSWebAuthnOrigins_Options& Origins() const { return FOrigins; }
  void SetOrigins(const TqrvWSWebAuthnOrigins_Options& aValue) { FOrigins.Assign(aValue); }
  const std::string& RelyingParty() const { return FRelyingParty; }
  void SetRelyingParty(const std::string& aValue) { FRelyingParty = aValue; }
  TqrvWSWebAuthnAttestation_Policy& AttestationPolicy() { return FAttestationPolicy; }
  const TqrvWSWebAuthnAttestation_Policy& AttestationPolicy() const { return FAttestationPolicy; }
  void SetAttestationPolicy(const TqrvWSWebAuthnAttestation_Policy& aValue) { FAttestationPolicy.Assign(aValue); }
  // Milliseconds: sent to the browser and the lifetime of a pending ceremony.
  std::int32_t Timeout() const { return FTimeout; }
  void SetTimeout(std::int32_t aValue) { FTimeout = aValue; }

  void Assign(const TqrvWSWebAuthn_Options& aSource);

 private:
  TqrvWebAuthnAlgorithms FAlgorithms{waunalgES256, waunalgRS256};
  TqrvWebAuthnAlgorithms FRequestableAlgorithms{waunalgEdDSA};
  bool FAllowCredentials = true;
  bool FAllowSignCountLessOrEqualStoredValue = false;
  bool FExcludeCredentials = false;
  TqrvWSWebAuthnOrigins_Options FOrigins;
  std::string FRelyingParty = "localhost";
  TqrvWSWebAuthnAttestation_Policy FAttestationPolicy;
  std::int32_t FTimeout = 60000;
};

}  // namespace qrv
