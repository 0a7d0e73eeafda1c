#pragma once

// The pure text work of corvane-cli: sizes, ages, escaping, the table layout
// and Markdown cells. Nothing here looks at the terminal or the environment;
// the caller passes in what it found.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

// A size as `du -h` prints it: steps of 1024 with the suffixes K M G T P E,
// rounded up, one decimal below 10 ("1.5K", "12G"); bytes below 1024 bare.
std::string human_size(std::uint64_t bytes);

// Text that is safe to print: valid UTF-8 is kept, every byte that is not
// part of a valid sequence, every control character (C0, DEL, C1) and every
// bidirectional embedding, override or isolate (U+202A-U+202E,
// U+2066-U+2069) becomes \xNN per byte, and a backslash becomes "\\", so the printed form names one
// byte sequence only.
std::string escape_bytes(std::string_view bytes);

// The columns a valid UTF-8 text takes on a terminal: wide characters take
// two, combining marks none.
std::size_t display_width(std::string_view text);

// The age of a modification time (seconds since the epoch) at `now`:
// "today", "3d", "5w", "4mo", "2y"; "-" when the time is unknown (0).
std::string age_text(std::int64_t modified, std::int64_t now);

// When a model was last read, as the LAST USED column shows it: "today",
// "3 days ago", "2 weeks ago", "3 months ago", "2 years ago"; "unknown"
// where nothing tells.
std::string last_used_text(std::optional<std::int64_t> used, std::int64_t now);

// A length of time as --unused-for and --older-than take it: a whole number
// followed by h (hours), d (days), w (weeks), m (months of 30 days) or y
// (years of 365 days), in seconds; nothing for any other text.
std::optional<std::int64_t> parse_duration(std::string_view text);

// An amount of disk as --budget, --free and --min-size take it: a number,
// perhaps with a fraction, followed by K, M, G or T (powers of 1024, as
// sizes are shown; a trailing "B" or "iB" is allowed) or by nothing for
// bytes. Nothing for 0, a negative number, a size beyond 2^64 and any other
// text.
std::optional<std::uint64_t> parse_size(std::string_view text);

// A count as --limit takes it: a whole number from 1 on; nothing for any
// other text.
std::optional<std::size_t> parse_count(std::string_view text);

// What scan --sort orders by: the figure each column shows. Age and used
// are how long ago, so their descending order puts the oldest first.
enum class SortKey { Size, Disk, Age, Name, Used };

struct SortOrder {
  SortKey key = SortKey::Size;
  bool descending = true;
};

// KEY[:asc|:desc] as --sort takes it. Without a direction, each key has its
// own: size, disk, age and used descending (biggest, oldest, longest unused
// first), name ascending. The error says what was wrong, for a usage error.
std::expected<SortOrder, std::string> parse_sort(std::string_view text);

// The sort keys as help and completion offer them: "size disk age name used".
const std::vector<std::string>& sort_key_names();

enum class Align { Left, Right };
enum class Cut { None, End, Middle };

struct Column {
  std::string title;
  Align align = Align::Left;
  // How the column gives up width when the table is wider than the terminal.
  Cut cut = Cut::None;
};

// Cuts a text to at most `width` columns with "…" at the end or in the middle.
std::string fit_text(std::string_view text, std::size_t width, Cut cut);

// Rows of a table held compactly: the cells' texts are packed into a few
// large blocks, so that a table of a hundred thousand rows costs little more
// than its text.
class TableRows {
 public:
  explicit TableRows(std::size_t columns) : columns_(columns) {}
  // Adds a row; missing cells are empty, extra ones are dropped.
  void add(std::initializer_list<std::string_view> cells);
  std::size_t size() const { return columns_ == 0 ? 0 : cells_.size() / columns_; }
  std::size_t columns() const { return columns_; }
  std::string_view cell(std::size_t row, std::size_t column) const {
    return cells_[row * columns_ + column];
  }

 private:
  std::string_view keep(std::string_view text);

  std::size_t columns_;
  std::vector<std::string_view> cells_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_used_ = 0;
  std::size_t block_size_ = 0;
};

// Lays rows out as layout_table does, handing each line (the titles first)
// to `line` as it is made instead of keeping them.
void write_table(const std::vector<Column>& columns, const TableRows& rows,
                 std::optional<std::size_t> width,
                 const std::function<void(std::string_view line)>& line);

// Lays rows out under their titles, columns two spaces apart, without
// trailing spaces. With a width, a wider table narrows its cuttable columns
// (the widest first, none below its title or 8 columns) until it fits or
// cannot narrow further. Cells must be printable text (see escape_bytes).
std::vector<std::string> layout_table(const std::vector<Column>& columns,
                                      const std::vector<std::vector<std::string>>& rows,
                                      std::optional<std::size_t> width);

// Whether output to this stream may carry colours: it is a terminal, NO_COLOR
// is unset or empty, and TERM is not "dumb".
bool use_color(bool is_terminal, const char* no_color, const char* term);

// Whether a progress line, drawn over with "\r" and "\x1b[K", may go to
// this stream: it is a terminal and TERM is not "dumb".
bool shows_progress(bool is_terminal, const char* term);

// A Markdown table cell showing `text` as escape_bytes prints it: backslash,
// "|" and backtick are escaped; line breaks are already \x0a.
std::string markdown_cell(std::string_view text);

// The label of a scan record's source ("LmStudio" gives "LM Studio").
std::string source_label(std::string_view source);

// The record source that --source names, ignoring case, spaces, "-" and "_"
// ("lmstudio", "LM Studio", "coding-cache"); nothing when it names none.
std::optional<std::string> parse_source(std::string_view text);

// Every record source, as scan records spell them, in store table order.
const std::vector<std::string>& source_names();

// What --source takes, as help and errors list it: "ollama, lmstudio, ... or
// custom, or one of the other AI tools: llamacpp, ... or textgenwebui".
std::string source_choices();

}  // namespace corvane::cli
