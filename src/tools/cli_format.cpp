/*
 * Formats and parses the command-line tool's text: sizes, ages, durations, counts, sort keys,
 * record sources, byte escaping and column tables. escape_bytes makes the printable text that
 * display_width measures, and fit_text cuts a cell with prefix_within and suffix_within. lay_out
 * sizes the columns and renders every line for both write_table and layout_table; write_table
 * reads a TableRows whose cells are views into blocks it owns. The source functions read the store
 * table kStores.
 */
#include "tools/cli_format.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <glib.h>

#include "core/stores.hpp"

namespace corvane::cli {

namespace {

// g_utf8_get_char_validated's two failure values.
bool is_valid_char(gunichar c) {
  return c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2);
}

// Control characters, and the bidirectional embeddings, overrides and
// isolates: printed as they are, these reorder what follows on the line, so a
// name could show another path or hide part of one.
bool is_control(gunichar c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

void append_hex(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xf];
}

// Zero-width characters such as combining marks take no column, wide ones two, all others one.
std::size_t char_width(gunichar c) {
  if (g_unichar_iszerowidth(c)) return 0;
  return g_unichar_iswide(c) ? 2 : 1;
}

// The longest prefix of `text` that takes at most `width` columns.
std::string_view prefix_within(std::string_view text, std::size_t width) {
  // A zero-width character after the last one that fits still passes the test, so marks stay with
  // their base character.
  std::size_t used = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char(p);
    const std::size_t w = char_width(c);
    if (used + w > width) break;
    used += w;
    p = g_utf8_next_char(p);
  }
  return text.substr(0, static_cast<std::size_t>(p - text.data()));
}

// The longest suffix of `text` that takes at most `width` columns.
std::string_view suffix_within(std::string_view text, std::size_t width) {
  std::size_t used = 0;
  const char* begin = text.data();
  const char* p = text.data() + text.size();
  // Steps back one whole character at a time; g_utf8_find_prev_char gives null at the start of the
  // text.
  while (p > begin) {
    const char* previous = g_utf8_find_prev_char(begin, p);
    if (!previous) break;
    const std::size_t w = char_width(g_utf8_get_char(previous));
    if (used + w > width) break;
    used += w;
    p = previous;
  }
  return text.substr(static_cast<std::size_t>(p - begin));
}

