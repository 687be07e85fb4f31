// array::Array: the core array handle, one shared `ArrayStorageAny`, and the whole-array
// operations that leave the lazy world: compaction into a new in-memory compressed array, writing
// an archive, and opening one. The handle is immutable and cheap to copy; every operation may run
// concurrently with others on the same array, each with its own `ReadContext`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

#include "kol/error.h"
#include "kol/storage/any.h"
#include "kol/storage/params.h"

namespace kol::archive {
class WriteStream;  // a seekable, buffered byte sink (archive/write_stream.h)
}  // namespace kol::archive

namespace kol::array {

using storage::ArrayParams;
using storage::ArrayStorageAny;

// How much an archive reader checks when it opens an archive. Minimal validation checks every
// header and length; strict adds a pass over every block location. Reading a block checks its
// location under both.
enum class Validation : std::uint8_t { Minimal, Strict };

class Array {
 public:
  explicit Array(ArrayStorageAny storage) : storage_(std::move(storage)) {}

  const ArrayStorageAny& storage() const { return storage_; }
  std::span<const std::uint64_t> shape() const { return storage_.shape(); }
  const Dtype& dtype() const { return storage_.dtype(); }

  // A new in-memory compressed array (`Compact`) holding this array's data; unset params are
  // inherited from this array's spec (the encoder settings as a whole).
  Result<Array> compact_with(ArrayParams params, ReadContext& ctx) const;

  // Writes one archive at the stream's current position and leaves the stream just past its end.
  // A compressed array's blocks are copied as they are; any other array is compacted into the
  // stream with `params`. Defined with the archive writer.
  Status write_to_with(archive::WriteStream& stream, ArrayParams params, ReadContext& ctx) const;

  // Opens the archive at [offset, offset + len) of the file at `path` (the binding layer passes
  // the file size minus offset when the caller gives no length); the blocks are read into memory (`Compact`) or stay in a read-only mapping of the
  // file (`CompactMmap`). Defined with the archive reader.
  static Result<Array> read_from_file_section(const std::filesystem::path& path, std::uint64_t offset,
                                              std::uint64_t len, const ArrayParams& params, Validation validation);
  static Result<Array> read_from_file_mmap(const std::filesystem::path& path, std::uint64_t offset,
                                           std::uint64_t len, const ArrayParams& params, Validation validation);

 private:
  ArrayStorageAny storage_;
};

}  // namespace kol::array
