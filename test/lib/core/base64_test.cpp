/*
 * Checks Base64Encode and Base64Decode against fixed pairs in both directions, then the decoder's
 * handling of line breaks and its exact error text for malformed input. The number in an error is
 * the zero-based offset of the byte that was refused, or the input's length when the text stopped
 * short.
 */
#include "lib/core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvel {
namespace {

TEST(Base64Test, EncodesAndDecodesStandardPaddedText) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Worked for "f": 0x66 is 01100110, which splits into 011001 (25, "Z") and 10 padded to 100000
  // (32, "g"), then two pads. Rows holding raw bytes pass an explicit length, since a NUL would
  // end the literal early.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xfb\xff\x10", 4), "APv/EA=="},  // "+" and "/" are the standard alphabet's
      {std::string("\xfb\xef\xbe", 3), "++++"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    Result<std::vector<std::uint8_t>> decoded = Base64Decode(c.text);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes);
  }
}

TEST(Base64Test, SkipsLineBreaks) {
  // Breaks fall between groups, inside the last group and between its two pads; without them the
  // text is "Zm9vYmFyZg==".
  Result<std::vector<std::uint8_t>> decoded = Base64Decode("Zm9v\r\nYmFy\nZg=\n=\n");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "foobarf");
}

TEST(Base64Test, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},        // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},       // half the padding
      {"Z===", "illegal base64 data at input byte 1"},      // padding too early in the group
      {"Zm9v!", "illegal base64 data at input byte 4"},     // outside the alphabet
      {"Zm9-", "illegal base64 data at input byte 3"},      // URL alphabet
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
      {"Zm8==", "illegal base64 data at input byte 4"},     // one pad too many
      {"Zm9 v", "illegal base64 data at input byte 3"},     // blanks are not skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::vector<std::uint8_t>> decoded = Base64Decode(c.text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace quarvel
