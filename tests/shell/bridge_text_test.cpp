/*
 * Tests the bridge's text helpers without a window: the JSON envelope around a command's answer,
 * the injected script that carries the key, key comparison, the progress script, and the pacer
 * that decides which progress reports reach the page at once and which wait for a later flush. The
 * pacer tests pass explicit time points to every call, so what they check never depends on the
 * real clock or on how fast the test runs.
 */
#include <gtest/gtest.h>

#include "shell/bridge.hpp"

namespace corvane::shell {
namespace {

TEST(BridgeText, EnvelopeCarriesTheAnswerJson) {
  // The answer's value is already JSON text and goes into the envelope as it is, not quoted again;
  // a failed answer also carries its numeric code.
  EXPECT_EQ(bridge_envelope({true, R"({"a":[1,null]})"}), R"({"ok":true,"value":{"a":[1,null]}})");
  EXPECT_EQ(bridge_envelope({true, "null"}), R"({"ok":true,"value":null})");
  EXPECT_EQ(bridge_envelope({false, R"("Command x not found")", kNotFound}),
            R"({"ok":false,"value":"Command x not found","code":65538})");
  // Made of the answer's own text, the same envelope.
  for (const Answer& answer : {Answer{true, R"({"a":[1,null]})"}, Answer{true, "null"},
                               Answer{false, R"("Command x not found")", kNotFound}}) {
    // Handing over a moved copy must give the same text as the const reference, so both ways of
    // calling agree.
    Answer taken = answer;
    EXPECT_EQ(bridge_envelope(std::move(taken)), bridge_envelope(answer));
  }
}

TEST(BridgeText, ScriptHoldsTheKeyAsAStringAndDefinesTheCall) {
  // The key holds a quote and a closing script tag; the script must still hold it whole, as an
  // escaped JS string literal.
  const std::string script = bridge_script("ab\"c</script>");
  EXPECT_NE(script.find(R"("ab\"c</script>")"), std::string::npos);
  EXPECT_NE(script.find("__corvaneInvoke"), std::string::npos);
  EXPECT_NE(script.find("messageHandlers"), std::string::npos);
}

// Keys one character shorter, or differing only in case, must not match.
TEST(BridgeText, KeysCompareExactly) {
  EXPECT_TRUE(same_key("abcdefghij0123456789", "abcdefghij0123456789"));
  EXPECT_FALSE(same_key("abcdefghij0123456789", "abcdefghij012345678"));
  EXPECT_FALSE(same_key("abcdefghij0123456789", "Abcdefghij0123456789"));
  EXPECT_FALSE(same_key("", "a"));
}

TEST(BridgeText, ProgressScriptCarriesWhatTheCommandIsOnWhenNamed) {
  EXPECT_EQ(progress_script(3, 10, 20),
            "window.__corvaneProgress && window.__corvaneProgress(3,10,20);");
  // The optional name is added as a JSON string, its inner quotes escaped.
  EXPECT_EQ(progress_script(3, 10, 20, std::string("/m/\"a\".gguf")),
            R"(window.__corvaneProgress && window.__corvaneProgress(3,10,20,"/m/\"a\".gguf");)");
  // A name that is not UTF-8 still makes a script the page can run.
  EXPECT_EQ(progress_script(1, 0, 1, std::string("x\xff")),
            "window.__corvaneProgress && window.__corvaneProgress(1,0,1,\"x\xef\xbf\xbd\");");
}

using Step = ProgressPacer::Step;
using std::chrono::milliseconds;

TEST(BridgeText, ProgressPacingSendsABurstAtOnceThenTheLatestOncePerInterval) {
  ProgressPacer pacer;
  const auto t0 = ProgressPacer::Clock::time_point{} + std::chrono::hours(1);
  ProgressUpdate sent;
  ProgressPacer::Clock::duration flush_in{};
  // Reports made in one instant are each sent at once until kBurst of them have gone.
  for (int i = 0; i < ProgressPacer::kBurst; ++i) {
    ASSERT_EQ(pacer.report(i, 1000, t0, &sent, &flush_in), Step::Send) << i;
    EXPECT_EQ(sent.done, static_cast<std::size_t>(i));
  }
  // Thousands more in the same instant: one flush is asked for, the rest wait with it.
  EXPECT_EQ(pacer.report(100, 1000, t0, &sent, &flush_in), Step::HoldAndFlushLater);
  // flush_in tells the caller how long to wait before taking the held report; it is more than zero
  // and at most one interval.
  EXPECT_GT(flush_in, ProgressPacer::Clock::duration::zero());
  EXPECT_LE(flush_in, ProgressPacer::kInterval);
  for (int i = 101; i < 3000; ++i)
    ASSERT_EQ(pacer.report(i, 1000, t0, &sent, &flush_in), Step::Hold);
  // The noted name rides on the report that is held, as the take_held check below shows.
  pacer.note("/models/b.gguf");
  EXPECT_EQ(pacer.report(3000, 4000, t0, &sent, &flush_in), Step::Hold);
  // After an interval only the latest report comes back, with its updated total of 4000, and only
  // once: a second take at the same time finds nothing.
  auto held = pacer.take_held(t0 + ProgressPacer::kInterval);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->done, 3000u);
  EXPECT_EQ(held->total, 4000u);
  EXPECT_EQ(held->current, "/models/b.gguf");
  EXPECT_FALSE(pacer.take_held(t0 + ProgressPacer::kInterval));
}

TEST(BridgeText, ProgressPacingLetsASendSupersedeWhatWasHeld) {
  ProgressPacer pacer;
  const auto t0 = ProgressPacer::Clock::time_point{} + std::chrono::hours(1);
  ProgressUpdate sent;
  ProgressPacer::Clock::duration flush_in{};
  for (int i = 0; i < ProgressPacer::kBurst; ++i) pacer.report(i, 10, t0, &sent, &flush_in);
  const std::uint64_t last_burst = sent.seq;
  EXPECT_EQ(pacer.report(8, 10, t0, &sent, &flush_in), Step::HoldAndFlushLater);
  // At 200 ms the pacer sends again; report 8, still held, is dropped as outdated, so take_held at
  // 201 ms has nothing.
  EXPECT_EQ(pacer.report(9, 10, t0 + milliseconds(200), &sent, &flush_in), Step::Send);
  EXPECT_EQ(sent.done, 9u);
  EXPECT_FALSE(pacer.take_held(t0 + milliseconds(201)));
  // The newest sent sequence counts as new the first time only; an older one, or the same one
  // asked again, does not.
  EXPECT_TRUE(pacer.newer_than_shown(sent.seq));
  EXPECT_FALSE(pacer.newer_than_shown(last_burst));
  EXPECT_FALSE(pacer.newer_than_shown(sent.seq));
}

}  // namespace
}  // namespace corvane::shell