// Drops spaces, '-' and '_' and lowercases ASCII letters: "LM Studio" and "lm-studio" both give
// "lmstudio".
std::string normalized(std::string_view text) {
  std::string out;
  for (const char c : text)
    if (c != ' ' && c != '-' && c != '_')
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string human_size(std::uint64_t bytes) {
  static constexpr char kSuffixes[] = "KMGTPE";
  if (bytes < 1024) return std::to_string(bytes);
  using Wide = unsigned __int128;
  std::size_t step = 0;
  Wide unit = 1024;
  // Climbs to the largest unit the size reaches, E at most; 128 bits keep unit * 1024 and bytes *
  // 10 from wrapping.
  while (step + 1 < sizeof kSuffixes - 1 && Wide{bytes} >= unit * 1024) {
    unit *= 1024;
    ++step;
  }
  char text[32];
  // Tenths are rounded up: 1536 bytes give (15360 + 1023) / 1024 = 15, printed "1.5K"; 100 tenths
  // or more fall through to whole units.
  const Wide tenths = (Wide{bytes} * 10 + unit - 1) / unit;
  if (tenths < 100) {
    std::snprintf(text, sizeof text, "%u.%u%c", static_cast<unsigned>(tenths / 10),
                  static_cast<unsigned>(tenths % 10), kSuffixes[step]);
    return text;
  }
  const Wide whole = (Wide{bytes} + unit - 1) / unit;
  // Rounding up may reach the next step: 1023.1K is shown as 1.0M.
  if (whole >= 1024 && step + 1 < sizeof kSuffixes - 1) {
    std::snprintf(text, sizeof text, "1.0%c", kSuffixes[step + 1]);
    return text;
  }
  std::snprintf(text, sizeof text, "%llu%c", static_cast<unsigned long long>(whole),
                kSuffixes[step]);
  return text;
}

std::string escape_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Printable ASCII is kept as it is, a run at a time.
    std::size_t plain = i;
    while (plain < bytes.size() && bytes[plain] >= 0x20 && bytes[plain] < 0x7f &&
           bytes[plain] != '\\')
      ++plain;
    if (plain > i) {
      out.append(bytes.substr(i, plain - i));
      i = plain;
      continue;
    }
    const char* at = bytes.data() + i;
    // Giving the bytes left as the limit keeps validation inside the text; a sequence cut short
    // there is invalid and is escaped byte by byte.
    const auto left = static_cast<gssize>(bytes.size() - i);
    const gunichar c = g_utf8_get_char_validated(at, left);
    if (!is_valid_char(c) || (c == 0 && bytes[i] == '\0')) {
      append_hex(out, static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    const auto length = static_cast<std::size_t>(g_utf8_next_char(at) - at);
    // Every byte of an escaped character is written: U+202E, stored as three bytes, prints as
    // \xe2\x80\xae.
    if (is_control(c)) {
      for (std::size_t k = 0; k < length; ++k)
        append_hex(out, static_cast<unsigned char>(bytes[i + k]));
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.append(at, length);
    }
    i += length;
  }
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    // Every ASCII character takes one column (cells are escaped, so there
    // are no control characters); only the rest asks the Unicode tables.
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++width;
      ++p;
      continue;
    }
    width += char_width(g_utf8_get_char(p));
    p = g_utf8_next_char(p);
  }
  return width;
}

std::string age_text(std::int64_t modified, std::int64_t now) {
  if (modified <= 0) return "-";
  // Future times count as zero days; otherwise whole days elapsed count, so 20 give "2w", 100 give
  // "3mo" and 800 give "2y"; a time of zero or below prints "-".
  const std::int64_t days = modified >= now ? 0 : (now - modified) / 86'400;
  if (days < 1) return "today";
  if (days < 14) return std::to_string(days) + "d";
  if (days < 60) return std::to_string(days / 7) + "w";
  if (days < 730) return std::to_string(days / 30) + "mo";
  return std::to_string(days / 365) + "y";
}

std::string last_used_text(std::optional<std::int64_t> used, std::int64_t now) {
  if (!used) return "unknown";
  const std::int64_t days = *used >= now ? 0 : (now - *used) / 86'400;
  if (days < 1) return "today";
  auto ago = [](std::int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s") + " ago";
  };
  if (days < 14) return ago(days, "day");
  if (days < 60) return ago(days / 7, "week");
  if (days < 730) return ago(days / 30, "month");
  return ago(days / 365, "year");
}

