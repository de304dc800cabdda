// Times read row by row with the day remembered against the same fields read one at a time:
// a remembered day must never stand in for a date written differently, nor make an unreadable
// time of day readable.
#include "engine/market/time_columns.hpp"

#include "engine/series/time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace torvik::market {
namespace {

TEST(FieldTimes, RowsInOrderReadAsEachFieldAlone) {
  // One sequence: the remembered day carries from each field to the next.
  const std::vector<std::string> fields = {
      "2024-01-02 13:45:00", "2024-01-02 13:46:00", "2024-01-02 24:00:00", "2024-01-02 23:60:00",
      "2024-01-02 23:59:60", "2024-01-02 23:59:59", "2024-01-02T00:00:00", "2024.01.02 00:01:00",
      "2024/01/02 00:02:00", "2024-01-03 00:00:00", "2024-01-02 13:45:00", "2024-02-30 10:00:00",
      "2024-02-30 10:01:00", "2024-02-29 10:00:00", "2023-02-29 10:00:00", "9999-01-02 10:00:00",
      "9999-01-02 10:01:00", " 2024-01-02 13:45:0", "2024-01-02 13:45:00 ", "2024-01-02  13:45:00",
      "2024-01-02 13:45", "2024-01-02 1:45:00", "2024-01-02 13:45:00.5", "", "2024-01-0a 13:45:00",
      "2024-01-02 13:4a:00", "2024-01.02 13:45:00", "2024-01-02 13:45:00", "2024-01-02x13:45:00"};
  FieldTimes times;
  for (const auto& f : fields) {
    SCOPED_TRACE(f);
    EXPECT_EQ(times.text_field(f), time_of_text_field(f));
  }
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"2024.01.02", "13:45"},    {"2024.01.02", "13:46:30"}, {"2024.01.02", "24:00"},   {"2024.01.02", "13:60"},
      {"2024.01.02", " 13:47 "},  {" 2024.01.02", "13:48"},  {"2024.01.02", ""},        {"", "13:49"},
      {"2024.01.02", "1:50"},     {"2024.01.02", "13:51:0"}, {"2024.01.03", "00:00"},   {"2024.02.30", "00:00"},
      {"2024.02.30", "00:01"},    {"2024-01-02", "13:45"},   {"2024.01.02", "13:45:00"}, {"1600.01.02", "13:45"},
      {"1600.01.02", "13:46"},    {"2024.01.02", "13:45:00.25"}};
  FieldTimes joined;
  for (const auto& [date, time] : pairs) {
    SCOPED_TRACE(date + " | " + time);
    EXPECT_EQ(joined.date_and_time_fields(date, time), time_of_date_and_time_fields(date, time));
  }
  // The sequence does what it says: most fields are readable, and the day carries.
  EXPECT_EQ(FieldTimes().text_field("2024-01-02 13:45:00"), series::make_timestamp(2024, 1, 2, 13, 45));
}

}  // namespace
}  // namespace torvik::market
