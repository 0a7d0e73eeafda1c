/*
 * Turns raw bytes into displayable UTF-8 and does small string tasks around it. path_text scans
 * bytes with valid_sequence_length, copies valid stretches whole, and puts one U+FFFD in place of
 * each maximal broken prefix. case_map relies on path_text so that GLib's case mapping only ever
 * sees valid UTF-8. The file also has percent escaping of raw bytes, errno text through
 * strerror_r, and byte-limited prefixes and suffixes whose cut moves to a character boundary.
 */
#include "core/text.hpp"

#include <cstring>

#include <glib.h>

namespace corvane {

namespace {

// Looks at the UTF-8 sequence at the start of s. Returns its length when it is
// valid, else 0 with `bad` set to the length of the maximal broken prefix
// (at least one byte), which becomes a single U+FFFD.
std::size_t valid_sequence_length(std::string_view s, std::size_t& bad) {
  // s must not be empty: path_text only calls this with an offset inside its bytes.
  const auto b0 = static_cast<unsigned char>(s[0]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // These bounds apply to the second byte only, and later bytes must lie in 0x80..0xBF. The
  // narrowed ranges below reject overlong forms (E0, F0), UTF-16 surrogates (ED) and values above
  // U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, the overlong leads 0xC0 and 0xC1, and 0xF5 and above never start a
    // sequence, so bad stays 1.
    return 0;
  }
  std::size_t i = 1;
  // A sequence cut off by the end of s leaves the loop with i below len, so it counts as broken
  // too.
  for (; i < len && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
  }
  if (i == len) return len;
  // For E2 82 41 the loop stops at i = 2 on 0x41, so bad is 2. E2 82 then becomes one U+FFFD, and
  // 41 is read again as ASCII.
  bad = i;
  return 0;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string case_map(std::string_view text, bool upper) {
  // Most names are plain ASCII, whose full case mapping is the ASCII one:
  // no conversion through GLib (and no allocation beyond the result) needed.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Broken bytes are replaced first, so GLib is always given valid UTF-8.
  const std::string valid = path_text(text);
  gchar* mapped = upper ? g_utf8_strup(valid.data(), static_cast<gssize>(valid.size()))
                        : g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  // A null result from GLib falls back to the repaired text, unmapped.
  std::string out = mapped ? mapped : valid;
  g_free(mapped);
  return out;
}

}  // namespace

std::string path_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid stretches are copied whole; only broken sequences are rewritten.
  std::size_t valid_from = 0, i = 0;
  while (i < bytes.size()) {
    // bad is reset on each step, and only the failing branch reads it.
    std::size_t bad = 1;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
    } else if (std::size_t n = valid_sequence_length(bytes.substr(i), bad)) {
      i += n;
    } else {
      // The pending valid run is flushed before the replacement, and a new run starts just past
      // the broken bytes.
      out.append(bytes.substr(valid_from, i - valid_from));
      out.append("\xEF\xBF\xBD");
      i += bad;
      valid_from = i;
    }
  }
  // This appends the remaining valid tail. For input that is valid throughout, it is the whole
  // input in a single append.
  out.append(bytes.substr(valid_from));
  return out;
}

std::string file_name_text(const std::filesystem::path& path) {
  auto name = path.filename();
  if (name.empty()) return path_text(path);
  return path_text(name.native());
}

std::string file_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string to_upper_full(std::string_view text) {
  return case_map(text, true);
}
std::string to_lower_full(std::string_view text) {
  return case_map(text, false);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position without advancing, so the text comes back
  // unchanged.
  if (from.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Searching resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again: replacing "a" with "aa" in "aa" gives "aaaa".
    pos += to.size();
  }
  return text;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      std::string_view("-_.!~*'()/").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      out += '%';
      // The high nibble comes first, then the low one: a space (0x20) gives %20, and byte 0xE9
      // gives %E9.
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // An escape needs two more characters, so a trailing "%" or "%4" fails the whole decode.
    if (i + 2 >= in.size()) return std::nullopt;
    const int high = hex_digit_value(in[i + 1]);
    const int low = hex_digit_value(in[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char c = static_cast<char>(high * 16 + low);
    // %00 fails the decode rather than putting a NUL byte into the result.
    if (c == '\0') return std::nullopt;
    out += c;
    // This skips the two hex digits; the loop's ++i passes the last of them.
    i += 2;
  }
  return out;
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  return strerror_r(error_number, buffer, sizeof buffer);
}

namespace {
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t cut = bytes;
  while (cut > 0 && is_continuation(text[cut])) --cut;
  return text.substr(0, cut);
}

std::string_view utf8_suffix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t start = text.size() - bytes;
  while (start < text.size() && is_continuation(text[start])) ++start;
  return text.substr(start);
}

std::string reader_message(const std::exception& e) {
  std::string_view text = e.what();
  // Only a message that begins with the tag is changed. The tag ends at the first "] ", and
  // without one the message is kept whole.
  if (text.starts_with("[json.exception.")) {
    if (auto close = text.find("] "); close != std::string_view::npos)
      text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace corvane
