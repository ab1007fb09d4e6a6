// Copying the engine's options (Assign).
#include "qrvWebAuthn_Options.h"

namespace qrv {

// Each Assign returns at once on self-assignment and then copies field by field, so a field added
// to the class must also be copied here, or SetOrigins would silently keep its default.
void TqrvWSWebAuthnOrigins_Options::Assign(const TqrvWSWebAuthnOrigins_Options& aSource) {
  if (this == &aSource) return;
  FAllowCrossOrigins = aSource.FAllowCrossOrigins;
  FOrigins = aSource.FOrigins;
  FTopOrigins = aSource.FTopOrigins;
}

// All seven flags are copied; a new format flag needs a line here too.
void TqrvWSWebAuthnAttestation_Policy::Assign(const TqrvWSWebAuthnAttestation_Policy& aSource) {
  if (this == &aSource) return;
  FNoneAttestation = aSource.FNoneAttestation;
  FSelfAttestation = aSource.FSelfAttestation;
  FPackedAttestation = aSource.FPackedAttestation;
  FTPMAttestation = aSource.FTPMAttestation;
  FAndroidKeyAttestation = aSource.FAndroidKeyAttestation;
  FAppleAttestation = aSource.FAppleAttestation;
  FFidoU2FAttestation = aSource.FFidoU2FAttestation;
}

// The nested Origins and AttestationPolicy are copied through their own Assign, so the engine's
// option snapshots are only as complete as those methods.
void TqrvWSWebAuthn_Options::Assign(const TqrvWSWebAuthn_Options& aSource) {
  if (this == &aSource) return;
  FAlgorithms = aSource.FAlgorithms;
  FRequestableAlgorithms = aSource.FRequestableAlgorithms;
  FAllowCredentials = aSource.FAllowCredentials;
  FAllowSignCountLessOrEqualStoredValue = aSource.FAllowSignCountLessOrEqualStoredValue;
  FExcludeCredentials = aSource.FExcludeCredentials;
  FOrigins.Assign(aSource.FOrigins);
  FRelyingParty = aSource.FRelyingParty;
  FAttestationPolicy.Assign(aSource.FAttestationPolicy);
  FTimeout = aSource.FTimeout;
}

}  // namespace qrv
