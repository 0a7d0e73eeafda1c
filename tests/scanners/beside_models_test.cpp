// The environments, package and compiler caches and sandboxed runners that
// come with the models: each is a record of its own store, with the risk its
// removal carries and its size on disk as `du -sB1` tells it.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "scanners/beside_models.hpp"
#include "scanners/scanners.hpp"
#include "scanners/tool_test_support.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

// The sparse library's logical size; it takes almost no blocks, so it shows that sizes are counted
// in blocks on disk, as du does.
constexpr std::uint64_t kTorchLibraryBytes = 60'000'000;
// The site-packages folder inside each environment.
constexpr const char* kSitePackages = "lib/python3.11/site-packages";

// What `du -sB1` says of a folder: its blocks and those of everything in it,
// each inode once.
std::uint64_t du_bytes(const fs::path& folder) {
  // The path is single-quoted for the shell and -- ends du's options, so a leading dash is read as
  // part of a name.
  const std::string command = "du -sB1 -- '" + folder.native() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  unsigned long long bytes = 0;
  // du prints the byte count first; a failed read gives 0.
  if (std::fscanf(pipe, "%llu", &bytes) != 1) bytes = 0;
  ::pclose(pipe);
  return bytes;
}

// A virtual environment holding a fake torch of the given version: its CUDA
// library (sparse), a few real files, and the distributions' folders pip
// leaves, NVIDIA's wheels among them.
void fake_torch_env(const Sandbox& sb, const std::string& env, const std::string& version,
                    int nvidia_wheels = 3) {
  // pyvenv.cfg marks the environment; the activate script and the packages give it real files next
  // to the sparse library.
  const std::string site = env + "/" + kSitePackages;
  sb.file(env + "/pyvenv.cfg", "home = /usr/bin\n");
  sb.file(env + "/bin/activate", content_of_size(2000, 'a'));
  sb.sparse(site + "/torch/lib/libtorch_cuda.so", kTorchLibraryBytes);
  sb.file(site + "/torch/__init__.py", content_of_size(5000, 't'));
  // The torch version reaches the description only through this dist-info folder name, as
  // AnEnvironmentNamesItsFrameworksAndWhatRemovingItCosts shows.
  sb.file(site + "/torch-" + version + ".dist-info/METADATA", "Name: torch\n");
  for (int i = 0; i < nvidia_wheels; ++i)
    sb.file(site + "/nvidia_lib" + std::to_string(i) + "_cu12-12.4.5.dist-info/METADATA", "x");
  sb.file(site + "/requests/__init__.py", content_of_size(3000, 'r'));
  sb.file(site + "/requests-2.32.3.dist-info/METADATA", "Name: requests\n");
}

// The bytes of a wheel as pip's cache keeps them: a zip whose first entry
// names the package.
std::string wheel_body(const std::string& first_entry, std::size_t size) {
  // A zip local file header: the 4-byte signature, 22 zero bytes for version, flags, method, time,
  // date, CRC and sizes, then the name length in two little-endian bytes at offset 26, two zero
  // bytes of extra length, and the name.
  std::string head("PK\x03\x04", 4);
  head += std::string(22, '\0');
  head += static_cast<char>(first_entry.size() & 0xff);
  head += static_cast<char>(first_entry.size() >> 8);
  head += std::string(2, '\0');
  head += first_entry;
  // Filler brings the body to exactly size bytes; size must be at least the header length, or the
  // subtraction wraps.
  return head + content_of_size(size - head.size(), 'w');
}

// An Ollama manifest naming two blobs, and the blobs, below `models`.
void ollama_store(const Sandbox& sb, const std::string& models) {
  // A manifest with one config blob of 100 bytes and one layer of 4,000; both blobs are written
  // under their digests, for 4,100 bytes in all.
  nlohmann::json doc = {
      {"schemaVersion", 2},
      {"config", {{"digest", "sha256:" + std::string(64, 'c')}, {"size", 100}}},
      {"layers",
       nlohmann::json::array({{{"digest", "sha256:" + std::string(64, 'd')}, {"size", 4000}}})}};
  sb.file(models + "/blobs/sha256-" + std::string(64, 'c'), content_of_size(100, 'c'));
  sb.file(models + "/blobs/sha256-" + std::string(64, 'd'), content_of_size(4000, 'd'));
  sb.file(models + "/manifests/registry.ollama.ai/library/tiny/latest", doc.dump());
}

