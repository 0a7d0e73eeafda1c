// The move journal (move_journal.json) as found on disk: any bytes. Recovery
// renames and removes by what it reads, so a journal must come back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "reclaim/move_journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = corvane::parse_move_journal(text);
  if (!entries) return 0;
  const std::string written = corvane::move_journal_text(*entries);
  auto again = corvane::parse_move_journal(written);
  if (!again || again->size() != entries->size()) std::abort();
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const auto& a = (*entries)[i];
    const auto& b = (*again)[i];
    if (a.source != b.source || a.target != b.target || a.partial != b.partial ||
        a.aside != b.aside || a.step != b.step || a.source_identity != b.source_identity ||
        a.copy_identity != b.copy_identity || a.freed_bytes != b.freed_bytes || a.log != b.log)
      std::abort();
  }
  if (corvane::move_journal_text(*again) != written) std::abort();
  return 0;
}
