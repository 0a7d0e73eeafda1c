#include <algorithm>

#include "commands/commands.hpp"
#include "core/text.hpp"
#include "scanners/scanners.hpp"
#include "scanners/verify.hpp"

namespace corvane {

// A fresh scan each time: the files checked are the ones there now. The
// named records only, when ids are given (each must be in the scan).
Outcome cmd_verify_models(const Args& args, CommandContext& context) {
  const ScanResult scan = run_scan(args.boolean("includeLoose"), context.work);
  if (stopped(context.work)) return std::unexpected(cancelled_error());
  const std::vector<std::string>& ids = args.text_list("modelIds");
  std::vector<const ModelEntry*> models;
  if (ids.empty()) {
    for (const auto& m : scan.models) models.push_back(&m);
  } else {
    for (const auto& id : ids) {
      auto it = std::ranges::find(scan.models, id, &ModelEntry::id);
      if (it == scan.models.end())
        return std::unexpected(Error{kNotFound, "Model was not found in the latest scan: " + id});
      if (std::ranges::find(models, &*it) == models.end()) models.push_back(&*it);
    }
  }
  HashCache hashes = HashCache::in_data_folder();
  VerifyCache verdicts = VerifyCache::in_data_folder();
  auto report = verify_models(models, hashes, verdicts, context.work);
  if (!report) return std::unexpected(std::move(report.error()));
  ojson damaged = ojson::array();
  for (const auto& d : report->damaged)
    damaged.push_back({{"modelId", d.model_id}, {"path", path_text(d.path)}, {"reason", d.reason}});
  return ojson{{"checked", report->checked},
               {"bytesRead", report->bytes_read},
               {"damaged", std::move(damaged)}};
}

}  // namespace corvane
