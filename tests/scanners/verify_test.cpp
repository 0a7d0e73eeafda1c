/*
 * Builds small model files in a sandbox home, some intact and some damaged on purpose, and checks
 * what verify_models reports for each. The byte builders `put` and `put_string` lay out a GGUF and
 * a safetensors file by hand. `hub_blob` and the Ollama case place those bytes where the scanners
 * look, under a name that may not match their hash. `verify_home` scans the home and verifies
 * every model found, using caches stored under `.corvane`. Each case runs twice, because the
 * second run must give the same answer without reading a byte.
 */
#include <unistd.h>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "scanners/scanners.hpp"
#include "scanners/verify.hpp"
#include "support/duplicate_home.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

// Appends the raw in-memory bytes of `value`, so the layout follows the host's byte order, which
// the files below rely on.
template <class T>
void put(std::string& out, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof raw);
  out.append(raw, sizeof raw);
}

// Writes a length-prefixed string: an 8-byte length, then the bytes with no terminator, so "llama"
// takes 13 bytes.
void put_string(std::string& out, std::string_view text) {
  put<std::uint64_t>(out, text.size());
  out += text;
}

// A GGUF (version 3) of two F32 tensors of 1024 and 2048 elements, with a
// string and an array in its metadata and its data aligned to 32 bytes.
std::string small_gguf() {
  // Each metadata pair is a key string, a 32-bit type code, then the value; for the array that
  // value is an element type, a count of 3, and three strings.
  std::string out = "GGUF";
  put<std::uint32_t>(out, 3);
  put<std::uint64_t>(out, 2);  // tensors
  put<std::uint64_t>(out, 3);  // metadata pairs
  put_string(out, "general.architecture");
  put<std::uint32_t>(out, 8);
  put_string(out, "llama");
  put_string(out, "tokenizer.ggml.tokens");
  put<std::uint32_t>(out, 9);
  put<std::uint32_t>(out, 8);
  put<std::uint64_t>(out, 3);
  for (const char* token : {"a", "bb", "ccc"}) put_string(out, token);
  put_string(out, "general.alignment");
  put<std::uint32_t>(out, 4);
  put<std::uint32_t>(out, 32);
  // `offset` is each tensor's start within the data section: 0, then 4096 after 1024 four-byte
  // floats, and 12288 bytes in all.
  std::uint64_t offset = 0;
  for (std::uint64_t elements : {1024, 2048}) {
    put_string(out, "w" + std::to_string(elements));
    put<std::uint32_t>(out, 1);
    put<std::uint64_t>(out, elements);
    put<std::uint32_t>(out, 0);  // F32
    put<std::uint64_t>(out, offset);
    offset += elements * 4;
  }
  // Pads the header with zeros to the next multiple of 32, matching the stated alignment, before
  // the 12288 data bytes.
  out.resize((out.size() + 31) / 32 * 32, '\0');
  out += test::content_of_size(offset, 'g');
  return out;
}

std::string small_safetensors() {
  // Two F32 tensors of 256 and 512 elements fill bytes 0 to 1024 and 1024 to 3072, so the data
  // section must be exactly 3072 bytes.
  const std::string header =
      R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[256],"data_offsets":[0,1024]},)"
      R"("b":{"dtype":"F32","shape":[512],"data_offsets":[1024,3072]}})";
  std::string out;
  // The header is preceded by its length as an 8-byte integer, which is why the header's first
  // byte sits at index 8.
  put<std::uint64_t>(out, header.size());
  return out + header + test::content_of_size(3072, 's');
}

const std::string kHub = ".cache/huggingface/hub/models--pub--tiny";

// A hub repository whose one file is `bytes` under the name of `named`'s hash.
fs::path hub_blob(const Sandbox& sb, const std::string& bytes, const std::string& named) {
  // The blob is named for the hash of `named` but holds `bytes`; passing the same string twice
  // gives a blob whose name matches its content.
  const std::string sha = test::sha256_of(named);
  const fs::path blob = sb.file(kHub + "/blobs/" + sha, bytes);
  // The snapshot entry is a relative link to the blob, and refs/main names snapshot "abc", so the
  // scanner reaches the blob through the ref.
  sb.link(kHub + "/snapshots/abc/model.safetensors", "../../blobs/" + sha);
  sb.file(kHub + "/refs/main", "abc");
  return blob;
}

