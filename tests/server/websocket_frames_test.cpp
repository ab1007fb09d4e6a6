// The frame readers and builders without sockets: every check of the reader
// with its close code, close-frame payloads, fragmentation modes, message
// size limit, UTF-8, lengths and Hixie-76 frames.
#include <gtest/gtest.h>

#include <numeric>

#include "qrvWebSocket_Frames.h"

using namespace qrv;

namespace {

// Any four bytes would do here; using the same key for every client frame makes each built frame
// identical from run to run.
const std::uint8_t kMask[4] = {0x37, 0xFA, 0x21, 0x3D};

// A client frame (masked unless told otherwise).
TBytes Client(TOpcode aOp, std::string_view aPayload, bool aFin = true, bool aMasked = true, std::uint8_t aRSV = 0) {
  // A null mask pointer makes BuildFrame write an unmasked frame, which the server-side reader
  // must refuse (see the "unmasked" case).
  return BuildFrame(aOp, aPayload.data(), aPayload.size(), aFin, aMasked ? kMask : nullptr, aRSV);
}

// Joins frames in order into one byte stream, so the reader gets several frames in a single feed
// and must find where each one ends.
TBytes Cat(std::initializer_list<TBytes> aParts) {
  TBytes out;
  for (const auto& p : aParts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds aData to a fresh reader in pieces of aChunk bytes and collects every event it emits; chunk
// 0 means the whole input in one piece.
std::vector<TqrvWSFrameEvent> Read(const TBytes& aData, TqrvWSFrameSettings aSettings = {}, std::size_t aChunk = 0) {
  TqrvWSFrameReader reader(aSettings);
  std::vector<TqrvWSFrameEvent> events;
  // The step must never be zero, or the loop below would not advance; an empty input gets 1, and
  // then the loop runs no times.
  if (aChunk == 0) aChunk = aData.size() ? aData.size() : 1;
  // The last piece is the remainder: 10 bytes in chunks of 3 are fed as 3, 3, 3 and 1.
  for (std::size_t i = 0; i < aData.size(); i += aChunk)
    reader.Feed(aData.data() + i, std::min(aChunk, aData.size() - i), events);
  return events;
}

// Payload bytes as a string, so they can be compared with literals.
std::string Str(const TBytes& aBytes) { return std::string(aBytes.begin(), aBytes.end()); }

}  // namespace

TEST(WebSocketFrames, PingPayloadIsReported) {
  const auto events = Read(Client(opPing, "abc"));
  // Exactly one event comes out: the ping with its payload and nothing more.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, wfePing);
  EXPECT_EQ(Str(events[0].Data), "abc");
}

// Each malformed input must end the event list with an error carrying the reader's exact message
// and the close code to send: 1002 for protocol errors, 1007 for invalid UTF-8 text, 1009 for a
// message over the limit.
TEST(WebSocketFrames, ReaderViolationsAndTheirCloseCodes) {
  struct TCase {
    const char* Name;
    TBytes Data;
    const char* Message;
    int Code;
    // Default settings unless a case needs UTF-8 validation or the 10-byte limit.
    TqrvWSFrameSettings Settings = {};
  };
  TqrvWSFrameSettings utf8;
  utf8.ValidateUTF8 = true;
  TqrvWSFrameSettings small;
  small.MaxMessageSize = 10;
  // Worked limits: 11 bytes against 10 fails, and so do fragments of 6 and 5 bytes, since the sum
  // is checked. In the last case the length code 127 announces a 64-bit length whose top byte is
  // 0x80, and no mask or payload follows, so the error must come from the header alone.
  const TCase cases[] = {
      {"unmasked", Client(opText, "hi", true, false), "Message is not masked", 1002},
      {"continuation first", Client(opContinuation, "x"), "Unfragmented message after continuation frame with FIN", 1002},
      {"continuation after a whole message", Cat({Client(opText, "a"), Client(opContinuation, "b")}),
       "Unfragmented message after continuation frame with FIN", 1002},
      {"text inside fragments", Cat({Client(opText, "a", false), Client(opText, "b")}),
       "OpCode error, received opText after Continuation not finished", 1002},
      {"binary inside fragments", Cat({Client(opBinary, "a", false), Client(opBinary, "b")}),
       "OpCode error, received opBinary after Continuation not finished", 1002},
      {"reserved opcode 3", TBytes{0x83, 0x80, 0, 0, 0, 0}, "Invalid Control OptCode", 1002},
      {"reserved opcode 0xB", TBytes{0x8B, 0x80, 0, 0, 0, 0}, "Invalid Control OptCode", 1002},
      {"RSV1 without extension", Client(opText, "a", true, true, 4), "Invalid value of RSV while no Extension Negotiated", 1002},
      {"RSV3 on a ping", Client(opPing, "", true, true, 1), "Invalid value of RSV while no Extension Negotiated", 1002},
      {"ping without FIN", Client(opPing, "a", false), "Control Message must not be fragmented", 1002},
      {"200-byte ping", Client(opPing, std::string(200, 'p')),
       "Control frames are only allowed to have payload up to and including 125 octets", 1002},
      {"close with 16-bit length", Client(opClose, std::string(126, 'c')),
       "Control frames are only allowed to have payload up to and including 125 octets", 1002},
      {"close with one byte", Client(opClose, "\x03"), "Invalid Payload length for close code", 1002},
      {"close 1005", Client(opClose, "\x03\xED"), "Invalid close code", 1002},
      {"bad UTF-8 text", Client(opText, "a\xC3("), "Invalid UTF8 message", 1007, utf8},
      {"surrogate in UTF-8", Client(opText, "\xED\xA0\x80"), "Invalid UTF8 message", 1007, utf8},
      {"UTF-8 cut at the end", Client(opText, "\xE2\x82"), "Invalid UTF8 message", 1007, utf8},
      {"message over the limit", Client(opBinary, std::string(11, 'b')), "Message too big", 1009, small},
      {"fragments over the limit", Cat({Client(opText, "123456", false), Client(opContinuation, "12345")}),
       "Message too big", 1009, small},
      {"64-bit length beyond any limit", TBytes{0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, "Message too big", 1009},
  };
  for (const auto& c : cases) {
    // Every case runs twice, whole and one byte per Feed, so each check must also hold when a
    // header arrives split.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
      const auto events = Read(c.Data, c.Settings, chunk);
      ASSERT_FALSE(events.empty()) << c.Name;
      // Only the last event is checked, so events emitted before the fault was found do not
      // matter.
      EXPECT_EQ(events.back().Kind, wfeError) << c.Name;
      EXPECT_EQ(events.back().Message, c.Message) << c.Name;
      EXPECT_EQ(events.back().Code, c.Code) << c.Name;
    }
  }
}

TEST(WebSocketFrames, CloseFramePayloads) {
  // Accepted codes give a close event whose Code is 1000, the code to answer with, while
  // ReceivedCode keeps what the peer sent.
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 4000, 4999}) {
    // Codes go big-endian into the first two payload bytes: 1001 becomes 0x03, 0xE9.
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    const auto events = Read(Client(opClose, std::string_view(payload, 2)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, wfeClose) << code;
    EXPECT_EQ(events[0].Code, 1000);
    EXPECT_EQ(events[0].ReceivedCode, code);
  }
  // Every other sampled value, from 0 up to 65535, is invalid and is answered with 1002.
  for (int code : {0, 999, 1004, 1005, 1006, 1012, 1015, 2999, 5000, 65535}) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    const auto events = Read(Client(opClose, std::string_view(payload, 2)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Message, "Invalid close code") << code;
    EXPECT_EQ(events[0].Code, 1002);
  }
  // Empty: closes with 1000, no code received.
  auto events = Read(Client(opClose, ""));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, wfeClose);
  EXPECT_EQ(events[0].ReceivedCode, 0);
  // Code and reason: stored without the code check.
  events = Read(Client(opClose, "\x03\xE9going away"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, wfeClose);
  EXPECT_EQ(events[0].ReceivedCode, 1001);
  EXPECT_EQ(events[0].Message, "going away");
  // Nothing is read after the close.
  events = Read(Cat({Client(opClose, ""), Client(opText, "late")}));
  // The text frame after the close yields no event.
  EXPECT_EQ(events.size(), 1u);
}

TEST(WebSocketFrames, LengthsRoundTripInAnyPieces) {
  for (std::size_t size : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u, 70000u}) {
    std::string payload(size, '\0');
    // A byte pattern that varies with position, so a payload that is shifted, or unmasked with the
    // wrong key offset, would not compare equal.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + 3);
    const TBytes frame = Client(opBinary, payload);
    // The header form follows from the size: under 126 the length fits the second byte (2), up to
    // 65535 a 16-bit length follows (4), and beyond that a 64-bit one (10). The extra 4 is the
    // mask, so 70000 bytes give a 70014-byte frame.
    const std::size_t header = size < 126 ? 2 : size < 65536 ? 4 : 10;
    EXPECT_EQ(frame.size(), header + 4 + size);
    // Chunks of 3 cut headers and the mask midway; 4096 spreads the larger payloads over many
    // feeds.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{3}, std::size_t{4096}}) {
      const auto events = Read(frame, {}, chunk);
      ASSERT_EQ(events.size(), 1u) << size;
      EXPECT_EQ(events[0].Kind, wfeBinary);
      EXPECT_TRUE(Str(events[0].Data) == payload) << size << " in pieces of " << chunk;
    }
  }
  // Exactly the limit passes.
  TqrvWSFrameSettings small;
  small.MaxMessageSize = 10;
  // Here 5 + 5 = 10, equal to MaxMessageSize, so reaching the limit exactly is still allowed.
  const auto events = Read(Cat({Client(opText, "12345", false), Client(opContinuation, "67890")}), small);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Text, "1234567890");
}

