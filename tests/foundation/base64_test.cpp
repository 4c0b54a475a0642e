// The services' Base64: what each form of text reads as, and the encoder.
#include "base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvro::test {
namespace {

using fw::base64::Form;

struct Case {
  const char* text;
  Form form;
  std::optional<std::string> bytes;  // nullopt: not Base64 of that form
};

TEST(Base64, ReadsEachFormAsItsCallersRelyOn) {
  const std::string fb_ff = "\xfb\xff";
  const Case cases[] = {
      // strict: the file service's `data`, as the page writes it
      {"", Form::strict, ""},
      {"QQ==", Form::strict, "A"},
      {"QUI=", Form::strict, "AB"},
      {"QUJD", Form::strict, "ABC"},
      {"+/8=", Form::strict, fb_ff},
      {"QQ", Form::strict, std::nullopt},
      {"QUJD=", Form::strict, std::nullopt},
      {"QUJD\n", Form::strict, std::nullopt},
      {"QU JD", Form::strict, std::nullopt},
      {"-_8=", Form::strict, std::nullopt},
      {"QR==", Form::strict, std::nullopt},
      {"QQ==QUJD", Form::strict, std::nullopt},
      // spaced: fetch bodies, the update key and signatures
      {"QUJD\r\nREVG\n", Form::spaced, "ABCDEF"},
      {" QU\tJD ", Form::spaced, "ABC"},
      {"QUI=\n", Form::spaced, "AB"},
      {"QQ", Form::spaced, std::nullopt},
      {"-_8=", Form::spaced, std::nullopt},
      {"QUJD;", Form::spaced, std::nullopt},
      // lenient: stored vectors, in every form the page reads them
      {"QQ==", Form::lenient, "A"},
      {"QQ", Form::lenient, "A"},
      {"QQ=", Form::lenient, "A"},
      {"QUJD=", Form::lenient, "ABC"},
      {"-_8", Form::lenient, fb_ff},
      {"+_8", Form::lenient, fb_ff},
      {"-/8=", Form::lenient, fb_ff},
      {"QR", Form::lenient, "A"},
      {"QUJ", Form::lenient, "AB"},
      {"QUL", Form::lenient, "AB"},
      {"", Form::lenient, ""},
      {"Q", Form::lenient, std::nullopt},
      {"QUJDR", Form::lenient, std::nullopt},
      {"QQ===", Form::lenient, std::nullopt},
      {"QQ==QUJD", Form::lenient, std::nullopt},
      {"QU JD", Form::lenient, std::nullopt},
      {"QUJD\n", Form::lenient, std::nullopt},
      {"not base64!", Form::lenient, std::nullopt},
      {"%%%", Form::lenient, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::base64::decode(c.text, c.form), c.bytes) << '"' << c.text << '"';
}

TEST(Base64, WritesTheStandardPaddedFormThatEveryFormReadsBack) {
  EXPECT_EQ(fw::base64::encode(""), "");
  EXPECT_EQ(fw::base64::encode("A"), "QQ==");
  EXPECT_EQ(fw::base64::encode("AB"), "QUI=");
  EXPECT_EQ(fw::base64::encode("ABC"), "QUJD");
  EXPECT_EQ(fw::base64::encode("\xfb\xff"), "+/8=");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (std::size_t n = 0; n <= 3; ++n) {
    const std::string bytes = all.substr(n);
    const std::string text = fw::base64::encode(bytes);
    for (Form form : {Form::strict, Form::spaced, Form::lenient}) EXPECT_EQ(fw::base64::decode(text, form), bytes);
  }
}

}  // namespace
}  // namespace kelvro::test
