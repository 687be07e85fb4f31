// CPU data-cache sizes, read once per process from the sysfs cache description of CPU 0, with
// defaults of 32 KiB / 256 KiB / 1 MiB for whatever sysfs does not tell, then made non-decreasing
// from level 1 to level 3. Detection never fails. `detect` and `linux::fill` take the directory
// to read so tests can feed them fixture trees; `cache_sizes()` always reads the real one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kol {

struct CacheSizes {
  std::uint32_t l1 = 32768;
  std::uint32_t l2 = 262144;
  std::uint32_t l3 = 1048576;
  friend bool operator==(const CacheSizes&, const CacheSizes&) = default;
};

inline constexpr const char* kSysfsCacheDir = "/sys/devices/system/cpu/cpu0/cache";

// The process-wide sizes; the first call runs `detect` (thread-safe, exactly once).
const CacheSizes& cache_sizes();

CacheSizes detect(const std::filesystem::path& cache_dir = kSysfsCacheDir);

namespace linux {

// Overwrites the fields of `sizes` that the `index*` entries of `cache_dir` report.
void fill(CacheSizes& sizes, const std::filesystem::path& cache_dir);

// The whole file as UTF-8 with leading and trailing Unicode white space removed; none when the
// file cannot be read, is not valid UTF-8, or is larger than `max_bytes` (sysfs files are tiny).
std::optional<std::string> read_trimmed(const std::filesystem::path& path, std::size_t max_bytes = 4096);

// "48K", "+32k", "512", "3G": the size in bytes, or none when the text is not a valid size.
std::optional<std::uint32_t> parse_size(std::string_view text);

}  // namespace linux
}  // namespace kol
