// Texts of the built-in documents (a small WebSocket client script, its
// fall-back stubs and a sample page). "{%host%}", "{%port%}" and "{%ssl%}"
// are replaced when served.
#pragma once

#include <string>

namespace qrv {

std::string BuiltInText_qrvWebSockets_js();
std::string BuiltInText_qrvWebSocketsFlash_js();
std::string BuiltInText_qrvWebSocketsEventSource_js();
std::string BuiltInText_qrvWebSockets_html();

}  // namespace qrv