// The first byte 0x81 is FIN plus the text opcode. The second byte has no mask bit, so the length
// codes appear as plain 125, 126 and 127.
TEST(WebSocketFrames, ServerFramesAreUnmaskedWithFIN) {
  const std::string payload(65536, 'x');
  struct TCase {
    std::size_t Size;
    TBytes Header;
  };
  // 65536 no longer fits 16 bits, so it takes the 64-bit form, whose eight bytes end in 1, 0, 0.
  const TCase cases[] = {{0, {0x81, 0x00}},
                         {125, {0x81, 125}},
                         {126, {0x81, 126, 0x00, 126}},
                         {65535, {0x81, 126, 0xFF, 0xFF}},
                         {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}}};
  for (const auto& c : cases) {
    const TBytes frame = BuildFrame(opText, payload.data(), c.Size);
    // Frame size is header plus payload only, with no four mask bytes.
    ASSERT_EQ(frame.size(), c.Header.size() + c.Size);
    EXPECT_TRUE(std::equal(c.Header.begin(), c.Header.end(), frame.begin())) << c.Size;
  }
  // 1002 is 0x03EA, written big-endian after the two-byte close header.
  EXPECT_EQ(BuildCloseFrame(1002), (TBytes{0x88, 0x02, 0x03, 0xEA}));
  EXPECT_EQ(BuildFrame(opPong, "abc", 3), (TBytes{0x8A, 0x03, 'a', 'b', 'c'}));
  // A client-side reader reads what the server writes.
  TqrvWSFrameSettings client;
  // A client reads unmasked server frames, so the mask requirement is turned off.
  client.RequireMask = false;
  const auto events = Read(BuildFrame(opBinary, payload.data(), payload.size()), client);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Data.size(), payload.size());
}

