/*
 * Implements the shared helpers behind the request records and the API base class:
 * case-insensitive header look-up, status reason phrases, the end of the loading phase, and the
 * API's attachment to a server. An API attaches through SetServer, which passes the registration
 * to the server's RegisterAPI and UnRegisterAPI. Documents stored by AddResource are served by the
 * base HTTPRequest, with a content type chosen by the lower-cased extension.
 */
#include "qrvWebSocket_Classes.h"

#include <cctype>

#include "qrvWebSocket.h"

namespace qrv {

namespace {

// Lengths are compared first. Each byte is cast to unsigned char before tolower, because a
// negative char value is undefined there. For example, "Content-Type" equals "content-type".
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Takes the text from the last dot, dot included, lower-cased, or "" when there is no dot. For
// example, "/App.JS" gives ".js", while "/a.b/c" gives ".b/c" and so gets text/html.
std::string LowerExtension(const std::string& aName) {
  const auto dot = aName.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : aName.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

// Linear scan in received order, so the first of repeated headers wins.
std::string TqrvHTTPRequest::GetHeader(std::string_view aName) const {
  for (const auto& [name, value] : Headers)
    if (EqualsNoCase(name, aName)) return value;
  return {};
}

std::string HTTPReasonPhrase(int aCode) {
  switch (aCode) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

void TqrvComponent_Base::EndLoading() {
  // exchange clears the flag and reads it in one step, so Loaded runs once, and never when loading
  // was not begun.
  if (!FLoading.exchange(false)) return;
  Loaded();
}

TqrvWSAPI_server::TqrvWSAPI_server() = default;

TqrvWSAPI_server::~TqrvWSAPI_server() {
  // Set before detaching, so IsDestroying already answers true during the unregistration.
  FDestroying = true;
  SetServer(nullptr);
}

// Never writes FServer itself; assigning the current server again is a no-op rather than an
// unregister and re-register.
void TqrvWSAPI_server::SetServer(TqrvWSComponent_Server* aServer) {
  TqrvWSComponent_Server* old = FServer.load();
  if (old == aServer) return;
  if (old) old->UnRegisterAPI(this);
  if (aServer) aServer->RegisterAPI(this);
}

void TqrvWSAPI_server::AddResource(const std::string& aDocument, std::string aText) {
  // A second AddResource for the same document replaces the text.
  FResources[aDocument] = std::move(aText);
}

TqrvRequestBlocking TqrvWSAPI_server::RequestBlocking(const TqrvHTTPRequest&) {
  return TqrvRequestBlocking::MayBlock;
}

bool TqrvWSAPI_server::IsResource(const TqrvHTTPRequest& aRequest) const {
  return !FResources.empty() && FResources.count(aRequest.Document) != 0;
}

bool TqrvWSAPI_server::HTTPRequest(const TqrvHTTPRequest& aRequest, TqrvHTTPResponse& aResponse) {
  if (FResources.empty()) return false;
  const auto it = FResources.find(aRequest.Document);
  if (it == FResources.end()) return false;
  const std::string ext = LowerExtension(aRequest.Document);
  aResponse.Code = 200;
  aResponse.Content = it->second;
  aResponse.ContentType = ext == ".js" ? "application/javascript" : ext == ".css" ? "text/css" : "text/html";
  return true;
}

}  // namespace qrv
