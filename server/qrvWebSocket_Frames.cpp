/*
 * Implements WebSocket framing as pure byte processing: opcode mapping, close-code checks,
 * incremental UTF-8 validation and repair, two frame readers and the frame builders. Each reader's
 * Feed advances a state enum one byte or one run of bytes at a time, so a frame may be split
 * anywhere across calls. The RFC 6455 reader goes from the header bytes to HeaderComplete, which
 * applies the size limit, then through the payload to FrameComplete, which hands off to
 * ControlComplete or DataComplete. Events go into the caller's vector; Fail and a close frame
 * leave stFinished, where Feed consumes nothing more.
 */
#include "qrvWebSocket_Frames.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qrv {

std::uint8_t OpCodeValue(TOpcode aOpCode) {
  switch (aOpCode) {
    case opContinuation: return 0x0;
    case opText: return 0x1;
    case opBinary: return 0x2;
    case opClose: return 0x8;
    case opPing: return 0x9;
    case opPong: return 0xA;
    default: return 0xF;
  }
}

TOpcode OpCodeFromValue(std::uint8_t aValue) {
  switch (aValue) {
    case 0x0: return opContinuation;
    case 0x1: return opText;
    case 0x2: return opBinary;
    case 0x8: return opClose;
    case 0x9: return opPing;
    case 0xA: return opPong;
    default: return opNone;
  }
}

const char* OpCodeName(TOpcode aOpCode) {
  static const char* const names[] = {"opContinuation", "opText", "opBinary", "opClose", "opPing", "opPong", "opNone"};
  // The array follows the order of the TOpcode enumerators, so the enum value is the index; opNone
  // is the last entry.
  return names[static_cast<int>(aOpCode)];
}

bool IsValidCloseCode(int aCode) {
  // 1004-1006 and 1012-2999 are refused; for example 1005 gives false while 1011 and 3000 give
  // true.
  return (aCode >= 1000 && aCode <= 1003) || (aCode >= 1007 && aCode <= 1011) || (aCode >= 3000 && aCode <= 4999);
}

// ---------------------------------------------------------------------------
// UTF-8

bool TqrvUTF8Validator::Feed(const std::uint8_t* aData, std::size_t aSize) {
  if (!FValid) return false;
  for (std::size_t i = 0; i < aSize; ++i) {
    const std::uint8_t c = aData[i];
    // FNeed counts the continuation bytes still expected; FLow and FHigh bound only the next one,
    // since only the second byte of a sequence has a narrowed range.
    if (FNeed == 0) {
      if (c < 0x80) continue;
      FLow = 0x80;
      FHigh = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        FNeed = 1;
      } else if (c == 0xE0) {
        FNeed = 2;
        FLow = 0xA0;  // no overlong forms
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        FNeed = 2;
      } else if (c == 0xED) {
        FNeed = 2;
        FHigh = 0x9F;  // no surrogates
      } else if (c == 0xF0) {
        FNeed = 3;
        FLow = 0x90;
      } else if (c >= 0xF1 && c <= 0xF3) {
        FNeed = 3;
      } else if (c == 0xF4) {
        FNeed = 3;
        FHigh = 0x8F;  // nothing above U+10FFFF
      } else {
        // Reached by stray continuation bytes 0x80-0xBF, by 0xC0 and 0xC1, which only start
        // overlong forms, and by 0xF5-0xFF.
        return FValid = false;
      }
    } else {
      // Example: after 0xE0 the next byte must lie in 0xA0-0xBF, so 0xE0 0x80 fails here; after
      // this check the range widens back to 0x80-0xBF for the remaining bytes.
      if (c < FLow || c > FHigh) return FValid = false;
      FLow = 0x80;
      FHigh = 0xBF;
      --FNeed;
    }
  }
  return true;
}

