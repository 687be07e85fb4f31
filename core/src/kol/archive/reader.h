// Opening an array archive: `ArchiveReader` reads one archive from a `ReadStream` (magic, the three
// length-delimited messages, the sections by their offsets), `check_array_header` checks the array
// header against itself, and `read_block_table` reads the block table with its sections either
// into memory (`OwnedBlocks`) or as views of a file mapping (`MmapBlocks`). `read_compact` and
// `read_compact_mmap` chain them into a compressed storage; the entry points
// `array::Array::read_from_file_section`, `array::Array::read_from_file_mmap` and
// `storage::ArrayBlockTableStorageBase::read_from` are defined here too.
//
// The bytes are untrusted: every length and offset is compared with what remains before it is
// used or allocated for, sums are formed without wrap-around, and a damaged or foreign archive
// gives an `Error` (kind InvalidArchive unless the failure is one of reading, kind Io "IO error:
// {}"), never a crash. Minimal validation checks every header, length and section; strict adds one
// pass over the block locations. Reading a block checks its location under both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kol/archive/read_stream.h"
#include "kol/archive/schema.h"
#include "kol/array/array.h"
#include "kol/dimension.h"
#include "kol/storage/compact.h"
#include "kol/storage/params.h"
#include "kol/mmap.h"

namespace kol::archive {

using array::Validation;

// A byte range of an archive: offset from the archive's first byte, and length.
struct ArchiveSection {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The reading side of one archive. Borrows the stream, which must outlive the reader and stay at
// the reader's disposal: the archive starts at the stream's position when the reader is made.
class ArchiveReader {
 public:
  // No limit: the archive length of a reader made without one.
  static constexpr std::uint64_t kUnlimited = UINT64_MAX;

  // Limits the stream to `len` bytes (unlimited when absent), then checks the length ("kol file
  // too short: length={}") and the magic ("invalid kol file: invalid header magic {}").
  static Result<ArchiveReader> make(ReadStream& stream, std::optional<std::uint64_t> len);

  // One length-delimited message at the current position. Failures are kind Io: a cut length
  // prefix ("unexpected end of file while reading message" before its first byte, "unexpected end
  // of file" after it), a prefix longer than 10 bytes or beyond 64 bits, a short body ("failed to
  // fill whole buffer"), and the decoder's error for a bad body.
  Result<v1::FileMetadata> read_file_meta() { return read_message<v1::FileMetadata>(); }
  template <class M>
  Result<M> read_message();

  // Exactly dst.size() bytes at the current position ("IO error: failed to fill whole buffer").
  Status read_exact(std::span<std::byte> dst) { return stream_.read_exact(dst); }

  // The section lies inside the archive, which ends at its length or at the end of the source,
  // whichever comes first: offset below 2^63 and offset + length within both and at most 2^63,
  // without wrap-around ("section is out of archive bounds"). The end of a source of known size is
  // known at once; for the others, a section ending past the bytes read so far is probed by reading
  // its last byte (for an empty section, the byte before it), so every source gives one outcome.
  Status check_section_bounds(const ArchiveSection& section);
  // Moves to the section and fills `dst`, which is exactly the section's length (an internal
  // failure otherwise); the bounds must have been checked.
  Status read_section_into(const ArchiveSection& section, std::span<std::byte> dst);
  // Refuses, before anything is allocated for it, a read of `n` bytes at archive offset `offset`
  // that cannot be filled because the stream holds fewer bytes there (known only for sources of
  // known size): "IO error: failed to fill whole buffer".
  Status check_available(std::uint64_t offset, std::uint64_t n) const;
  // The section read whole into memory: its bounds, then (data) its bytes, or (table) a length
  // that is a multiple of 24 ("section size is not a multiple of item size") and its records,
  // allocated at once and filled by `read_section_into`. Nothing is allocated before the length is
  // compared with the bytes the stream can give.
  Result<storage::BlockData> read_data_section(const ArchiveSection& section);
  Result<std::vector<storage::BlockLocation2>> read_table_section(const ArchiveSection& section);

  // The archive length L (kUnlimited without one) and the position inside the archive.
  std::uint64_t len() const { return stream_.limit(); }
  std::uint64_t position() const { return stream_.offset(); }

 private:
  explicit ArchiveReader(LimitedReader stream) : stream_(stream) {}
  // The body length of the next message, from its varint prefix.
  Result<std::uint64_t> read_length_prefix();
  // Reads n bytes at the current position into the destination that `room(k)` extends by k bytes
  // (returning them): in one step when the stream's size is known (after `check_available`),
  // otherwise in growing steps, so that a length the stream cannot back never allocates much more
  // than the bytes really read.
  template <class Room>
  Status fill(std::uint64_t n, Room&& room);

  LimitedReader stream_;
  std::vector<std::byte> message_;
};

extern template Result<v1::FileMetadata> ArchiveReader::read_message<v1::FileMetadata>();
extern template Result<v1::ArrayHeader> ArchiveReader::read_message<v1::ArrayHeader>();
extern template Result<v1::BlockTableHeader> ArchiveReader::read_message<v1::BlockTableHeader>();

// The array header after its checks: shape, block shape (32-bit extents), W (slots of the padded
// block grid), Z (items per block) and N (blocks).
struct ArrayLayout {
  DimDyn shape;
  storage::BlockShape block_shape;
  std::uint64_t padded_items = 0;  // W
  std::uint32_t block_items = 0;   // Z
  std::uint64_t nblocks = 0;       // N
};

// Checks, in order: at most 8 dims (TooManyDimensions), as many block extents as extents, each
// block extent in 1..=max(extent, 1) (an extent of 2^32 or more is refused, never truncated), W
// and Z without overflow.
Result<ArrayLayout> check_array_header(const v1::ArrayHeader& header);

// Where the mapped reader finds the sections: the archive's absolute offset in the mapped file,
// and the mapping of the whole file.
struct MmapSource {
  std::uint64_t archive_offset = 0;
  std::shared_ptr<const Mmap> map;
};

// Reads the block-table header, the section record after it and both sections, and checks them
// (the table's own checks; not its agreement with the array header).
Result<storage::OwnedBlockTable> read_block_table(ArchiveReader& reader, Validation validation);
Result<storage::MmapBlockTable> read_block_table(ArchiveReader& reader, Validation validation,
                                                 const MmapSource& source);

// The block table agrees with the array header (block size, item count, block count).
template <class Blocks>
Status check_table_layout(const storage::BlockTable<Blocks>& table, const ArrayLayout& layout);

// The whole sequence, from the archive's first byte at the stream's position to the storage. The
// storage's block shape is the archive's whatever `params` say: every dim is pinned to it.
Result<storage::Compact> read_compact(ReadStream& stream, std::optional<std::uint64_t> len,
                                      const storage::ArrayParams& params, Validation validation);
Result<storage::CompactMmap> read_compact_mmap(ReadStream& stream, std::optional<std::uint64_t> len,
                                               const storage::ArrayParams& params, Validation validation,
                                               const MmapSource& source);

}  // namespace kol::archive
