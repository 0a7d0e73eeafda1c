#include "commands/commands.hpp"
#include "commands/last_scan.hpp"
#include "core/kept_aside.hpp"
#include "core/model_columns.hpp"
#include "core/text.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

ojson places_json(bool include_loose) {
  ojson places = ojson::array();
  for (const auto& place : places_looked(include_loose))
    places.push_back(path_text(place.native()));
  return places;
}

}  // namespace

Outcome cmd_scan_all(const Args& args, CommandContext& context) {
  // A long scan tells the page how many folders it walked and where it is;
  // the figure has no known end, so the total goes as 0.
  const std::int64_t began = real_time_ns();
  const bool include_loose = args.boolean("includeLoose");
  ScanResult scan = run_scan(include_loose, context.work);
  // A stopped scan is no list of the disk: nothing of it is kept or shown.
  if (stopped(context.work)) return std::unexpected(cancelled_error());
  // Asked for columns, the records go as columns (see to_columns): the long
  // list of a large scan is made, sent and read in a fraction of the time.
  const bool columns = args.boolean("columns");
  ojson answer = ojson::object();
  if (columns) {
    answer["summary"] = to_json(scan.summary);
    answer["errors"] = scan.errors;
  } else {
    answer = to_json(scan);
  }
  // A scan that found nothing says where it looked.
  answer["placesLooked"] = places_json(include_loose);
  if (columns) answer["modelColumns"] = to_columns(scan.models);
  // Later actions on these rows take their paths from here, and the next
  // start of the window shows this answer until its own scan ends. The
  // records are kept first: a kept answer is only handed out while its
  // records are the list its ids are checked against.
  std::vector<KnownModel> records = known_models(std::move(scan), began);
  if (context.last_scan) context.last_scan->store(records);
  // Only a convenience: a scan whose answer cannot be kept still answers.
  (void)save_scan_answer(answer, began / 1'000'000'000, records);
  // Told once, by the scan the user sees; neither later scans nor the kept
  // answer repeat it.
  for (auto& note : take_kept_aside_notes()) answer["errors"].push_back(std::move(note));
  return answer;
}

Outcome cmd_get_last_scan(const Args& args, CommandContext& context) {
  auto kept = load_scan_answer();
  if (!kept) return ojson(nullptr);
  // Its ids are checked against its own records, never against another list.
  if (context.last_scan && !context.last_scan->adopt(std::move(kept->records)))
    return ojson(nullptr);
  // Kept in the form the scan answered in; handed out in the form asked for.
  ojson answer = std::move(kept->answer);
  const bool columns = args.boolean("columns");
  if (columns && answer.contains("models")) {
    answer["modelColumns"] = to_columns(answer["models"]);
    answer.erase("models");
  } else if (!columns && answer.contains("modelColumns")) {
    auto models = from_columns(answer["modelColumns"]);
    if (!models) return ojson(nullptr);
    answer.erase("modelColumns");
    ojson full = ojson::object();
    full["models"] = std::move(*models);
    for (auto& [key, value] : answer.items()) full[key] = std::move(value);
    answer = std::move(full);
  }
  answer["scannedAt"] = kept->scanned_at;
  return answer;
}

Outcome cmd_get_disk_usage(const Args&, CommandContext&) {
  return to_json(run_scan(false).summary);
}

}  // namespace corvane