std::string SanitizeUTF8(std::string aText) {
  if (IsValidUTF8(aText)) return aText;
  std::string out;
  out.reserve(aText.size() + 16);
  const auto* p = reinterpret_cast<const std::uint8_t*>(aText.data());
  const std::size_t n = aText.size();
  std::size_t i = 0;
  while (i < n) {
    // The longest valid sequence starting here, if any.
    TqrvUTF8Validator v;
    std::size_t len = 0;
    // Feeds up to four bytes one at a time; the byte at which the validator first reports a
    // complete sequence gives its length, while a rejected byte or the end of the text leaves len
    // at 0.
    for (std::size_t k = 1; k <= 4 && i + k <= n; ++k) {
      if (!v.Feed(p + i + k - 1, 1)) break;
      if (v.Complete()) {
        len = k;
        break;
      }
    }
    // Only the first byte of a bad sequence is replaced, and scanning resumes at the next byte;
    // for example 0xE2 0x28 becomes U+FFFD followed by '('.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(aText, i, len);
      i += len;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// RFC 6455 reader

TqrvWSFrameReader::TqrvWSFrameReader(TqrvWSFrameSettings aSettings) : FSettings(aSettings) {}

void TqrvWSFrameReader::Fail(const std::string& aMessage, int aCode, std::vector<TqrvWSFrameEvent>& aEvents) {
  TqrvWSFrameEvent event;
  event.Kind = wfeError;
  event.Code = aCode;
  event.Message = aMessage;
  aEvents.push_back(std::move(event));
  FState = stFinished;
  FMessage = TBytes();
  FControl = TBytes();
}

void TqrvWSFrameReader::Feed(const std::uint8_t* aData, std::size_t aSize, std::vector<TqrvWSFrameEvent>& aEvents) {
  std::size_t i = 0;
  // Each pass consumes at most one header byte or one run of payload, so a frame split anywhere
  // resumes in the same state on the next call; Fail returns out of Feed at once.
  while (FState != stFinished && i < aSize) {
    switch (FState) {
      case stFirstByte: {
        const std::uint8_t b = aData[i++];
        FFin = (b & 0x80) != 0;
        const std::uint8_t rsv = (b >> 4) & 0x7;
        FOpCode = OpCodeFromValue(b & 0x0F);
        switch (FOpCode) {
          case opContinuation:
            if (!FContinuation) return Fail("Unfragmented message after continuation frame with FIN", wsCloseProtocolError, aEvents);
            break;
          case opText:
          case opBinary:
            if (FContinuation)
              return Fail(Format("OpCode error, received %s after Continuation not finished", OpCodeName(FOpCode)),
                          wsCloseProtocolError, aEvents);
            break;
          case opClose:
          case opPing:
          case opPong:
            break;
          default:
            return Fail("Invalid Control OptCode", wsCloseProtocolError, aEvents);
        }
        if (rsv != 0 && !FSettings.ExtensionNegotiated)
          return Fail("Invalid value of RSV while no Extension Negotiated", wsCloseProtocolError, aEvents);
        // Relies on the enum order: opClose, opPing and opPong come after the data opcodes, and
        // opNone has already failed above.
        if (FOpCode >= opClose && !FFin)
          return Fail("Control Message must not be fragmented", wsCloseProtocolError, aEvents);
        FState = stSecondByte;
        break;
      }
      case stSecondByte: {
        const std::uint8_t b = aData[i++];
        FReadMasked = (b & 0x80) != 0;
        const std::uint8_t len = b & 0x7F;
        if (FSettings.RequireMask && !FReadMasked) return Fail("Message is not masked", wsCloseProtocolError, aEvents);
        FPayLoadLength = 0;
        if (len >= 126) {
          if (FOpCode >= opClose)
            return Fail("Control frames are only allowed to have payload up to and including 125 octets",
                        wsCloseProtocolError, aEvents);
          FPLState = len == 126 ? 2 : 8;
          FState = stExtendedLength;
        } else {
          FPayLoadLength = len;
          HeaderComplete(aEvents);
        }
        break;
      }
      case stExtendedLength:
        FPayLoadLength = (FPayLoadLength << 8) | aData[i++];
        if (--FPLState == 0) HeaderComplete(aEvents);
        break;
      case stMask:
        FMask[FMaskIndex++] = aData[i++];
        if (FMaskIndex == 4) {
          FMaskIndex = 0;
          FPayLoadRead = 0;
          FState = stPayload;
          // Completes an empty frame at once; otherwise it would wait in stPayload until further
          // bytes arrived.
          if (FPayLoadLength == 0) FrameComplete(aEvents);
        }
        break;
      case stPayload: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(aSize - i, FPayLoadLength - FPayLoadRead));
        TBytes& target = FOpCode >= opClose ? FControl : FMessage;
        const std::size_t start = target.size();
        target.insert(target.end(), aData + i, aData + i + take);
        if (FReadMasked)
          for (std::size_t k = start; k < target.size(); ++k) target[k] ^= FMask[FMaskIndex++ & 3];
        i += take;
        FPayLoadRead += take;
        // Only the bytes just appended are validated, and FUTF8 carries an open sequence over to
        // the next piece or fragment; control payloads are never checked here.
        if (FOpCode < opClose && FMessageOpCode == opText && FSettings.ValidateUTF8 &&
            !FUTF8.Feed(target.data() + start, take))
          return Fail("Invalid UTF8 message", wsCloseInvalidData, aEvents);
        if (FPayLoadRead == FPayLoadLength) FrameComplete(aEvents);
        break;
      }
      case stFinished:
        break;
    }
  }
}

