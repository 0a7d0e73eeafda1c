#include "core/content_units.hpp"

#include <atomic>

#include "core/file_identity.hpp"

namespace corvane {

namespace {
std::atomic<std::uint64_t> min_bytes{50'000'000};
}  // namespace

std::uint64_t content_unit_min_bytes() {
  return min_bytes.load(std::memory_order_relaxed);
}

void set_content_unit_min_bytes(std::uint64_t bytes) {
  min_bytes.store(bytes, std::memory_order_relaxed);
}

void note_content_unit(ModelEntry& entry, const std::string& path, const struct ::stat& status) {
  if (!S_ISREG(status.st_mode)) return;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size < content_unit_min_bytes()) return;
  entry.units.push_back({path, size, static_cast<std::uint64_t>(status.st_dev),
                         static_cast<std::uint64_t>(status.st_ino), modified_ns(status),
                         allocated_bytes(status), static_cast<std::uint64_t>(status.st_nlink)});
}

}  // namespace corvane
