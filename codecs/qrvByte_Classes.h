// TqrvByteArray: a cursor over a byte sequence.
//
// Binary WebAuthn structures (authenticator data, TPM attestation structures,
// the subject alternative name extension) are parsed field by field through
// it, and the engine uses it to build the byte sequences it signs or verifies.
//
// Reading:
//   TqrvByteArray r(bytes);
//   TBytes rpIdHash = r.ReadBytes(32);     // may be shorter: check its size
//   std::uint8_t flags = r.ReadByte();     // throws when no byte is left
//   TBytes counter = r.ReadBytes(4);
//
// A read never goes past the end. ReadBytes delivers only what is there (a
// shorter sequence) and leaves the offset at the end, so callers that need a
// fixed length compare the length of what they got. ReadByte and PeekByte at
// the end throw EqrvError("The Buffer is too small!!!.").
//
// Writing appends at the offset (WriteByte/WriteBytes) or prepends
// (InsertBytes); numbers are assembled by the callers (big-endian in every
// WebAuthn structure).
//
// Sizes and offsets are 32-bit signed; 0 <= Offset() <= Size() always holds.
// Not shared between threads.
#pragma once

#include <cstdint>

#include "qrvBase.h"

namespace qrv {

class TqrvByteArray {
 public:
  // Empty: no bytes, size 0, offset 0.
  TqrvByteArray() = default;
  // Holds a copy of the bytes; size = their length, offset 0.
  // Throws std::length_error for more than 2^31-1 bytes.
  explicit TqrvByteArray(const TBytes& aBytes);
  TqrvByteArray(const std::uint8_t* aData, std::size_t aSize);
  virtual ~TqrvByteArray() = default;

  TqrvByteArray(const TqrvByteArray&) = default;
  TqrvByteArray& operator=(const TqrvByteArray&) = default;
  TqrvByteArray(TqrvByteArray&&) = default;
  TqrvByteArray& operator=(TqrvByteArray&&) = default;

  // Drops the bytes; size and offset 0.
  void Clear();

  // aSize == -1: true when at least one byte is left (offset < size);
  // otherwise true when size - offset >= aSize.
  bool HasData(std::int32_t aSize = -1) const;
  // Throws EqrvError("The Buffer is too small!!!.") when HasData(aSize) is false.
  void ValidateRead(std::int32_t aSize) const;

  // The byte at the offset; the offset does not move. Throws at the end.
  std::uint8_t PeekByte() const;
  // The byte at the offset; the offset advances by 1. Throws at the end.
  std::uint8_t ReadByte();
  // Up to aLength bytes from the offset (fewer when fewer remain); the offset
  // advances by the number delivered. aLength <= 0 gives an empty sequence.
  TBytes ReadBytes(std::int32_t aLength);
  // Everything from the offset to the end.
  TBytes ReadRemainingBytes();
  // Offset := aOffset, clamped to [0, size].
  void Seek(std::int32_t aOffset);

  // Stores the byte at the offset and advances it. At the end this appends;
  // before the end it overwrites (the data never shrinks).
  void WriteByte(std::uint8_t aValue);
  // Stores the bytes at the offset and advances it past them (append at the
  // end, overwrite before it, growing when they reach past the end). An empty
  // sequence does nothing.
  void WriteBytes(const TBytes& aValue);
  // Puts the bytes in front of the existing data; offset 0, size grows.
  void InsertBytes(const TBytes& aValue);

  // The data (exactly Size() bytes).
  const TBytes& Bytes() const { return FBytes; }
  // Replaces the data: size = its length, offset 0.
  void SetBytes(const TBytes& aBytes);

  std::int32_t Offset() const { return FOffset; }
  // Same as Seek.
  void SetOffset(std::int32_t aOffset) { Seek(aOffset); }
  // size - offset.
  std::int32_t Remaining() const { return FSize - FOffset; }

  std::int32_t Size() const { return FSize; }
  // Resizes the data (new bytes are 0). A negative size counts as 0; the
  // offset is kept unless it would lie past the new end, then it moves to it.
  void SetSize(std::int32_t aSize);

 private:
  void GrowTo(std::int64_t aSize);

  TBytes FBytes;
  std::int32_t FSize = 0;
  std::int32_t FOffset = 0;
};

}  // namespace qrv