void TqrvWSFrameReader::HeaderComplete(std::vector<TqrvWSFrameEvent>& aEvents) {
  const bool control = FOpCode >= opClose;
  if (!control) {
    const std::uint64_t before = FOpCode == opContinuation ? FMessageSize : 0;
    const std::uint64_t limit =
        FSettings.MaxMessageSize ? FSettings.MaxMessageSize : std::numeric_limits<std::uint64_t>::max() / 2;
    // Example with the default 1 MiB: 700 KiB already received plus a 400 KiB continuation gives
    // 1100 KiB and fails with 1009 before any payload byte is stored.
    if (FPayLoadLength > limit || before + FPayLoadLength > limit)
      return Fail("Message too big", wsCloseMessageTooBig, aEvents);
    if (FOpCode != opContinuation) {
      // A new message starts.
      FMessageOpCode = FOpCode;
      FMessageSize = 0;
      FFragmented = !FFin;
      FMessage.clear();
      FUTF8.Reset();
    }
    // Grow with the data that really arrives, not with the announced length.
    FMessage.reserve(FMessage.size() + static_cast<std::size_t>(std::min<std::uint64_t>(FPayLoadLength, 64 * 1024)));
  } else {
    FControl.clear();
  }
  FMaskIndex = 0;
  FPayLoadRead = 0;
  // Unmasked frames skip stMask and complete here when empty, since no further byte would drive
  // the state machine.
  if (FReadMasked) {
    FState = stMask;
  } else {
    FState = stPayload;
    if (FPayLoadLength == 0) FrameComplete(aEvents);
  }
}

void TqrvWSFrameReader::FrameComplete(std::vector<TqrvWSFrameEvent>& aEvents) {
  FState = stFirstByte;
  if (FOpCode >= opClose)
    ControlComplete(aEvents);
  else
    DataComplete(aEvents);
}

void TqrvWSFrameReader::ControlComplete(std::vector<TqrvWSFrameEvent>& aEvents) {
  TqrvWSFrameEvent event;
  switch (FOpCode) {
    case opClose: {
      // A close payload is empty or starts with a two-byte code; a single byte cannot hold one.
      if (FControl.size() == 1) return Fail("Invalid Payload length for close code", wsCloseProtocolError, aEvents);
      event.Kind = wfeClose;
      event.Code = wsCloseNormal;
      if (FControl.size() >= 2) {
        event.ReceivedCode = (FControl[0] << 8) | FControl[1];
        if (FControl.size() == 2 && !IsValidCloseCode(event.ReceivedCode))
          return Fail("Invalid close code", wsCloseProtocolError, aEvents);
        // The bytes after the code become Message unchanged; an empty close payload leaves
        // ReceivedCode 0 and Message empty.
        event.Message.assign(FControl.begin() + 2, FControl.end());
      }
      aEvents.push_back(std::move(event));
      FState = stFinished;
      FMessage = TBytes();
      return;
    }
    case opPing:
      event.Kind = wfePing;
      break;
    default:
      event.Kind = wfePong;
      break;
  }
  event.OpCode = FOpCode;
  event.Data = std::move(FControl);
  // The moved-from vector has no guaranteed contents, so it is cleared before the next control
  // frame.
  FControl.clear();
  aEvents.push_back(std::move(event));
}