// Each call opens new cache objects on the same two paths, so the second run's behaviour depends
// on what the first left there.
VerifyReport verify_home(const Sandbox& sb) {
  HashCache hashes(sb.path(".corvane/hash_cache.sqlite"));
  VerifyCache verdicts(sb.path(".corvane/verified.json"));
  const ScanResult scan = run_scan(false);
  std::vector<const ModelEntry*> models;
  // `models` holds pointers into `scan`, which stays alive until verify_models returns.
  for (const auto& m : scan.models) models.push_back(&m);
  auto report = verify_models(models, hashes, verdicts);
  EXPECT_TRUE(report) << report.error().message;
  // On an error the failure is already recorded, and an empty report is returned so the caller's
  // checks fail rather than crash.
  return report ? *report : VerifyReport{};
}

struct Damage {
  const char* name;
  // Lays one model file out; returns it and the reason expected ("" for none).
  std::function<std::pair<fs::path, std::string>(const Sandbox&)> lay_out;
};

class VerifyModels : public ::testing::TestWithParam<Damage> {};

TEST_P(VerifyModels, ReportsEachDamageWithItsReasonAndReadsNothingTheSecondTime) {
  Sandbox sb;
  // The caches' folder must exist before they are opened.
  fs::create_directories(sb.path(".corvane"));
  const auto [file, reason] = GetParam().lay_out(sb);
  const VerifyReport first = verify_home(sb);
  EXPECT_EQ(first.checked, 1u);
  // An empty file is told by its size alone.
  if (fs::file_size(file) > 0) {
    EXPECT_GT(first.bytes_read, 0u);
  }
  if (reason.empty()) {
    // gtest only evaluates the streamed message when the check fails, and then `damaged` is
    // non-empty, so the index is in range.
    EXPECT_TRUE(first.damaged.empty()) << first.damaged[0].reason;
  } else {
    ASSERT_EQ(first.damaged.size(), 1u);
    EXPECT_EQ(first.damaged[0].path, file.native());
    EXPECT_EQ(first.damaged[0].reason, reason);
    EXPECT_FALSE(first.damaged[0].model_id.empty());
  }
  // Unchanged since: the same answer, and not a byte read.
  const VerifyReport second = verify_home(sb);
  EXPECT_EQ(second.bytes_read, 0u);
  EXPECT_EQ(second.checked, 1u);
  ASSERT_EQ(second.damaged.size(), first.damaged.size());
  if (!reason.empty()) {
    EXPECT_EQ(second.damaged[0].reason, reason);
  }
}