TEST(WebSocketFrames, FragmentationModes) {
  // "Hel" + ping between the fragments + "lo".
  const TBytes data = Cat({Client(opText, "Hel", false), Client(opPing, "p"), Client(opContinuation, "lo")});
  struct TExpected {
    TqrvWSFrameEventKind Kind;
    std::string Payload;
    bool Final;
  };
  // frgOnlyBuffer delivers only the assembled message, frgOnlyFragmented only each fragment as it
  // arrives, and frgAll both, with the whole message after the last fragment. The ping in between
  // is reported at once in every mode.
  const std::pair<TwsFragmentedMessages, std::vector<TExpected>> modes[] = {
      {frgOnlyBuffer, {{wfePing, "p", true}, {wfeText, "Hello", true}}},
      {frgOnlyFragmented, {{wfeFragment, "Hel", false}, {wfePing, "p", true}, {wfeFragment, "lo", true}}},
      {frgAll, {{wfeFragment, "Hel", false}, {wfePing, "p", true}, {wfeFragment, "lo", true}, {wfeText, "Hello", true}}},
  };
  for (const auto& [mode, expected] : modes) {
    TqrvWSFrameSettings settings;
    settings.FragmentedMessages = mode;
    // Pieces of 2 bytes make each frame arrive over several Feed calls.
    const auto events = Read(data, settings, 2);
    ASSERT_EQ(events.size(), expected.size()) << mode;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(events[i].Kind, expected[i].Kind) << mode << " #" << i;
      // Text events carry the decoded string in Text; fragments and pings carry raw bytes in Data.
      EXPECT_EQ(events[i].Kind == wfeText ? events[i].Text : Str(events[i].Data), expected[i].Payload) << mode;
      if (events[i].Kind == wfeFragment) {
        // Every fragment, continuation included, reports the message's opcode, opText.
        EXPECT_EQ(events[i].OpCode, opText);
        EXPECT_EQ(events[i].Final, expected[i].Final);
      }
    }
    // A message in one frame is a message in every mode.
    const auto whole = Read(Client(opBinary, "one"), settings);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].Kind, wfeBinary);
  }
}

