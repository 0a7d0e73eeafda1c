/*
 * Tests how scan results learn what else uses a model: ComfyUI workflows, links from other stores,
 * InvokeAI database rows, Jan model files, the Stable Diffusion web UI's current checkpoint and
 * Ollama tags sharing layers. It also tests how those users set each record's delete risk and
 * description. scan_users runs the given scanners through run_scan_with and then settle_users, so
 * users are settled on the merged records as in a full scan. QuietFolders points every tool port,
 * Ollama's server's too, at a refusing port, so only the users tested can make a record Risky. The
 * last test checks used_by_text directly.
 */
#include "scanners/used_by.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "scanners/scanners.hpp"
#include "scanners/tool_test_support.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

// A scan by the given scanners, merged, settled and given its users as the
// full scan does.
ScanResult scan_users(const Folders& folders, std::initializer_list<ScannerFn> fns) {
  std::vector<Scanner> scanners;
  for (ScannerFn fn : fns) scanners.push_back({"scanner", fn});
  ScanResult result = run_scan_with(folders, scanners, nullptr, false);
  // Users are settled only after the scan has merged every scanner's records and references.
  settle_users(result.models, result.references);
  return result;
}

// The sandbox's folders with every tool, Ollama's server too, counted as not running.
struct QuietFolders : ToolFolders {
  explicit QuietFolders(const Sandbox& s) : ToolFolders(s) {
    // ToolFolders leaves Ollama's server alone; this points it at the same refusing port.
    folders.ollama_server.port = closed.port();
  }
};

const ModelEntry& record(const ScanResult& result, const std::string& id) {
  const ModelEntry* m = find_id(result.models, id);
  // Throws instead of returning null, so a missing record fails the test without dereferencing it.
  if (!m) throw std::runtime_error("no record " + id);
  return *m;
}

std::vector<std::string> users_of(const ModelEntry& m) {
  std::vector<std::string> out;
  // Each user is flattened to kind|path|name so that a record's users compare as one vector of
  // strings.
  for (const auto& u : m.used_by) out.push_back(u.kind + "|" + u.path + "|" + u.name);
  return out;
}

std::string user(const std::string& kind, const fs::path& path, const std::string& name) {
  // The same kind|path|name form that users_of produces, built from an expected user.
  return kind + "|" + path.native() + "|" + name;
}

TEST(UsedBy, AComfyUiWorkflowNamesAModelByItsLoaderOrItsModelList) {
  Sandbox s;
  s.sparse("ComfyUI/models/checkpoints/sd_xl_base_1.0.safetensors", 2'000'000);
  s.sparse("ComfyUI/models/loras/sdxl/foo.safetensors", 2'000'000);
  s.sparse("ComfyUI/models/vae/unused.safetensors", 2'000'000);
  // The loader node names the checkpoint by file name; the sampler's widget values name no file.
  const fs::path loader = s.file("ComfyUI/user/default/workflows/loader.json", R"({"nodes":[
      {"id":4,"type":"CheckpointLoaderSimple","widgets_values":["sd_xl_base_1.0.safetensors"]},
      {"id":5,"type":"KSampler","widgets_values":[156680208700286,"randomize",20,8,"euler"]}]})");
  // Saved on Windows, in a folder of workflows; its list names the vae under
  // another type folder, which is not the file.
  const fs::path listed = s.file("ComfyUI/user/default/workflows/mine/listed.json", R"({
      "nodes":[],
      "models":[{"name":"sdxl\\foo.safetensors","url":"https://example.org/foo",
                 "directory":"loras"},
                {"name":"unused.safetensors","directory":"checkpoints"}]})");
  QuietFolders q(s);
  auto result = scan_users(q.folders, {scan_comfyui});
  // The message is streamed only when the check fails, and errors then has a first element.
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();

  const auto& checkpoint = record(result, "comfy-sd_xl_base_1.0");
  EXPECT_EQ(users_of(checkpoint), (Ids{user("ComfyUI workflow", loader, "loader.json")}));
  // A user makes the record Risky and puts "Used by the …; " before the type's description.
  EXPECT_EQ(checkpoint.delete_risk, DeleteRisk::Risky);
  EXPECT_EQ(checkpoint.description,
            "Used by the ComfyUI workflow loader.json; Stable Diffusion checkpoint");

  const auto& lora = record(result, "comfy-foo");
  EXPECT_EQ(users_of(lora), (Ids{user("ComfyUI workflow", listed, "listed.json")}));
  EXPECT_EQ(lora.delete_risk, DeleteRisk::Risky);
  EXPECT_EQ(lora.description, "Used by the ComfyUI workflow listed.json; LoRA adapter");

  const auto& vae = record(result, "comfy-unused");
  EXPECT_TRUE(vae.used_by.empty());
  // With no user, the vae stays Safe and keeps only its type's description.
  EXPECT_EQ(vae.delete_risk, DeleteRisk::Safe);
  EXPECT_EQ(vae.description, "VAE model");
}

