// Every store's scanner tells each folder it cannot read, once, and keeps the
// rows it can read. The scans run in a child without root's file
// capabilities, so that chmod 000 stops them as it stops any user.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "core/scan.hpp"
#include "scanners/scanners.hpp"
#include "support/folders.hpp"
#include "support/local_port.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"
#include "support/unprivileged_scan.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::Ids;
using test::Sandbox;

// Lays out files below one home folder.
struct Home {
  // The sandbox that creates the files; held by reference, so it must outlive this Home.
  const Sandbox& sb;
  // The folder every relative path below is joined to; each case gets its own.
  fs::path home;

  fs::path path(const std::string& relative) const { return home / relative; }
  void file(const std::string& relative, std::string_view text = "x") const {
    sb.file(path(relative).string(), text);
  }
  void sparse(const std::string& relative, std::uint64_t size) const {
    sb.sparse(path(relative).string(), size);
  }
  void link(const std::string& relative, const fs::path& target) const {
    sb.link(path(relative).string(), target);
  }
  // An Ollama manifest naming blobs of the given letters, and the blobs.
  void ollama_model(const std::string& relative, std::string_view letters) const {
    // Each letter stands for one blob. The first becomes the config and the rest become layers, so
    // "ab" gives config sha256:aaa… and one layer sha256:bbb…, each of 100 bytes.
    nlohmann::json doc = {{"schemaVersion", 2}, {"layers", nlohmann::json::array()}};
    for (std::size_t i = 0; i < letters.size(); ++i) {
      const nlohmann::json layer = {{"digest", "sha256:" + std::string(64, letters[i])},
                                    {"size", 100}};
      if (i == 0)
        doc["config"] = layer;
      else
        doc["layers"].push_back(layer);
      // The blob's file name joins the hash with "sha256-", where the manifest's digest uses
      // "sha256:".
      sparse(".ollama/models/blobs/sha256-" + std::string(64, letters[i]), 100);
    }
    // The manifest lives at manifests/registry.ollama.ai/ plus the relative path, and the cases
    // show "library/llama3/latest" becoming the id ollama-llama3-latest.
    file(".ollama/models/manifests/registry.ollama.ai/" + relative, doc.dump());
  }
  // A hub repository whose one file is a link from its snapshot to its blob.
  void hub_repository(const std::string& folder, char blob) const {
    const std::string repo = ".cache/huggingface/hub/" + folder;
    // The blob is named by 40 copies of the letter and holds 1000 bytes.
    file(repo + "/blobs/" + std::string(40, blob), std::string(1000, blob));
    // A relative link, resolved from snapshots/rev1, that points at the blob two folders up.
    link(repo + "/snapshots/rev1/model.safetensors", "../../blobs/" + std::string(40, blob));
    // refs/main names the snapshot rev1.
    file(repo + "/refs/main", "rev1");
  }
};

std::string orphan_id(char letter) {
  // The id of a blob that no readable manifest names; for 'c' it is the prefix followed by 64 c's.
  return "ollama-orphan-sha256-" + std::string(64, letter);
}

ScannerOutput scan_loose_alone(const Folders& folders) {
  // scan_loose also takes the paths other stores claim; passing none lets it run alone with the
  // ScannerFn signature.
  return scan_loose(folders, KnownPaths{});
}

struct UnreadableCase {
  const char* store;
  ScannerFn scan;
  std::function<void(const Home&)> lay_out;
  const char* denied;    // below the home: the folder chmod 000 makes unreadable
  const char* reported;  // below the home: the folder the error names
  Ids ids;               // the rows still found
};

