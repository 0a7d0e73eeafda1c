#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::cli {

// One scanned model as the report shows it; the path is raw bytes.
struct ReportRow {
  std::string name;
  std::string source;  // as scan records spell it
  std::uint64_t size_bytes = 0;
  std::uint64_t reclaimable_bytes = 0;
  std::int64_t modified = 0;
  std::string path;
};

// The Markdown report of a scan: totals, storage per source, every model
// biggest first, and the scan's error texts. `date` is shown as given.
std::string markdown_report(std::vector<ReportRow> rows, const std::vector<std::string>& errors,
                            const std::string& date, std::int64_t now);

}  // namespace corvane::cli
