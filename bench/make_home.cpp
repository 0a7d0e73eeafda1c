// corvane-make-home: builds a synthetic home folder for benchmarks.
//
//   corvane-make-home [--files N] [--seed S] [--roots FILE] FOLDER
//
// Lays out every store the scanners know (Ollama, HuggingFace, LM Studio,
// ComfyUI with extra_model_paths.yaml, Whisper, coding-assistant caches, a
// custom folder listed in .corvane/custom_paths.json, the other AI tools'
// stores: llama.cpp's cache, the datasets cache, PyTorch hub, a Stable
// Diffusion web UI, InvokeAI, GPT4All, Jan, text-generation-webui) and the personal folders
// with a large mix of ordinary files and some model files, including files of
// equal size. N files and links in all (never fewer than the few hundred of
// the fixed stores); sizes come from sparse files, so even a home of a million
// files takes little disk. The same seed and count give the same tree, names,
// sizes and times (file contents naming the home's own path aside).
//
// --roots FILE writes the folders a full scan with loose files walks, one per
// line, so other tools can be pointed at exactly the same trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Deterministic randomness (splitmix64; the standard distributions are not
// specified bit for bit, so ranges are derived here).

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  std::uint64_t range(std::uint64_t lo, std::uint64_t hi) {
    if (hi <= lo) return lo;
    return lo + next() % (hi - lo + 1);
  }
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
  // Roughly log-uniform in [lo, hi]: many small values, a few large ones.
  std::uint64_t log_range(std::uint64_t lo, std::uint64_t hi) {
    if (hi <= lo) return lo;
    const double a = static_cast<double>(lo + 1), b = static_cast<double>(hi + 1);
    const double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
    double v = a * __builtin_exp(u * __builtin_log(b / a)) - 1;
    return std::clamp(static_cast<std::uint64_t>(v), lo, hi);
  }
  template <class Items>
  const auto& pick(const Items& items) {
    return items[next() % std::size(items)];
  }
  std::string hex(int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    while (static_cast<int>(s.size()) < digits) {
      std::uint64_t v = next();
      for (int i = 0; i < 16 && static_cast<int>(s.size()) < digits; ++i, v >>= 4)
        s.push_back(kHex[v & 15]);
    }
    return s;
  }
  std::string uuid() {
    std::string h = hex(32);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
  }

 private:
  std::uint64_t state_;
};

std::uint64_t mix(std::uint64_t seed, std::string_view section) {
  std::uint64_t h = 1469598103934665603ULL ^ seed;
  for (unsigned char c : section) h = (h ^ c) * 1099511628211ULL;
  return h;
}

constexpr std::uint64_t KB = 1000, MB = 1000 * KB, GB = 1000 * MB;
// Newest time of any file: 2024-11-14; files are up to two years older.
constexpr std::int64_t kNewest = 1'731'600'000;

[[noreturn]] void die(const std::string& what, int err) {
  std::fprintf(stderr, "corvane-make-home: %s: %s\n", what.c_str(), std::strerror(err));
  std::exit(1);
}

std::int64_t some_time(Rng& rng) {
  return kNewest - static_cast<std::int64_t>(rng.range(0, 2 * 365 * 86400));
}

// ---------------------------------------------------------------------------
// File creation with counters. Every random draw is its own statement (or the
// only draw of its call), so the tree does not depend on the compiler's order
// of evaluating arguments.

class Home {
 public:
  explicit Home(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }
  std::uint64_t files() const { return files_; }
  std::uint64_t links() const { return links_; }
  std::uint64_t folders() const { return folders_; }
  std::uint64_t entries() const { return files_ + links_; }
  std::uint64_t bytes() const { return bytes_; }

