/*
 * Implements the cursor over a byte vector whose length FSize always matches, with an offset
 * FOffset that reads and writes advance. Reads check the bytes left through HasData and
 * ValidateRead, or, in ReadBytes, cut the request short. Writes grow the vector through GrowTo,
 * which enforces the 2^31-1 cap in 64-bit arithmetic. InsertBytes, SetBytes and Clear put the
 * offset back at 0.
 */
#include "qrvByte_Classes.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace qrv {
namespace {

constexpr const char* kBufferTooSmall = "The Buffer is too small!!!.";
constexpr std::int64_t kMaxSize = std::numeric_limits<std::int32_t>::max();

// Converts a container length to the 32-bit size, throwing std::length_error above 2^31-1 instead
// of letting the cast wrap to a negative size.
std::int32_t CheckedSize(std::size_t aSize) {
  if (aSize > static_cast<std::size_t>(kMaxSize)) throw std::length_error("TqrvByteArray: data too large");
  return static_cast<std::int32_t>(aSize);
}

}  // namespace

TqrvByteArray::TqrvByteArray(const TBytes& aBytes) : FBytes(aBytes), FSize(CheckedSize(aBytes.size())) {}

TqrvByteArray::TqrvByteArray(const std::uint8_t* aData, std::size_t aSize)
    : FSize(CheckedSize(aSize)) {
  if (aSize > 0) FBytes.assign(aData, aData + aSize);
}

void TqrvByteArray::Clear() {
  FBytes.clear();
  FSize = 0;
  FOffset = 0;
}

bool TqrvByteArray::HasData(std::int32_t aSize) const {
  if (aSize == -1) return FOffset < FSize;
  // Since size - offset is never negative, any negative aSize other than -1 is always satisfied.
  return static_cast<std::int64_t>(FSize) - FOffset >= aSize;
}

void TqrvByteArray::ValidateRead(std::int32_t aSize) const {
  if (!HasData(aSize)) throw EqrvError(kBufferTooSmall);
}

std::uint8_t TqrvByteArray::PeekByte() const {
  ValidateRead(1);
  return FBytes[static_cast<std::size_t>(FOffset)];
}

std::uint8_t TqrvByteArray::ReadByte() {
  const std::uint8_t b = PeekByte();
  ++FOffset;
  return b;
}

TBytes TqrvByteArray::ReadBytes(std::int32_t aLength) {
  // Size 10, offset 8, ReadBytes(4): n = min(4, 2) = 2, two bytes come back and the offset ends at
  // 10.
  if (aLength <= 0 || FOffset >= FSize) return {};
  const std::int32_t n = std::min(aLength, FSize - FOffset);
  const auto first = FBytes.begin() + FOffset;
  TBytes out(first, first + n);
  FOffset += n;
  return out;
}

TBytes TqrvByteArray::ReadRemainingBytes() { return ReadBytes(Remaining()); }

// Clamping keeps 0 <= offset <= size however far aOffset lies outside.
void TqrvByteArray::Seek(std::int32_t aOffset) { FOffset = std::clamp(aOffset, std::int32_t{0}, FSize); }

void TqrvByteArray::GrowTo(std::int64_t aSize) {
  // Takes a 64-bit size so that offset + length cannot overflow before this check. It only grows,
  // so a write that ends before the current end overwrites without shrinking.
  if (aSize > kMaxSize) throw std::length_error("TqrvByteArray: data too large");
  if (aSize > FSize) {
    FBytes.resize(static_cast<std::size_t>(aSize));
    FSize = static_cast<std::int32_t>(aSize);
  }
}

void TqrvByteArray::WriteByte(std::uint8_t aValue) {
  GrowTo(static_cast<std::int64_t>(FOffset) + 1);
  FBytes[static_cast<std::size_t>(FOffset)] = aValue;
  ++FOffset;
}

void TqrvByteArray::WriteBytes(const TBytes& aValue) {
  if (aValue.empty()) return;
  GrowTo(static_cast<std::int64_t>(FOffset) + static_cast<std::int64_t>(aValue.size()));
  // GrowTo has already made room up to offset + length, so the copy stays in bounds.
  std::copy(aValue.begin(), aValue.end(), FBytes.begin() + FOffset);
  FOffset += static_cast<std::int32_t>(aValue.size());
}

void TqrvByteArray::InsertBytes(const TBytes& aValue) {
  // Checked in 64-bit before inserting, so a throw leaves bytes, size and offset unchanged.
  if (static_cast<std::int64_t>(FSize) + static_cast<std::int64_t>(aValue.size()) > kMaxSize)
    throw std::length_error("TqrvByteArray: data too large");
  FBytes.insert(FBytes.begin(), aValue.begin(), aValue.end());
  FSize = static_cast<std::int32_t>(FBytes.size());
  FOffset = 0;
}

void TqrvByteArray::SetBytes(const TBytes& aBytes) {
  // The size is checked before anything is assigned, so an oversized input leaves the object as it
  // was.
  const std::int32_t size = CheckedSize(aBytes.size());
  FBytes = aBytes;
  FSize = size;
  FOffset = 0;
}

void TqrvByteArray::SetSize(std::int32_t aSize) {
  if (aSize < 0) aSize = 0;
  FBytes.resize(static_cast<std::size_t>(aSize));
  FSize = aSize;
  // Pulled back to the new end when shrinking, keeping the offset within the size.
  if (FOffset > FSize) FOffset = FSize;
}

}  // namespace qrv