void TqrvWSFrameReader::DataComplete(std::vector<TqrvWSFrameEvent>& aEvents) {
  // FMessageSize, not FMessage.size(), holds the message total, because frgOnlyFragmented empties
  // FMessage after each fragment.
  const auto mode = FSettings.FragmentedMessages;
  FMessageSize += FPayLoadLength;
  if (FFragmented && mode != frgOnlyBuffer) {
    TqrvWSFrameEvent fragment;
    fragment.Kind = wfeFragment;
    fragment.OpCode = FMessageOpCode;
    fragment.Final = FFin;
    if (mode == frgOnlyFragmented) {
      fragment.Data = std::move(FMessage);
      FMessage.clear();
    } else {
      // Otherwise FMessage keeps growing, so this fragment is its last FPayLoadLength bytes;
      // copying them keeps the buffer for the final whole-message event.
      fragment.Data.assign(FMessage.end() - static_cast<std::ptrdiff_t>(FPayLoadLength), FMessage.end());
    }
    aEvents.push_back(std::move(fragment));
  }
  if (!FFin) {
    FContinuation = true;
    return;
  }
  FContinuation = false;
  const bool text = FMessageOpCode == opText;
  if (text && FSettings.ValidateUTF8 && !FUTF8.Complete())
    return Fail("Invalid UTF8 message", wsCloseInvalidData, aEvents);
  // Example: a text message in three frames yields three fragment events and no wfeText with
  // frgOnlyFragmented; with another value except frgOnlyBuffer, three fragment events then one
  // wfeText; with frgOnlyBuffer, only the wfeText.
  if (!FFragmented || mode != frgOnlyFragmented) {
    TqrvWSFrameEvent message;
    message.OpCode = FMessageOpCode;
    if (text) {
      message.Kind = wfeText;
      message.Text.assign(FMessage.begin(), FMessage.end());
      // Text handed on is UTF-8, also when it was not validated.
      if (!FSettings.ValidateUTF8) message.Text = SanitizeUTF8(std::move(message.Text));
    } else {
      message.Kind = wfeBinary;
      message.Data = std::move(FMessage);
    }
    aEvents.push_back(std::move(message));
  }
  FMessage = TBytes();
  FMessageSize = 0;
  FFragmented = false;
  FMessageOpCode = opNone;
}

// ---------------------------------------------------------------------------
// Hixie-76 reader

TqrvWSHixie76Reader::TqrvWSHixie76Reader(TqrvWSFrameSettings aSettings) : FSettings(aSettings) {}

void TqrvWSHixie76Reader::Fail(const std::string& aMessage, int aCode, std::vector<TqrvWSFrameEvent>& aEvents) {
  TqrvWSFrameEvent event;
  event.Kind = wfeError;
  event.Code = aCode;
  event.Message = aMessage;
  aEvents.push_back(std::move(event));
  FState = stFinished;
  FText = TBytes();
}

