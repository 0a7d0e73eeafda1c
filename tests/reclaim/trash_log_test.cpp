#include "reclaim/trash_log.hpp"

#include <gtest/gtest.h>

#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::read_all;
using test::Sandbox;
namespace fs = std::filesystem;

TrashEntry sample_entry() {
  return {"ollama-llama3-1700000000123456789",
          "llama3:8b",
          {"/h/a b", "/h/ü"},
          {"/h/.local/share/Trash/info/a b.trashinfo", ""},
          -5,
          18446744073709551615ULL,
          "Ollama",
          {}};
}

TEST(TrashLogFile, PrettyFormWithTwoSpacesAndNoFinalNewline) {
  TrashEntry empty{"x-0", "x", {}, {}, 0, 0, "Custom", {}};
  EXPECT_EQ(trash_log_text({sample_entry(), empty}),
            "[\n"
            "  {\n"
            "    \"id\": \"ollama-llama3-1700000000123456789\",\n"
            "    \"modelName\": \"llama3:8b\",\n"
            "    \"originalPaths\": [\n"
            "      \"/h/a b\",\n"
            "      \"/h/ü\"\n"
            "    ],\n"
            "    \"trashedPaths\": [\n"
            "      \"/h/.local/share/Trash/info/a b.trashinfo\",\n"
            "      \"\"\n"
            "    ],\n"
            "    \"trashedAt\": -5,\n"
            "    \"sizeBytes\": 18446744073709551615,\n"
            "    \"source\": \"Ollama\",\n"
            "    \"trashedItems\": []\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"x-0\",\n"
            "    \"modelName\": \"x\",\n"
            "    \"originalPaths\": [],\n"
            "    \"trashedPaths\": [],\n"
            "    \"trashedAt\": 0,\n"
            "    \"sizeBytes\": 0,\n"
            "    \"source\": \"Custom\",\n"
            "    \"trashedItems\": []\n"
            "  }\n"
            "]");
  EXPECT_EQ(trash_log_text({}), "[]");
}

TEST(TrashLogFile, ReadsObjectAndArrayFormsInAnyLayout) {
  auto round = parse_trash_log(trash_log_text({sample_entry()}));
  ASSERT_TRUE(round);
  ASSERT_EQ(round->size(), 1u);
  EXPECT_EQ(trash_log_text(*round), trash_log_text({sample_entry()}));

  auto mixed = parse_trash_log(
      R"( [ {"source":"Loose","extra":{"a":1},"sizeBytes":1,"trashedAt":2,"trashedPaths":["t"],)"
      R"("originalPaths":["o"],"modelName":"m","id":"i"},)"
      "\n\t[\"j\",\"n\",[],[],3,4,\"Whisper\"] ] ");
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_EQ((*mixed)[0].id, "i");
  EXPECT_EQ((*mixed)[0].original_paths, std::vector<std::string>{"o"});
  EXPECT_EQ((*mixed)[0].trashed_at, 2);
  EXPECT_EQ((*mixed)[1].source, "Whisper");
  EXPECT_EQ((*mixed)[1].size_bytes, 4u);
  EXPECT_TRUE(parse_trash_log("[]"));
  EXPECT_TRUE(parse_trash_log("[]")->empty());
}

TEST(TrashLogFile, AnyWrongPartMakesTheWholeFileUnreadable) {
  const std::string good =
      R"({"id":"i","modelName":"m","originalPaths":[],"trashedPaths":[],"trashedAt":1,"sizeBytes":2,"source":"s"})";
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return "[" + good + "," + text + "]";
  };
  for (const std::string& text : {
           std::string("not json"),
           std::string("{}"),
           "[" + good + "] x",
           "[" + good + ",]",
           with(R"("id":"i",)", ""),
           with(R"("id":"i")", R"("id":"i","id":"j")"),
           with(R"("source":"s")", R"("source":"s","source":"s")"),
           with(R"("id":"i")", R"("id":7)"),
           with(R"("sizeBytes":2)", R"("sizeBytes":-2)"),
           with(R"("sizeBytes":2)", R"("sizeBytes":2.5)"),
           with(R"("trashedAt":1)", R"("trashedAt":1.0)"),
           with(R"("trashedAt":1)", R"("trashedAt":9223372036854775808)"),
           with(R"("originalPaths":[])", R"("originalPaths":[1])"),
           with(R"("trashedPaths":[])", R"("trashedPaths":null)"),
           "[" + good + R"(,["i","m",[],[],1,2])" + "]",
           "[" + good + R"(,["i","m",[],[],1,2,"s","extra"])" + "]",
           "[" + good + ",\"entry\"]",
           std::string("[\"\xff\"]"),
       })
    EXPECT_FALSE(parse_trash_log(text)) << text;
}

TEST(TrashPaths, NormalizingResolvesTheParentButNeverTheLastComponent) {
  Sandbox s;
  s.dir("real");
  s.link("via", s.path("real"));
  s.link("real/last", s.path("real/target"));
  EXPECT_EQ(normalize_path(s.path("via/model.gguf")), s.path("real/model.gguf"));
  EXPECT_EQ(normalize_path(s.path("via/last")), s.path("real/last"));
  EXPECT_EQ(normalize_path(s.path("gone/x")), s.path("gone/x"));
  EXPECT_EQ(normalize_path("model.gguf"), "model.gguf");
  EXPECT_EQ(normalize_path("/"), "/");
}

}  // namespace
}  // namespace corvane
