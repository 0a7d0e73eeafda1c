/*
 * Loads and saves remembered verdicts on model files, keyed by (device, inode). Each key maps to
 * the full identity recorded at check time and the verdict string. find answers only when that
 * whole identity still matches. store sets a dirty flag only on a real change, and save rewrites
 * the file only when that flag is set.
 */
#include "core/verify_cache.hpp"

#include "core/app_files.hpp"
#include "core/model.hpp"
#include "core/user_folders.hpp"

namespace corvane {

namespace {

constexpr int kVersion = 1;
// Enough for every model file of a large home; the oldest inodes beyond it
// are not kept (they are checked again).
constexpr std::size_t kMaxEntries = 200'000;

}  // namespace

VerifyCache::VerifyCache(std::filesystem::path file) : file_(std::move(file)) {
  auto text = read_file(*file_);
  if (!text) return;
  // Parsing without exceptions turns bad text into a discarded value, which is not an object, so
  // the next check treats it as an empty cache.
  const auto data = nlohmann::json::parse(*text, nullptr, false);
  if (!data.is_object() || data.value("version", 0) != kVersion) return;
  const auto files = data.find("files");
  if (files == data.end() || !files->is_array()) return;
  for (const auto& row : *files) {
    // [device, inode, size, modified_ns, changed_ns, reason]
    if (!row.is_array() || row.size() != 6 || !row[5].is_string()) continue;
    bool numbers = true;
    for (int i = 0; i < 5; ++i) numbers = numbers && row[i].is_number_integer();
    if (!numbers) continue;
    const FileIdentity id{row[0].get<std::uint64_t>(), row[1].get<std::uint64_t>(),
                          row[2].get<std::uint64_t>(), row[3].get<std::int64_t>(),
                          row[4].get<std::int64_t>()};
    // A later row for the same device and inode replaces an earlier one.
    entries_[{id.device, id.inode}] = {id, row[5].get<std::string>()};
  }
}

VerifyCache VerifyCache::in_data_folder() {
  auto data = app_data_folder();
  // The default-constructed cache has no file, so save() never writes it.
  if (!data || !create_folders(*data)) return VerifyCache();
  return VerifyCache(*data / kVerifyCacheName);
}

std::optional<std::string> VerifyCache::find(const FileIdentity& identity) const {
  const auto it = entries_.find({identity.device, identity.inode});
  // Same inode but a different size or time means the file changed, so it must be checked again.
  if (it == entries_.end() || it->second.first != identity) return std::nullopt;
  return it->second.second;
}

void VerifyCache::store(const FileIdentity& identity, std::string reason) {
  auto& entry = entries_[{identity.device, identity.inode}];
  // Storing an unchanged verdict leaves changed_ false, so save() skips the write.
  if (entry.first == identity && entry.second == reason) return;
  entry = {identity, std::move(reason)};
  changed_ = true;
}

Result<void> VerifyCache::save() {
  if (!file_ || !changed_) return {};
  nlohmann::json files = nlohmann::json::array();
  std::size_t kept = 0;
  for (const auto& [key, entry] : entries_) {
    // Rows go out in ascending (device, inode) order, and those past the limit are left out of the
    // file.
    if (++kept > kMaxEntries) break;
    const FileIdentity& id = entry.first;
    files.push_back({id.device, id.inode, id.size, id.modified_ns, id.changed_ns, entry.second});
  }
  const nlohmann::json data = {{"version", kVersion}, {"files", std::move(files)}};
  auto written = write_file_atomic(*file_, data.dump());
  // After a failed write changed_ stays true, so a later save() tries again.
  if (written) changed_ = false;
  return written;
}

}  // namespace corvane
