/*
 * Tests TqrvByteArray as a cursor over a byte vector. Reads advance Offset, and writes at Offset
 * overwrite existing bytes and append past the end. ReadByte, PeekByte and ValidateRead throw
 * EqrvError with the too-small message when data runs out, while ReadBytes returns whatever is
 * left. Seek, SetSize and SetBytes keep Offset within 0..Size.
 */
#include <gtest/gtest.h>

#include <functional>

#include "qrvByte_Classes.h"

namespace qrv {
namespace {

// Consecutive values from first, wrapping past 255 by the cast; Seq(4, 33) is 33, 34, 35, 36.
TBytes Seq(std::size_t n, std::uint8_t first = 0) {
  TBytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Passes only when f throws EqrvError with exactly this message; returning normally records a
// failure.
void ExpectTooSmall(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const EqrvError& e) {
    EXPECT_STREQ(e.what(), "The Buffer is too small!!!.");
  }
}

TEST(ByteArray, ReadsAuthenticatorDataFields) {
  const TBytes data = Seq(37);
  TqrvByteArray r(data);
  EXPECT_EQ(r.Size(), 37);
  // The 37 bytes are read as 32 + 1 + 4, and PeekByte returns byte 32 without moving Offset.
  EXPECT_EQ(r.ReadBytes(32), Seq(32));
  EXPECT_EQ(r.PeekByte(), 32);
  EXPECT_EQ(r.Offset(), 32);
  EXPECT_EQ(r.ReadByte(), 32);
  EXPECT_EQ(r.ReadBytes(4), Seq(4, 33));
  EXPECT_EQ(r.Remaining(), 0);
  EXPECT_FALSE(r.HasData());
  EXPECT_TRUE(r.HasData(0));
  EXPECT_FALSE(r.HasData(1));
  ExpectTooSmall([&] { r.ReadByte(); });
  ExpectTooSmall([&] { r.PeekByte(); });
  // Unlike ReadByte, ReadBytes at the end returns empty instead of throwing.
  EXPECT_TRUE(r.ReadBytes(1).empty());
}

TEST(ByteArray, ShortReadsDeliverWhatIsThere) {
  struct Case {
    std::int32_t size, seek, length;
    std::size_t delivered;
    std::int32_t offsetAfter;
  } cases[] = {
      {6, 4, 4, 2, 6},   // 4 asked, 2 left
      {6, 0, 6, 6, 6},   // exactly all
      {6, 2, 0, 0, 2},   // nothing asked
      {6, 2, -5, 0, 2},  // negative length
      {0, 0, 1, 0, 0},   // empty data
  };
  for (const auto& c : cases) {
    // In {6, 4, 4, 2, 6}, seeking to 4 of 6 leaves 2, so asking for 4 delivers 2 and Offset ends
    // at 6. Zero or negative lengths deliver nothing and leave Offset unchanged.
    TqrvByteArray r(Seq(static_cast<std::size_t>(c.size)));
    r.Seek(c.seek);
    const TBytes got = r.ReadBytes(c.length);
    EXPECT_EQ(got.size(), c.delivered) << c.size << "/" << c.seek << "/" << c.length;
    EXPECT_EQ(r.Offset(), c.offsetAfter);
    if (!got.empty()) {
      EXPECT_EQ(got.front(), c.seek);
    }
  }
}

TEST(ByteArray, HasDataAndValidateRead) {
  TqrvByteArray r(Seq(10));
  r.Seek(7);
  // Offset 7 of 10 leaves 3 bytes, and a negative count is treated as available.
  EXPECT_TRUE(r.HasData(-1));
  EXPECT_TRUE(r.HasData(3));
  EXPECT_FALSE(r.HasData(4));
  EXPECT_NO_THROW(r.ValidateRead(3));
  // ValidateRead throws where HasData would return false.
  ExpectTooSmall([&] { r.ValidateRead(4); });
  EXPECT_EQ(r.ReadRemainingBytes(), Seq(3, 7));
  EXPECT_EQ(r.Remaining(), 0);
}

TEST(ByteArray, SeekIsClamped) {
  TqrvByteArray r(Seq(10));
  // Past the end clamps to Size 10; below zero clamps to 0.
  r.Seek(100);
  EXPECT_EQ(r.Offset(), 10);
  r.Seek(-3);
  EXPECT_EQ(r.Offset(), 0);
  r.SetOffset(4);
  EXPECT_EQ(r.ReadByte(), 4);
}

TEST(ByteArray, WritesAppendInOrder) {
  TqrvByteArray w;
  EXPECT_EQ(w.Size(), 0);
  w.WriteBytes(Seq(37));
  w.WriteBytes({});
  w.WriteBytes(Seq(32, 37));
  EXPECT_EQ(w.Bytes(), Seq(69));
  EXPECT_EQ(w.Size(), 69);
  EXPECT_EQ(w.Offset(), 69);
  w.WriteByte(69);
  EXPECT_EQ(w.Bytes(), Seq(70));
  EXPECT_EQ(w.Offset(), 70);
}

TEST(ByteArray, WritingBeforeTheEndOverwritesWithoutLosingData) {
  TqrvByteArray w(Seq(5));
  w.Seek(1);
  w.WriteByte(0xAA);
  EXPECT_EQ(w.Bytes(), (TBytes{0, 0xAA, 2, 3, 4}));
  // From Offset 2, three bytes overwrite positions 2 to 4 and two more extend the array to 7.
  w.WriteBytes({0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  EXPECT_EQ(w.Bytes(), (TBytes{0, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  EXPECT_EQ(w.Size(), 7);
  EXPECT_EQ(w.Offset(), 7);
}

TEST(ByteArray, InsertBytesPutsThemInFront) {
  TqrvByteArray r(TBytes{1, 2, 3});
  r.Seek(2);
  r.InsertBytes({0xA, 0xB});
  EXPECT_EQ(r.Bytes(), (TBytes{0xA, 0xB, 1, 2, 3}));
  EXPECT_EQ(r.Size(), 5);
  // InsertBytes sets Offset back to 0 from wherever it was.
  EXPECT_EQ(r.Offset(), 0);
}

TEST(ByteArray, SizeSetterClearAndSetBytes) {
  TqrvByteArray r(Seq(10));
  r.Seek(3);
  r.SetSize(12);
  EXPECT_EQ(r.Bytes().size(), 12u);
  EXPECT_EQ(r.Offset(), 3);
  r.Seek(8);
  r.SetSize(5);  // the offset never lies past the end
  EXPECT_EQ(r.Offset(), 5);
  EXPECT_EQ(r.Remaining(), 0);
  ExpectTooSmall([&] { r.ReadByte(); });
  // A negative size empties the array.
  r.SetSize(-1);
  EXPECT_EQ(r.Size(), 0);

  r.SetBytes(Seq(4));
  EXPECT_EQ(r.Size(), 4);
  EXPECT_EQ(r.Offset(), 0);
  r.Clear();
  EXPECT_EQ(r.Size(), 0);
  EXPECT_EQ(r.Offset(), 0);
  EXPECT_TRUE(r.Bytes().empty());
  EXPECT_FALSE(r.HasData());
}

}  // namespace
}  // namespace qrv
