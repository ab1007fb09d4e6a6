// Files embedded in the program at build time: the WebAuthn test page and the
// browser-side WebAuthn script. Nothing is looked up on disk at run time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qrv {

// Names of the embedded resources.
inline constexpr std::string_view QRV_HTML_WEBAUTHN = "QRV_HTML_WEBAUTHN";
inline constexpr std::string_view QRV_JS_WEBAUTHN = "QRV_JS_WEBAUTHN";

// The bytes of an embedded resource, valid for the life of the program, or
// nothing when no resource has that name (exact, case-sensitive).
std::optional<std::string_view> FindResource(std::string_view aName) noexcept;

// A fresh copy of the resource's text; throws EqrvError
// ("Resource %s not found.") when there is no such resource.
std::string LoadResourceText(std::string_view aName);

// The names of every embedded resource, in build order.
std::vector<std::string_view> ResourceNames();

}  // namespace qrv
