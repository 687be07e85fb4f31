// kol_codec_dump: encodes one block read from stdin with the block codec and writes the frame to
// stdout, so that independent tools can check the frame format and the filter layouts.
//
// Usage: kol_codec_dump ITEMSIZE LEVEL [byte-shuffle|bit-shuffle ...] < block > frame
// The element type is ITEMSIZE bytes (u8 repeated ITEMSIZE times); the filters apply in the order
// given (none when omitted). Errors go to stderr with exit status 1 (2 for a usage error).
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kol/codec/codec.h"

namespace {

int usage() {
  std::fputs("usage: kol_codec_dump ITEMSIZE LEVEL [byte-shuffle|bit-shuffle ...] < block > frame\n", stderr);
  return 2;
}

int fail(const kol::Error& e) {
  fmt::print(stderr, "kol_codec_dump: {}\n", e);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using kol::codec::Filter;
  if (argc < 3) return usage();
  char* end = nullptr;
  const unsigned long itemsize = std::strtoul(argv[1], &end, 10);
  if (*end != '\0' || itemsize == 0 || itemsize > 65535) return usage();
  const long level = std::strtol(argv[2], &end, 10);
  if (*end != '\0') return usage();
  std::vector<Filter> filters;
  for (int i = 3; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "byte-shuffle") {
      filters.push_back(Filter::ByteShuffle);
    } else if (name == "bit-shuffle") {
      filters.push_back(Filter::BitShuffle);
    } else {
      return usage();
    }
  }

  kol::codec::EncoderParams params;
  if (auto s = params.set_level(static_cast<std::int32_t>(level)); !s) return fail(s.error());
  if (auto s = params.set_filters(filters); !s) return fail(s.error());
  kol::Dtype dtype = kol::Dtype::new_scalar(kol::ScalarKind::U8);
  const std::uint16_t shape[] = {static_cast<std::uint16_t>(itemsize)};
  if (auto s = dtype.set_shape(shape); !s) return fail(s.error());

  std::vector<std::byte> block;
  std::byte buf[65536];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, stdin)) > 0;) block.insert(block.end(), buf, buf + got);
  if (std::ferror(stdin)) {
    std::fputs("kol_codec_dump: cannot read stdin\n", stderr);
    return 1;
  }

  auto enc = kol::codec::Encoder::make(params, std::move(dtype));
  if (!enc) return fail(enc.error());
  std::vector<std::byte> frame(kol::codec::Encoder::encode_bound(block.size()));
  auto size = enc->encode(block, frame);
  if (!size) return fail(size.error());
  if (std::fwrite(frame.data(), 1, *size, stdout) != *size || std::fflush(stdout) != 0) {
    std::fputs("kol_codec_dump: cannot write stdout\n", stderr);
    return 1;
  }
  return 0;
}
