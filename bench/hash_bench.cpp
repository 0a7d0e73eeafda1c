// corvane-hash-bench: the duplicate finder's hasher on its own, for
// bench/hash-vs-openssl.
//
//   corvane-hash-bench [--keep-pages] FILE...   prints "SHA256  FILE" lines like sha256sum
//   corvane-hash-bench --drop FILE...           drops the files' pages from the page cache
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/content_hash.hpp"
#include "core/fd.hpp"

int main(int argc, char** argv) {
  bool drop = false, keep_pages = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--drop")
      drop = true;
    else if (arg == "--keep-pages")
      keep_pages = true;
    else
      files.emplace_back(arg);
  }
  if (files.empty()) {
    std::fputs("usage: corvane-hash-bench [--keep-pages | --drop] FILE...\n", stderr);
    return 2;
  }
  int status = 0;
  corvane::Sha256Reader reader(std::size_t{2} << 20, !keep_pages);
  for (const auto& file : files) {
    if (drop) {
      // Written pages must reach the disk before they can be dropped.
      corvane::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd || ::fdatasync(fd.get()) != 0 ||
          ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED) != 0) {
        std::perror(file.c_str());
        status = 1;
      }
      continue;
    }
    auto hashed = reader.hash_path(file);
    if (!hashed) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), hashed.error().message.c_str());
      status = 1;
      continue;
    }
    std::printf("%s  %s\n", hashed->sha256.c_str(), file.c_str());
  }
  return status;
}