  std::string at(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Creates the folder and any missing parents (relative to the home).
  void dir(std::string_view rel) {
    std::string path = root_;
    std::size_t pos = 0;
    while (pos <= rel.size()) {
      std::size_t slash = rel.find('/', pos);
      if (slash == std::string_view::npos) slash = rel.size();
      path += "/";
      path.append(rel.substr(pos, slash - pos));
      if (::mkdir(path.c_str(), 0755) == 0)
        ++folders_;
      else if (errno != EEXIST)
        die("mkdir " + path, errno);
      pos = slash + 1;
    }
  }

  // A file of the given apparent size (sparse beyond the content) and time.
  void file(std::string_view rel, std::uint64_t size, std::int64_t mtime,
            std::string_view content = {}) {
    const std::string path = at(rel);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + path, errno);
    if (!content.empty() &&
        ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      die("write " + path, errno);
    if (size > content.size() && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
      die("truncate " + path, errno);
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (::futimens(fd, times) != 0) die("set time of " + path, errno);
    ::close(fd);
    ++files_;
    bytes_ += std::max<std::uint64_t>(size, content.size());
  }

  // The same with a time drawn after the size.
  void file(std::string_view rel, std::uint64_t size, Rng& rng, std::string_view content = {}) {
    file(rel, size, some_time(rng), content);
  }

  void link(std::string_view rel, std::string_view target) {
    const std::string path = at(rel);
    if (::symlink(std::string(target).c_str(), path.c_str()) != 0) die("link " + path, errno);
    const struct timespec times[2] = {{kNewest, 0}, {kNewest, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    ++links_;
  }

  void root_entry(std::string_view rel) { roots_.push_back(at(rel)); }
  const std::vector<std::string>& roots() const { return roots_; }

 private:
  std::string root_;
  std::uint64_t files_ = 0, links_ = 0, folders_ = 0, bytes_ = 0;
  std::vector<std::string> roots_;
};

std::string num(std::uint64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(v));
  return buf;
}

// ---------------------------------------------------------------------------
// Generic trees of ordinary files.

constexpr std::string_view kWords[] = {
    "report",  "invoice", "photo",   "notes",     "draft",   "budget", "scan",      "meeting",
    "summary", "letter",  "thesis",  "chapter",   "figure",  "data",   "results",   "backup",
    "export",  "import",  "config",  "module",    "utils",   "index",  "main",      "helpers",
    "test",    "spec",    "readme",  "changelog", "style",   "layout", "widget",    "service",
    "client",  "server",  "handler", "router",    "model",   "schema", "migration", "fixture",
    "sample",  "demo",    "old",     "final",     "v2",      "copy",   "archive",   "receipt",
    "holiday", "family",  "screen",  "capture",   "lecture", "slides", "paper",     "review",
    "plan",    "roadmap", "sketch",  "render",    "track",   "mix",    "session",   "log"};

constexpr std::string_view kDocExts[] = {".pdf", ".docx", ".txt", ".md",   ".odt",  ".xlsx",
                                         ".csv", ".jpg",  ".png", ".pptx", ".json", ".html"};
constexpr std::string_view kCodeExts[] = {".js", ".ts",   ".py", ".cpp", ".hpp", ".h",   ".rs",
                                          ".go", ".json", ".md", ".css", ".map", ".txt", ".yml"};
constexpr std::string_view kDownloadExts[] = {
    ".zip", ".pdf",      ".deb", ".tar.gz", ".iso", ".png",     ".jpg",  ".mp4",
    ".exe", ".AppImage", ".mp3", ".csv",    ".bin", ".torrent", ".json", ".epub"};
constexpr std::string_view kMediaExts[] = {".jpg", ".png", ".heic", ".mp4", ".mov", ".webp"};
constexpr std::string_view kDirWords[] = {
    "src",   "lib",    "docs",   "assets", "components", "pages",  "tests",    "scripts",  "build",
    "dist",  "vendor", "public", "images", "2019",       "2020",   "2021",     "2022",     "2023",
    "2024",  "work",   "misc",   "drafts", "archive",    "shared", "projects", "clients",  "notes",
    "music", "papers", "data",   "raw",    "processed",  "core",   "utils",    "internal", "api"};

enum class Names { Words, Hex, Numbered, Uuid };

struct Style {
  std::span<const std::string_view> exts;
  std::uint64_t min_files, max_files;  // files per folder
  std::uint64_t min_dirs, max_dirs;    // subfolders per folder
  int max_depth;                       // below the tree's top
  std::uint64_t max_size;              // log-uniform sizes from 0
  Names names = Names::Words;
};

std::string file_name(Rng& rng, const Style& s, std::uint64_t index) {
  switch (s.names) {
    case Names::Hex: return rng.hex(16);
    case Names::Numbered: return "f_" + num(index, 6);
    case Names::Uuid: {
      std::string name = rng.uuid();
      return name + std::string(rng.pick(s.exts));
    }
    case Names::Words: break;
  }
  std::string name(rng.pick(kWords));
  if (rng.chance(0.5)) name += "_" + std::string(rng.pick(kWords));
  name += "-" + std::to_string(index);
  name += rng.pick(s.exts);
  return name;
}

// Fills `rel` (created here) with exactly `budget` files spread over a tree.
void fill(Home& home, Rng& rng, const std::string& rel, std::uint64_t budget, const Style& s,
          int depth = 0) {
  home.dir(rel);
  std::uint64_t here = std::min(budget, rng.range(s.min_files, s.max_files));
  if (depth >= s.max_depth) here = budget;
  for (std::uint64_t i = 0; i < here; ++i) {
    const std::string name = file_name(rng, s, i);
    home.file(rel + "/" + name, rng.log_range(0, s.max_size), rng);
  }
  std::uint64_t rest = budget - here;
  if (rest == 0) return;
  std::uint64_t dirs = std::clamp<std::uint64_t>(rng.range(s.min_dirs, s.max_dirs), 1, rest);
  // Uneven shares: some sub-trees are much bigger than others.
  std::vector<std::uint64_t> weights(dirs);
  std::uint64_t total = 0;
  for (auto& w : weights) total += (w = rng.log_range(1, 1000));
  std::uint64_t given = 0;
  for (std::uint64_t d = 0; d < dirs; ++d) {
    std::uint64_t share = d + 1 == dirs ? rest - given : rest * weights[d] / total;
    given += share;
    if (share == 0) continue;
    std::string sub = rel + "/" + std::string(rng.pick(kDirWords)) + "-" + std::to_string(d);
    fill(home, rng, sub, share, s, depth + 1);
  }
}

// A tree that a scan walks whole: filled, and listed among the walked folders.
void walked_tree(Home& home, Rng& rng, const std::string& rel, std::uint64_t budget,
                 const Style& s) {
  fill(home, rng, rel, budget, s);
  home.root_entry(rel);
}

// Splits a budget into `parts` uneven shares that add up to it.
std::vector<std::uint64_t> split(Rng& rng, std::uint64_t budget, std::uint64_t parts,
                                 std::uint64_t spread = 100) {
  std::vector<std::uint64_t> shares(parts, 0), weights(parts);
  if (parts == 0) return shares;
  std::uint64_t total = 0;
  for (auto& w : weights) total += (w = rng.log_range(1, spread));
  std::uint64_t given = 0;
  for (std::uint64_t i = 0; i < parts; ++i) {
    shares[i] = i + 1 == parts ? budget - given : budget * weights[i] / total;
    given += shares[i];
  }
  return shares;
}

// ---------------------------------------------------------------------------
// Stores.

void make_ollama(Home& home, Rng rng) {
  struct Tag {
    const char* name;
    int weights;  // index into the family's weight layers
  };
  struct Family {
    const char* registry;
    const char* model;
    std::uint64_t weight_sizes[3];
    Tag tags[4];
  };
  static constexpr Family kFamilies[] = {
      {"registry.ollama.ai/library",
       "llama3.1",
       {4'920'734'016, 39'969'745'088, 0},
       {{"latest", 0}, {"8b", 0}, {"70b", 1}, {nullptr, 0}}},
      {"registry.ollama.ai/library",
       "mistral",
       {4'113'289'216, 0, 0},
       {{"latest", 0}, {"7b", 0}, {nullptr, 0}, {nullptr, 0}}},
      {"registry.ollama.ai/library",
       "qwen2.5",
       {4'683'073'184, 8'988'109'920, 0},
       {{"7b", 0}, {"latest", 0}, {"14b", 1}, {nullptr, 0}}},
      {"registry.ollama.ai/library",
       "deepseek-r1",
       {4'920'738'944, 8'988'110'976, 19'851'336'192},
       {{"8b", 0}, {"14b", 1}, {"32b", 2}, {nullptr, 0}}},
      {"registry.ollama.ai/library",
       "gemma2",
       {1'629'509'152, 5'443'152'160, 0},
       {{"2b", 0}, {"9b", 1}, {nullptr, 0}, {nullptr, 0}}},
      {"registry.ollama.ai/library",
       "nomic-embed-text",
       {274'290'656, 0, 0},
       {{"latest", 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}}},
      {"registry.ollama.ai/library",
       "codellama",
       {7'365'960'935, 0, 0},
       {{"13b", 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}}},
      {"registry.ollama.ai/library",
       "phi3",
       {2'176'177'120, 0, 0},
       {{"mini", 0}, {"latest", 0}, {nullptr, 0}, {nullptr, 0}}},
      {"hf.co/bartowski",
       "Llama-3.2-3B-Instruct-GGUF",
       {2'019'377'696, 0, 0},
       {{"Q4_K_M", 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}}},
  };
  const std::string base = ".ollama/models";
  home.dir(base + "/blobs");
  home.dir(base + "/manifests");
  home.root_entry(base + "/manifests");
  home.root_entry(base + "/blobs");
  auto blob = [&](const std::string& digest, std::uint64_t size) {
    home.file(base + "/blobs/sha256-" + digest, size, rng);
  };
  auto layer = [](const char* type, const std::string& digest, std::uint64_t size) {
    return std::string("{\"mediaType\":\"application/vnd.ollama.image.") + type +
           "\",\"digest\":\"sha256:" + digest + "\",\"size\":" + std::to_string(size) + "}";
  };
  const std::string license = rng.hex(64);
  blob(license, 12'403);
  bool skipped_one_blob = false;
  for (const auto& fam : kFamilies) {
    std::string weights[3], template_digest = rng.hex(64), params = rng.hex(64);
    blob(template_digest, 1'481);
    blob(params, 96);
    for (int w = 0; w < 3; ++w) {
      if (!fam.weight_sizes[w]) continue;
      weights[w] = rng.hex(64);
      // One layer whose blob is gone, as after an interrupted removal.
      if (!skipped_one_blob && w == 1) {
        skipped_one_blob = true;
        continue;
      }
      blob(weights[w], fam.weight_sizes[w]);
    }
    for (const auto& tag : fam.tags) {
      if (!tag.name) continue;
      const std::string config = rng.hex(64);
      const std::uint64_t config_size = rng.range(400, 600);
      blob(config, config_size);
      std::string json =
          "{\"schemaVersion\":2,\"mediaType\":\"application/"
          "vnd.docker.distribution.manifest.v2+json\",\"config\":{\"mediaType\":\"application/"
          "vnd.docker.container.image.v1+json\",\"digest\":\"sha256:" +
          config + "\",\"size\":" + std::to_string(config_size) + "},\"layers\":[" +
          layer("model", weights[tag.weights], fam.weight_sizes[tag.weights]) + "," +
          layer("template", template_digest, 1'481) + "," + layer("license", license, 12'403) +
          "," + layer("params", params, 96) + "]}";
      const std::string folder = base + "/manifests/" + fam.registry + "/" + fam.model;
      home.dir(folder);
      home.file(folder + "/" + tag.name, 0, some_time(rng), json);
    }
  }
  // Orphans: weights of removed models and an interrupted download.
  blob(rng.hex(64), 3'825'819'519);
  blob(rng.hex(64), 7'365'960'935);
  blob(rng.hex(64) + "-partial", 1'262'485'504);
  blob(rng.hex(64), 2'176'177'120);  // same size as phi3: a duplicate candidate
}

struct HfFile {
  const char* name;
  std::uint64_t size;  // 0: small file of random size
};

void make_hf_repo(Home& home, Rng& rng, const std::string& hub, const std::string& repo,
                  std::uint64_t files, std::uint64_t shard_size, std::uint64_t big_shards) {
  const std::string dir = hub + "/" + repo;
  home.dir(dir + "/blobs");
  home.dir(dir + "/refs");
  const std::string commit = rng.hex(40);
  home.file(dir + "/refs/main", 40, some_time(rng), commit);
  const std::string snap = dir + "/snapshots/" + commit;
  home.dir(snap);
  static constexpr std::string_view kSmall[] = {"config.json",
                                                "generation_config.json",
                                                "tokenizer.json",
                                                "tokenizer_config.json",
                                                "special_tokens_map.json",
                                                "README.md",
                                                ".gitattributes",
                                                "vocab.json",
                                                "merges.txt",
                                                "preprocessor_config.json"};
  std::uint64_t made = 0;
  auto add = [&](const std::string& name, std::uint64_t size, bool lfs) {
    const std::string digest = rng.hex(lfs ? 64 : 40);
    home.file(dir + "/blobs/" + digest, size, rng);
    std::string target = "../../blobs/" + digest;
    if (auto slash = name.find('/'); slash != std::string::npos) {
      home.dir(snap + "/" + name.substr(0, name.rfind('/')));
      target = "../" + target;
    }
    home.link(snap + "/" + name, target);
    made += 2;
  };
  for (std::uint64_t i = 0; i < big_shards && made + 2 <= files; ++i)
    add(big_shards == 1 ? std::string("model.safetensors")
                        : "model-" + num(i + 1, 5) + "-of-" + num(big_shards, 5) + ".safetensors",
        shard_size, true);
  for (std::uint64_t i = 0; made + 2 <= files; ++i) {
    if (i < std::size(kSmall)) {
      add(std::string(kSmall[i]), rng.log_range(100, 8 * MB), false);
    } else {
      // Larger repositories: ONNX exports, per-step checkpoints and the like.
      add("onnx/part_" + num(i, 5) + ".onnx_data", rng.log_range(10 * KB, 200 * MB), true);
    }
  }
}

void make_huggingface(Home& home, Rng rng, std::uint64_t budget) {
  const std::string hub = ".cache/huggingface/hub";
  home.dir(hub + "/.locks");
  static constexpr std::string_view kRepos[] = {
      "meta-llama--Llama-3.1-8B-Instruct",
      "mistralai--Mistral-7B-Instruct-v0.3",
      "Qwen--Qwen2.5-7B-Instruct",
      "google--gemma-2-9b-it",
      "microsoft--Phi-3-mini-4k-instruct",
      "sentence-transformers--all-MiniLM-L6-v2",
      "BAAI--bge-large-en-v1.5",
      "openai--whisper-large-v3",
      "stabilityai--stable-diffusion-xl-base-1.0",
      "black-forest-labs--FLUX.1-dev",
      "TheBloke--Llama-2-13B-chat-GGUF",
      "gpt2",
      "bert-base-uncased",
      "facebook--bart-large-cnn",
      "distilbert--distilbert-base-uncased-finetuned-sst-2-english"};
  const std::uint64_t repos = std::max<std::uint64_t>(budget / 400, std::size(kRepos));
  auto shares = split(rng, budget, repos, 30);
  for (std::uint64_t r = 0; r < repos; ++r) {
    std::string name = r < std::size(kRepos)
                           ? std::string(kRepos[r])
                           : "community-" + num(r, 4) + "--finetune-" + rng.hex(6);
    const std::uint64_t shards = rng.range(1, 6);
    const std::uint64_t shard = rng.range(500 * MB, 5 * GB);
    make_hf_repo(home, rng, hub, "models--" + name, std::max<std::uint64_t>(shares[r], 4), shard,
                 shards);
    home.root_entry(hub + "/models--" + name + "/blobs");
  }
  // A dataset repository: not a model, never walked.
  make_hf_repo(home, rng, hub, "datasets--HuggingFaceFW--fineweb-edu-sample", 40, 2 * GB, 4);
}

void make_lmstudio(Home& home, Rng rng) {
  struct Model {
    const char* folder;
    const char* files[3];
    std::uint64_t sizes[3];
  };
  static constexpr Model kModels[] = {
      {"lmstudio-community/Meta-Llama-3.1-8B-Instruct-GGUF",
       {"Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", "Meta-Llama-3.1-8B-Instruct-Q8_0.gguf", nullptr},
       {4'920'734'016, 8'540'770'944, 0}},
      {"lmstudio-community/Qwen2.5-Coder-14B-Instruct-GGUF",
       {"Qwen2.5-Coder-14B-Instruct-Q4_K_M.gguf", nullptr, nullptr},
       {8'988'109'920, 0, 0}},
      {"bartowski/gemma-2-9b-it-GGUF",
       {"gemma-2-9b-it-Q5_K_M.gguf", "gemma-2-9b-it-Q6_K.gguf", nullptr},
       {6'647'366'208, 7'589'069'376, 0}},
      {"TheBloke/Mistral-7B-Instruct-v0.2-GGUF",
       {"mistral-7b-instruct-v0.2.Q4_K_S.gguf", nullptr, nullptr},
       {4'140'373'664, 0, 0}},
      {"mlx-community/Llama-3.2-3B-Instruct-4bit",
       {"model.safetensors", "tokenizer.json", "config.json"},
       {1'807'496'618, 17'209'920, 1'121}},
      {"lmstudio-community/llava-v1.6-mistral-7b-GGUF",
       {"llava-v1.6-mistral-7b-Q4_K_M.gguf", "mmproj-model-f16.gguf", nullptr},
       {4'368'438'976, 624'434'368, 0}},
      {"unsloth/DeepSeek-R1-Distill-Qwen-32B-GGUF",
       {"DeepSeek-R1-Distill-Qwen-32B-Q4_K_M.gguf", nullptr, nullptr},
       {19'851'336'256, 0, 0}},
  };
  const std::string models = ".lmstudio/models";
  for (const auto& m : kModels) {
    home.dir(models + "/" + m.folder);
    for (int i = 0; i < 3; ++i)
      if (m.files[i]) home.file(models + "/" + m.folder + "/" + m.files[i], m.sizes[i], rng);
  }
  home.root_entry(models);
  // A models folder moved to another drive through LM Studio's setting.
  const std::string external = "lmstudio-external";
  home.dir(external + "/QuantFactory/Meta-Llama-3-8B-GGUF");
  home.file(external + "/QuantFactory/Meta-Llama-3-8B-GGUF/Meta-Llama-3-8B.Q4_K_M.gguf",
            4'920'734'016, rng);  // same size as another copy: a duplicate
  home.file(external + "/QuantFactory/Meta-Llama-3-8B-GGUF/Meta-Llama-3-8B.Q2_K.gguf",
            3'179'131'104, rng);
  home.file(external + "/README.txt", 300, rng);
  home.root_entry(external);
  home.file(".lmstudio/settings.json", 0, rng,
            "{\n  \"downloadsFolder\": \"" + home.at(external) + "\",\n  \"theme\": \"dark\"\n}");
  home.dir(".lmstudio/conversations");
  for (int i = 0; i < 30; ++i)
    home.file(".lmstudio/conversations/" + std::to_string(1'700'000'000'000 + i * 7919) +
                  ".conversation.json",
              rng.log_range(500, 200 * KB), rng);
}

void make_comfyui(Home& home, Rng rng, std::uint64_t budget) {
  static constexpr const char* kRows[] = {"checkpoints", "loras",         "vae",
                                          "controlnet",  "unet",          "diffusion_models",
                                          "clip",        "text_encoders", "upscale_models",
                                          "embeddings",  "diffusers"};
  struct Kind {
    const char* row;
    const char* ext;
    int count;
    std::uint64_t lo, hi;
  };
  static constexpr Kind kKinds[] = {
      {"checkpoints", ".safetensors", 6, 2 * GB, 7 * GB},
      {"loras", ".safetensors", 24, 10 * MB, 300 * MB},
      {"vae", ".safetensors", 3, 160 * MB, 340 * MB},
      {"controlnet", ".pth", 4, 700 * MB, 2500 * MB},
      {"unet", ".gguf", 2, 6 * GB, 12 * GB},
      {"clip", ".safetensors", 2, 240 * MB, 1600 * MB},
      {"text_encoders", ".safetensors", 2, 4 * GB, 9 * GB},
      {"upscale_models", ".pth", 3, 16 * MB, 70 * MB},
      {"embeddings", ".pt", 6, 4 * KB, 200 * KB},  // below the size floor
  };
  auto install = [&](const std::string& base, int scale) {
    for (const char* row : kRows) {
      home.dir(base + "/models/" + row);
      home.file(base + "/models/" + row + "/put_" + row + "_here", 0, rng);
      home.root_entry(base + "/models/" + row);
    }
    for (const auto& k : kKinds)
      for (int i = 0; i < k.count / scale; ++i) {
        const std::string word(rng.pick(kWords));
        home.file(
            base + "/models/" + k.row + "/" + word + "_" + k.row + "_v" + std::to_string(i) + k.ext,
            rng.range(k.lo, k.hi), rng);
      }
  };
  install("ComfyUI", 1);
  // A diffusers folder: files in sub-folders, reported one by one.
  const std::string diff = "ComfyUI/models/diffusers/stable-diffusion-v1-5";
  for (const char* part : {"unet", "vae", "text_encoder", "safety_checker"}) {
    home.dir(diff + "/" + part);
    home.file(diff + "/" + part + "/diffusion_pytorch_model.safetensors",
              rng.range(300 * MB, 3400 * MB), rng);
    home.file(diff + "/" + part + "/config.json", rng.range(500, 2000), rng);
  }
  home.file("ComfyUI/extra_model_paths.yaml", 0, rng,
            "#Rename this to extra_model_paths.yaml and ComfyUI will load it\n"
            "comfyui:\n"
            "    base_path: \"~/sd-models\"\n"
            "    checkpoints: models/checkpoints/\n"
            "    loras: models/loras/\n"
            "a111:\n"
            "    base_path: ~/stable-diffusion-webui-missing/\n"
            "    checkpoints: models/Stable-diffusion\n");
  home.file("ComfyUI/main.py", 12'000, rng);
  install("sd-models", 2);
  // Custom nodes and outputs: code and images the scanner never walks.
  static constexpr Style kNodes{kCodeExts, 3, 30, 1, 6, 5, 200 * KB};
  fill(home, rng, "ComfyUI/custom_nodes", budget / 2, kNodes);
  static constexpr Style kOutput{kMediaExts, 50, 400, 0, 2, 1, 8 * MB, Names::Words};
  fill(home, rng, "ComfyUI/output", budget - budget / 2, kOutput);
}

void make_whisper(Home& home, Rng rng) {
  home.dir(".cache/whisper");
  home.root_entry(".cache/whisper");
  for (auto [name, size] : {std::pair{"tiny.pt", 75'572'083ULL},
                            {"base.pt", 145'262'807ULL},
                            {"medium.pt", 1'528'008'539ULL},
                            {"large-v3.pt", 3'087'371'615ULL}})
    home.file(std::string(".cache/whisper/") + name, size, rng);
  home.dir("whisper.cpp/models");
  home.root_entry("whisper.cpp/models");
  for (auto [name, size] : {std::pair{"ggml-base.en.bin", 147'964'211ULL},
                            {"ggml-large-v3-turbo.bin", 1'624'555'275ULL},
                            {"ggml-small-q5_1.bin", 190'085'487ULL},
                            {"for-tests-ggml-tiny.bin", 585'000ULL},
                            {"download-ggml-model.sh", 9'000ULL},
                            {"README.md", 6'000ULL},
                            {"generate-coreml-model.sh", 1'200ULL}})
    home.file(std::string("whisper.cpp/models/") + name, size, rng);
  static constexpr Style kSource{kCodeExts, 4, 25, 1, 5, 3, 300 * KB};
  fill(home, rng, "whisper.cpp/src", 120, kSource);
}

// The other AI tools' stores, each as its tool lays it out.
void make_other_tools(Home& home, Rng rng) {
  auto store = [&](const std::string& rel) {
    home.dir(rel);
    home.root_entry(rel);
  };
  const std::string llama = ".cache/llama.cpp";
  store(llama);
  for (auto [name, size] :
       {std::pair{"ggml-org_gemma-3-1b-it-GGUF_gemma-3-1b-it-Q4_K_M.gguf", 806'058'240ULL},
        {"unsloth_Qwen3-30B-A3B-GGUF_Qwen3-30B-A3B-Q8_0-00001-of-00002.gguf", 16'000'000'000ULL},
        {"unsloth_Qwen3-30B-A3B-GGUF_Qwen3-30B-A3B-Q8_0-00002-of-00002.gguf", 16'510'000'000ULL}}) {
    home.file(llama + "/" + name, size, rng);
    home.file(llama + "/" + name + ".json", 0, rng, "{\"etag\":\"x\"}");
  }
  const std::string datasets = ".cache/huggingface/datasets";
  store(datasets);
  for (const char* set : {"stanfordnlp___imdb", "openai___gsm8k", "wikitext"}) {
    const std::string at = datasets + "/" + set + "/default/0.0.0/3f7c4a";
    home.dir(at);
    for (int i = 0; i < 3; ++i)
      home.file(at + "/" + set + "-train-0000" + std::to_string(i) + "-of-00003.arrow",
                rng.range(20 * MB, 400 * MB), rng);
    home.file(at + "/dataset_info.json", rng.range(1 * KB, 8 * KB), rng);
    home.file(datasets + "/" + set + ".lock", 0, rng);
  }
  home.dir(datasets + "/downloads/extracted/9a8b7c");
  for (int i = 0; i < 4; ++i)
    home.file(datasets + "/downloads/" + std::to_string(1000 + i) + "e5f", rng.range(MB, 2 * GB),
              rng);
  home.file(datasets + "/downloads/extracted/9a8b7c/train.jsonl", rng.range(MB, 900 * MB), rng);
  const std::string hub = ".cache/torch/hub";
  store(hub);
  home.dir(hub + "/checkpoints");
  for (const char* name : {"resnet50-11ad3fa6.pth", "vit_b_16-c867db91.pth", "RealESRGAN_x4.pth"})
    home.file(hub + "/checkpoints/" + name, rng.range(60 * MB, 400 * MB), rng);
  home.dir(hub + "/pytorch_vision_main/torchvision");
  home.file(hub + "/pytorch_vision_main/hubconf.py", 3'000, rng);
  for (int i = 0; i < 6; ++i)
    home.file(hub + "/pytorch_vision_main/torchvision/m" + std::to_string(i) + ".py",
              rng.range(KB, 60 * KB), rng);
  home.file(hub + "/trusted_list", 0, rng, "pytorch_vision\n");
  const std::string webui = "stable-diffusion-webui";
  home.dir(webui);
  home.file(webui + "/webui.py", 14'000, rng);
  for (auto [kind, ext, count] : {std::tuple{"Stable-diffusion", ".safetensors", 3},
                                  {"Lora", ".safetensors", 5},
                                  {"VAE", ".pt", 1},
                                  {"ESRGAN", ".pth", 2}}) {
    store(webui + "/models/" + kind);
    for (int i = 0; i < count; ++i)
      home.file(webui + "/models/" + kind + "/" + std::string(rng.pick(kWords)) + "_" + kind +
                    std::to_string(i) + ext,
                rng.range(20 * MB, 6 * GB), rng);
  }
  const std::string invoke = "invokeai/models";
  store(invoke);
  home.dir(invoke + "/sd-1/main/dreamshaper-8/unet");
  home.file(invoke + "/sd-1/main/dreamshaper-8/model_index.json", 600, rng);
  home.file(invoke + "/sd-1/main/dreamshaper-8/unet/diffusion_pytorch_model.safetensors",
            3'400 * MB, rng);
  home.dir(invoke + "/sdxl/lora");
  home.file(invoke + "/sdxl/lora/pixel-art-xl.safetensors", 170 * MB, rng);
  const std::string gpt4all = ".local/share/nomic.ai/GPT4All";
  store(gpt4all);
  home.file(gpt4all + "/Meta-Llama-3-8B-Instruct.Q4_0.gguf", 4'661'724'384ULL, rng);
  home.file(gpt4all + "/Phi-3-mini-4k-instruct.Q4_0.gguf", 2'176'181'568ULL, rng);
  home.file(gpt4all + "/gpt4all-3f2e.chat", 40 * KB, rng);
  const std::string jan = ".config/Jan/data/models";
  store(jan);
  home.dir(jan + "/llamacpp/qwen3-4b");
  home.file(jan + "/llamacpp/qwen3-4b/model.yml", 400, rng);
  home.file(jan + "/llamacpp/qwen3-4b/Qwen3-4B-Q4_K_M.gguf", 2'497'281'120ULL, rng);
  const std::string textgen = "text-generation-webui/models";
  store(textgen);
  home.file(textgen + "/place-your-models-here.txt", 0, rng);
  home.dir(textgen + "/Llama-3-8B-Instruct");
  home.file(textgen + "/Llama-3-8B-Instruct/config.json", 700, rng);
  for (int i = 1; i <= 4; ++i)
    home.file(
        textgen + "/Llama-3-8B-Instruct/model-0000" + std::to_string(i) + "-of-00004.safetensors",
        4 * GB, rng);
  home.file(textgen + "/mistral-7b-instruct-v0.2.Q5_K_M.gguf", 5'131'409'696ULL, rng);
}

void make_coding_caches(Home& home, Rng rng, std::uint64_t budget) {
  // Shares of the budget, by folder.
  const std::uint64_t workspace = budget * 50 / 100, claude = budget * 17 / 100,
                      chat = budget * 3 / 100, cache = budget * 12 / 100,
                      cached_data = budget * 7 / 100, cont = budget * 4 / 100;
  const std::uint64_t copilot = std::min<std::uint64_t>(budget / 200, 400);
  const std::uint64_t codeium =
      budget - workspace - claude - chat - cache - cached_data - cont - copilot;

  // Cursor: one folder per opened project, named by a 32-digit hash.
  const std::string ws = ".config/Cursor/User/workspaceStorage";
  home.dir(ws);
  home.root_entry(ws);
  const std::uint64_t projects = std::clamp<std::uint64_t>(budget / 400, 50, 2000);
  auto ws_shares = split(rng, workspace, projects, 200);
  static constexpr std::string_view kChunkExts[] = {".bin", ".json", ".idx", ".dat"};
  for (std::uint64_t p = 0; p < projects; ++p) {
    const std::string dir = ws + "/" + rng.hex(32);
    home.dir(dir);
    std::uint64_t n = std::max<std::uint64_t>(ws_shares[p], 2);
    home.file(dir + "/workspace.json", 0, rng,
              "{\n  \"folder\": \"file:///home/user/code/project-" + std::to_string(p) + "\"\n}");
    // Small projects stay below the reporting floor.
    home.file(dir + "/state.vscdb",
              n < 8 ? rng.range(4 * KB, 60 * KB) : rng.log_range(40 * KB, 60 * MB), rng);
    n -= 2;
    if (n == 0) continue;
    static constexpr Style kIndex{kChunkExts, 20, 300, 1, 8, 3, 400 * KB, Names::Hex};
    fill(home, rng, dir + "/anysphere.cursor-retrieval", n, kIndex);
  }

  // Claude Code: one folder per project path, transcripts and tool results.
  const std::string cp = ".claude/projects";
  home.dir(cp);
  home.root_entry(cp);
  home.file(".claude/settings.json", 0, some_time(rng), "{}");
  const std::uint64_t claude_projects = std::clamp<std::uint64_t>(budget / 1500, 20, 600);
  auto cl_shares = split(rng, claude, claude_projects, 100);
  static constexpr std::string_view kTxt[] = {".txt", ".json"};
  for (std::uint64_t p = 0; p < claude_projects; ++p) {
    const std::string dir =
        cp + "/-home-user-code-" + std::string(rng.pick(kWords)) + "-" + std::to_string(p);
    std::uint64_t n = std::max<std::uint64_t>(cl_shares[p], 1);
    home.dir(dir);
    const std::uint64_t sessions = std::max<std::uint64_t>(1, n / 3);
    for (std::uint64_t i = 0; i < sessions; ++i) {
      const std::string name = rng.uuid() + ".jsonl";
      home.file(dir + "/" + name, rng.log_range(2 * KB, 8 * MB), rng);
    }
    if (n > sessions) {
      static constexpr Style kTool{kTxt, 5, 60, 1, 4, 2, 100 * KB, Names::Uuid};
      fill(home, rng, dir + "/" + rng.uuid() + "/tool-results", n - sessions, kTool);
    }
  }
  home.dir(cp + "/.hidden-project");
  home.file(cp + "/.hidden-project/x.jsonl", 300 * KB, rng);
  home.file(cp + "/stray.jsonl", 200 * KB, rng);

  static constexpr std::string_view kJson[] = {".json"};
  static constexpr Style kChat{kJson, 50, 400, 1, 4, 2, 300 * KB, Names::Uuid};
  walked_tree(home, rng, ".cursor/chat", chat, kChat);

  // Chromium-style caches: flat folders of numbered entries.
  static constexpr std::string_view kNone[] = {""};
  static constexpr Style kHttpCache{kNone, 2000, 6000, 1, 3, 1, 2 * MB, Names::Numbered};
  walked_tree(home, rng, ".config/Cursor/Cache", cache, kHttpCache);
  static constexpr Style kCodeCache{kNone, 100, 1500, 2, 10, 3, 1 * MB, Names::Hex};
  walked_tree(home, rng, ".config/Cursor/CachedData", cached_data, kCodeCache);

  static constexpr Style kContinue{kJson, 10, 200, 1, 6, 4, 5 * MB, Names::Uuid};
  walked_tree(home, rng, ".continue", cont, kContinue);
  static constexpr std::string_view kIdx[] = {".pb", ".idx", ".json", ".db"};
  static constexpr Style kCodeium{kIdx, 10, 300, 1, 8, 5, 3 * MB, Names::Hex};
  walked_tree(home, rng, ".codeium", codeium, kCodeium);
  static constexpr Style kCopilot{kJson, 5, 40, 1, 3, 2, 50 * KB, Names::Words};
  walked_tree(home, rng, ".config/github-copilot", copilot, kCopilot);
}

// Model files lying in personal folders, some of equal size.
void loose_models(Home& home, Rng& rng, const std::string& folder, std::uint64_t count) {
  static constexpr std::string_view kStems[] = {
      "llama-3.1-8b-instruct", "mistral-7b-v0.3", "qwen2.5-14b",   "phi-3-mini", "sdxl-turbo",
      "flux1-schnell",         "yolov8n",         "whisper-small", "gemma-2-2b", "tinyllama-1.1b"};
  static constexpr std::string_view kQuants[] = {".Q4_K_M", ".Q8_0", "-BF16",
                                                 "-fp16",   "",      ".Q5_K_S"};
  static constexpr std::string_view kExts[] = {".gguf", ".safetensors", ".onnx", ".gguf", ".GGUF"};
  home.dir(folder);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string name(rng.pick(kStems));
    name += rng.pick(kQuants);
    name += "-" + std::to_string(i);
    name += rng.pick(kExts);
    std::uint64_t size = rng.chance(0.2) ? rng.range(1 * MB, 12 * MB) : rng.range(50 * MB, 9 * GB);
    home.file(folder + "/" + name, size, rng);
  }
}

void make_personal(Home& home, Rng rng, std::uint64_t documents, std::uint64_t downloads,
                   std::uint64_t desktop, std::uint64_t models) {
  home.dir(".config");
  home.file(".config/user-dirs.dirs", 0, rng,
            "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
            "XDG_TEMPLATES_DIR=\"$HOME/Templates\"\nXDG_PUBLICSHARE_DIR=\"$HOME/Public\"\n"
            "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n"
            "XDG_PICTURES_DIR=\"$HOME/Pictures\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
  for (const char* f : {"Downloads", "Documents", "Desktop"}) home.root_entry(f);

  // Downloads: a big flat folder plus unpacked archives and model files.
  const std::uint64_t flat = std::min<std::uint64_t>(downloads / 4, 6000);
  home.dir("Downloads");
  static constexpr Style kFlat{kDownloadExts, 0, 0, 0, 0, 0, 900 * MB};
  for (std::uint64_t i = 0; i < flat; ++i) {
    const std::string name = file_name(rng, kFlat, i);
    home.file("Downloads/" + name, rng.log_range(0, 900 * MB), rng);
  }
  const std::uint64_t unpacked = downloads - flat;
  auto shares = split(rng, unpacked, std::max<std::uint64_t>(1, unpacked / 3000), 50);
  static constexpr Style kUnpacked{kCodeExts, 5, 60, 1, 8, 7, 400 * KB};
  for (std::size_t i = 0; i < shares.size(); ++i)
    if (shares[i])
      fill(home, rng, "Downloads/unpacked-" + rng.hex(6) + "-" + std::to_string(i), shares[i],
           kUnpacked);
  loose_models(home, rng, "Downloads", models / 2);
  // A hidden folder (skipped by the loose scan) and a hidden model file.
  home.dir("Downloads/.partial");
  home.file("Downloads/.partial/model.gguf", 40 * MB, rng);
  home.file("Downloads/.hidden-model.gguf", 40 * MB, rng);
  // The same file twice, and a same-size file with other content.
  home.file("Downloads/Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", 4'920'734'016, rng);
  home.file("Downloads/renamed-copy.Q4_K_M.gguf", 4'920'734'016, some_time(rng), "GGUF\x03");

  // Documents: project trees, papers, photos, and a models folder.
  static constexpr Style kProjects{kCodeExts, 3, 40, 1, 9, 8, 300 * KB};
  static constexpr Style kDocs{kDocExts, 5, 80, 1, 6, 4, 30 * MB};
  static constexpr Style kPhotos{kMediaExts, 30, 500, 1, 12, 2, 25 * MB};
  const std::uint64_t code = documents * 55 / 100, docs = documents * 25 / 100,
                      photos = documents - code - docs;
  auto proj_shares = split(rng, code, std::max<std::uint64_t>(1, code / 2500), 60);
  for (std::size_t i = 0; i < proj_shares.size(); ++i)
    if (proj_shares[i])
      fill(home, rng, "Documents/code/project-" + std::to_string(i), proj_shares[i], kProjects);
  fill(home, rng, "Documents/work", docs, kDocs);
  fill(home, rng, "Documents/Pictures", photos, kPhotos);
  loose_models(home, rng, "Documents/models", models - models / 2 - 2);
  home.file("Documents/models/Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", 4'920'734'016, rng);

  home.dir("Desktop");
  static constexpr Style kDesk{kDocExts, 20, 60, 1, 3, 2, 20 * MB};
  fill(home, rng, "Desktop/stuff", desktop, kDesk);
  loose_models(home, rng, "Desktop", 2);
}

void make_custom(Home& home, Rng rng, std::uint64_t budget) {
  const std::string folder = "ai-models";
  home.dir(".corvane");
  home.file(".corvane/custom_paths.json", 0, some_time(rng), "[\n  \"" + home.at(folder) + "\"\n]");
  home.root_entry(folder);
  // Training runs: logs, samples, and a checkpoint every few thousand steps.
  static constexpr std::string_view kRunExts[] = {".png", ".json", ".log", ".txt", ".csv"};
  static constexpr Style kRuns{kRunExts, 20, 300, 1, 5, 3, 3 * MB};
  const std::uint64_t runs = std::max<std::uint64_t>(1, budget / 2000);
  auto shares = split(rng, budget, runs, 20);
  for (std::uint64_t r = 0; r < runs; ++r) {
    const std::string run = folder + "/runs/run-" + num(r, 3);
    if (shares[r] > 0) fill(home, rng, run + "/samples", shares[r], kRuns);
    home.dir(run + "/checkpoints");
    for (int c = 1; c <= 3; ++c)
      home.file(run + "/checkpoints/step-" + std::to_string(c * 5000) + ".safetensors",
                rng.range(800 * MB, 2 * GB), rng);
  }
  home.dir(folder + "/base");
  home.file(folder + "/base/sd_xl_base_1.0_fp16.safetensors", 6'938'078'334, rng);
  home.file(folder + "/base/v1-5-pruned-emaonly.ckpt", 4'265'380'512, rng);
  home.file(folder + "/base/notes.md", 2'000, rng);
}

void make_other(Home& home, Rng rng, std::uint64_t budget) {
  // Never walked by any scanner: browser profile, app data, code outside Documents.
  static constexpr std::string_view kNone[] = {""};
  static constexpr Style kBrowser{kNone, 200, 2000, 1, 4, 2, 1 * MB, Names::Hex};
  fill(home, rng, ".mozilla/firefox/x1y2z3.default-release/cache2", budget / 3, kBrowser);
  static constexpr Style kShare{kDocExts, 5, 50, 1, 6, 5, 2 * MB};
  fill(home, rng, ".local/share", budget / 3, kShare);
  static constexpr Style kSrc{kCodeExts, 3, 40, 1, 8, 8, 200 * KB};
  fill(home, rng, "src", budget - 2 * (budget / 3), kSrc);
}

int usage() {
  std::fprintf(stderr,
               "usage: corvane-make-home [--files N] [--seed S] [--roots FILE] FOLDER\n"
               "Builds a synthetic home of N files and links (default 200000) in FOLDER,\n"
               "which must not exist yet or be empty.\n");
  return 2;
}

bool parse_u64(const char* text, std::uint64_t& out) {
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && p == end;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t files = 200'000, seed = 1;
  std::string roots_file, folder;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--files" || a == "--seed" || a == "--roots") && i + 1 < argc) {
      const char* v = argv[++i];
      if (a == "--roots") {
        roots_file = v;
      } else if (!parse_u64(v, a == "--files" ? files : seed)) {
        return usage();
      }
    } else if (!a.starts_with("-") && folder.empty()) {
      folder = a;
    } else {
      return usage();
    }
  }
  if (folder.empty()) return usage();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (::mkdir(folder.c_str(), 0755) != 0) {
    if (errno != EEXIST) die("mkdir " + folder, errno);
    // Refuse to mix into a folder that already holds something.
    if (::rmdir(folder.c_str()) != 0) die("the folder is not empty: " + folder, errno);
    if (::mkdir(folder.c_str(), 0755) != 0) die("mkdir " + folder, errno);
  }
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    folder = real;
    std::free(real);
  }

  Home home(folder);
  // Stores with a fixed content come first; the rest of the budget is shared
  // out, and Documents takes whatever is left so the total comes out exact.
  make_ollama(home, Rng(mix(seed, "ollama")));
  make_lmstudio(home, Rng(mix(seed, "lmstudio")));
  make_whisper(home, Rng(mix(seed, "whisper")));
  make_other_tools(home, Rng(mix(seed, "other-tools")));
  const std::uint64_t n = files;
  make_huggingface(home, Rng(mix(seed, "huggingface")), n * 8 / 100);
  make_comfyui(home, Rng(mix(seed, "comfyui")), n * 2 / 100);
  make_coding_caches(home, Rng(mix(seed, "coding")), n * 38 / 100);
  make_custom(home, Rng(mix(seed, "custom")), n * 3 / 100);
  make_other(home, Rng(mix(seed, "other")), n * 4 / 100);
  const std::uint64_t models = 20 + n / 10'000;
  // user-dirs.dirs, two hidden model files and three copies of one model are fixed.
  const std::uint64_t used = home.entries() + models + 6;
  const std::uint64_t personal = n > used ? n - used : 0;
  const std::uint64_t downloads = personal * 22 / 100, desktop = personal * 2 / 100;
  make_personal(home, Rng(mix(seed, "personal")), personal - downloads - desktop, downloads,
                desktop, models);

  if (!roots_file.empty()) {
    FILE* f = std::fopen(roots_file.c_str(), "w");
    if (!f) die("open " + roots_file, errno);
    for (const auto& r : home.roots()) std::fprintf(f, "%s\n", r.c_str());
    if (std::fclose(f) != 0) die("write " + roots_file, errno);
  }
  std::printf(
      "%s: %llu files, %llu links, %llu folders, %.1f GB apparent size\n", folder.c_str(),
      static_cast<unsigned long long>(home.files()), static_cast<unsigned long long>(home.links()),
      static_cast<unsigned long long>(home.folders()), static_cast<double>(home.bytes()) / 1e9);
  return 0;
}