std::optional<std::int64_t> parse_duration(std::string_view text) {
  // There must be at least one digit before the unit letter, so "d" alone is refused; the letter
  // is case-sensitive.
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 'h': unit = 3'600; break;
    case 'd': unit = 86'400; break;
    case 'w': unit = 7 * 86'400; break;
    case 'm': unit = 30 * 86'400; break;
    case 'y': unit = 365 * 86'400; break;
    default: return std::nullopt;
  }
  text.remove_suffix(1);
  std::int64_t count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + (c - '0');
    // The cap, checked after each digit, keeps count * unit within int64: at most 1,000,000 * 365
    // * 86,400 seconds.
    if (count > 1'000'000) return std::nullopt;  // beyond any file's age
  }
  return count * unit;
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::size_t digits = 0;
  // The number is the leading run of digits and dots and whatever follows is the unit, so "-1K"
  // has an empty number and is refused.
  while (digits < text.size() &&
         ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.'))
    ++digits;
  std::string_view number = text.substr(0, digits), unit = text.substr(digits);
  const auto point = number.find('.');
  // Refuses an empty number, a leading or trailing dot and a second dot, so "1.", ".5" and "1.2.3"
  // give nothing.
  if (number.empty() || number.front() == '.' || number.back() == '.' ||
      (point != std::string_view::npos && number.find('.', point + 1) != std::string_view::npos))
    return std::nullopt;
  // "iB" and "B" are spelling only: every suffix counts in powers of 1024.
  if (unit == "B")
    unit = {};
  else if (unit.size() == 3 && unit.ends_with("iB"))
    unit.remove_suffix(2);
  else if (unit.size() == 2 && unit.back() == 'B')
    unit.remove_suffix(1);
  int shift = 0;
  if (unit.size() == 1) {
    static constexpr std::string_view kUnits = "KMGT";
    const auto at =
        kUnits.find(static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0]))));
    if (at == std::string_view::npos) return std::nullopt;
    // K, M, G and T, in either case, shift by 10, 20, 30 and 40 bits.
    shift = 10 * static_cast<int>(at + 1);
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  // Whole part and fraction in 128 bits, so that no size near 2^64 wraps.
  using Wide = unsigned __int128;
  Wide whole = 0, fraction = 0, scale = 1;
  const std::string_view int_part = number.substr(0, point);
  const std::string_view frac_part =
      point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  // Twenty digits stay below 2^67 and nine below 2^30, so a 40-bit shift fits in 128 bits.
  if (int_part.size() > 20 || frac_part.size() > 9) return std::nullopt;
  for (const char c : int_part) whole = whole * 10 + static_cast<unsigned>(c - '0');
  for (const char c : frac_part) {
    fraction = fraction * 10 + static_cast<unsigned>(c - '0');
    scale *= 10;
  }
  // The fraction becomes bytes and is truncated: "1.5G" gives 2^30 + (5 << 30) / 10 =
  // 1,610,612,736, while without a unit "0.5" comes to 0 and is refused.
  const Wide bytes = (whole << shift) + ((fraction << shift) / scale);
  if (bytes == 0 || bytes > Wide{UINT64_MAX}) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

std::optional<std::size_t> parse_count(std::string_view text) {
  // Twelve digits at most keep the value below 10^12, so the running total cannot wrap a 64-bit
  // size_t.
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::size_t count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<std::size_t>(c - '0');
  }
  if (count == 0) return std::nullopt;
  return count;
}

namespace {

struct SortKeyName {
  std::string_view name;
  SortKey key;
  bool descending;  // the key's own direction
};

constexpr SortKeyName kSortKeys[] = {
    {"size", SortKey::Size, true},  {"disk", SortKey::Disk, true}, {"age", SortKey::Age, true},
    {"name", SortKey::Name, false}, {"used", SortKey::Used, true},
};

}  // namespace

std::expected<SortOrder, std::string> parse_sort(std::string_view text) {
  const auto colon = text.find(':');
  // Without a colon, find gives npos and the whole text is the key name; names match exactly, in
  // lower case.
  const std::string_view name = text.substr(0, colon);
  const auto* known = std::ranges::find(kSortKeys, name, &SortKeyName::name);
  if (known == std::end(kSortKeys))
    return std::unexpected("unknown sort key '" + escape_bytes(name) +
                           "'; one of size, disk, age, name, used, each perhaps followed by "
                           ":asc or :desc");
  // An explicit :asc or :desc replaces the key's own direction; any other suffix, an empty one
  // too, is an error, quoted through escape_bytes.
  SortOrder order{known->key, known->descending};
  if (colon != std::string_view::npos) {
    const std::string_view direction = text.substr(colon + 1);
    if (direction == "asc")
      order.descending = false;
    else if (direction == "desc")
      order.descending = true;
    else
      return std::unexpected("unknown sort direction '" + escape_bytes(direction) + "' in '" +
                             escape_bytes(text) + "'; :asc or :desc");
  }
  return order;
}

const std::vector<std::string>& sort_key_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const auto& k : kSortKeys) all.emplace_back(k.name);
    return all;
  }();
  return names;
}

