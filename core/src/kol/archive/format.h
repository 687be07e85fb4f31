// The fixed-size parts of the archive container shared by the writer and the reader: the magic
// that opens every archive, the library version stored in its `FileMetadata`, and the 32-byte
// section record `BlockTableSections` that follows the block-table header. The record holds four
// little-endian u64 (location-table offset and length in bytes, data offset and length in bytes;
// both offsets relative to the archive's first byte) and is encoded and decoded through memcpy, so
// it may sit at any address. Decoding checks nothing: the reader judges the values.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "kol/util/assert.h"

namespace kol::archive {

// The ASCII bytes "kol1".
inline constexpr std::array<std::byte, 4> ARCHIVE_MAGIC = {std::byte{'k'}, std::byte{'o'},
                                                           std::byte{'l'}, std::byte{'1'}};

// `FileMetadata::lib_version_semver` of every archive this library writes.
inline constexpr std::uint64_t LIB_VERSION_SEMVER = 393216;

struct BlockTableSections {
  static constexpr std::size_t kEncodedSize = 32;

  std::uint64_t table_offset = 0;
  std::uint64_t table_length = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_length = 0;

  [[nodiscard]] constexpr bool operator==(const BlockTableSections&) const = default;

  // The 32 on-disk bytes, fields in declaration order, each little-endian.
  [[nodiscard]] std::array<std::byte, kEncodedSize> encode() const noexcept {
    std::array<std::byte, kEncodedSize> out{};
    const std::uint64_t fields[4] = {table_offset, table_length, data_offset, data_length};
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint64_t v = fields[i];
      if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
      std::memcpy(out.data() + 8 * i, &v, 8);
    }
    return out;
  }

  // `bytes` must hold at least 32 bytes (a shorter span is an internal failure; only the first 32
  // are read); any address is fine.
  [[nodiscard]] static BlockTableSections decode(std::span<const std::byte> bytes) {
    KOL_ASSERT(bytes.size() >= kEncodedSize, "section record of {} bytes", bytes.size());
    std::uint64_t fields[4];
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint64_t v;
      std::memcpy(&v, bytes.data() + 8 * i, 8);
      if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
      fields[i] = v;
    }
    return BlockTableSections{fields[0], fields[1], fields[2], fields[3]};
  }
};

}  // namespace kol::archive
