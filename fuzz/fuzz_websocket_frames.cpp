// Fuzzes the WebSocket frame readers as a client's bytes reach them: the
// first byte picks the settings, the rest is the stream. The same stream fed
// whole and in pieces of every size chosen by the input must give the same
// events; nothing follows a close or an error; text handed on is UTF-8; and
// no message outgrows the limit. The handshake decoder gets the input as
// header lines too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qrvWebSocket_Frames.h"
#include "qrvWebSocket_Handshake.h"
#include "qrvWebSocket_HTTPResponse.h"

namespace {

using namespace qrv;

template <class Reader>
std::vector<TqrvWSFrameEvent> Run(const TqrvWSFrameSettings& aSettings, const std::uint8_t* aData, std::size_t aSize,
                                  std::size_t aChunk) {
  Reader reader(aSettings);
  std::vector<TqrvWSFrameEvent> events;
  for (std::size_t i = 0; i < aSize; i += aChunk) {
    reader.Feed(aData + i, std::min(aChunk, aSize - i), events);
    if (reader.Finished() && !events.empty()) {
      const std::size_t before = events.size();
      reader.Feed(aData, aSize, events);
      if (events.size() != before) __builtin_trap();  // nothing after the end
    }
  }
  return events;
}

bool Same(const std::vector<TqrvWSFrameEvent>& a, const std::vector<TqrvWSFrameEvent>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].Kind != b[i].Kind || a[i].Data != b[i].Data || a[i].Text != b[i].Text || a[i].Code != b[i].Code ||
        a[i].ReceivedCode != b[i].ReceivedCode || a[i].Message != b[i].Message || a[i].Final != b[i].Final ||
        a[i].OpCode != b[i].OpCode)
      return false;
  return true;
}

void Check(const std::vector<TqrvWSFrameEvent>& aEvents, const TqrvWSFrameSettings& aSettings) {
  for (std::size_t i = 0; i < aEvents.size(); ++i) {
    const auto& e = aEvents[i];
    if ((e.Kind == wfeClose || e.Kind == wfeError) && i + 1 != aEvents.size()) __builtin_trap();
    if (e.Kind == wfeText && !IsValidUTF8(e.Text)) __builtin_trap();
    // Unvalidated text may grow by U+FFFD replacements (3 bytes for 1).
    const std::size_t growth = e.Kind == wfeText && !aSettings.ValidateUTF8 ? 3 : 1;
    if ((e.Kind == wfeText || e.Kind == wfeBinary) && aSettings.MaxMessageSize &&
        e.Text.size() + e.Data.size() > growth * aSettings.MaxMessageSize)
      __builtin_trap();
    if ((e.Kind == wfePing || e.Kind == wfePong) && e.Data.size() > 125) __builtin_trap();
    if (e.Kind == wfeError && e.Code != 1002 && e.Code != 1007 && e.Code != 1009) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t config = data[0];
  const std::uint8_t chunk = data[1];
  data += 2;
  size -= 2;
  TqrvWSFrameSettings settings;
  settings.FragmentedMessages = static_cast<TwsFragmentedMessages>(config % 3);
  settings.ValidateUTF8 = (config & 0x04) != 0;
  settings.RequireMask = (config & 0x08) == 0;
  settings.MaxMessageSize = (config & 0x10) ? 64 : 1 << 20;
  const bool hixie = (config & 0x20) != 0;

  const std::size_t pieces = 1 + chunk % 17;
  if (hixie) {
    const auto whole = Run<TqrvWSHixie76Reader>(settings, data, size, size ? size : 1);
    const auto split = Run<TqrvWSHixie76Reader>(settings, data, size, pieces);
    if (!Same(whole, split)) __builtin_trap();
    Check(whole, settings);
  } else {
    const auto whole = Run<TqrvWSFrameReader>(settings, data, size, size ? size : 1);
    const auto split = Run<TqrvWSFrameReader>(settings, data, size, pieces);
    if (!Same(whole, split)) __builtin_trap();
    Check(whole, settings);
  }

  // The same bytes as an upgrade request.
  if (config & 0x40) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t end = text.find("\r\n\r\n");
    const std::string_view head = end == std::string_view::npos ? text : text.substr(0, end);
    const std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end + 4);
    try {
      TqrvWSHandshakeSettings hs;
      hs.Protocols = "chat, superchat";
      hs.OriginsAllowed = "https://*.example.com";
      const auto answer = AnswerHandshake(DecodeHandshake(SplitHeaderLines(head), rest), hs);
      const std::string response = HandshakeResponseText(answer);
      // Request bytes never add header lines of their own.
      const std::size_t headEnd = response.find("\r\n\r\n");
      if (headEnd == std::string::npos) __builtin_trap();
      std::size_t breaks = 0;
      for (std::size_t p = 0; p < headEnd + 4; ++p) breaks += response[p] == '\r' || response[p] == '\n';
      if (breaks != 2 * (answer.Headers.size() + 1)) __builtin_trap();
    } catch (const EqrvError&) {
    }
  }
  return 0;
}