std::string fit_text(std::string_view text, std::size_t width, Cut cut) {
  if (cut == Cut::None || display_width(text) <= width) return std::string(text);
  if (width == 0) return "";
  static constexpr std::string_view kEllipsis = "…";
  // The ellipsis is counted as one column, so an End cut keeps width - 1 columns of text.
  if (cut == Cut::End) return std::string(prefix_within(text, width - 1)) + std::string(kEllipsis);
  // The end of a path names the file; it gets the larger half.
  const std::size_t tail = width / 2;
  // Width 9 gives tail 4, head 4 and the ellipsis; width 10 gives tail 5, head 4.
  const std::size_t head = width - 1 - tail;
  return std::string(prefix_within(text, head)) + std::string(kEllipsis) +
         std::string(suffix_within(text, tail));
}

namespace {

// The layout of layout_table and write_table over any rows: `cell(r, c)`
// gives the text of row `r`, column `c`.
template <typename CellOf>
void lay_out(const std::vector<Column>& columns, std::size_t row_count, CellOf cell,
             std::optional<std::size_t> width, const std::function<void(std::string_view)>& emit) {
  constexpr std::size_t kGap = 2;
  constexpr std::size_t kFloor = 8;
  const std::size_t n = columns.size();
  std::vector<std::size_t> widths(n), floors(n);
  for (std::size_t c = 0; c < n; ++c) {
    widths[c] = display_width(columns[c].title);
    // Widths start at the titles; a column never narrows below its title or 8 columns, whichever
    // is more.
    floors[c] = std::max(widths[c], kFloor);
  }
  for (std::size_t r = 0; r < row_count; ++r)
    for (std::size_t c = 0; c < n; ++c) widths[c] = std::max(widths[c], display_width(cell(r, c)));

  if (width && n > 0) {
    std::size_t total = kGap * (n - 1);
    for (const auto w : widths) total += w;
    // Removes one column at a time from the widest cuttable column above its floor, the leftmost
    // on a tie: widths 20 and 15 under a limit of 30 (37 with the gap) end at 14 and 14. If none
    // can give more, the table stays too wide.
    while (total > *width) {
      std::size_t widest = n;
      for (std::size_t c = 0; c < n; ++c)
        if (columns[c].cut != Cut::None && widths[c] > floors[c] &&
            (widest == n || widths[c] > widths[widest]))
          widest = c;
      if (widest == n) break;
      --widths[widest];
      --total;
    }
  }

  std::string line;
  std::string cut;
  auto render = [&](auto cell_of) {
    line.clear();
    for (std::size_t c = 0; c < n; ++c) {
      std::string_view text = cell_of(c);
      std::size_t used = display_width(text);
      // Only cuttable columns are cut; an uncuttable cell was counted in its column's width, which
      // narrowing never lowers, so it already fits.
      if (used > widths[c] && columns[c].cut != Cut::None) {
        cut = fit_text(text, widths[c], columns[c].cut);
        text = cut;
        used = display_width(text);
      }
      const std::size_t pad = widths[c] - std::min(widths[c], used);
      if (c > 0) line.append(kGap, ' ');
      if (columns[c].align == Align::Right) line.append(pad, ' ');
      line += text;
      // The last left-aligned column is not padded, and trailing spaces left by empty right-hand
      // cells are trimmed before the line is emitted.
      if (columns[c].align == Align::Left && c + 1 < n) line.append(pad, ' ');
    }
    while (line.ends_with(' ')) line.pop_back();
    emit(line);
  };

  render([&](std::size_t c) -> std::string_view { return columns[c].title; });
  for (std::size_t r = 0; r < row_count; ++r)
    render([&](std::size_t c) -> std::string_view { return cell(r, c); });
}

}  // namespace

void TableRows::add(std::initializer_list<std::string_view> cells) {
  std::size_t c = 0;
  for (auto text : cells) {
    // Extra cells are dropped and a short row is padded with empty views, so every row takes
    // exactly columns_ entries, as cell() indexes them.
    if (c++ == columns_) break;
    cells_.push_back(keep(text));
  }
  for (; c < columns_; ++c) cells_.emplace_back();
}