ScanResult scan_everything(const Folders& folders) {
  // The four scanners whose records are checked together in the first test.
  const Scanner scanners[] = {{"lmstudio", scan_lmstudio},
                              {"python_envs", scan_python_envs},
                              {"tool_caches", scan_tool_caches},
                              {"sandboxes", scan_sandboxes}};
  return run_scan_with(folders, scanners, nullptr, false);
}

// The fake home of everything AI that is not a model.
struct BesideModelsHome {
  Sandbox sb;
  ToolFolders tf{sb};

  // Three identical environments, two pip wheel bodies, uv, compute and kernel caches, an app's
  // session cache among its settings, a container runner's store and a sandboxed app's store.
  BesideModelsHome() {
    tf.folders.ollama_server.port = tf.closed.port();
    fake_torch_env(sb, "ComfyUI/venv", "2.5.1+cu124", 3);
    fake_torch_env(sb, "stable-diffusion-webui/venv", "2.5.1+cu124", 3);
    fake_torch_env(sb, "text-generation-webui/installer_files/env", "2.5.1+cu124", 3);
    // The torch body is 3,000,000 bytes against 1,000,000 for requests; with the headers file also
    // counted, torch's share lands just under three quarters.
    sb.file(".cache/pip/http-v2/a/b/c/d/e/1111.body", wheel_body("torch/__init__.py", 3'000'000));
    // The headers file next to each body is not a wheel.
    sb.file(".cache/pip/http-v2/a/b/c/d/e/1111", "headers");
    sb.file(".cache/pip/http-v2/f/0/1/2/3/2222.body",
            wheel_body("requests/__init__.py", 1'000'000));
    sb.file(".cache/uv/archive-v0/xyz/torch/lib/libtorch.so", content_of_size(2'000'000, 'u'));
    sb.file(".cache/uv/wheels-v5/pypi/numpy/numpy-2.1.0.http", content_of_size(2'000'000, 'n'));
    sb.file(".nv/ComputeCache/0/1/abcdef", content_of_size(10'000, 'k'));
    sb.file(".nv/ComputeCache/index", content_of_size(100, 'i'));
    sb.file(".triton/cache/Q5Z/matmul_kernel.cubin", content_of_size(20'000, 'm'));
    // Only the session cache is a record; the settings and conversations beside it are not.
    sb.file(".cache/lm-studio/.session_cache/chat-1.bin", content_of_size(50'000, 's'));
    sb.file(".cache/lm-studio/settings.json", "{\"theme\": \"dark\"}");
    sb.file(".cache/lm-studio/conversations/1.conversation.json", "{\"messages\": []}");
    sb.file(".docker/models/blobs/sha256/" + std::string(64, 'e'), content_of_size(30'000, 'e'));
    sb.file(".docker/models/models.json", "{}");
    // The sandboxed store sits in the app's data folder and is read by the scanner for that store
    // format.
    ollama_store(sb, ".var/app/com.jeffser.Alpaca/data/.ollama/models");
  }
};

TEST(BesideModels, EveryEnvironmentAndCacheIsARecordOfItsStore) {
  BesideModelsHome h;
  // The expected id, place, source and risk of each record: environments are Risky, while caches
  // and the container store are Safe.
  const struct {
    const char* id;
    const char* path;  // below the home
    ModelSource source;
    DeleteRisk risk;
  } cases[] = {
      {"env-comfyui-venv", "ComfyUI/venv", ModelSource::PythonEnv, DeleteRisk::Risky},
      {"env-stable-diffusion-webui-venv", "stable-diffusion-webui/venv", ModelSource::PythonEnv,
       DeleteRisk::Risky},
      {"env-text-generation-webui-installer_files_env", "text-generation-webui/installer_files/env",
       ModelSource::PythonEnv, DeleteRisk::Risky},
      {"cache-pip", ".cache/pip", ModelSource::ToolCache, DeleteRisk::Safe},
      {"cache-uv", ".cache/uv", ModelSource::ToolCache, DeleteRisk::Safe},
      {"cache-cuda", ".nv/ComputeCache", ModelSource::ToolCache, DeleteRisk::Safe},
      {"cache-triton", ".triton/cache", ModelSource::ToolCache, DeleteRisk::Safe},
      {"cache-lmstudio-sessions", ".cache/lm-studio/.session_cache", ModelSource::ToolCache,
       DeleteRisk::Safe},
      {"sandbox-docker-models", ".docker/models", ModelSource::Sandboxed, DeleteRisk::Safe},
  };
  const ScanResult result = scan_everything(h.tf.folders);
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const ModelEntry* m = find_id(result.models, c.id);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->primary_path, h.sb.path(c.path).native());
    EXPECT_EQ(m->source, c.source);
    EXPECT_EQ(m->delete_risk, c.risk);
    // disk_bytes must equal du's count, which covers the blocks of every file, each inode once, so
    // the sparse libraries add almost nothing.
    EXPECT_EQ(m->disk_bytes, du_bytes(h.sb.path(c.path)));
  }
  // pip's downloads are told apart by the first entry of each wheel.
  EXPECT_TRUE(find_id(result.models, "cache-pip")
                  ->description->starts_with("CUDA and torch wheels are 74% of it"))
      << *find_id(result.models, "cache-pip")->description;
  // The sandboxed Ollama store is read by Ollama's own scanner; the row names the app.
  const auto sandboxed = std::ranges::find_if(result.models, [](const ModelEntry& m) {
    return m.id.starts_with("flatpak-com.jeffser.alpaca-ollama");
  });
  ASSERT_NE(sandboxed, result.models.end());
  EXPECT_EQ(sandboxed->source, ModelSource::Sandboxed);
  EXPECT_TRUE(sandboxed->description->starts_with("Ollama (Alpaca sandbox)"))
      << *sandboxed->description;
  // size_bytes is the two blobs named by the manifest, 100 + 4,000.
  EXPECT_EQ(sandboxed->size_bytes, 4100u);
  // Nothing else of LM Studio's folder is a record.
  for (const ModelEntry& m : result.models) {
    for (const std::string& p : m.all_paths) {
      if (p.starts_with(h.sb.path(".cache/lm-studio").native())) {
        EXPECT_EQ(m.id, "cache-lmstudio-sessions") << p;
      }
    }
  }
  // The three environments are built alike, so the PythonEnv total is three times one of them.
  EXPECT_EQ(result.summary.bytes(ModelSource::PythonEnv),
            find_id(result.models, "env-comfyui-venv")->size_bytes * 3);
}

TEST(BesideModels, AnEnvironmentNamesItsFrameworksAndWhatRemovingItCosts) {
  Sandbox sb;
  fake_torch_env(sb, "ComfyUI/venv", "2.5.1+cu124", 23);
  // An onnxruntime package plus a GPU build's dist-info; the version 1.19.2 comes from the
  // onnxruntime_gpu folder name.
  sb.file(std::string("ComfyUI/venv/") + kSitePackages + "/onnxruntime/__init__.py", "x");
  sb.file(std::string("ComfyUI/venv/") + kSitePackages + "/onnxruntime_gpu-1.19.2.dist-info/RECORD",
          "x");
  ToolFolders tf(sb);
  const auto out = scan_python_envs(tf.folders);
  ASSERT_EQ(out.models.size(), 1u);
  const ModelEntry& m = out.models.front();
  EXPECT_EQ(m.name, "ComfyUI environment");
  EXPECT_EQ(*m.description, "torch 2.5.1+cu124, onnxruntime 1.19.2, 23 NVIDIA wheels \u00b7 " +
                                size_text(m.disk_bytes) +
                                "; ComfyUI will not start until its environment is installed "
                                "again");
  EXPECT_EQ(m.delete_risk, DeleteRisk::Risky);
}

TEST(BesideModels, AnEnvironmentInUseSaysSo) {
  // The lengths are given so that the embedded NUL separators stay in the strings, as the process
  // table files use them.
  const struct {
    const char* what;
    const char* file;  // in the process's folder of the process table
    std::string text;
  } cases[] = {
      {"command line", "cmdline", std::string("{env}/bin/python\0main.py\0", 24)},
      {"activated environment", "environ", std::string("HOME=/h\0VIRTUAL_ENV={env}\0", 26)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    fake_torch_env(sb, "ComfyUI/venv", "2.5.1", 0);
    fake_torch_env(sb, "kohya_ss/venv", "2.5.1", 0);
    ToolFolders tf(sb);
    std::string text = c.text;
    // {env} is five characters long and is replaced by the ComfyUI environment's real path.
    text.replace(text.find("{env}"), 5, sb.path("ComfyUI/venv").native());
    // Process 4242 in the fake process table refers to the environment through one of the two
    // files.
    sb.file((tf.folders.process_table / "4242" / c.file).native(), text);
    const auto out = scan_python_envs(tf.folders);
    // Only the named environment counts as running; the other keeps the not-started warning.
    ASSERT_EQ(out.models.size(), 2u);
    EXPECT_TRUE(find_id(out.models, "env-comfyui-venv")
                    ->description->ends_with("; ComfyUI is running from this environment"));
    EXPECT_TRUE(find_id(out.models, "env-kohya_ss-venv")
                    ->description->ends_with("; kohya_ss will not start until its environment is "
                                             "installed again"));
  }
}

// A conda install's base is never a record, only its environments and its
// package cache; an environment without an AI framework is none either.
TEST(BesideModels, CondaBaseIsNoRecordButItsEnvsAndPackagesAre) {
  Sandbox sb;
  // The torch install sits directly in the base, which is still not a record.
  fake_torch_env(sb, "miniconda3", "2.4.0", 0);
  // Package sizes are multiples of 4,096, so blocks match bytes: torch is 12,288 of 16,384,
  // exactly 75%.
  sb.file("miniconda3/pkgs/pytorch-2.4.0-py3.11_cuda12.1_0/lib/libtorch.so",
          content_of_size(12'288, 'p'));
  sb.file("miniconda3/pkgs/zlib-1.3-0.conda", content_of_size(4096, 'z'));
  ToolFolders tf(sb);
  {
    const auto out = scan_python_envs(tf.folders);
    // With only a base there are no records and no errors.
    EXPECT_TRUE(out.models.empty());
    EXPECT_TRUE(out.errors.empty());
  }
  fake_torch_env(sb, "miniconda3/envs/sd", "2.4.0", 2);
  // web holds only flask, no AI framework, so it is no record.
  sb.file(std::string("miniconda3/envs/web/") + kSitePackages + "/flask/__init__.py", "x");
  EXPECT_EQ(sorted_ids(scan_python_envs(tf.folders).models), Ids{"env-conda-sd"});
  const auto caches = scan_tool_caches(tf.folders);
  ASSERT_EQ(sorted_ids(caches.models), Ids{"cache-conda-miniconda3"});
  EXPECT_EQ(*caches.models.front().description,
            "CUDA and torch wheels are 75% of it; downloaded again when a package is installed");
}

// A cache or an environment reached through links is reported once, at its real place.
TEST(BesideModels, LinkedPlacesAreReportedOnceAtTheirRealPlace) {
  Sandbox sb;
  // Two parent_path calls step from big/pip/http-v2/x.body up to big/pip, the cache's real place.
  const fs::path pip = sb.file((sb.root() / "big/pip/http-v2/x.body").native(),
                               wheel_body("nvidia/cublas/lib/libcublas.so", 2'000'000))
                           .parent_path()
                           .parent_path();
  sb.link(".cache/pip", pip);
  fake_torch_env(sb, "ComfyUI/venv", "2.5.1", 0);
  sb.link(".virtualenvs/comfy", sb.path("ComfyUI/venv"));
  ToolFolders tf(sb);
  // The configured pip cache folder is the link, so it has to be resolved to the real folder.
  tf.folders.pip_cache_dir = sb.path(".cache/pip");
  const auto caches = scan_tool_caches(tf.folders);
  ASSERT_EQ(caches.models.size(), 1u);
  EXPECT_EQ(caches.models.front().primary_path, pip.native());
  // The only wheel's first entry is under nvidia/, which counts with CUDA and torch, so the share
  // is 100%.
  EXPECT_TRUE(caches.models.front().description->starts_with("CUDA and torch wheels are 100%"));
  const auto envs = scan_python_envs(tf.folders);
  // The environment is reachable at ComfyUI/venv and again through .virtualenvs/comfy, but it is
  // reported once.
  EXPECT_EQ(sorted_ids(envs.models), Ids{"env-comfyui-venv"});
}

// TorchInductor's folder in the shared temporary folder is the user's only
// when the user owns it; the variables name the caches' places instead of
// the defaults.
TEST(BesideModels, CompilerCachesFollowTheirVariablesAndTheTempFolderIsOwnedOnly) {
  Sandbox sb;
  ToolFolders tf(sb);
  // The TorchInductor folder in the temp folder carries the user name.
  tf.folders.user_name = "someone";
  const fs::path inductor = tf.folders.temp_folder / "torchinductor_someone";
  sb.file((inductor / "fxgraph/ab/graph").native(), content_of_size(4000, 'g'));
  sb.file("elsewhere/vllm/torch_compile_cache/x", content_of_size(4000, 'v'));
  sb.file(".cache/vllm/old", content_of_size(4000, 'o'));
  sb.file(".cache/torch_extensions/py311_cu124/fused/fused.so", content_of_size(4000, 'f'));
  sb.file(".cache/torch/kernels/k", content_of_size(4000, 'k'));
  sb.file(".cache/flashinfer/jit/a.so", content_of_size(4000, 'j'));
  // vllm_cache_root moves the vllm cache to elsewhere/vllm, so the default .cache/vllm is not the
  // record's place.
  tf.folders.vllm_cache_root = sb.path("elsewhere/vllm");
  const Ids all{"cache-flashinfer", "cache-torch-extensions", "cache-torch-kernels",
                "cache-torchinductor", "cache-vllm"};
  auto out = scan_tool_caches(tf.folders);
  EXPECT_EQ(sorted_ids(out.models), all);
  EXPECT_EQ(find_id(out.models, "cache-vllm")->primary_path, sb.path("elsewhere/vllm").native());
  // Every compiler cache carries the same rebuild note.
  for (const ModelEntry& m : out.models)
    EXPECT_EQ(*m.description, "built again on the next run, which starts slower");
  // Once the folder belongs to another user id, it is no longer the user's and is not reported.
  ASSERT_EQ(::chown(inductor.c_str(), 65534, 65534), 0);
  out = scan_tool_caches(tf.folders);
  EXPECT_EQ(find_id(out.models, "cache-torchinductor"), nullptr);
}

// An unreadable folder is told, not taken for an empty one.
TEST(BesideModels, UnreadableFoldersAreReported) {
  Sandbox sb;
  fake_torch_env(sb, "ComfyUI/venv", "2.5.1", 0);
  sb.file(".virtualenvs/llm/lib/python3.12/site-packages/vllm/__init__.py", "x");
  sb.file(".cache/uv/archive-v0/a/b", content_of_size(1000, 'b'));
  // Each DeniedFolder makes a folder unreadable: the virtualenvs folder, one environment's
  // site-packages and the uv archive.
  DeniedFolder envs(sb.path(".virtualenvs"));
  DeniedFolder site(sb.path(std::string("ComfyUI/venv/") + kSitePackages));
  DeniedFolder uv(sb.path(".cache/uv/archive-v0"));
  ToolFolders tf(sb);
  // Outputs come back in the order the scans are given: environments first, caches second.
  const auto outputs = scans_without_file_capabilities(
      {[&] { return scan_python_envs(tf.folders); }, [&] { return scan_tool_caches(tf.folders); }});
  auto has = [](const std::vector<std::string>& errors, const fs::path& folder) {
    // The error text is exact: the folder's path and the system's message for the denied read.
    return std::ranges::find(errors, "Cannot read folder " + folder.native() +
                                         ": Permission denied") != errors.end();
  };
  EXPECT_TRUE(has(outputs[0].errors, sb.path(".virtualenvs")))
      << ::testing::PrintToString(outputs[0].errors);
  EXPECT_TRUE(has(outputs[0].errors, sb.path(std::string("ComfyUI/venv/") + kSitePackages)))
      << ::testing::PrintToString(outputs[0].errors);
  EXPECT_TRUE(has(outputs[1].errors, sb.path(".cache/uv/archive-v0")))
      << ::testing::PrintToString(outputs[1].errors);
}

// A sandboxed app's store is Risky while the app runs; the container runner's
// while the runner does.
TEST(BesideModels, SandboxedStoresAreRiskyWhileTheirAppRuns) {
  Sandbox sb;
  ollama_store(sb, ".var/app/com.jeffser.Alpaca/data/.ollama/models");
  // A second store in the runner's data folder.
  sb.file(".local/share/ramalama/store/ollama/tiny/blob", content_of_size(5000, 'r'));
  ToolFolders tf(sb);
  tf.folders.ollama_server.port = tf.closed.port();
  auto out = scan_sandboxes(tf.folders);
  ASSERT_FALSE(out.models.empty());
  // With no app or runner running, every sandboxed store is Safe.
  for (const ModelEntry& m : out.models) EXPECT_EQ(m.delete_risk, DeleteRisk::Safe) << m.id;
  // A process whose root holds a .flatpak-info naming the app marks that app as running.
  sb.file((tf.folders.process_table / "77/root/.flatpak-info").native(),
          "[Application]\nname=com.jeffser.Alpaca\n");
  // Process 78 runs the runner, which makes its store Risky as well.
  tf.run_program(sb, "78", "ramalama");
  out = scan_sandboxes(tf.folders);
  ASSERT_NE(find_id(out.models, "sandbox-ramalama"), nullptr);
  for (const ModelEntry& m : out.models) EXPECT_EQ(m.delete_risk, DeleteRisk::Risky) << m.id;
}

}  // namespace
}  // namespace corvane
