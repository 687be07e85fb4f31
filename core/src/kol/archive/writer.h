// Writing archives. An archive holds one array and begins at the stream's current position S:
// the magic, the `FileMetadata`, `ArrayHeader` and `BlockTableHeader` frames (length-delimited),
// the 32-byte section record, zero padding up to the next absolute multiple of 8, the location
// table (24 bytes per pair of blocks) and the data section (one zstd frame per block, back to back).
// The record's offsets count from S; the table's absolute position is a multiple of 8 whatever S
// is, so a mapping of the whole file holds it aligned. A finished archive leaves the stream just
// past its last byte, so archives can follow one another.
//
// `ArchiveWriter` writes the magic and file metadata and then the further message frames;
// `BlockArchiveWriter` is the archive's block sink: `start` writes the block-table header, a zero
// section record and the padding and skips the table region; frames are streamed as they come;
// `finalize` writes the table, patches the record and moves to the end. A failure stops the
// writing where it happened: nothing is rewritten, so an unfinished archive keeps a zero section
// record. `write_content` copies an already compressed table block by block, in block-number
// order and without gaps, without decoding. Stream failures are kind Io, "IO error: {}"; the
// definition of `array::Array::write_to_with` lives here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kol/archive/format.h"
#include "kol/archive/schema.h"
#include "kol/archive/write_stream.h"
#include "kol/codec/codec.h"
#include "kol/error.h"
#include "kol/storage/block.h"

namespace kol::archive {

class ArchiveWriter {
 public:
  // Flushes the stream, takes its position as the archive start and writes the magic and the
  // `FileMetadata` {archive_type, LIB_VERSION_SEMVER} frame. The stream is borrowed for the
  // writer's life and must not be used by anyone else meanwhile.
  static Result<ArchiveWriter> make(WriteStream& stream, std::int32_t archive_type);

  // Encodes `msg` length-delimited into the emptied scratch buffer and writes it.
  template <class M>
  Status write_message(const M& msg) {
    scratch_.clear();
    KOL_TRY(v1::encode_length_delimited(msg, scratch_));
    KOL_IO_TRY(stream_->write(scratch_));
    return {};
  }

  std::uint64_t start() const { return start_; }
  WriteStream& stream() { return *stream_; }

 private:
  ArchiveWriter(WriteStream& stream, std::uint64_t start) : start_(start), stream_(&stream) {}

  std::uint64_t start_;
  std::vector<std::byte> scratch_;
  WriteStream* stream_;
};

class BlockArchiveWriter final : public storage::BlockTableBuilder {
 public:
  // Writes the `BlockTableHeader` {dtype, nitems = nblocks x block_size, block_size, zstd, the
  // config's filters, blocks}, a zero section record and the padding, then seeks past the table
  // region. Refused before anything is written: a dtype the archive cannot hold (nested beyond
  // what a reader decodes: dtype_to_proto's error), block_size 0 ("block_size must be > 0") or of 2^32 items or
  // more, and counts whose item total or table byte length overflow 64 bits (InvalidArgument).
  static Result<BlockArchiveWriter> start(ArchiveWriter& writer, std::uint64_t nblocks, std::uint64_t block_size,
                                          const codec::DecoderCodecConfig& config);

  // Writes the frame at the data end and records its offset (from the data start) and length.
  // A block beyond the table is an internal failure; a frame longer than 2^32 - 1 bytes is
  // InvalidArgument.
  Status write_compressed_block(std::uint64_t block, std::span<const std::byte> frame) override;
  // Writes the location table, patches the section record and leaves the stream at the archive's
  // end. The in-memory table is released; the builder takes no more blocks.
  Status finalize() override;

  std::uint64_t record_position() const { return record_pos_; }
  std::uint64_t table_position() const { return table_pos_; }
  std::uint64_t data_position() const { return data_pos_; }
  std::uint64_t data_length() const { return data_len_; }

 private:
  friend Status write_content(const storage::BorrowedBlockTable& table, ArchiveWriter& writer);
  // Writes blocks 0 .. nblocks - 1 of `table` (locations already checked) in block order, each run
  // of frames that lie back to back in the source in one stream write.
  Status copy_frames(const storage::BorrowedBlockTable& table, std::uint64_t nblocks);

  BlockArchiveWriter(ArchiveWriter& writer, std::uint64_t record_pos, std::uint64_t table_pos, std::uint64_t data_pos,
                     std::vector<storage::BlockLocation2> locations)
      : writer_(&writer),
        record_pos_(record_pos),
        table_pos_(table_pos),
        data_pos_(data_pos),
        locations_(std::move(locations)) {}

  ArchiveWriter* writer_;
  std::uint64_t record_pos_;
  std::uint64_t table_pos_;  // absolute, a multiple of 8
  std::uint64_t data_pos_;
  std::uint64_t data_len_ = 0;
  std::vector<storage::BlockLocation2> locations_;
  bool finalized_ = false;
};

// Copies a compressed table into the archive (after its `ArrayHeader`): `BlockArchiveWriter::start`
// with the table's block count, block size and decoder settings, every block's frame unchanged in
// block-number order, then `finalize`. The locations are untrusted (a table read with minimal
// validation may come from a damaged archive): a table with too few records or a location outside
// its data section is refused with InvalidArchive before the block-table header is written.
Status write_content(const storage::BorrowedBlockTable& table, ArchiveWriter& writer);

namespace write_to_with {
// The archive's compaction start (the builder initialisation of `compact_into_builder_dyn`):
// writes the `ArrayHeader` {shape, block_shape widened} and starts the block writer with
// block_size = the product of the block shape (an overflow is an internal failure).
Result<BlockArchiveWriter> builder_init(ArchiveWriter& writer, std::span<const std::uint64_t> shape,
                                        std::uint64_t nblocks, std::span<const std::uint32_t> block_shape,
                                        const codec::DecoderCodecConfig& decoder);
}  // namespace write_to_with

}  // namespace kol::archive