TEST(UsedBy, ADamagedWorkflowIsOneErrorAndTheScanGoesOn) {
  Sandbox s;
  s.sparse("ComfyUI/models/checkpoints/a.safetensors", 2'000'000);
  // A truncated JSON document.
  const fs::path bad = s.file("ComfyUI/user/default/workflows/bad.json", R"({"nodes":[)");
  const fs::path good = s.file("ComfyUI/user/default/workflows/good.json",
                               R"({"nodes":[{"widgets_values":["a.safetensors"]}]})");
  QuietFolders q(s);
  auto result = scan_users(q.folders, {scan_comfyui});
  // The damaged workflow gives exactly one error, and good.json is still read.
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_TRUE(
      result.errors[0].starts_with("Cannot read the ComfyUI workflow " + bad.native() + ": "))
      << result.errors[0];
  EXPECT_EQ(users_of(record(result, "comfy-a")),
            (Ids{user("ComfyUI workflow", good, "good.json")}));
}

TEST(UsedBy, ALinkFromLmStudioIntoAnOllamaBlob) {
  Sandbox s;
  const fs::path models = s.path(".ollama/models");
  const std::string config = "sha256-" + std::string(64, 'c');
  const std::string weights = "sha256-" + std::string(64, 'a');
  s.sparse((models / "blobs" / config).native(), 10);
  // The weights blob is 3,000,000 bytes; the config blob is 10.
  const fs::path blob = s.sparse((models / "blobs" / weights).native(), 3'000'000);
  s.file((models / "manifests/registry.ollama.ai/library/llama3/latest").native(),
         nlohmann::json(
             {{"schemaVersion", 2},
              {"config", {{"digest", "sha256:" + std::string(64, 'c')}, {"size", 10}}},
              {"layers", {{{"digest", "sha256:" + std::string(64, 'a')}, {"size", 3'000'000}}}}})
             .dump());
  // LM Studio's file is a symbolic link into Ollama's weights blob.
  const fs::path link = s.link(".lmstudio/models/pub/llama3/llama3.gguf", blob);
  QuietFolders q(s);
  auto result = scan_users(q.folders, {scan_ollama, scan_lmstudio});
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  const auto& tag = record(result, "ollama-llama3-latest");
  EXPECT_EQ(users_of(tag), (Ids{user("link", link, "llama3.gguf")}));
  EXPECT_EQ(tag.delete_risk, DeleteRisk::Risky);
  // One link is counted and the first one is named in the description.
  EXPECT_EQ(tag.description, "1 link points into it, for example " + link.native());
}

