#include <gtest/gtest.h>

#include "shell/bridge.hpp"

namespace corvane::shell {
namespace {

TEST(BridgeText, EnvelopeCarriesTheAnswerJson) {
  EXPECT_EQ(bridge_envelope({true, R"({"a":[1,null]})"}), R"({"ok":true,"value":{"a":[1,null]}})");
  EXPECT_EQ(bridge_envelope({true, "null"}), R"({"ok":true,"value":null})");
  EXPECT_EQ(bridge_envelope({false, R"("Command x not found")"}),
            R"({"ok":false,"value":"Command x not found"})");
}

TEST(BridgeText, ScriptHoldsTheKeyAsAStringAndDefinesTheCall) {
  const std::string script = bridge_script("ab\"c</script>");
  EXPECT_NE(script.find(R"("ab\"c</script>")"), std::string::npos);
  EXPECT_NE(script.find("__corvaneInvoke"), std::string::npos);
  EXPECT_NE(script.find("messageHandlers"), std::string::npos);
}

TEST(BridgeText, KeysCompareExactly) {
  EXPECT_TRUE(same_key("abcdefghij0123456789", "abcdefghij0123456789"));
  EXPECT_FALSE(same_key("abcdefghij0123456789", "abcdefghij012345678"));
  EXPECT_FALSE(same_key("abcdefghij0123456789", "Abcdefghij0123456789"));
  EXPECT_FALSE(same_key("", "a"));
}

}  // namespace
}  // namespace corvane::shell
