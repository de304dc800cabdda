/*
 * Checks by table how an uploaded file name decides the source language, the name a record is
 * stored under and the name offered for download. Record names drop the folders and keep at most
 * 100 characters; the Pine form also drops the extension. Download names are reduced further, to a
 * small ASCII set.
 */
#include "service/library/source_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvik::library {
namespace {

TEST(SourceNames, ExtensionsAndRecordNames) {
  struct Case {
    std::string filename;
    bool mql5;
    bool pine;
    std::string mql5_name;
    std::string pine_name;
  };
  const std::string long_stem(146, 'a');
  // The last row shows the order of steps: 97 letters and ".mq5" make 101 characters, so the MQL5
  // name is cut to end in ".mq", yet the extension is still recognised from the full name.
  const Case cases[] = {
      {"EA.MQ5", true, false, "EA.MQ5", "EA"},
      {"ea.mq5", true, false, "ea.mq5", "ea"},
      {"ea.mq4", false, false, "ea.mq4", "ea"},
      {"ea.mq5.txt", false, true, "ea.mq5.txt", "ea.mq5"},
      {".mq5", false, false, ".mq5", ".mq5"},  // its only "." is its first character: no extension
      {"ea.", false, false, "ea.", "ea."},
      {"C:\\strategies\\Breakout.mq5", true, false, "Breakout.mq5", "Breakout"},
      {"folder/My Strategy.PINE", false, true, "My Strategy.PINE", "My Strategy"},
      {"notes.txt", false, true, "notes.txt", "notes"},
      {"notes.Txt/", false, false, "", ""},
      {long_stem + ".mq5", true, false, std::string(100, 'a'), std::string(100, 'a')},
      {std::string(97, 'b') + ".mq5", true, false, std::string(97, 'b') + ".mq", std::string(97, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    EXPECT_EQ(has_mql5_extension(c.filename), c.mql5);
    EXPECT_EQ(has_pinescript_extension(c.filename), c.pine);
    EXPECT_EQ(mql5_record_name(c.filename), c.mql5_name);
    EXPECT_EQ(pinescript_record_name(c.filename), c.pine_name);
  }
  std::string accented;
  for (int k = 0; k < 120; ++k) accented += "\xC3\xA9";
  // Each "é" takes two bytes, so 200 bytes are 100 whole characters; a cut at 100 bytes would fail
  // here.
  EXPECT_EQ(pinescript_record_name(accented + ".pine"), accented.substr(0, 200));  // 100 code points
}

TEST(SourceNames, SafeDownloadName) {
  struct Case {
    std::string name;
    std::string safe;
  };
  // Replacement comes before stripping. In the row with the quote, the quote, semicolon and space
  // become "___" and stay, while the "_" from the line ending are stripped. If nothing is left,
  // the fallback name is used.
  const Case cases[] = {
      {"My Strategy 2", "My_Strategy_2"},
      {"..__", "torvik-strategy"},
      {"  ", "torvik-strategy"},
      {"\xC3\xA9t\xC3\xA9", "t"},  // one "_" per code point, then the ends stripped
      {"a\xE2\x82\xAC\xE2\x82\xAC" "b", "a__b"},
      {"._a.b-c_.", "a.b-c"},
      {"x\"; y\r\n", "x___y"},
      {std::string(100, 'z'), std::string(80, 'z')},
  };
  for (const Case& c : cases) EXPECT_EQ(pinescript_download_name(c.name), c.safe) << c.name;
}

}  // namespace
}  // namespace torvik::library