// A hub repository of one blob, and a custom folder "mine" holding a hard
// link to that blob as model.safetensors; the hub's repository's folder
// comes back, the custom folder's name of the blob in `name`.
fs::path hub_blob_linked_from_mine(Sandbox& s, fs::path& name) {
  const fs::path repo = s.path(".cache/huggingface/hub/models--org--m");
  const fs::path blob = s.file((repo / "blobs/aaaa").native(), content_of_size(1'100'000, 'h'));
  s.file((repo / "refs/main").native(), "abc");
  s.dir((repo / "snapshots/abc").native());
  // The hub's own relative snapshot link to its blob; the tests show it is not listed as a user.
  fs::create_symlink("../../blobs/aaaa", repo / "snapshots/abc/model.safetensors");
  s.custom_folder("mine");
  // A hard link: a second name for the blob's data in the custom folder.
  name = hard_link(blob, s.path("mine/model.safetensors"));
  return repo;
}

TEST(UsedBy, AHardLinkFromACustomFolderToAHubBlobButNotTheHubsOwnLinks) {
  Sandbox s;
  fs::path name;
  const fs::path repo = hub_blob_linked_from_mine(s, name);
  // A second, symbolic link from the custom folder to the snapshot's file.
  const fs::path link = s.link("mine/again.safetensors", repo / "snapshots/abc/model.safetensors");
  QuietFolders q(s);
  auto result = scan_users(q.folders, {scan_huggingface, scan_custom});
  const auto& hub = record(result, "hf-models--org--m");
  // Both the symbolic and the hard link from the custom folder are listed as users of the hub's
  // record.
  EXPECT_EQ(users_of(hub), (Ids{user("link", link, "again.safetensors"),
                                user("link", name, "model.safetensors")}));
  // Only the symbolic link breaks when the hub's copy goes: the hard link is
  // a name of its own for the same data.
  EXPECT_EQ(hub.delete_risk, DeleteRisk::Risky);
  EXPECT_TRUE(hub.description->starts_with("1 link points into it, for example " + link.native()))
      << *hub.description;
  // The custom folder's file is the one that uses the other.
  const auto& custom = *std::ranges::find(result.models, ModelSource::Custom, &ModelEntry::source);
  EXPECT_TRUE(custom.used_by.empty());
  EXPECT_EQ(custom.delete_risk, DeleteRisk::Safe);
}

// Linked duplicates (two stores holding one file under two names) are
// listed as links, yet trashing either name loses nothing, so neither record
// becomes Risky for it.
TEST(UsedBy, AHardLinkAloneIsListedButBreaksNothing) {
  Sandbox s;
  fs::path name;
  (void)hub_blob_linked_from_mine(s, name);
  QuietFolders q(s);
  auto result = scan_users(q.folders, {scan_huggingface, scan_custom});
  const auto& hub = record(result, "hf-models--org--m");
  EXPECT_EQ(users_of(hub), (Ids{user("link", name, "model.safetensors")}));
  EXPECT_EQ(hub.delete_risk, DeleteRisk::Safe);
  // The description may be absent, so it is only read when present.
  EXPECT_FALSE(hub.description && hub.description->contains("link")) << *hub.description;
  // A hard link does not break when the other name is removed, so none is counted.
  EXPECT_EQ(broken_link_count(hub.used_by), 0U);
}

// A database with the columns of InvokeAI's models table that the scan reads.
void make_invokeai_database(const fs::path& file,
                            const std::vector<std::pair<std::string, std::string>>& rows) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // Closes the database on every return, including one made by a failed ASSERT.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(
                db, "CREATE TABLE models (id TEXT PRIMARY KEY, path TEXT, name TEXT, config TEXT)",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  int id = 0;
  for (const auto& [path, name] : rows) {
    // The config column repeats the path and name as JSON.
    const std::string config = nlohmann::json({{"path", path}, {"name", name}}).dump();
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO models VALUES (?, ?, ?, ?)", -1, &insert, nullptr),
        SQLITE_OK);
    // Keys run 1, 2, … in row order.
    const std::string key = std::to_string(++id);
    // SQLITE_TRANSIENT makes sqlite copy each string before the loop's locals go away.
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, config.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
  }
}