void TqrvWSHixie76Reader::Feed(const std::uint8_t* aData, std::size_t aSize, std::vector<TqrvWSFrameEvent>& aEvents) {
  const std::uint64_t limit =
      FSettings.MaxMessageSize ? FSettings.MaxMessageSize : std::numeric_limits<std::uint64_t>::max() / 2;
  std::size_t i = 0;
  while (i < aSize && FState != stFinished) {
    switch (FState) {
      case stType:
        FType = aData[i++];
        FLength = 0;
        // A type byte with the high bit set announces a length-prefixed frame; 0x00 starts a text
        // frame; any other value starts a frame that is read up to 0xFF and discarded.
        if (FType & 0x80) {
          FState = stLength;
        } else if (FType == 0x00) {
          FText.clear();
          FUTF8.Reset();
          FState = stText;
        } else {
          FState = stSkipText;
        }
        break;
      case stText:
      case stSkipText: {
        // The frame ends at the first 0xFF; with none in this chunk every remaining byte is taken
        // and the state waits for more input.
        const std::uint8_t* end = std::find(aData + i, aData + aSize, std::uint8_t{0xFF});
        const std::size_t take = static_cast<std::size_t>(end - (aData + i));
        if (FState == stText) {
          // The bytes within the limit are checked first, so that the outcome
          // does not depend on how the stream was cut into pieces.
          const std::size_t allowed =
              static_cast<std::size_t>(std::min<std::uint64_t>(take, limit - std::min<std::uint64_t>(limit, FText.size())));
          if (FSettings.ValidateUTF8 && !FUTF8.Feed(aData + i, allowed))
            return Fail("Invalid UTF8 message", wsCloseInvalidData, aEvents);
          if (take > allowed) return Fail("Message too big", wsCloseMessageTooBig, aEvents);
          FText.insert(FText.end(), aData + i, end);
        }
        i += take;
        if (i < aSize) {
          ++i;  // the closing 0xFF
          if (FState == stText) {
            if (FSettings.ValidateUTF8 && !FUTF8.Complete())
              return Fail("Invalid UTF8 message", wsCloseInvalidData, aEvents);
            TqrvWSFrameEvent event;
            event.Kind = wfeText;
            event.OpCode = opText;
            event.Text.assign(FText.begin(), FText.end());
            if (!FSettings.ValidateUTF8) event.Text = SanitizeUTF8(std::move(event.Text));
            aEvents.push_back(std::move(event));
            FText = TBytes();
          }
          FState = stType;
        }
        break;
      }
      case stLength: {
        const std::uint8_t b = aData[i++];
        // Checked before the shift, so FLength never exceeds the limit by more than 127 and cannot
        // overflow; skipped frames are bounded too.
        if (FLength > (limit >> 7)) return Fail("Message too big", wsCloseMessageTooBig, aEvents);
        // The length is base-128, most significant digit first; a byte with the high bit set means
        // more digits follow, so 0x81 0x00 gives 128.
        FLength = (FLength << 7) | (b & 0x7F);
        if (b & 0x80) break;
        if (FType == 0xFF && FLength == 0) {
          TqrvWSFrameEvent event;
          event.Kind = wfeClose;
          event.Code = wsCloseNormal;
          aEvents.push_back(std::move(event));
          FState = stFinished;
        } else {
          FState = FLength == 0 ? stType : stSkip;
        }
        break;
      }
      case stSkip: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(aSize - i, FLength));
        i += take;
        FLength -= take;
        if (FLength == 0) FState = stType;
        break;
      }
      case stFinished:
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Writing

TBytes BuildFrame(TOpcode aOpCode, const void* aData, std::size_t aSize, bool aFin, const std::uint8_t* aMask,
                  std::uint8_t aRSV) {
  TBytes frame;
  frame.reserve(aSize + 14);
  frame.push_back(static_cast<std::uint8_t>((aFin ? 0x80 : 0) | ((aRSV & 0x7) << 4) | OpCodeValue(aOpCode)));
  const std::uint8_t maskBit = aMask ? 0x80 : 0;
  // Example: a 300-byte payload gets the marker 126 and the length bytes 0x01 0x2C; 70000 bytes
  // get 127 and eight length bytes.
  if (aSize < 126) {
    frame.push_back(static_cast<std::uint8_t>(maskBit | aSize));
  } else if (aSize < 65536) {
    frame.push_back(maskBit | 126);
    frame.push_back(static_cast<std::uint8_t>(aSize >> 8));
    frame.push_back(static_cast<std::uint8_t>(aSize));
  } else {
    frame.push_back(maskBit | 127);
    const auto size = static_cast<std::uint64_t>(aSize);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(size >> shift));
  }
  const auto* data = static_cast<const std::uint8_t*>(aData);
  if (aMask) {
    frame.insert(frame.end(), aMask, aMask + 4);
    for (std::size_t k = 0; k < aSize; ++k) frame.push_back(data[k] ^ aMask[k & 3]);
  } else if (aSize) {
    frame.insert(frame.end(), data, data + aSize);
  }
  return frame;
}

TBytes BuildCloseFrame(int aCode, std::string_view aReason, const std::uint8_t* aMask) {
  std::string payload;
  payload.push_back(static_cast<char>((aCode >> 8) & 0xFF));
  payload.push_back(static_cast<char>(aCode & 0xFF));
  // The two code bytes plus at most 123 reason bytes keep the payload within the 125 bytes allowed
  // for a control frame.
  payload.append(aReason.substr(0, 123));
  return BuildFrame(opClose, payload.data(), payload.size(), true, aMask);
}

TBytes BuildHixie76TextFrame(std::string_view aText) {
  TBytes frame;
  frame.reserve(aText.size() + 2);
  frame.push_back(0x00);
  frame.insert(frame.end(), aText.begin(), aText.end());
  frame.push_back(0xFF);
  return frame;
}

TBytes BuildHixie76CloseFrame() { return TBytes{0xFF, 0x00}; }

}  // namespace qrv
