// WebSocket framing without sockets: the frame readers (RFC 6455 and
// Hixie-76) are state machines fed with whatever bytes arrived, and report
// completed messages, control frames and protocol errors as events; the frame
// builders produce the bytes of one frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qrvBase.h"
#include "qrvWebSocket_Classes.h"

namespace qrv {

enum TOpcode { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };

// Close codes this layer uses.
inline constexpr int wsCloseNormal = 1000;
inline constexpr int wsCloseProtocolError = 1002;
inline constexpr int wsCloseInvalidData = 1007;
inline constexpr int wsCloseMessageTooBig = 1009;

// Default limit of one incoming message (all its fragments together).
inline constexpr std::size_t wsDefaultMaxMessageSize = 1024 * 1024;

// The wire value of an opcode (opNone: 0xF) and back (unknown: opNone).
std::uint8_t OpCodeValue(TOpcode aOpCode);
TOpcode OpCodeFromValue(std::uint8_t aValue);
const char* OpCodeName(TOpcode aOpCode);  // "opText" ...

// Codes a peer may send in a close frame: 1000-1003, 1007-1011, 3000-4999.
bool IsValidCloseCode(int aCode);

// UTF-8 validation (no overlong forms, no surrogates, nothing above
// U+10FFFF), also across pieces.
class TqrvUTF8Validator {
 public:
  // False as soon as the bytes seen so far cannot be UTF-8.
  bool Feed(const std::uint8_t* aData, std::size_t aSize);
  // True when no sequence is left open.
  bool Complete() const { return FNeed == 0 && FValid; }
  void Reset() { *this = TqrvUTF8Validator(); }

 private:
  int FNeed = 0;
  std::uint8_t FLow = 0x80;
  std::uint8_t FHigh = 0xBF;
  bool FValid = true;
};
// (IsValidUTF8, for whole texts, is in qrvCommon.h.)
// Invalid sequences become U+FFFD; valid text comes back unchanged.
std::string SanitizeUTF8(std::string aText);

struct TqrvWSFrameSettings {
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  bool ValidateUTF8 = false;
  // Frames from a client must be masked (the server's side).
  bool RequireMask = true;
  // RSV bits are allowed only with a negotiated extension.
  bool ExtensionNegotiated = false;
  // Largest incoming message in bytes, fragments included (0: no limit);
  // a larger one closes the connection with 1009.
  std::size_t MaxMessageSize = wsDefaultMaxMessageSize;
};

enum TqrvWSFrameEventKind {
  wfeText,      // a whole text message (Text)
  wfeBinary,    // a whole binary message (Data)
  wfeFragment,  // one fragment (Data, OpCode of its message, Final)
  wfePing,      // Data: the payload to answer with a pong
  wfePong,      // Data: the payload
  wfeClose,     // the peer closed: close with Code; ReceivedCode and Message from its payload
  wfeError      // protocol error: close with Code; Message says why
};

struct TqrvWSFrameEvent {
  TqrvWSFrameEventKind Kind = wfeError;
  TOpcode OpCode = opNone;
  bool Final = true;
  TBytes Data;
  std::string Text;
  int Code = 0;
  int ReceivedCode = 0;  // wfeClose: 0 when the frame carried no code
  std::string Message;
};

// The RFC 6455 frame reader of one connection. Only the connection's reader
// calls it. After a wfeClose or wfeError event it is finished and ignores
// further input.
class TqrvWSFrameReader {
 public:
  explicit TqrvWSFrameReader(TqrvWSFrameSettings aSettings = {});

  // Consumes the bytes and appends the events that completed.
  void Feed(const std::uint8_t* aData, std::size_t aSize, std::vector<TqrvWSFrameEvent>& aEvents);
  bool Finished() const { return FState == stFinished; }
  const TqrvWSFrameSettings& Settings() const { return FSettings; }

 private:
  enum TState { stFirstByte, stSecondByte, stExtendedLength, stMask, stPayload, stFinished };

  void Fail(const std::string& aMessage, int aCode, std::vector<TqrvWSFrameEvent>& aEvents);
  void HeaderComplete(std::vector<TqrvWSFrameEvent>& aEvents);
  void FrameComplete(std::vector<TqrvWSFrameEvent>& aEvents);
  void ControlComplete(std::vector<TqrvWSFrameEvent>& aEvents);
  void DataComplete(std::vector<TqrvWSFrameEvent>& aEvents);

  TqrvWSFrameSettings FSettings;
  TState FState = stFirstByte;
  // The frame being read.
  TOpcode FOpCode = opNone;
  bool FFin = false;
  bool FReadMasked = false;
  std::uint8_t FMask[4] = {};
  std::size_t FMaskIndex = 0;
  int FPLState = 0;  // extended-length bytes still to read
  std::uint64_t FPayLoadLength = 0;
  std::uint64_t FPayLoadRead = 0;
  TBytes FControl;  // payload of a control frame
  // The data message being assembled (fragments may interleave with control frames).
  bool FContinuation = false;  // a fragmented message is open
  TOpcode FMessageOpCode = opNone;
  bool FFragmented = false;  // the current message came in more than one frame
  std::uint64_t FMessageSize = 0;
  TBytes FMessage;
  TBytes FFragment;
  TqrvUTF8Validator FUTF8;
};

// The Hixie-76 reader: text frames (0x00 ... 0xFF), the closing handshake
// (0xFF 0x00); other frame types are skipped as the draft says.
class TqrvWSHixie76Reader {
 public:
  explicit TqrvWSHixie76Reader(TqrvWSFrameSettings aSettings = {});
  void Feed(const std::uint8_t* aData, std::size_t aSize, std::vector<TqrvWSFrameEvent>& aEvents);
  bool Finished() const { return FState == stFinished; }

 private:
  enum TState { stType, stText, stSkipText, stLength, stSkip, stFinished };
  void Fail(const std::string& aMessage, int aCode, std::vector<TqrvWSFrameEvent>& aEvents);

  TqrvWSFrameSettings FSettings;
  TState FState = stType;
  std::uint8_t FType = 0;
  std::uint64_t FLength = 0;
  TBytes FText;
  TqrvUTF8Validator FUTF8;
};

// One frame with FIN (unless aFin is false): 7-, 16- or 64-bit length,
// masked only when aMask is given (servers never mask).
TBytes BuildFrame(TOpcode aOpCode, const void* aData, std::size_t aSize, bool aFin = true,
                  const std::uint8_t* aMask = nullptr, std::uint8_t aRSV = 0);
// A close frame carrying aCode as two big-endian bytes and the reason.
TBytes BuildCloseFrame(int aCode, std::string_view aReason = {}, const std::uint8_t* aMask = nullptr);
// Hixie-76: 0x00, the UTF-8 text, 0xFF; the closing frame is 0xFF 0x00.
TBytes BuildHixie76TextFrame(std::string_view aText);
TBytes BuildHixie76CloseFrame();

}  // namespace qrv
