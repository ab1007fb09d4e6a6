// The published API components that an application attaches to the server
// component.
#pragma once

#include "qrvWebSocket_Server_API_WebAuthn.h"

namespace qrv {

// The WebAuthn endpoints component as an application owns it. Adds no
// behaviour: everything is TqrvWSServer_API_WebAuthn's.
class TqrvWSAPIServer_WebAuthn : public TqrvWSServer_API_WebAuthn {
 public:
  TqrvWSAPIServer_WebAuthn() = default;
  ~TqrvWSAPIServer_WebAuthn() override;
};

}  // namespace qrv
