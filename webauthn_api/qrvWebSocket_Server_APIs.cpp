#include "qrvWebSocket_Server_APIs.h"

namespace qrv {

// Out of line, so the class has one home for its vtable.
TqrvWSAPIServer_WebAuthn::~TqrvWSAPIServer_WebAuthn() = default;

}  // namespace qrv
