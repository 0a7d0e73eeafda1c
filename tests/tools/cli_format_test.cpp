/*
 * Checks the pure formatting and parsing helpers that the command-line tool uses for what it
 * prints and what it takes on its options: sizes, durations, counts, sort keys, byte escaping,
 * column widths, ages, table layout, colour and progress choices, store names, and the Markdown
 * report. Each test feeds a table of inputs to one helper and compares its result exactly, with
 * the input streamed into the failure message. The last test walks every subcommand and checks
 * that its help text, man page section and bash completion entry agree.
 */
#include <gtest/gtest.h>

#include "core/stores.hpp"
#include "tools/cli_format.hpp"
#include "tools/cli_help.hpp"
#include "tools/cli_report.hpp"

namespace corvane::cli {
namespace {

// Sizes are divided by 1024 and rounded up, with one decimal under 10 of a unit and none from 10
// on: 1025 is 1.0009K, shown as 1.1K; 10,241 is 10.001K, shown as 11K; 3,000,000 is 2.86M, shown
// as 2.9M; UINT64_MAX is just under 16 exbibytes, shown as 16E.
TEST(CliFormat, HumanSizesAsDuShowsThem) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1023, "1023"},
      {1024, "1.0K"},
      {1025, "1.1K"},  // rounded up, as du does
      {1536, "1.5K"},
      {10 * 1024 - 1, "10K"},
      {10 * 1024, "10K"},
      {10 * 1024 + 1, "11K"},
      {1024 * 1024 - 1, "1.0M"},  // 1023.999K rounds up into the next step
      {1024 * 1024, "1.0M"},
      {3'000'000, "2.9M"},
      {5ULL << 30, "5.0G"},
      {1'500'000'000'000ULL, "1.4T"},
      {UINT64_MAX, "16E"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
}

// Sizes as --budget and --free take them: powers of 1024, as sizes are shown.
TEST(CliFormat, SizesReadInPowersOf1024) {
  // "1.5G" is 1.5 times 2^30, that is 3 times 2^29, and "0.5K" is 512; B, iB and a lowercase unit
  // are accepted, but a unit alone, a missing digit either side of the point, spaces, P and
  // doubled units are not. Zero, and anything that truncates to under one byte, is rejected, and
  // 16777216T is 2^64, one past the 64-bit range.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"200G", 200ULL << 30},
      {"1.5G", 3ULL << 29},
      {"500M", 500ULL << 20},
      {"200K", 200ULL << 10},
      {"1", 1},
      {"1.5", 1},  // a fraction of a byte is dropped
      {"50g", 50ULL << 30},
      {"1.5T", 3ULL << 39},
      {"512M", 512ULL << 20},
      {"64K", 64ULL << 10},
      {"10GB", 10ULL << 30},
      {"10GiB", 10ULL << 30},
      {"4096", 4096},
      {"4096B", 4096},
      {"0.5K", 512},
      {"16777215T", 16777215ULL << 40},
      {"16777216T", std::nullopt},  // 2^64: beyond any disk
      {"0", std::nullopt},
      {"0G", std::nullopt},
      {"0.0001", std::nullopt},  // less than a byte
      {"-5G", std::nullopt},
      {"", std::nullopt},
      {"G", std::nullopt},
      {".5G", std::nullopt},
      {"5.G", std::nullopt},
      {"1.2.3G", std::nullopt},
      {"5 G", std::nullopt},
      {"5P", std::nullopt},
      {"5GG", std::nullopt},
      {"5iB", std::nullopt},
      {"99999999999999999999999G", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_size(text), bytes) << text;
}

// Lengths of time as --older-than and --unused-for take them, in seconds.
TEST(CliFormat, DurationsReadInWholeUnits) {
  // Units are h, d, w, m (30 days) and y (365 days), lowercase only and with whole numbers only; a
  // bare number, seconds and fractions are rejected, zero days is allowed, and 1,000,000 years
  // (31,536,000,000,000 seconds) is the largest accepted.
  constexpr std::int64_t kDay = 86'400;
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"12h", 12 * 3'600},
      {"1h", 3'600},
      {"90d", 90 * kDay},
      {"2w", 14 * kDay},
      {"6m", 180 * kDay},
      {"1y", 365 * kDay},
      {"0d", 0},
      {"1000000y", 1'000'000 * 365 * kDay},
      {"1000001y", std::nullopt},  // beyond any file's age
      {"90", std::nullopt},
      {"d", std::nullopt},
      {"", std::nullopt},
      {"1.5y", std::nullopt},
      {"90 d", std::nullopt},
      {"-3d", std::nullopt},
      {"3D", std::nullopt},
      {"3s", std::nullopt},
      {"y1", std::nullopt},
      {"1dd", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_duration(text), seconds) << text;
}

TEST(CliFormat, CountsAreWholeNumbersFromOne) {
  // Leading zeros are read as decimal, but zero, signs, fractions, trailing spaces and overlong
  // numbers give no count.
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {"1", 1},
      {"25", 25},
      {"000010", 10},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"ten", std::nullopt},
      {"10 ", std::nullopt},
      {"9999999999999", std::nullopt},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(parse_count(text), count) << text;
}

// Each sort key has its own direction; :asc and :desc turn it.
TEST(CliFormat, SortKeysWithTheirDirections) {
  // size, disk, age and used default to descending and name to ascending; a suffix must be exactly
  // :asc or :desc, and key names are case-sensitive.
  const struct {
    const char* text;
    SortKey key;
    bool descending;
  } cases[] = {
      {"size", SortKey::Size, true},  {"size:asc", SortKey::Size, false},
      {"disk", SortKey::Disk, true},  {"disk:asc", SortKey::Disk, false},
      {"age", SortKey::Age, true},    {"age:asc", SortKey::Age, false},
      {"used", SortKey::Used, true},  {"used:desc", SortKey::Used, true},
      {"name", SortKey::Name, false}, {"name:desc", SortKey::Name, true},
  };
  for (const auto& c : cases) {
    const auto order = parse_sort(c.text);
    ASSERT_TRUE(order.has_value()) << c.text;
    EXPECT_EQ(order->key, c.key) << c.text;
    EXPECT_EQ(order->descending, c.descending) << c.text;
  }
  // Rejection comes back as an error value whose message names the bad key and lists the accepted
  // keys.
  for (const char* bad : {"", "weight", "Size", "size:", "size:up", "size:asc:desc", ":asc"})
    EXPECT_FALSE(parse_sort(bad).has_value()) << bad;
  EXPECT_EQ(parse_sort("weight").error(),
            "unknown sort key 'weight'; one of size, disk, age, name, used, each perhaps followed "
            "by :asc or :desc");
}

// Invalid UTF-8, cut or overlong sequences, control bytes (C1 ones included) and bidirectional
// embedding, override and isolate marks become lowercase \xNN per byte, and a backslash is doubled
// so an escaped byte and a literal backslash stay distinguishable.
TEST(CliFormat, EscapesWhatIsNotPrintableUtf8) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"plain/path.gguf", "plain/path.gguf"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // valid UTF-8 stays
      {"bad\xff.gguf", "bad\\xff.gguf"},
      {"\xe2\x82", "\\xe2\\x82"},  // a cut sequence: each byte
      {"\xc0\xaf", "\\xc0\\xaf"},  // an overlong form
      {"a\nb\tc", "a\\x0ab\\x09c"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"c1\xc2\x9b", "c1\\xc2\\x9b"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      // Bidirectional embeddings, overrides and isolates reorder what follows.
      {"a\xe2\x80\xaagguf", "a\\xe2\\x80\\xaagguf"},  // U+202A
      {"evil\xe2\x80\xae"
       "foog.gguf",
       "evil\\xe2\\x80\\xaefoog.gguf"},                                  // U+202E
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},  // U+2066, U+2069
      {"\xe2\x80\xa9\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x81\xaa"},          // U+2029, U+206A are kept
  };
  for (const auto& c : cases) EXPECT_EQ(escape_bytes(c.bytes), c.text) << c.text;
}

