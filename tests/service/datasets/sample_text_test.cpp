// The sample download's failure text is cut to whole characters, never inside one.
#include "service/datasets/sample_dataset.hpp"

#include <gtest/gtest.h>

namespace torvik::service::datasets {
namespace {

TEST(SampleFailureText, IsCutToItsFirst300CodePoints) {
  std::string accented;
  for (int i = 0; i < 301; ++i) accented += "\xC3\xA9";  // é, two bytes each
  const struct {
    std::string text;
    std::size_t bytes;
  } cases[] = {
      {std::string(301, 'x'), 300},
      {std::string(300, 'x'), 300},
      {accented, 600},
      {std::string(299, 'x') + "\xF0\x9F\x98\x80" + "tail", 303},  // the 300th is a four-byte emoji
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    const std::string cut = first_code_points(c.text, kSampleErrorChars);
    EXPECT_EQ(cut.size(), c.bytes);
    EXPECT_EQ(c.text.compare(0, cut.size(), cut), 0);
  }
}

}  // namespace
}  // namespace torvik::service::datasets
