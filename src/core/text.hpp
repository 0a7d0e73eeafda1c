#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Text of raw path bytes: every invalid UTF-8 sequence becomes U+FFFD.
std::string path_text(std::string_view bytes);
inline std::string path_text(const std::string& bytes) {
  return path_text(std::string_view(bytes));
}
inline std::string path_text(const char* bytes) {
  return path_text(std::string_view(bytes));
}
inline std::string path_text(const std::filesystem::path& path) {
  return path_text(std::string_view(path.native()));
}

// Text of a path's last component; a path without one ("/") stands for itself.
std::string file_name_text(const std::filesystem::path& path);

// File name without its last extension ("a.b.gguf" gives "a.b"; ".gguf" gives "";
// a name without a dot is returned whole).
std::string file_stem(std::string_view name);

// Full Unicode case mapping (one character may become several).
std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// RFC 2396 escaping of raw bytes, as URIs and the desktop trash keep paths:
// letters, digits and -_.!~*'()/ stay, every other byte becomes %XX.
std::string percent_encode(std::string_view bytes);
// Undoes percent_encode (either case of hex digits); nothing for a broken
// escape or an escaped NUL.
std::optional<std::string> percent_decode(std::string_view text);

// Text of an errno value as the system describes it.
std::string os_error_text(int error_number);

// Shortens text to at most `bytes` leading bytes without splitting a UTF-8
// character (the cut moves back to the start of the character).
std::string_view utf8_prefix(std::string_view text, std::size_t bytes);
// The last at most `bytes` bytes, starting on a character boundary.
std::string_view utf8_suffix(std::string_view text, std::size_t bytes);

// A JSON reader's message without its "[json.exception...] " tag, as the
// errors of a scan show why a tool's file could not be read.
std::string reader_message(const std::exception& e);

}  // namespace corvane