// Width is counted in terminal columns: a two-byte accented letter is one column, each wide
// character two, and a combining mark none.
TEST(CliFormat, DisplayWidthCountsColumns) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("caf\xc3\xa9"), 4u);
  EXPECT_EQ(display_width("\xe6\xbc\xa2\xe5\xad\x97"), 4u);  // two wide characters
  EXPECT_EQ(display_width("e\xcc\x81"), 1u);                 // e with a combining accent
}

// An age within one day of `now`, or in the future, is "today"; under 14 days it counts days,
// under 60 weeks (59 days gives 8w), under 730 months of 30 days (729 days gives 24mo), then
// years. A modification time of 0 is shown as "-".
TEST(CliFormat, AgesAreShort) {
  const std::int64_t now = 1'700'000'000;
  const std::int64_t day = 86'400;
  const struct {
    std::int64_t modified;
    const char* text;
  } cases[] = {
      {0, "-"},
      {now, "today"},
      {now + day, "today"},
      {now - day + 1, "today"},
      {now - day, "1d"},
      {now - 13 * day, "13d"},
      {now - 14 * day, "2w"},
      {now - 59 * day, "8w"},
      {now - 60 * day, "2mo"},
      {now - 729 * day, "24mo"},
      {now - 730 * day, "2y"},
  };
  for (const auto& c : cases) EXPECT_EQ(age_text(c.modified, now), c.text) << c.modified;
}