std::string_view TableRows::keep(std::string_view text) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  if (text.empty()) return {};
  // A text that does not fit what is left opens a new block of 1 MiB, or of the text's size if
  // larger, abandoning the old block's tail; the first non-empty text always opens one.
  if (text.size() > block_size_ - block_used_) {
    block_size_ = std::max(kBlock, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
    block_used_ = 0;
  }
  // Blocks are never freed or moved while the table lives, so views handed out earlier stay valid
  // as rows are added.
  char* at = blocks_.back().get() + block_used_;
  std::memcpy(at, text.data(), text.size());
  block_used_ += text.size();
  return {at, text.size()};
}

void write_table(const std::vector<Column>& columns, const TableRows& rows,
                 std::optional<std::size_t> width,
                 const std::function<void(std::string_view line)>& line) {
  lay_out(
      columns, rows.size(),
      [&](std::size_t r, std::size_t c) {
        return c < rows.columns() ? rows.cell(r, c) : std::string_view();
      },
      width, line);
}

std::vector<std::string> layout_table(const std::vector<Column>& columns,
                                      const std::vector<std::vector<std::string>>& rows,
                                      std::optional<std::size_t> width) {
  std::vector<std::string> lines;
  lines.reserve(rows.size() + 1);
  lay_out(
      columns, rows.size(),
      [&](std::size_t r, std::size_t c) {
        return c < rows[r].size() ? std::string_view(rows[r][c]) : std::string_view();
      },
      width, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

bool use_color(bool is_terminal, const char* no_color, const char* term) {
  if (!is_terminal) return false;
  // A NO_COLOR that is set but empty leaves colour on; an unset TERM does not count as dumb.
  if (no_color && *no_color) return false;
  return !(term && std::string_view(term) == "dumb");
}

bool shows_progress(bool is_terminal, const char* term) {
  return is_terminal && !(term && std::string_view(term) == "dumb");
}

std::string markdown_cell(std::string_view text) {
  std::string out;
  // Escaping after escape_bytes doubles its backslashes too: a newline becomes \x0a and then
  // \\x0a, which Markdown shows as \x0a.
  for (const char c : escape_bytes(text)) {
    if (c == '\\' || c == '|' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string source_label(std::string_view source) {
  if (const auto known = store_by_id(source)) return std::string(store(*known).label);
  return std::string(source);
}

std::optional<std::string> parse_source(std::string_view text) {
  const std::string wanted = normalized(text);
  for (const StoreInfo& s : kStores) {
    const auto aliases = names_of(s.aliases);
    // Only the id and label are normalized; cli_name and the aliases are compared as stored, so
    // they match only when already lowercase and free of spaces, '-' and '_'.
    if (wanted == normalized(s.id) || wanted == normalized(s.label) || wanted == s.cli_name ||
        std::ranges::find(aliases, wanted) != aliases.end())
      return std::string(s.id);
  }
  return std::nullopt;
}

const std::vector<std::string>& source_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const StoreInfo& s : kStores) all.emplace_back(s.id);
    return all;
  }();
  return names;
}

std::string source_choices() {
  std::vector<std::string_view> own, others, environments;
  // is_other_tool is tested first, so a store for which both tests hold is listed among the other
  // tools.
  for (const StoreInfo& s : kStores)
    (is_other_tool(s.source)             ? others
     : is_environment_or_cache(s.source) ? environments
                                         : own)
        .push_back(s.cli_name);
  auto join = [](const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The last two names are joined with " or " and earlier ones with ", ": three names a, b, c
      // give "a, b or c".
      if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
      out += names[i];
    }
    return out;
  };
  return join(own) + ", or one of the other AI tools: " + join(others) +
         ", or the environments and caches beside them: " + join(environments);
}

}  // namespace corvane::cli
