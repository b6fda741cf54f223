#include "common/base64.hpp"
#include "common/json.hpp"
#include "discovery/discovery_text.hpp"
#include "http/camera_status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x01\x64\x00\x1f", 4), "AWQAHw=="},
      {"\xfb\xff\xfe", "+//+"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64(c.bytes), c.encoded) << c.encoded;
}

TEST(JsonString, EscapesQuotesBackslashesAndControlBytes) {
  struct Case {
    std::string text;
    std::string controls;           // JsonEscape::controls
    std::string controlsAndDelete;  // JsonEscape::controlsAndDelete
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      // Control bytes as \u00XX in lower-case hex, never the short forms (\n, \t).
      {std::string("\n\t\x01\x1f\0", 5), R"("\u000a\u0009\u0001\u001f\u0000")", R"("\u000a\u0009\u0001\u001f\u0000")"},
      {"a\x7f", "\"a\x7f\"", R"("a\u007f")"},
      // UTF-8 and other high bytes go as they are.
      {"카메라 \xff", "\"카메라 \xff\"", "\"카메라 \xff\""},
      {"</script>", R"("</script>")", R"("</script>")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.text), c.controls) << c.controls;
    EXPECT_EQ(jsonString(c.text, JsonEscape::controlsAndDelete), c.controlsAndDelete) << c.controlsAndDelete;
  }
  // Discovery's answers carry text cameras sent, and have always escaped DEL too.
  EXPECT_EQ(discovery::jsonString("x\x7f\x02"), R"("x\u007f\u0002")");
}

TEST(JsonObject, WritesFieldsInOrderWithoutSpaces) {
  EXPECT_EQ(JsonObject().text(), "{}");
  EXPECT_EQ(JsonObject()
                .string("codec", "avc1.42C01E")
                .number("width", 1280)
                .number("offset", -5)
                .boolean("listenAll", false)
                .boolean("paired", true)
                .null("allowURL")
                .raw("origins", jsonStrings({"https://a.example", "q\"uote"}))
                .raw("urls", jsonStrings({}))
                .text(),
            R"({"codec":"avc1.42C01E","width":1280,"offset":-5,"listenAll":false,"paired":true,"allowURL":null,)"
            R"("origins":["https://a.example","q\"uote"],"urls":[]})");
  EXPECT_EQ(JsonObject().string("s", "a\x01").text(), R"({"s":"a\u0001"})");
}

TEST(CameraStatusJSON, NamesOnlyTheFieldsThatAreSet) {
  CameraStatus status;
  EXPECT_EQ(cameraStatusJSON(status), R"({"state":"unknown"})");
  status.state = CameraState::failed;
  status.reason = FailureReason::loginRefused;
  EXPECT_EQ(cameraStatusJSON(status), R"({"state":"failed","reason":"login-refused"})");
  status.state = CameraState::connecting;
  status.reason = FailureReason::held;
  status.retryIn = std::chrono::milliseconds(29500);
  EXPECT_EQ(cameraStatusJSON(status), R"({"state":"connecting","reason":"held","retryInMs":29500})");
}

}  // namespace