// The ellipsis takes one column: fitting ten letters into 6 keeps 5 plus the ellipsis, and a
// middle cut into 12 keeps 5 from the start and 6 from the end; Cut::None never shortens.
TEST(CliFormat, FitsTextWithAnEllipsis) {
  EXPECT_EQ(fit_text("abcdefghij", 10, Cut::End), "abcdefghij");
  EXPECT_EQ(fit_text("abcdefghij", 6, Cut::End), "abcde\xe2\x80\xa6");
  EXPECT_EQ(fit_text("/home/me/models/file.gguf", 12, Cut::Middle),
            "/home\xe2\x80\xa6"
            "e.gguf");
  EXPECT_EQ(fit_text("abcdefghij", 6, Cut::None), "abcdefghij");
  // A wide character that would cross the limit is left out whole.
  EXPECT_EQ(fit_text("ab\xe6\xbc\xa2\xe5\xad\x97", 4, Cut::End), "ab\xe2\x80\xa6");
}

// Columns are joined by two spaces and padded to the widest cell, with SIZE aligned right; the
// width is the terminal width, and nullopt means no fitting.
TEST(CliFormat, TableLayout) {
  const std::vector<Column> columns = {{"ID"},
                                       {"NAME", Align::Left, Cut::End},
                                       {"SIZE", Align::Right},
                                       {"PATH", Align::Left, Cut::Middle}};
  const std::vector<std::vector<std::string>> rows = {
      {"custom-a-1", "a model with a long name", "1.0K",
       "/a/very/long/path/to/the/model/file.gguf"},
      {"id2", "b", "12G", "/b.gguf"},
  };
  // At 60 columns NAME falls from 24 to 20 and PATH from 40 to 20: 10+2+20+2+4+2+20 is 60. At 20
  // the cut columns stop at 8 each, so lines stay 36 wide.
  const struct {
    std::optional<std::size_t> width;
    std::vector<std::string> lines;
  } cases[] = {
      {std::nullopt,
       {"ID          NAME                      SIZE  PATH",
        "custom-a-1  a model with a long name  1.0K  /a/very/long/path/to/the/model/file.gguf",
        "id2         b                          12G  /b.gguf"}},
      // The widest cut column gives way first, then both in turn.
      {60,
       {"ID          NAME                  SIZE  PATH",
        "custom-a-1  a model with a long\xe2\x80\xa6  1.0K  /a/very/l\xe2\x80\xa6/file.gguf",
        "id2         b                      12G  /b.gguf"}},
      // Too narrow for every column's floor: the cut columns stop at 8.
      {20,
       {"ID          NAME      SIZE  PATH",
        "custom-a-1  a model\xe2\x80\xa6  1.0K  /a/\xe2\x80\xa6gguf",
        "id2         b          12G  /b.gguf"}},
  };
  // The packed rows that long listings use lay out the same, line for line;
  // a cell longer than a block of the packing is kept whole.
  TableRows packed(columns.size());
  for (const auto& row : rows) packed.add({row[0], row[1], row[2], row[3]});
  // A 3 MiB cell, longer than any block of the packing, checks that such a cell is kept whole;
  // this row has three cells, so its PATH is missing.
  const std::string huge(3 << 20, 'x');
  packed.add({"id3", "", huge});
  auto with_huge = rows;
  with_huge.push_back({"id3", "", huge});
  for (const auto& c : cases) {
    EXPECT_EQ(layout_table(columns, rows, c.width), c.lines);
    std::vector<std::string> written;
    // write_table hands each line to the callback instead of building a vector, and must match
    // layout_table over the same rows, the huge one included.
    write_table(columns, packed, c.width,
                [&](std::string_view line) { written.emplace_back(line); });
    EXPECT_EQ(written, layout_table(columns, with_huge, c.width));
  }
  ASSERT_EQ(packed.size(), 3u);
  EXPECT_EQ(packed.cell(0, 3), rows[0][3]);
  EXPECT_EQ(packed.cell(2, 2), huge);
  EXPECT_EQ(packed.cell(2, 3), "");  // a missing cell is empty
}