TEST(WebSocketFrames, TextWithoutValidationIsMadeUTF8) {
  const auto events = Read(Client(opText, "ok \xFF\xC3 \xE2\x82\xAC"));
  ASSERT_EQ(events.size(), 1u);
  // Without validation, each invalid byte becomes the replacement character EF BF BD: the lone
  // 0xFF and the 0xC3 without its continuation give two of them, while the valid three-byte
  // sequence is kept.
  EXPECT_EQ(events[0].Text, "ok \xEF\xBF\xBD\xEF\xBF\xBD \xE2\x82\xAC");
  TqrvWSFrameSettings utf8;
  utf8.ValidateUTF8 = true;
  // A character split across fragments is fine when validating.
  const auto split = Read(Cat({Client(opText, "\xE2\x82", false), Client(opContinuation, "\xAC")}), utf8);
  ASSERT_EQ(split.size(), 1u);
  // The sequence is judged as a whole message, unlike the "UTF-8 cut at the end" case, where the
  // same two bytes end the message and fail.
  EXPECT_EQ(split[0].Text, "\xE2\x82\xAC");
  // F4 8F BF BF is the highest allowed code point and passes; F4 90 80 80 lies above it, and C0 AF
  // is an overlong form.
  EXPECT_TRUE(IsValidUTF8("\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(IsValidUTF8("\xF4\x90\x80\x80"));
  EXPECT_FALSE(IsValidUTF8("\xC0\xAF"));
}

TEST(WebSocketFrames, Hixie76Frames) {
  // A Hixie-76 text frame is 0x00, the text, then 0xFF; the close frame is 0xFF 0x00.
  EXPECT_EQ(BuildHixie76TextFrame("hi"), (TBytes{0x00, 'h', 'i', 0xFF}));
  EXPECT_EQ(BuildHixie76CloseFrame(), (TBytes{0xFF, 0x00}));

  auto read = [](const TBytes& aData, TqrvWSFrameSettings aSettings = {}) {
    TqrvWSHixie76Reader reader(aSettings);
    std::vector<TqrvWSFrameEvent> events;
    // Fed one byte at a time, so every state of the reader must survive a Feed boundary.
    for (const auto b : aData) reader.Feed(&b, 1, events);
    return events;
  };
  // Two texts, a skipped length frame and a skipped sentinel frame, then the close.
  const TBytes data = {0x00, 'o', 'n', 'e', 0xFF, 0x80, 0x02, 'x', 'y', 0x01, 'z', 0xFF,
                       0x00, 0xFF, 0xFF, 0x00, 0x00, 'l', 0xFF};
  // In data: "one" is a text frame; 0x80 starts a length frame of 2, which is skipped; 0x01 'z'
  // 0xFF is a sentinel frame of another type, also skipped; 0x00 0xFF is an empty text; 0xFF 0x00
  // closes, and the trailing frame is never read.
  auto events = read(data);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Text, "one");
  EXPECT_EQ(events[1].Text, "");
  EXPECT_EQ(events[2].Kind, wfeClose);

  TqrvWSFrameSettings small;
  small.MaxMessageSize = 4;
  // Five bytes against a limit of 4 give a single error event with code 1009.
  events = read({0x00, '1', '2', '3', '4', '5', 0xFF}, small);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Code, 1009);
}
