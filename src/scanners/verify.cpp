/*
 * Decides, for each file of the given records, whether it is whole and, if not, why. Files are
 * gathered once each by path, with every record holding them, and kind_of sorts them into blobs,
 * GGUF, safetensors or other model files. A blob is hashed whole through Sha256Reader unless
 * `hashes` already knows its identity, then compared with the hash its name claims. GGUF and
 * safetensors files get only a header read through HeaderReader, GGUF values through GgufReader,
 * and the verdict is kept in `verdicts`. Each non-empty reason becomes one DamagedFile per record
 * holding the file.
 */
#include "scanners/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "core/content_hash.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "core/walk.hpp"
#include "scanners/model_files.hpp"

namespace corvane {

namespace {

// Puts a comma before every third digit from the right. For 1234567 (7 digits), at starts at 4,
// giving "1234,567", then 1, giving "1,234,567"; with three digits or fewer, at is never above 0
// and nothing is inserted.
std::string grouped(std::uint64_t value) {
  std::string digits = std::to_string(value);
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

// For a header that itself ends before it is complete; truncated_text covers a header that reads
// whole but promises more data than the file has.
std::string cut_short_text(std::uint64_t size) {
  return "truncated: the header runs past the end of the file, at " + grouped(size) + " bytes";
}

// Reads a header front to back through a buffer, never past the file's end.
class HeaderReader {
 public:
  // bytes_read is held by reference and grows by every byte fill() takes from the file, so the
  // caller's count is right even when a check stops early.
  HeaderReader(int fd, std::uint64_t size, std::uint64_t& bytes_read)
      : fd_(fd), size_(size), bytes_read_(bytes_read) {}

  // Offset of the next byte to read; check_gguf takes it as the header's end.
  std::uint64_t position() const { return pos_; }
  // Whether the read failed (the file ended, or the system said no).
  bool failed() const { return failed_; }
  // Set only when a read or skip wanted bytes at or beyond size_, which callers use to tell
  // truncation from damage.
  bool past_end() const { return past_end_; }

  // Copies across as many buffer refills as needed. On failure some bytes may already be copied
  // and pos_ advanced, and every later call fails too.
  bool bytes(void* into, std::size_t length) {
    auto* out = static_cast<unsigned char*>(into);
    while (length > 0) {
      if (!fill()) return false;
      const std::size_t at = static_cast<std::size_t>(pos_ - start_);
      const std::size_t n = std::min(length, buffer_.size() - at);
      std::memcpy(out, buffer_.data() + at, n);
      out += n;
      pos_ += n;
      length -= n;
    }
    return true;
  }
  // Moves pos_ without reading, so long values cost no reads; the next fill() reloads from there
  // because pos_ then lies outside the buffer. pos_ never passes size_, so size_ - pos_ cannot
  // wrap.
  bool skip(std::uint64_t length) {
    if (failed_) return false;
    if (length > size_ - pos_) {
      failed_ = past_end_ = true;
      return false;
    }
    pos_ += length;
    return true;
  }
  template <class T>
  bool number(T& value) {
    unsigned char raw[sizeof(T)];
    if (!bytes(raw, sizeof raw)) return false;
    // GGUF and safetensors are little-endian, as is every machine we run on.
    std::memcpy(&value, raw, sizeof raw);
    return true;
  }

 private:
  // Makes the byte at pos_ available in the buffer.
  bool fill() {
    if (failed_) return false;
    // No read while pos_ still lies inside the current buffer.
    if (pos_ >= start_ && pos_ < start_ + buffer_.size()) return true;
    if (pos_ >= size_) {
      failed_ = past_end_ = true;
      return false;
    }
    // Reads up to 1 MiB ahead, never past size_. A short read keeps what arrived, and the buffer
    // is cut to it so the bounds test above stays exact.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size_ - pos_));
    buffer_.resize(want);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n =
          ::pread(fd_, buffer_.data() + got, want - got, static_cast<off_t>(pos_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes_read_ += got;
    buffer_.resize(got);
    start_ = pos_;
    // Nothing arrived at an offset below size_ (an error, or the file got shorter): failed, but
    // not past_end.
    if (got == 0) {
      failed_ = true;
      return false;
    }
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t& bytes_read_;
  std::vector<unsigned char> buffer_;
  // File offset of buffer_[0]; pos_ - start_ indexes the buffer.
  std::uint64_t start_ = 0;
  std::uint64_t pos_ = 0;
  bool failed_ = false;
  bool past_end_ = false;
};

// ggml's tensor types: elements per block and bytes per block; 0 for a type
// whose layout we do not know (its tensor's end is then not checked).
struct BlockLayout {
  std::uint32_t elements = 0;
  std::uint32_t bytes = 0;
};

// The type number indexes the table; a number past its end gets {0, 0}, so an unknown type never
// makes a file damaged.
BlockLayout ggml_layout(std::uint32_t type) {
  static constexpr BlockLayout kLayouts[] = {
      {1, 4},    {1, 2},    {32, 18},  {32, 20},   {0, 0},     {0, 0},     {32, 22},   {32, 24},
      {32, 34},  {32, 36},  {256, 84}, {256, 110}, {256, 144}, {256, 176}, {256, 210}, {256, 292},
      {256, 66}, {256, 74}, {256, 98}, {256, 50},  {32, 18},   {256, 110}, {256, 82},  {256, 136},
      {1, 1},    {1, 2},    {1, 4},    {1, 8},     {1, 8},     {256, 56},  {1, 2},     {0, 0},
      {0, 0},    {0, 0},    {256, 54}, {256, 66},  {0, 0},     {0, 0},     {0, 0},     {32, 17},
  };
  return type < std::size(kLayouts) ? kLayouts[type] : BlockLayout{};
}

// The two variable-size value types, for which gguf_fixed_size gives 0.
constexpr std::uint32_t kGgufString = 8;
constexpr std::uint32_t kGgufArray = 9;

// Bytes of one fixed-size GGUF value type; 0 for strings, arrays and
// unknown types.
std::uint64_t gguf_fixed_size(std::uint32_t type) {
  switch (type) {
    case 0:
    case 1:
    case 7: return 1;
    case 2:
    case 3: return 2;
    case 4:
    case 5:
    case 6: return 4;
    case 10:
    case 11:
    case 12: return 8;
    default: return 0;
  }
}

// Reads GGUF counts and values over a HeaderReader at the width the version sets. `invalid` marks
// a value that breaks the format, as against one cut short by the file's end.
struct GgufReader {
  HeaderReader& in;
  bool wide;  // version 2 on: counts and lengths of 64 bits
  bool invalid = false;

  // Version 1 counts are 32 bits, widened so callers handle one type.
  bool count(std::uint64_t& value) {
    if (wide) return in.number(value);
    std::uint32_t narrow = 0;
    if (!in.number(narrow)) return false;
    value = narrow;
    return true;
  }
  // With no out, or a length over 1 MiB, the text is skipped, not held, so a huge claimed length
  // costs no memory; out is then left as it was.
  bool string(std::string* out) {
    std::uint64_t length = 0;
    if (!count(length)) return false;
    if (!out) return in.skip(length);
    if (length > (std::uint64_t{1} << 20)) return in.skip(length);
    out->resize(static_cast<std::size_t>(length));
    return in.bytes(out->data(), out->size());
  }
  // A fixed-size value, or a whole array of them, is skipped in one step: 1,000 elements of 4
  // bytes skip 4,000 bytes once n * size is known not to overflow. Arrays of strings or arrays are
  // walked element by element. An unknown type, or an array met at depth 5 or deeper, marks the
  // header invalid.
  bool value(std::uint32_t type, int depth = 0) {
    if (const auto fixed = gguf_fixed_size(type)) return in.skip(fixed);
    if (type == kGgufString) return string(nullptr);
    if (type != kGgufArray || depth > 4) {
      invalid = true;
      return false;
    }
    std::uint32_t element = 0;
    std::uint64_t n = 0;
    if (!in.number(element) || !count(n)) return false;
    if (const auto fixed = gguf_fixed_size(element)) {
      if (n > UINT64_MAX / fixed) {
        invalid = true;
        return false;
      }
      return in.skip(n * fixed);
    }
    for (std::uint64_t i = 0; i < n; ++i)
      if (!value(element, depth + 1)) return false;
    return true;
  }
};

std::string invalid_text(const char* format) {
  return std::string("damaged: the ") + format + " header is not valid";
}

// kModel files get only the empty check.
enum class FileKind { kBlob, kGguf, kSafetensors, kModel };

// One distinct path: its kind, the hash its name claims (blobs only), its size once opened, and
// the id of each record holding it, once each.
struct ToCheck {
  std::string path;
  FileKind kind = FileKind::kModel;
  std::optional<NameClaim> claim;
  std::uint64_t size = 0;
  std::vector<std::string> model_ids;
};

// .gguf and .safetensors are caught before this list is tried, so they get header checks rather
// than only the empty check.
constexpr std::string_view kModelExtensions[] = {".bin",     ".pt",     ".pth",  ".ckpt",
                                                 ".onnx",    ".ggml",   ".mlx",  ".h5",
                                                 ".msgpack", ".tflite", ".gguf", ".safetensors"};

std::string_view name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True when the folder part ends in "/blobs": "/x/blobs/f" qualifies; "blobs/f" does not, as no
// slash precedes "blobs".
bool in_blobs_folder(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash != std::string_view::npos && path.substr(0, slash).ends_with("/blobs");
}

// What a file of a record is to the check; nothing for a file it passes by.
std::optional<ToCheck> kind_of(const std::string& path, ModelSource source) {
  const std::string_view name = name_of(path);
  const bool hub_blob = is_hub_blob_path(path);
  // A name counts as a blob only in a hub store or in an Ollama record's blobs folder, and only if
  // hash_claimed_by_name finds a claim in it; otherwise the extension tests decide.
  if (hub_blob || (source == ModelSource::Ollama && in_blobs_folder(path)))
    if (auto claim = hash_claimed_by_name(name, hub_blob))
      return ToCheck{path, FileKind::kBlob, std::move(claim), 0, {}};
  // Extensions are matched lowercased, so "X.GGUF" is a GGUF file.
  const std::string lower = to_lower_full(name);
  if (lower.ends_with(".gguf")) return ToCheck{path, FileKind::kGguf, {}, 0, {}};
  if (lower.ends_with(".safetensors")) return ToCheck{path, FileKind::kSafetensors, {}, 0, {}};
  if (has_any_extension(name, kModelExtensions)) return ToCheck{path, FileKind::kModel, {}, 0, {}};
  return std::nullopt;
}

// The model's files: every regular file below its paths and its units.
void files_of(const ModelEntry& m, const std::function<void(const std::string&)>& each) {
  for (const auto& root : m.all_paths) {
    // Each path is walked on its own, so a file reached through two of a record's paths is passed
    // twice; the caller drops the repeat.
    Walker walk(root, {});
    while (const WalkEntry* e = walk.next())
      if (e->is_file()) each(e->path());
  }
  for (const auto& u : m.units) each(u.path);
}

}  // namespace

std::string truncated_text(std::uint64_t promised, std::uint64_t size) {
  return "truncated: the header promises " + grouped(promised) + " bytes, the file has " +
         grouped(size);
}

// Reads the header in file order: magic, version, tensor and pair counts, every metadata pair,
// then each tensor's name, dimensions, type and offset. The largest tensor end (offset plus size),
// counted from the data start, is the size the file must reach. A read failing at the file's end
// gives the cut-short text; any other failure gives the invalid-header text.
std::string check_gguf(int fd, std::uint64_t size, std::uint64_t& bytes_read) {
  HeaderReader in(fd, size, bytes_read);
  char magic[4];
  std::uint32_t version = 0;
  if (!in.bytes(magic, 4) || !in.number(version))
    return in.past_end() ? cut_short_text(size) : invalid_text("GGUF");
  if (std::memcmp(magic, "GGUF", 4) != 0) return "damaged: the file does not begin with \"GGUF\"";
  if (version < 1 || version > 3) return "damaged: unknown GGUF version " + std::to_string(version);
  GgufReader gguf{in, version >= 2};
  std::uint64_t tensors = 0, pairs = 0;
  // Truncation only if the reader ran out of file and no value was malformed.
  auto broken = [&] {
    if (gguf.invalid || !in.past_end()) return invalid_text("GGUF");
    return cut_short_text(size);
  };
  if (!gguf.count(tensors) || !gguf.count(pairs)) return broken();
  std::uint64_t alignment = 32;
  for (std::uint64_t i = 0; i < pairs; ++i) {
    std::string key;
    std::uint32_t type = 0;
    if (!gguf.string(&key) || !in.number(type)) return broken();
    // Only the 4-byte form sets alignment, and only to a power of two; under any other type the
    // key is skipped as an ordinary value and alignment stays 32.
    if (key == "general.alignment" && type == 4) {
      std::uint32_t value = 0;
      if (!in.number(value)) return broken();
      if (value == 0 || (value & (value - 1)) != 0) return invalid_text("GGUF");
      alignment = value;
      continue;
    }
    if (!gguf.value(type)) return broken();
  }
  std::uint64_t data_end = 0;
  for (std::uint64_t i = 0; i < tensors; ++i) {
    std::uint32_t dims = 0, type = 0;
    std::uint64_t offset = 0;
    if (!gguf.string(nullptr) || !in.number(dims)) return broken();
    if (dims > 8) return invalid_text("GGUF");
    std::uint64_t elements = 1;
    bool overflow = false;
    for (std::uint32_t d = 0; d < dims; ++d) {
      std::uint64_t extent = 0;
      if (!gguf.count(extent)) return broken();
      // A zero extent skips the test and makes the count 0, so the tensor takes no bytes.
      if (extent != 0 && elements > UINT64_MAX / extent) overflow = true;
      elements *= extent;
    }
    if (!in.number(type) || !in.number(offset)) return broken();
    if (overflow) return invalid_text("GGUF");
    const BlockLayout layout = ggml_layout(type);
    std::uint64_t bytes = 0;
    // 4096 x 4096 elements in a layout of 32 elements per 18 bytes gives 524,288 blocks, 9,437,184
    // bytes. A count that is not a whole number of blocks is damage; an unknown layout leaves
    // bytes at 0, so only the offset counts.
    if (layout.elements != 0) {
      if (elements % layout.elements != 0) return invalid_text("GGUF");
      const std::uint64_t blocks = elements / layout.elements;
      if (blocks > UINT64_MAX / layout.bytes) return invalid_text("GGUF");
      bytes = blocks * layout.bytes;
    }
    if (offset > UINT64_MAX - bytes) return invalid_text("GGUF");
    data_end = std::max(data_end, offset + bytes);
  }
  const std::uint64_t header_end = in.position();
  // Rounds up to the alignment: a header ending at 1,000 with alignment 32 puts the data at 1,024.
  const std::uint64_t data_start = (header_end + alignment - 1) / alignment * alignment;
  if (data_end > UINT64_MAX - data_start) return invalid_text("GGUF");
  const std::uint64_t promised = tensors == 0 ? header_end : data_start + data_end;
  if (promised > size) return truncated_text(promised, size);
  return {};
}

// Reads the 8-byte length, then a JSON header of that length, and takes the largest data_offsets
// end among tensors other than __metadata__. The file must hold 8 + length + that end: a 200-byte
// header with a largest end of 1,000,000 needs 1,000,208 bytes.
std::string check_safetensors(int fd, std::uint64_t size, std::uint64_t& bytes_read) {
  // The format's own limit on the header.
  constexpr std::uint64_t kMaxHeader = 100'000'000;
  HeaderReader in(fd, size, bytes_read);
  std::uint64_t length = 0;
  // Under 8 bytes cannot hold the length itself.
  if (size < 8) return truncated_text(8, size);
  if (!in.number(length)) return invalid_text("safetensors");
  // Above the limit is damage, not truncation, and the check bounds the buffer allocated below.
  if (length > kMaxHeader) return invalid_text("safetensors");
  if (8 + length > size) return truncated_text(8 + length, size);
  std::string text(static_cast<std::size_t>(length), '\0');
  if (!in.bytes(text.data(), text.size())) return invalid_text("safetensors");
  // Parsing without exceptions gives a discarded value on bad JSON, which is not an object.
  const auto header = nlohmann::json::parse(text, nullptr, false);
  if (!header.is_object()) return "damaged: the safetensors header is not valid JSON";
  std::uint64_t data_end = 0;
  for (const auto& [name, tensor] : header.items()) {
    if (name == "__metadata__") continue;
    const auto offsets = tensor.is_object() ? tensor.find("data_offsets") : tensor.end();
    if (!tensor.is_object() || offsets == tensor.end() || !offsets->is_array() ||
        offsets->size() != 2 || !(*offsets)[0].is_number_unsigned() ||
        !(*offsets)[1].is_number_unsigned())
      return invalid_text("safetensors");
    const auto begin = (*offsets)[0].get<std::uint64_t>();
    const auto end = (*offsets)[1].get<std::uint64_t>();
    // Every entry other than __metadata__ must be an object whose data_offsets holds two unsigned
    // integers, the end not before the begin.
    if (end < begin) return invalid_text("safetensors");
    data_end = std::max(data_end, end);
  }
  const std::uint64_t promised = 8 + length + data_end;
  if (data_end > UINT64_MAX - 8 - length) return invalid_text("safetensors");
  if (promised > size) return truncated_text(promised, size);
  return {};
}

Result<VerifyReport> verify_models(const std::vector<const ModelEntry*>& models, HashCache& hashes,
                                   VerifyCache& verdicts, const WorkToken* work) {
  // Every file once, with the records that hold it, in the order met.
  std::vector<ToCheck> files;
  std::map<std::string, std::size_t> by_path;
  for (const ModelEntry* m : models)
    files_of(*m, [&](const std::string& path) {
      auto it = by_path.find(path);
      if (it == by_path.end()) {
        auto kind = kind_of(path, m->source);
        // A file no kind claims is dropped before it gets a slot, so by_path holds only files to
        // check.
        if (!kind) return;
        it = by_path.emplace(path, files.size()).first;
        files.push_back(std::move(*kind));
      }
      auto& ids = files[it->second].model_ids;
      if (std::ranges::find(ids, m->id) == ids.end()) ids.push_back(m->id);
    });

  // What must be read whole: blobs whose hashes are not known as they are.
  std::uint64_t total = 0;
  for (const auto& f : files) {
    struct stat st {};
    // lstat, so a link in a blob's place adds nothing. Only regular blobs missing their SHA-256,
    // or their git id when the name claims one, add to the total `work` advances over.
    if (f.kind != FileKind::kBlob || ::lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    const FileIdentity id(st);
    if (!hashes.find(id) || (f.claim->kind == HashKind::kGitSha1 && !hashes.find_git_sha1(id)))
      total += static_cast<std::uint64_t>(st.st_size);
  }
  if (work) work->start(total);

  VerifyReport report;
  std::map<InodeKey, std::string> met;  // inode -> reason, within this run
  Sha256Reader reader;
  // Header verdicts found so far are saved before the cancel error returns.
  auto cancelled = [&] {
    (void)verdicts.save();
    return std::unexpected(cancelled_error());
  };
  for (ToCheck& f : files) {
    if (stopped(work)) return cancelled();
    // Opened as read, never through a link put in its place.
    UniqueFd fd(open_to_read(f.path.c_str()));
    struct stat status {};
    // A file that vanished, cannot be opened or is no longer regular is passed over and not
    // counted as checked.
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    f.size = static_cast<std::uint64_t>(status.st_size);
    ++report.checked;
    const FileIdentity id(status);
    const InodeKey key{id.device, id.inode};
    std::optional<std::string> reason;
    // Another path to an inode already judged in this run takes its reason without any read.
    if (auto seen = met.find(key); seen != met.end()) reason = seen->second;
    // An empty file is damaged whatever its kind, before any hashing.
    if (!reason && f.size == 0) reason = kEmptyText;
    if (!reason && f.kind == FileKind::kBlob) {
      const bool git = f.claim->kind == HashKind::kGitSha1;
      std::optional<std::string> sha = hashes.find(id);
      std::optional<std::string> git_id = git ? hashes.find_git_sha1(id) : std::nullopt;
      // The cached hash counts only under this identity; otherwise the blob is read whole, with
      // the git blob id computed in the same pass when the name claims one.
      if (!sha || (git && !git_id)) {
        if (work) work->note(path_text(f.path));
        std::string read_git;
        auto hashed = reader.hash_fd(fd.get(), work, git ? &read_git : nullptr);
        if (!hashed) {
          // A read error other than cancelling skips the file, which stays counted as checked.
          if (hashed.error().code == kCancelledCode) return cancelled();
          continue;
        }
        report.bytes_read += f.size;
        struct stat after {};
        // A file that changed while read tells nothing yet.
        if (::fstat(fd.get(), &after) != 0 || FileIdentity(after) != id) continue;
        sha = std::move(*hashed);
        if (git) git_id = read_git;
        hashes.store(id, *sha, git_id);
      }
      // "" means the hash of the claimed kind equals the hex in the name.
      reason = (git ? *git_id : *sha) == f.claim->hex ? "" : kNameMismatchText;
    }
    // Other model files pass once they are not empty.
    if (!reason && f.kind == FileKind::kModel) reason = "";
    if (!reason) reason = verdicts.find(id);
    if (!reason) {
      std::uint64_t read = 0;
      // Only GGUF and safetensors files get here: blobs and other model files already have a
      // reason.
      reason = f.kind == FileKind::kGguf ? check_gguf(fd.get(), f.size, read)
                                         : check_safetensors(fd.get(), f.size, read);
      report.bytes_read += read;
      struct stat after {};
      // The verdict is stored only if the file's identity did not change during the read.
      if (::fstat(fd.get(), &after) != 0 || FileIdentity(after) != id) continue;
      verdicts.store(id, *reason);
    }
    // Kept even when empty, so a later path to the same inode is not read again.
    met[key] = *reason;
    if (reason->empty()) continue;
    for (const auto& model : f.model_ids) report.damaged.push_back({model, f.path, *reason});
  }
  (void)verdicts.save();
  return report;
}

}  // namespace corvane
