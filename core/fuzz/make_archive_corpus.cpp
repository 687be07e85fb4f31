// Writes the seed corpus of the archive reader fuzz target into the directory given as the only
// argument: valid archives of several element types, ranks and filter lists, written by the
// archive writer, and a few damaged copies of one of them (cut short, foreign magic, a zeroed
// section record as an interrupted write leaves it, a location past the data, a cut length
// prefix). The output is deterministic; rerun it after a change of the archive layout.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kol/archive/format.h"
#include "kol/archive/write_stream.h"
#include "kol/archive/writer.h"
#include "kol/array/array.h"
#include "kol/storage/any.h"
#include "kol/storage/plain.h"

namespace {

using kol::ScalarKind;
using kol::codec::Filter;

struct Case {
  const char* name;
  ScalarKind kind;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint32_t> block;
  std::vector<Filter> filters;
};

bool write_file(const std::filesystem::path& path, const std::vector<std::byte>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The archive of a C-contiguous array of `c` holding a fixed byte pattern.
kol::Result<std::vector<std::byte>> make_archive(const Case& c) {
  const kol::Dtype dtype = kol::Dtype::new_scalar(c.kind);
  std::uint64_t n = 1;
  for (auto e : c.shape) n *= e;
  static std::vector<std::vector<std::byte>> keep;  // Plain borrows the bytes
  std::vector<std::byte>& values = keep.emplace_back(n * dtype.itemsize());
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<std::byte>(c.kind == ScalarKind::Bool ? i % 3 == 0 : (i * 37 + i / 11) % 251);
  }
  std::vector<std::ptrdiff_t> strides(c.shape.size());
  std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(dtype.itemsize());
  for (std::size_t d = c.shape.size(); d-- > 0;) {
    strides[d] = stride;
    stride *= static_cast<std::ptrdiff_t>(c.shape[d]);
  }
  KOL_ASSIGN_OR_RETURN(kol::storage::Plain plain,
                       kol::storage::Plain::make({}, values.data(), c.shape, strides, dtype, {}));
  const kol::array::Array array(kol::storage::ArrayStorageAny::make(std::move(plain)));
  kol::storage::ArrayParams params;
  if (!c.block.empty()) KOL_TRY(params.set_block_shape(c.block));
  KOL_TRY(params.set_filters(c.filters));
  kol::archive::MemoryWriteStream out;
  kol::ReadContext ctx;
  KOL_TRY(array.write_to_with(out, params, ctx));
  return out.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  std::filesystem::create_directories(dir);
  const std::vector<Case> cases = {
      {"valid_i32_2d", ScalarKind::I32, {5, 7}, {2, 3}, {Filter::ByteShuffle}},
      {"valid_f64_3d", ScalarKind::F64, {3, 4, 2}, {2, 4, 1}, {}},
      {"valid_u8_1d_bitshuffle", ScalarKind::U8, {9}, {2}, {Filter::BitShuffle}},
      {"valid_c64_filters", ScalarKind::ComplexF32, {4, 3}, {1, 2}, {Filter::BitShuffle, Filter::ByteShuffle}},
      {"valid_f16_0d", ScalarKind::F16, {}, {}, {Filter::ByteShuffle}},
      {"valid_f32_empty", ScalarKind::F32, {0, 5}, {1, 5}, {Filter::ByteShuffle}},
      {"valid_bool_3d", ScalarKind::Bool, {2, 3, 2}, {1, 2, 2}, {}},
      {"valid_u64_5d", ScalarKind::U64, {2, 1, 3, 1, 2}, {1, 1, 2, 1, 2}, {Filter::ByteShuffle}},
  };
  std::vector<std::byte> base;
  for (const Case& c : cases) {
    auto bytes = make_archive(c);
    if (!bytes) {
      std::fprintf(stderr, "%s: %s\n", c.name, std::string(bytes.error().message()).c_str());
      return 1;
    }
    if (!write_file(dir / c.name, *bytes)) return 1;
    if (base.empty()) base = *bytes;
  }

  // Damaged copies of the first archive. The section record follows the three frames; find it by
  // its table offset, the first multiple of 8 at or after its end.
  auto damaged = [&](const char* name, auto change) {
    std::vector<std::byte> b = base;
    change(b);
    return write_file(dir / name, b);
  };
  std::size_t record = 0;
  for (std::size_t pos = 4; pos + 32 <= base.size(); ++pos) {
    const auto sec = kol::archive::BlockTableSections::decode(std::span(base).subspan(pos));
    const std::uint64_t table_start = (pos + 32 + 7) / 8 * 8;
    if (sec.table_offset == table_start && sec.data_offset == sec.table_offset + sec.table_length &&
        sec.data_offset + sec.data_length == base.size()) {
      record = pos;
      break;
    }
  }
  if (record == 0) {
    std::fprintf(stderr, "section record not found\n");
    return 1;
  }
  const auto sec = kol::archive::BlockTableSections::decode(std::span(base).subspan(record));
  bool ok = true;
  ok &= damaged("damaged_cut_in_data", [](auto& b) { b.resize(b.size() - 5); });
  ok &= damaged("damaged_cut_in_header", [record](auto& b) { b.resize(record - 3); });
  ok &= damaged("damaged_zip_magic", [](auto& b) {
    const unsigned char zip[4] = {80, 75, 3, 4};
    std::memcpy(b.data(), zip, 4);
  });
  ok &= damaged("damaged_zero_record", [record](auto& b) { std::memset(b.data() + record, 0, 32); });
  ok &= damaged("damaged_location_past_data", [&sec](auto& b) {
    // Slot 1 of record 0 (block 1): its length reaches one byte past the data section.
    std::uint64_t off;
    std::memcpy(&off, b.data() + sec.table_offset + 8, 8);
    const auto len = static_cast<std::uint32_t>(sec.data_length - off + 1);
    std::memcpy(b.data() + sec.table_offset + 20, &len, 4);
  });
  ok &= damaged("damaged_cut_prefix", [](auto& b) {
    b.resize(4);
    b.push_back(std::byte{0x80});
  });
  if (!ok) {
    std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