// A NO_COLOR that is set and non-empty turns colour off, an empty one does not; TERM=dumb turns it
// off, an unset TERM does not, and colour needs a terminal in every case.
TEST(CliFormat, ColourOnlyOnATerminalWithoutNoColor) {
  const struct {
    bool terminal;
    const char* no_color;
    const char* term;
    bool colour;
  } cases[] = {
      {true, nullptr, "xterm-256color", true},
      {true, "", "xterm", true},
      {true, "1", "xterm", false},
      {false, nullptr, "xterm", false},
      {true, nullptr, "dumb", false},
      {true, nullptr, nullptr, true},
  };
  for (const auto& c : cases) EXPECT_EQ(use_color(c.terminal, c.no_color, c.term), c.colour);
}

// A progress line is drawn over with escape sequences: never into a file or
// a pipe, nor onto a dumb terminal; NO_COLOR does not take it away.
TEST(CliFormat, ProgressOnlyOnTerminalsThatTakeItBack) {
  EXPECT_TRUE(shows_progress(true, "xterm"));
  EXPECT_TRUE(shows_progress(true, nullptr));
  EXPECT_FALSE(shows_progress(true, "dumb"));
  EXPECT_FALSE(shows_progress(false, "xterm"));
}

// Spelling is loose: case, spaces and hyphens do not matter and short aliases are accepted; the
// result is the store's id, and source_label maps an id back to its display label.
TEST(CliFormat, SourcesByAnySpelling) {
  const struct {
    const char* text;
    std::optional<std::string> source;
  } cases[] = {
      {"ollama", "Ollama"},
      {"LmStudio", "LmStudio"},
      {"LM Studio", "LmStudio"},
      {"lm-studio", "LmStudio"},
      {"huggingface", "HuggingFace"},
      {"hf", "HuggingFace"},
      {"comfyui", "ComfyUi"},
      {"codingcache", "CodingCache"},
      {"ai-cache", "CodingCache"},
      {"custom", "Custom"},
      {"loose", "Loose"},
      {"whisper", "Whisper"},
      {"nowhere", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_source(c.text), c.source) << c.text;
  EXPECT_EQ(source_label("LmStudio"), "LM Studio");
  EXPECT_EQ(source_label("CodingCache"), "AI Cache");
}

TEST(CliFormat, OtherToolSourcesByAnySpelling) {
  const struct {
    const char* text;
    const char* source;
    const char* label;
  } cases[] = {
      {"llamacpp", "LlamaCpp", "llama.cpp"},
      {"llama.cpp", "LlamaCpp", "llama.cpp"},
      {"hf-datasets", "HfDatasets", "HF Datasets"},
      {"datasets", "HfDatasets", "HF Datasets"},
      {"torchhub", "TorchHub", "PyTorch Hub"},
      {"pytorch hub", "TorchHub", "PyTorch Hub"},
      {"sdwebui", "SdWebUi", "SD Web UI"},
      {"a1111", "SdWebUi", "SD Web UI"},
      {"invokeai", "InvokeAi", "InvokeAI"},
      {"gpt4all", "Gpt4All", "GPT4All"},
      {"jan", "Jan", "Jan"},
      {"textgenwebui", "TextGenWebUi", "Text Gen WebUI"},
      {"oobabooga", "TextGenWebUi", "Text Gen WebUI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_source(c.text), c.source) << c.text;
    EXPECT_EQ(source_label(c.source), c.label) << c.source;
  }
}

// Every store of the store table by each of its spellings, its label as
// the table shows it, and every CLI name in what --source's help lists.
TEST(CliFormat, EveryStoreByEachOfItsSpellings) {
  // Each entry of the store table must round-trip: its CLI name, label, id and every alias parse
  // back to its id, and source_names lists the ids in store_index order.
  const std::string choices = source_choices();
  ASSERT_EQ(source_names().size(), kStoreCount);
  for (const StoreInfo& s : kStores) {
    const std::string id(s.id);
    EXPECT_EQ(source_names()[store_index(s.source)], id);
    EXPECT_EQ(parse_source(s.cli_name), id) << s.cli_name;
    EXPECT_EQ(parse_source(s.label), id) << s.label;
    EXPECT_EQ(parse_source(s.id), id) << s.id;
    for (std::string_view alias : names_of(s.aliases)) EXPECT_EQ(parse_source(alias), id) << alias;
    EXPECT_EQ(source_label(s.id), s.label);
    EXPECT_NE(choices.find(std::string(s.cli_name)), std::string::npos) << s.cli_name;
  }
  // The choices text lists the CLI names in table order, ending each group with "or", which fixes
  // the group order too.
  EXPECT_EQ(choices,
            "ollama, lmstudio, huggingface, loose, whisper, comfyui, codingcache or custom, or "
            "one of the other AI tools: llamacpp, hfdatasets, torchhub, sdwebui, invokeai, "
            "gpt4all, jan or textgenwebui, or the environments and caches beside them: envs, "
            "caches or sandboxes");
}

// Cells go through escape_bytes first and then have every backslash doubled so Markdown shows it:
// a newline becomes \x0a, then \\x0a; pipes and backticks get one backslash.
TEST(CliFormat, MarkdownCellsEscapeTableSyntax) {
  const struct {
    std::string text;
    const char* cell;
  } cases[] = {
      {"plain", "plain"},
      {"a|b", "a\\|b"},
      {"tick`s", "tick\\`s"},
      {"two\nlines", "two\\\\x0alines"},
      {"back\\slash", "back\\\\\\\\slash"},
      {"raw\xff", "raw\\\\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_cell(c.text), c.cell) << c.cell;
}

TEST(CliReport, TablesOfSourcesAndModels) {
  // The total is 2,000,000 plus 5 times 2^30, 5,370,709,184 bytes or 5.002G, rounded up to 5.1G.
  // Sources and models are listed largest first, and each scan error becomes a bullet.
  const std::string report = markdown_report(
      {{"small", "Custom", 2'000'000, 2'000'000, 0, "/m/small.gguf"},
       {"big|one", "Ollama", 5ULL << 30, 5ULL << 30, 1'700'000'000 - 86'400 * 3, "/m/b`ig\xff"}},
      {"Custom folder no longer exists: /gone"}, "2023-11-14", 1'700'000'000);
  EXPECT_EQ(report,
            "# Corvane model report\n\n"
            "Generated on 2023-11-14: 2 models, 5.1G on disk, 5.1G reclaimable.\n\n"
            "## Storage by source\n\n"
            "| Source | Models | Size | Reclaimable |\n|---|---:|---:|---:|\n"
            "| Ollama | 1 | 5.0G | 5.0G |\n"
            "| Custom | 1 | 2.0M | 2.0M |\n\n"
            "## All models\n\n"
            "| Name | Source | Size | Age | Path |\n|---|---|---:|---|---|\n"
            "| big\\|one | Ollama | 5.0G | 3d | /m/b\\`ig\\\\xff |\n"
            "| small | Custom | 2.0M | - | /m/small.gguf |\n\n"
            "## What the scan could not read\n\n"
            "- Custom folder no longer exists: /gone\n");
}

TEST(CliHelp, EverySubcommandHasHelpAndAManPageSection) {
  const std::string man = man_page("0.3.0");
  const std::string completion = bash_completion();
  for (const auto& c : subcommands()) {
    const std::string help = subcommand_help(c);
    EXPECT_TRUE(help.starts_with(std::string("Usage: corvane-cli ") + c.name + " ")) << help;
    EXPECT_NE(find_long_option(c, "help"), nullptr) << c.name;
    EXPECT_EQ(c.destructive, find_long_option(c, "yes") != nullptr) << c.name;
    std::string section = std::string(".SS \"") + c.name + " ";
    // Each dash in the section name is escaped as \- for the man page; the search restarts two
    // past the match because the replacement made it two characters long.
    for (auto dash = section.find('-'); dash != std::string::npos;
         dash = section.find('-', dash + 2))
      section.replace(dash, 1, "\\-");
    EXPECT_NE(man.find(section), std::string::npos) << c.name;
    // The bash completion script must hold a case branch for each subcommand's name.
    EXPECT_NE(completion.find(std::string("    ") + c.name + ")\n"), std::string::npos) << c.name;
    EXPECT_EQ(help.find('\t'), std::string::npos);
  }
  EXPECT_NE(tool_help().find("Exit status:"), std::string::npos);
  EXPECT_TRUE(man.starts_with(".TH CORVANE\\-CLI 1 \"\" \"corvane\\-cli 0.3.0\""));
}

}  // namespace
}  // namespace corvane::cli
