/*
 * Builds the Markdown text of a scan report: a heading line with the model count and summed sizes,
 * a table per source, a table of every model, and a list of error texts when there are any.
 * Sources follow source_names() order, and a source with no rows gets no line. The rows are taken
 * by value so they can be re-sorted largest first. stable_sort keeps the caller's order among
 * equal sizes.
 */
#include "tools/cli_report.hpp"

#include <algorithm>

#include "tools/cli_format.hpp"

namespace corvane::cli {

std::string markdown_report(std::vector<ReportRow> rows, const std::vector<std::string>& errors,
                            const std::string& date, std::int64_t now) {
  std::uint64_t total = 0, reclaimable = 0;
  for (const auto& r : rows) {
    total += r.size_bytes;
    reclaimable += r.reclaimable_bytes;
  }
  std::string out = "# Corvane model report\n\n";
  out += "Generated on " + date + ": " + std::to_string(rows.size()) +
         (rows.size() == 1 ? " model" : " models") + ", " + human_size(total) + " on disk, " +
         human_size(reclaimable) + " reclaimable.\n";

  out +=
      "\n## Storage by source\n\n| Source | Models | Size | Reclaimable |\n|---|---:|---:|---:|\n";
  // Each source walks all rows. A row whose source is not in the list counts only in the totals
  // above, never in this table.
  for (const auto& source : source_names()) {
    std::size_t count = 0;
    std::uint64_t size = 0, free = 0;
    for (const auto& r : rows)
      if (r.source == source) {
        ++count;
        size += r.size_bytes;
        free += r.reclaimable_bytes;
      }
    if (count > 0)
      out += "| " + markdown_cell(source_label(source)) + " | " + std::to_string(count) + " | " +
             human_size(size) + " | " + human_size(free) + " |\n";
  }

  std::stable_sort(rows.begin(), rows.end(), [](const ReportRow& a, const ReportRow& b) {
    return a.size_bytes > b.size_bytes;
  });
  out += "\n## All models\n\n| Name | Source | Size | Age | Path |\n|---|---|---:|---|---|\n";
  for (const auto& r : rows)
    out += "| " + markdown_cell(r.name) + " | " + markdown_cell(source_label(r.source)) + " | " +
           human_size(r.size_bytes) + " | " + age_text(r.modified, now) + " | " +
           markdown_cell(r.path) + " |\n";

  if (!errors.empty()) {
    out += "\n## What the scan could not read\n\n";
    for (const auto& e : errors) out += "- " + markdown_cell(e) + "\n";
  }
  return out;
}

}  // namespace corvane::cli
