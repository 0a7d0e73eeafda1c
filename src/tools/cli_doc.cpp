// corvane-cli-doc man VERSION FILE | completion FILE: writes corvane-cli's
// manual page or bash completion script, made from the same table as its
// --help, at build time.
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/cli_help.hpp"

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  std::string text;
  const char* file = nullptr;
  if (what == "man" && argc == 4) {
    text = corvane::cli::man_page(argv[2]);
    file = argv[3];
  } else if (what == "completion" && argc == 3) {
    text = corvane::cli::bash_completion();
    file = argv[2];
  } else {
    std::cerr << "usage: corvane-cli-doc man VERSION FILE | completion FILE\n";
    return 2;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "corvane-cli-doc: cannot write " << file << "\n";
    return 1;
  }
  return 0;
}
