// Fuzzes the byte reader with a script: the first byte gives the length of
// the initial data, the rest are operations with small operands. After every
// step 0 <= Offset <= Size == Bytes().size() must hold.
#include <cstddef>
#include <cstdint>

#include <algorithm>

#include "qrvByte_Classes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t pos = 1;
  // The first byte is the initial length, capped at what follows it: with data[0] = 200 and 10
  // more bytes, the reader starts with those 10 and no operations remain.
  const std::size_t initial = std::min<std::size_t>(data[0], size - 1);
  qrv::TqrvByteArray r(data + pos, initial);
  pos += initial;
  // Operands are signed bytes, so negative counts and offsets from -128 to 127 reach the reader;
  // an exhausted input gives 0.
  auto operand = [&]() -> std::int32_t { return pos < size ? static_cast<std::int8_t>(data[pos++]) : 0; };
  for (int steps = 0; pos < size && steps < 256; ++steps) {
    const std::uint8_t op = data[pos++];
    try {
      switch (op % 12) {
        case 0: r.ReadByte(); break;
        case 1: r.PeekByte(); break;
        case 2: {
          const std::int32_t n = operand();
          const auto before = r.Remaining();
          const qrv::TBytes got = r.ReadBytes(n);
          // Zero or negative n must read nothing, else at most what remained: n = 5 with 3
          // remaining must give 3 bytes.
          const std::int32_t expect = n <= 0 ? 0 : std::min(n, before);
          if (static_cast<std::int32_t>(got.size()) != expect) __builtin_trap();
          break;
        }
        case 3: r.ReadRemainingBytes(); break;
        case 4: r.Seek(operand()); break;
        case 5: r.WriteByte(static_cast<std::uint8_t>(operand())); break;
        case 6: r.WriteBytes(qrv::TBytes(static_cast<std::size_t>(operand() & 0x3F), 0xAB)); break;
        case 7: r.InsertBytes(qrv::TBytes(static_cast<std::size_t>(operand() & 0x3F), 0xCD)); break;
        case 8: r.SetSize(operand()); break;
        case 9: r.ValidateRead(operand()); break;
        case 10: (void)r.HasData(operand()); break;
        default: r.Clear(); break;
      }
    } catch (const qrv::EqrvError&) {
    }
    // Checked after every step, thrown or not, so a failing operation must leave the reader
    // consistent.
    if (r.Offset() < 0 || r.Offset() > r.Size() || static_cast<std::size_t>(r.Size()) != r.Bytes().size())
      __builtin_trap();
    // Stops past 1 MiB so repeated writes and inserts cannot grow the buffer without bound.
    if (r.Size() > 1 << 20) break;
  }
  return 0;
}