const std::vector<UnreadableCase>& cases() {
  // Static, so the cases and their lambdas live for the whole program and can be read again at
  // each loop below.
  static const std::vector<UnreadableCase> all = {
      {"Ollama, a namespace of manifests",
       scan_ollama,
       [](const Home& h) {
         // The someone namespace will be unreadable, so blobs c and d lose their manifest and are
         // listed as orphans beside the readable llama3 tag.
         h.ollama_model("library/llama3/latest", "ab");
         h.ollama_model("someone/secret/latest", "cd");
       },
       ".ollama/models/manifests/registry.ollama.ai/someone",
       ".ollama/models/manifests/registry.ollama.ai/someone",
       {"ollama-llama3-latest", orphan_id('c'), orphan_id('d')}},
      {"Ollama, the blobs",
       scan_ollama,
       [](const Home& h) { h.ollama_model("library/llama3/latest", "ab"); },
       ".ollama/models/blobs",
       ".ollama/models/blobs",
       {"ollama-llama3-latest"}},
      {"LM Studio, a publisher folder",
       scan_lmstudio,
       [](const Home& h) {
         // Only pub-b is denied, so pub-a's model is still found.
         h.sparse(".lmstudio/models/pub-a/model/a-Q4_0.gguf", 1000);
         h.sparse(".lmstudio/models/pub-b/model/b-Q4_0.gguf", 1000);
       },
       ".lmstudio/models/pub-b",
       ".lmstudio/models/pub-b",
       {"lmstudio-a-q4_0"}},
      {"Hugging Face, a repository's blobs",
       scan_huggingface,
       [](const Home& h) {
         // Repository r's blobs are denied, yet r is still listed, together with s.
         h.hub_repository("models--o--r", 'a');
         h.hub_repository("models--o--s", 'b');
       },
       ".cache/huggingface/hub/models--o--r/blobs",
       ".cache/huggingface/hub/models--o--r/blobs",
       {"hf-models--o--r", "hf-models--o--s"}},
      {"Hugging Face, a repository",
       scan_huggingface,
       [](const Home& h) {
         // The dataset repository lies between the two model repositories; denying it must not
         // hide either of them.
         h.hub_repository("models--o--r", 'a');
         h.hub_repository("datasets--o--d", 'd');
         h.hub_repository("models--o--s", 'b');
       },
       ".cache/huggingface/hub/datasets--o--d",
       ".cache/huggingface/hub/datasets--o--d",
       {"hf-models--o--r", "hf-models--o--s"}},
      {"Hugging Face, the hub cache",
       scan_huggingface,
       [](const Home& h) {
         // With the whole hub unreadable, only the Xet cache record remains.
         h.hub_repository("models--o--r", 'a');
         h.file(".cache/huggingface/xet/chunks/c", std::string(500, 'c'));
       },
       ".cache/huggingface/hub",
       ".cache/huggingface/hub",
       {"hf-xet-cache"}},
      {"Hugging Face, a folder of the Xet cache",
       scan_huggingface,
       [](const Home& h) {
         // The Xet cache record survives with one of its two folders unreadable.
         h.file(".cache/huggingface/xet/chunks/c", std::string(500, 'c'));
         h.file(".cache/huggingface/xet/logs/l", std::string(500, 'l'));
       },
       ".cache/huggingface/xet/chunks",
       ".cache/huggingface/xet/chunks",
       {"hf-xet-cache"}},
      {"Whisper, its cache folder",
       scan_whisper,
       [](const Home& h) {
         // The denied cache folder holds ggml-tiny.bin; the model in .local/share is still found.
         h.sparse(".cache/whisper/ggml-tiny.bin", 2'000'000);
         h.sparse(".local/share/whisper/ggml-base.bin", 2'000'000);
       },
       ".cache/whisper",
       ".cache/whisper",
       {"whisper-ggml-base.bin"}},
      {"Whisper, the folder above whisper.cpp's models",
       scan_whisper,
       [](const Home& h) {
         // The denied folder is the whisper.cpp checkout above models, and the error names that
         // folder.
         h.sparse("whisper.cpp/models/ggml-small.bin", 2'000'000);
         h.sparse(".local/share/whisper/ggml-base.bin", 2'000'000);
       },
       "whisper.cpp",
       "whisper.cpp",
       {"whisper-ggml-base.bin"}},
      {"ComfyUI, a model folder",
       scan_comfyui,
       [](const Home& h) {
         // Only the sdxl subfolder is denied, so a and c remain.
         h.sparse("ComfyUI/models/checkpoints/a.safetensors", 2'000'000);
         h.sparse("ComfyUI/models/checkpoints/sdxl/b.safetensors", 2'000'000);
         h.sparse("ComfyUI/models/loras/c.safetensors", 2'000'000);
       },
       "ComfyUI/models/checkpoints/sdxl",
       "ComfyUI/models/checkpoints/sdxl",
       {"comfy-a", "comfy-c"}},
      {"ComfyUI, the models folder",
       scan_comfyui,
       [](const Home& h) {
         // Denying the models folder itself leaves no record and one error.
         h.sparse("ComfyUI/models/checkpoints/a.safetensors", 2'000'000);
         h.sparse("ComfyUI/models/loras/c.safetensors", 2'000'000);
       },
       "ComfyUI/models",
       "ComfyUI/models",
       {}},
      {"coding caches, a folder in a cache",
       scan_coding_caches,
       [](const Home& h) {
         // The chat history record stays with its old subfolder unreadable.
         h.file(".cursor/chat/a", std::string(200'000, 'a'));
         h.file(".cursor/chat/old/b", std::string(200'000, 'b'));
       },
       ".cursor/chat/old",
       ".cursor/chat/old",
       {"cache-cursor-chathistory"}},
      {"coding caches, the projects folder",
       scan_coding_caches,
       [](const Home& h) {
         // With the projects folder denied, only the continue cache is found.
         h.file(".claude/projects/p1/a", std::string(200'000, 'a'));
         h.file(".continue/b", std::string(200'000, 'b'));
       },
       ".claude/projects",
       ".claude/projects",
       {"cache-continue.dev-modelcache"}},
      {"custom folders, a folder inside",
       scan_custom,
       [](const Home& h) {
         h.sparse("models/a.gguf", 2'000'000);
         h.sparse("models/old/b.gguf", 2'000'000);
         // The custom folders come from a JSON array of absolute paths; the id custom-a-2000000
         // carries the file's size.
         h.file(".corvane/custom_paths.json", nlohmann::json::array({h.path("models")}).dump());
       },
       "models/old",
       "models/old",
       {"custom-a-2000000"}},
      {"custom folders, the folder itself",
       scan_custom,
       [](const Home& h) {
         // Denying the custom folder itself leaves no record.
         h.sparse("models/a.gguf", 2'000'000);
         h.file(".corvane/custom_paths.json", nlohmann::json::array({h.path("models")}).dump());
       },
       "models",
       "models",
       {}},
      {"llama.cpp, the folder above its cache",
       scan_llamacpp,
       [](const Home& h) { h.sparse(".cache/llama.cpp/a.gguf", 1000); },
       ".cache",
       ".cache",
       {}},
      {"GPT4All, the folder above one of its folders",
       scan_gpt4all,
       [](const Home& h) {
         h.sparse(".cache/gpt4all/a.gguf", 1000);
         h.sparse(".local/share/nomic.ai/GPT4All/b.gguf", 1000);
       },
       ".cache",
       ".cache",
       {"gpt4all-b"}},
      {"loose files, Downloads",
       scan_loose_alone,
       [](const Home& h) {
         // Downloads is denied while the file in Documents is still found.
         h.sparse("Downloads/a.gguf", 20'000'000);
         h.sparse("Documents/b.gguf", 20'000'000);
       },
       "Downloads",
       "Downloads",
       {"loose-b"}},
      {"loose files, a folder in Documents",
       scan_loose_alone,
       [](const Home& h) {
         // A denied subfolder of Documents leaves only the file above it.
         h.sparse("Documents/old/a.gguf", 20'000'000);
         h.sparse("Documents/b.gguf", 20'000'000);
       },
       "Documents/old",
       "Documents/old",
       {"loose-b"}},
  };
  return all;
}

TEST(UnreadableFolders, EveryStoreReportsTheFolderOnceAndKeepsTheRowsItCanRead) {
  Sandbox sb;
  // Nothing on the machine running the tests makes a tool's records Risky.
  test::LocalPort closed(false);
  std::vector<Folders> folders;
  std::vector<fs::path> homes;
  // Each case gets its own home under homes/i, so one case's denied folder cannot hide another's
  // files.
  for (std::size_t i = 0; i < cases().size(); ++i) {
    const fs::path home = sb.path("homes/" + std::to_string(i));
    const Home h{sb, home};
    cases()[i].lay_out(h);
    Folders f = test::folders_at_home(home, home);
    // Ollama's server and GPT4All's port point at a port that refuses connections.
    f.ollama_server.port = closed.port();
    f.tool_ports[store_index(ModelSource::Gpt4All)] = closed.port();
    // An empty process table in each home, so no running program is seen.
    f.process_table = home / "proc";
    folders.push_back(std::move(f));
    homes.push_back(home);
  }
  // Every folder is denied before any scan; a chmod that fails stops the test, since the case
  // would prove nothing.
  for (std::size_t i = 0; i < cases().size(); ++i)
    ASSERT_EQ(::chmod((homes[i] / cases()[i].denied).c_str(), 0), 0) << cases()[i].store;

  std::vector<std::function<ScannerOutput()>> scans;
  for (std::size_t i = 0; i < cases().size(); ++i)
    scans.push_back([&, i] { return cases()[i].scan(folders[i]); });
  // Every scan runs in a child without root's file capabilities; outputs come back in the order of
  // scans.
  const std::vector<ScannerOutput> outputs = test::scans_without_file_capabilities(scans);

  // Permissions are given back before any check, so the sandbox can remove the folders afterwards.
  for (std::size_t i = 0; i < cases().size(); ++i)
    ::chmod((homes[i] / cases()[i].denied).c_str(), 0755);

  for (std::size_t i = 0; i < cases().size(); ++i) {
    const UnreadableCase& c = cases()[i];
    SCOPED_TRACE(c.store);
    // Each store reports the folder exactly once, with the path the case names.
    EXPECT_EQ(outputs[i].errors,
              (std::vector<std::string>{"Cannot read folder " + (homes[i] / c.reported).string() +
                                        ": Permission denied"}));
    EXPECT_EQ(test::sorted_ids(outputs[i].models), c.ids);
  }
}

// A manifest that cannot be read may use any blob: none is called safe to remove.
TEST(UnreadableFolders, BlobsThatAnUnreadableManifestFolderMayUseAreNotSafeToRemove) {
  Sandbox sb;
  test::LocalPort closed(false);
  const Home h{sb, sb.home()};
  h.ollama_model("library/llama3/latest", "ab");
  h.ollama_model("someone/secret/latest", "cd");
  const fs::path denied = h.path(".ollama/models/manifests/registry.ollama.ai/someone");
  // One home with both Ollama models, and the server counted as not running.
  Folders folders = test::sandbox_folders(sb);
  folders.ollama_server.port = closed.port();
  ASSERT_EQ(::chmod(denied.c_str(), 0), 0);
  const ScannerOutput out = test::scan_without_file_capabilities(scan_ollama, folders);
  ::chmod(denied.c_str(), 0755);
  const std::string kept = "Not referenced by any readable Ollama manifest, but " +
                           denied.string() + " could not be read and may use it";
  // Blobs c and d belong to the unreadable manifest; each is Risky and its description names the
  // folder that could not be read.
  for (const char letter : {'c', 'd'}) {
    const ModelEntry* orphan = test::find_id(out.models, orphan_id(letter));
    ASSERT_NE(orphan, nullptr) << letter;
    EXPECT_EQ(orphan->delete_risk, DeleteRisk::Risky) << letter;
    EXPECT_EQ(orphan->description, kept) << letter;
  }
}

// A repository whose blobs cannot be read is not said to link to missing
// blobs, and its size is not shown without a word.
TEST(UnreadableFolders, AHubRepositoryWithUnreadableBlobsIsNotCalledDamaged) {
  Sandbox sb;
  const Home h{sb, sb.home()};
  h.hub_repository("models--o--r", 'a');
  const fs::path blobs = h.path(".cache/huggingface/hub/models--o--r/blobs");
  // Only repository r's blobs folder is denied; its snapshot link still exists.
  ASSERT_EQ(::chmod(blobs.c_str(), 0), 0);
  const ScannerOutput out =
      test::scan_without_file_capabilities(scan_huggingface, test::sandbox_folders(sb));
  ::chmod(blobs.c_str(), 0755);
  // One error for the folder, and the repository is still listed, not dropped as damaged.
  EXPECT_EQ(out.errors, (std::vector<std::string>{"Cannot read folder " + blobs.string() +
                                                  ": Permission denied"}));
  EXPECT_EQ(test::sorted_ids(out.models), Ids{"hf-models--o--r"});
}

}  // namespace
}  // namespace corvane
