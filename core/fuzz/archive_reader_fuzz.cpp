// Fuzz target of the archive reader: the input is opened as one archive from memory, with strict
// and minimal validation, with and without its length, through a source of unknown size and
// through a file mapping; every block of what opens is decoded, the whole array read, and the
// array copied into a new archive by the writer (whose copy must refuse damaged locations).
// Errors are the expected outcome for most inputs; what must never happen is a crash, a sanitizer
// report, a leak or an unbounded allocation. Built with libFuzzer (clang, `make fuzz`) and, with
// the replay driver, by the sanitizer build, which feeds it the seed corpus.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kol/archive/read_stream.h"
#include "kol/archive/reader.h"
#include "kol/archive/write_stream.h"
#include "kol/array/array.h"
#include "kol/storage/any.h"
#include "kol/codec/read_context.h"
#include "kol/mmap.h"

namespace {

using kol::archive::Validation;

// Above these sizes a decoded block or a whole-array read is skipped: the archive may be valid
// and just describe more data than the fuzzer's memory allows.
constexpr std::size_t kMaxBlockBytes = std::size_t{16} << 20;
constexpr std::uint64_t kMaxArrayBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kMaxBlocks = std::uint64_t{1} << 16;

// A source that hides its size and gives short reads, like a Python file object.
class OpaqueStream final : public kol::archive::ReadStream {
 public:
  explicit OpaqueStream(std::span<const std::byte> bytes) : mem_(bytes) {}
  kol::Result<std::size_t> read(std::span<std::byte> dst) override {
    if (dst.size() > 97) dst = dst.first(97);
    return mem_.read(dst);
  }
  kol::Status seek(std::uint64_t pos) override { return mem_.seek(pos); }
  kol::Result<std::uint64_t> position() override { return mem_.position(); }

 private:
  kol::archive::MemoryReadStream mem_;
};

template <class Storage>
void read_everything(const Storage& s) {
  kol::ReadContext ctx;
  const auto& table = s.table();
  std::vector<std::byte> block;
  if (table.block_bytes() <= kMaxBlockBytes) {
    block.resize(table.block_bytes());
    const std::uint64_t n = std::min<std::uint64_t>(table.nblocks(), kMaxBlocks);
    for (std::uint64_t b = 0; b < n; ++b) (void)table.read_block(b, block, ctx);
  }
  std::uint64_t bytes = s.dtype().itemsize();
  std::vector<kol::IndexRange> region;
  for (std::uint64_t e : s.shape()) {
    region.push_back({0, e});
    if (__builtin_mul_overflow(bytes, e, &bytes)) return;
  }
  if (bytes > kMaxArrayBytes) return;
  (void)s.read_data(region, ctx, nullptr);
}

template <class Storage>
void exercise(Storage&& s) {
  read_everything(s);
  const kol::array::Array array(kol::storage::ArrayStorageAny::make(std::move(s)));
  kol::archive::MemoryWriteStream out;
  kol::ReadContext ctx;
  (void)array.write_to_with(out, {}, ctx);
}

// The input as a file, mapped: memfd keeps it off the disk.
std::shared_ptr<const kol::Mmap> map_input(std::span<const std::byte> bytes) {
  const int fd = ::memfd_create("kol_fuzz", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  auto map = kol::Mmap::open("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (done != bytes.size() || !map) return nullptr;
  return *map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  const std::shared_ptr<const kol::Mmap> map = map_input(bytes);
  for (Validation v : {Validation::Strict, Validation::Minimal}) {
    for (std::optional<std::uint64_t> len : {std::optional<std::uint64_t>(size), std::optional<std::uint64_t>()}) {
      kol::archive::MemoryReadStream mem(bytes);
      auto buffered = kol::archive::BufferedReader::make(mem);
      if (!buffered) continue;
      if (auto c = kol::archive::read_compact(*buffered, len, {}, v)) exercise(std::move(*c));
      if (map) {
        kol::archive::MemoryReadStream mem2(bytes);
        auto buffered2 = kol::archive::BufferedReader::make(mem2);
        if (!buffered2) continue;
        const kol::archive::MmapSource source{0, map};
        if (auto c = kol::archive::read_compact_mmap(*buffered2, len, {}, v, source)) exercise(std::move(*c));
      }
    }
    OpaqueStream opaque(bytes);
    auto buffered = kol::archive::BufferedReader::make(opaque, 64);
    if (!buffered) continue;
    if (auto c = kol::archive::read_compact(*buffered, std::nullopt, {}, v)) exercise(std::move(*c));
  }
  return 0;
}