TEST(UsedBy, AnInvokeAiModelInstalledInPlace) {
  Sandbox s;
  const fs::path checkpoint = s.sparse("ComfyUI/models/checkpoints/x.safetensors", 2'000'000);
  s.sparse("invokeai/models/sd-1/main/y.safetensors", 2'000'000);
  const fs::path database = s.path("invokeai/databases/invokeai.db");
  // The rows hold an absolute path to the ComfyUI checkpoint, a path relative to InvokeAI's models
  // folder, and a path to no file.
  make_invokeai_database(database, {{checkpoint.native(), "X model"},
                                    {"sd-1/main/y.safetensors", "Y model"},
                                    {s.path("nowhere/z.safetensors").native(), "Z model"}});
  // The database's bytes before the scan, to check that reading it changes nothing.
  const std::string before = read_all(database);
  QuietFolders q(s);
  auto result = scan_users(q.folders, {scan_comfyui, scan_invokeai});
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  const auto& comfy = record(result, "comfy-x");
  EXPECT_EQ(users_of(comfy), (Ids{user("InvokeAI model", database, "X model")}));
  EXPECT_EQ(comfy.delete_risk, DeleteRisk::Risky);
  EXPECT_EQ(comfy.description, "Used by the InvokeAI model X model; Stable Diffusion checkpoint");
  // InvokeAI's own model is not made a user of itself by its row.
  EXPECT_TRUE(record(result, "invokeai-sd-1_main_y.safetensors").used_by.empty());
  EXPECT_EQ(read_all(database), before);
}

