/*
 * Finds InvokeAI's models under its root's models folder and notes which files outside that folder
 * InvokeAI uses in place. find_model_units calls back once per model folder (one holding a
 * diffusers marker) and once per model file. Each becomes a record whose id is its name below the
 * models folder, lowercased, with slashes turned to underscores. After the walk, InvokeAI's SQLite
 * database is read read-only, and each absolute model path outside the models folder is noted as a
 * reference. Last, entries are marked in use when the tool is running.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"
#include "scanners/tool_stores.hpp"
#include "scanners/used_by.hpp"

namespace corvane {

namespace {

constexpr std::string_view kExtensions[] = {".safetensors", ".ckpt", ".pt",  ".pth",
                                            ".bin",         ".gguf", ".onnx"};
// A diffusers pipeline has model_index.json, a single diffusers model config.json.
constexpr std::string_view kMarkers[] = {"model_index.json", "config.json"};
constexpr const char* kDescription = "InvokeAI model";

// Only files of at least 1,000,000 bytes with one of the extensions count, searched to a depth of
// 4.
const ModelUnitRules kRules{
    .extensions = kExtensions, .markers = kMarkers, .min_file_bytes = 1'000'000, .max_depth = 4};

// These let unique_ptr close the database and finalize the statement on every return path,
// including each early return through fail.
struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// The length comes from sqlite3_column_bytes, called after sqlite3_column_text, so it counts that
// text's bytes and embedded NULs are kept. A NULL value gives an empty string.
std::string column_text(sqlite3_stmt* row, int column) {
  const auto* text = sqlite3_column_text(row, column);
  if (!text) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<std::size_t>(sqlite3_column_bytes(row, column))};
}

// Masks an extended result code down to its primary code, so SQLITE_BUSY_SNAPSHOT, for example,
// still counts as busy.
bool busy(int code) {
  return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
}

// InvokeAI keeps a record per model in databases/invokeai.db, table models:
// its path (a column of its own, or the "path" of the JSON config column in
// older schemas) is relative to the models folder for the models InvokeAI
// installed, and absolute for one it uses where it lies. Those are the users
// of other stores' files. The database is InvokeAI's: it is opened read-only
// and never waited for.
void note_in_place_users(const fs::path& root, const fs::path& models, ScannerOutput& out) {
  const fs::path file = root / "databases" / "invokeai.db";
  const std::string shown = path_text(file.native());
  struct stat status {};
  // A missing file, or a path through something that is not a folder, is silent. Any other stat
  // failure is told.
  if (::stat(file.c_str(), &status) != 0) {
    if (errno != ENOENT && errno != ENOTDIR)
      out.errors.push_back("Cannot read the InvokeAI database " + shown + ": " +
                           os_error_text(errno));
    return;
  }
  // The path is percent-encoded into a file: URI so that characters such as ? or # in it are not
  // read as URI syntax. mode=ro and SQLITE_OPEN_READONLY together keep the open from writing.
  const std::string uri = "file:" + percent_encode(file.native()) + "?mode=ro";
  sqlite3* opened = nullptr;
  int code = sqlite3_open_v2(uri.c_str(), &opened, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // Wrapped before the code is checked, because sqlite3_open_v2 can return a handle even when it
  // fails, and that handle must be closed too.
  std::unique_ptr<sqlite3, DatabaseCloser> db(opened);
  // A busy or locked database gets its own message. Any other failure uses the handle's error
  // message when a handle exists, else the generic text for the code.
  auto fail = [&](int failure) {
    if (busy(failure))
      out.errors.push_back("The InvokeAI database " + shown +
                           " is locked by another program; the models it uses in place were not "
                           "looked at");
    else
      out.errors.push_back("Cannot read the InvokeAI database " + shown + ": " +
                           (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(failure)));
  };
  if (code != SQLITE_OK) return fail(code);
  // With a zero timeout, a lock held by another program makes the step fail at once as busy
  // instead of waiting.
  sqlite3_busy_timeout(db.get(), 0);
  sqlite3_stmt* prepared = nullptr;
  // SELECT * works whichever of the path, name and config columns a schema has. They are then
  // found by name below.
  code = sqlite3_prepare_v2(db.get(), "SELECT * FROM models", -1, &prepared, nullptr);
  std::unique_ptr<sqlite3_stmt, StatementCloser> rows(prepared);
  if (code != SQLITE_OK) return fail(code);
  // -1 marks a column this schema lacks.
  int path_column = -1, name_column = -1, config_column = -1;
  for (int i = 0; i < sqlite3_column_count(rows.get()); ++i) {
    const std::string_view column = sqlite3_column_name(rows.get(), i);
    if (column == "path") path_column = i;
    if (column == "name") name_column = i;
    if (column == "config") config_column = i;
  }
  while ((code = sqlite3_step(rows.get())) == SQLITE_ROW) {
    std::string path = path_column >= 0 ? column_text(rows.get(), path_column) : std::string();
    std::string name = name_column >= 0 ? column_text(rows.get(), name_column) : std::string();
    // The config column is parsed without exceptions and only while a value is still missing.
    // Broken JSON parses to a non-object and adds nothing, so the row is skipped unless it already
    // had a path.
    if ((path.empty() || name.empty()) && config_column >= 0) {
      auto config = nlohmann::json::parse(column_text(rows.get(), config_column), nullptr, false);
      if (config.is_object()) {
        if (path.empty()) path = config.value("path", std::string());
        if (name.empty()) name = config.value("name", std::string());
      }
    }
    // Only absolute paths outside the models folder are kept. A relative path or one inside models
    // belongs to a unit the walk already covers.
    if (path.empty() || path.front() != '/' || path_starts_with(path, models)) continue;
    // A row without a name is named after the file its path ends in.
    if (name.empty()) name = file_name_text(path);
    note_user(out.references, kInvokeAiModelUser, file.native(), std::move(name), path);
  }
  // A step that ends in anything but SQLITE_DONE (for example busy partway through) is told.
  // References noted before it stay.
  if (code != SQLITE_DONE) fail(code);
}

}  // namespace

// INVOKEAI_ROOT, else ~/invokeai.
std::optional<fs::path> invokeai_place(const Folders& folders) {
  // If INVOKEAI_ROOT is not an existing folder, ~/invokeai is used without being checked;
  // scan_invokeai checks its models folder.
  if (auto root = existing_folder(folders.invokeai_root)) return root;
  if (folders.home) return *folders.home / "invokeai";
  return std::nullopt;
}

ScannerOutput scan_invokeai(const Folders& folders) {
  ScannerOutput out;
  auto root = invokeai_place(folders);
  if (!root) return out;
  const fs::path models = *root / "models";
  // An unreachable models folder ends the scan before the database is read, so no in-place users
  // are noted either.
  if (!reachable(models, out.errors)) return out;
  // For example, the name "SD/Main/Model.ckpt" gives "invokeai-sd_main_model.ckpt".
  auto id_of = [](const std::string& name) {
    return "invokeai-" + to_lower_full(replace_all(name, "/", "_"));
  };
  find_model_units(
      models, kRules, out,
      [&](const FolderChild& folder) {
        const std::string name = name_below(models, folder.path);
        auto record =
            folder_record(id_of(name), name, ModelSource::InvokeAi, folder.path, kDescription, out);
        if (record) out.models.push_back(std::move(*record));
      },
      [&](const FolderChild& file) {
        const std::string name = name_below(models, file.path);
        out.models.push_back(file_record(id_of(name), name, ModelSource::InvokeAi, file,
                                         std::nullopt, kDescription));
      });
  // Only adds references and errors, so it can follow the walk without changing the records.
  note_in_place_users(*root, models, out);
  mark_in_use_when_running(folders, ModelSource::InvokeAi, out.models);
  return out;
}

}  // namespace corvane