std::string half_of(const std::string& bytes) {
  return bytes.substr(0, bytes.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Files, VerifyModels,
    ::testing::Values(
        Damage{"intact_gguf",
               [](const Sandbox& sb) {
                 // Intact cases return an empty reason, which the test reads as "expect no
                 // damage".
                 return std::pair{sb.file(".lmstudio/models/pub/tiny/tiny.gguf", small_gguf()),
                                  std::string()};
               }},
        Damage{"gguf_cut_to_half",
               [](const Sandbox& sb) {
                 const std::string whole = small_gguf();
                 // Keeps the first half, rounded down, so the reason quotes the whole size as
                 // promised and the half as found.
                 return std::pair{sb.file(".lmstudio/models/pub/tiny/tiny.gguf", half_of(whole)),
                                  truncated_text(whole.size(), whole.size() / 2)};
               }},
        Damage{"gguf_cut_inside_its_header",
               [](const Sandbox& sb) {
                 // The first 60 bytes end inside the 8-byte length of "llama": magic, version and
                 // the two counts take 24, the first key 28, its type 4.
                 return std::pair{
                     sb.file(".lmstudio/models/pub/tiny/tiny.gguf", small_gguf().substr(0, 60)),
                     std::string("truncated: the header runs past the end of the "
                                 "file, at 60 bytes")};
               }},
        Damage{"not_a_gguf",
               [](const Sandbox& sb) {
                 // A file of 'x' bytes fails the magic check before anything else is read.
                 return std::pair{sb.file(".lmstudio/models/pub/tiny/tiny.gguf",
                                          test::content_of_size(4096, 'x')),
                                  std::string("damaged: the file does not begin with \"GGUF\"")};
               }},
        Damage{"intact_safetensors",
               [](const Sandbox& sb) {
                 return std::pair{
                     sb.file(".lmstudio/models/pub/st/model.safetensors", small_safetensors()),
                     std::string()};
               }},
        Damage{"safetensors_cut_short",
               [](const Sandbox& sb) {
                 const std::string whole = small_safetensors();
                 // Dropping the last 1000 bytes leaves the header whole, so only the total size
                 // betrays the cut.
                 const std::string cut = whole.substr(0, whole.size() - 1000);
                 return std::pair{sb.file(".lmstudio/models/pub/st/model.safetensors", cut),
                                  truncated_text(whole.size(), cut.size())};
               }},
        Damage{"safetensors_header_not_json",
               [](const Sandbox& sb) {
                 std::string bytes = small_safetensors();
                 // Index 8 is the header's opening brace; replacing it makes the header
                 // unparseable while keeping its length.
                 bytes[8] = 'x';
                 return std::pair{sb.file(".lmstudio/models/pub/st/model.safetensors", bytes),
                                  std::string("damaged: the safetensors header is not valid JSON")};
               }},
        Damage{"empty_model_file",
               [](const Sandbox& sb) {
                 return std::pair{sb.file(".lmstudio/models/pub/tiny/tiny.gguf", ""),
                                  std::string(kEmptyText)};
               }},
        Damage{"intact_hub_blob",
               [](const Sandbox& sb) {
                 const std::string bytes = small_safetensors();
                 return std::pair{hub_blob(sb, bytes, bytes), std::string()};
               }},
        Damage{"hub_blob_with_one_byte_changed",
               [](const Sandbox& sb) {
                 const std::string bytes = small_safetensors();
                 std::string changed = bytes;
                 // Flipping one bit keeps the size, so only the hash can catch it.
                 changed[changed.size() / 2] ^= 1;
                 return std::pair{hub_blob(sb, changed, bytes), std::string(kNameMismatchText)};
               }},
        Damage{"hub_blob_under_its_git_id",
               [](const Sandbox& sb) {
                 // `printf 'hello\n' | git hash-object --stdin`
                 const fs::path blob =
                     sb.file(kHub + "/blobs/ce013625030ba8dba906f756967f9e9ca394464a", "hello\n");
                 // Hub blobs may be named by the git object id rather than a sha256, and such a
                 // blob counts as intact when its content matches.
                 sb.link(kHub + "/snapshots/abc/README.md",
                         "../../blobs/ce013625030ba8dba906f756967f9e9ca394464a");
                 sb.file(kHub + "/refs/main", "abc");
                 return std::pair{blob, std::string()};
               }},
        Damage{"hub_blob_whose_git_id_lies",
               [](const Sandbox& sb) {
                 const fs::path blob =
                     sb.file(kHub + "/blobs/ce013625030ba8dba906f756967f9e9ca394464a", "hellO\n");
                 sb.link(kHub + "/snapshots/abc/README.md",
                         "../../blobs/ce013625030ba8dba906f756967f9e9ca394464a");
                 sb.file(kHub + "/refs/main", "abc");
                 return std::pair{blob, std::string(kNameMismatchText)};
               }},
        Damage{"ollama_blob_whose_name_lies",
               [](const Sandbox& sb) {
                 const std::string bytes = small_gguf();
                 std::string changed = bytes;
                 // The manifest declares the original size and digest, and the flipped last byte
                 // leaves the size equal, so only the digest differs.
                 changed.back() ^= 1;
                 const std::string sha = test::sha256_of(bytes);
                 const fs::path blob = sb.file(".ollama/models/blobs/sha256-" + sha, changed);
                 sb.file(".ollama/models/manifests/registry.ollama.ai/library/tiny/latest",
                         R"({"layers":[{"digest":"sha256:)" + sha + R"(","size":)" +
                             std::to_string(bytes.size()) + "}]}");
                 return std::pair{blob, std::string(kNameMismatchText)};
               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VerifyTexts, GroupThousands) {
  // Both counts are printed with commas every three digits; 999 and 0 have none.
  EXPECT_EQ(truncated_text(4'368'439'584, 2'147'483'648),
            "truncated: the header promises 4,368,439,584 bytes, the file has 2,147,483,648");
  EXPECT_EQ(truncated_text(999, 0), "truncated: the header promises 999 bytes, the file has 0");
}

// A file changed since it was checked is checked again.
TEST(VerifyCacheUse, AChangedFileIsReadAgain) {
  Sandbox sb;
  fs::create_directories(sb.path(".corvane"));
  const std::string whole = small_gguf();
  const fs::path file = sb.file(".lmstudio/models/pub/tiny/tiny.gguf", whole);
  // The first run caches an intact verdict; the rewrite then halves the size, so that verdict must
  // not be reused.
  EXPECT_TRUE(verify_home(sb).damaged.empty());
  sb.file(".lmstudio/models/pub/tiny/tiny.gguf", half_of(whole));
  const VerifyReport again = verify_home(sb);
  EXPECT_GT(again.bytes_read, 0u);
  ASSERT_EQ(again.damaged.size(), 1u);
  EXPECT_EQ(again.damaged[0].reason, truncated_text(whole.size(), whole.size() / 2));
}

}  // namespace
}  // namespace corvane