TEST(UsedBy, ALockedInvokeAiDatabaseIsSkippedWithANote) {
  Sandbox s;
  const fs::path checkpoint = s.sparse("ComfyUI/models/checkpoints/x.safetensors", 2'000'000);
  s.dir("invokeai/models");
  const fs::path database = s.path("invokeai/databases/invokeai.db");
  make_invokeai_database(database, {{checkpoint.native(), "X model"}});
  // Another program writes to it: it holds the database's exclusive lock.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &writer), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(writer, sqlite3_close);
  // The writer holds the exclusive lock, so the scan cannot read the models table.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  QuietFolders q(s);
  auto result = scan_users(q.folders, {scan_comfyui, scan_invokeai});
  // The locked database is one error, and the scan still finishes.
  EXPECT_EQ(result.errors,
            (Ids{"The InvokeAI database " + database.native() +
                 " is locked by another program; the models it uses in place were not looked at"}));
  EXPECT_TRUE(record(result, "comfy-x").used_by.empty());
  // With the database unread, the checkpoint has no user and stays Safe.
  EXPECT_EQ(record(result, "comfy-x").delete_risk, DeleteRisk::Safe);
  // Ends the transaction before closer closes the connection.
  EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

TEST(UsedBy, AJanModelNamingAFileElsewhere) {
  struct Case {
    const char* marker;
    const char* text;  // "{file}" stands for the model file's path
  };
  // Three ways to name the file: model_path in model.yml, an item of files in model.yml, and a
  // source url in model.json.
  const Case cases[] = {
      {"model.yml", "id: imported\nmodel_path: {file}\nengine: llama-cpp\n"},
      {"model.yml", "name: imported\nfiles:\n  - '{file}'\n"},
      {"model.json", R"({"id":"imported","sources":[{"filename":"m.gguf","url":"{file}"}]})"},
  };
  for (const auto& c : cases) {
    Sandbox s;
    const fs::path model = s.sparse(".lmstudio/models/pub/m/m-Q4_K_M.gguf", 3'000'000);
    // The marker is written with "{file}" replaced by the LM Studio file's absolute path.
    const fs::path marker = s.file(std::string(".config/Jan/data/models/imported/") + c.marker,
                                   replace_all(c.text, "{file}", model.native()));
    QuietFolders q(s);
    auto result = scan_users(q.folders, {scan_lmstudio, scan_jan});
    EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    const auto& lmstudio = record(result, "lmstudio-m-q4_k_m");
    EXPECT_EQ(users_of(lmstudio), (Ids{user("Jan model", marker, "imported")})) << c.text;
    EXPECT_EQ(lmstudio.delete_risk, DeleteRisk::Risky);
    EXPECT_EQ(lmstudio.description, "Used by the Jan model imported");
    // The Jan record itself gets no user from its own marker.
    EXPECT_TRUE(record(result, "jan-imported").used_by.empty());
  }
}

TEST(UsedBy, TheStableDiffusionWebUisCurrentCheckpoint) {
  Sandbox s;
  s.sparse("stable-diffusion-webui/models/Stable-diffusion/v1-5-pruned-emaonly.safetensors",
           2'000'000);
  s.sparse("stable-diffusion-webui/models/Stable-diffusion/other.safetensors", 2'000'000);
  // The setting holds the file name followed by a bracketed hash; it still matches that checkpoint
  // only.
  const fs::path config =
      s.file("stable-diffusion-webui/config.json",
             R"({"sd_model_checkpoint":"v1-5-pruned-emaonly.safetensors [6ce0161689]"})");
  QuietFolders q(s);
  auto result = scan_users(q.folders, {scan_sd_webui});
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  const auto& current = record(result, "sdwebui-v1-5-pruned-emaonly");
  EXPECT_EQ(users_of(current), (Ids{user("SD web UI checkpoint", config, "config.json")}));
  EXPECT_EQ(current.delete_risk, DeleteRisk::Risky);
  EXPECT_EQ(current.description,
            "Used by the SD web UI checkpoint config.json; Stable Diffusion checkpoint "
            "(stable-diffusion-webui)");
  // The other checkpoint, not current, gets no user.
  EXPECT_TRUE(record(result, "sdwebui-other").used_by.empty());
}

TEST(UsedBy, OllamaTagsSharingLayersUseEachOtherWithoutRisk) {
  Sandbox s;
  const fs::path models = s.path(".ollama/models");
  // Each tag has its own config blob, named by its letter, and shares the 20-byte layer b.
  auto manifest = [&](const std::string& tag, char own) {
    nlohmann::json doc = {
        {"schemaVersion", 2},
        {"config", {{"digest", "sha256:" + std::string(64, own)}, {"size", 10}}},
        {"layers", {{{"digest", "sha256:" + std::string(64, 'b')}, {"size", 20}}}}};
    s.sparse((models / "blobs" / ("sha256-" + std::string(64, own))).native(), 10);
    return s.file((models / "manifests/registry.ollama.ai/library/m" / tag).native(), doc.dump());
  };
  s.sparse((models / "blobs" / ("sha256-" + std::string(64, 'b'))).native(), 20);
  const fs::path first = manifest("one", '1');
  const fs::path second = manifest("two", '2');
  QuietFolders q(s);
  auto result = scan_users(q.folders, {scan_ollama});
  const auto& one = record(result, "ollama-m-one");
  // Each tag lists the other as a user named m:tag, yet a fellow tag does not make it Risky.
  EXPECT_EQ(users_of(one), (Ids{user("Ollama tag", second, "m:two")}));
  EXPECT_EQ(one.delete_risk, DeleteRisk::Safe);
  EXPECT_EQ(users_of(record(result, "ollama-m-two")), (Ids{user("Ollama tag", first, "m:one")}));
}

TEST(UsedBy, TheTextNamesTheFirstUserThatIsNoFellowTag) {
  // No user, or only fellow tags, gives no text. The first other user is named unless it is a
  // link; then every link is counted, 2 here, and the first is given as the example.
  EXPECT_EQ(used_by_text({}), "");
  EXPECT_EQ(used_by_text({{"Ollama tag", "/m/a", "a:b"}}), "");
  EXPECT_EQ(used_by_text({{"Ollama tag", "/m/a", "a:b"},
                          {"ComfyUI workflow", "/w/x.json", "x.json"},
                          {"link", "/l", "l"}}),
            "Used by the ComfyUI workflow x.json");
  EXPECT_EQ(used_by_text({{"link", "/l/1", "1"}, {"Jan model", "/j", "j"}, {"link", "/l/2", "2"}}),
            "2 links point into it, for example /l/1");
}

}  // namespace
}  // namespace corvane
