/*
 * Writes a research run's time filter settings as MQL5 input lines and supplies the fixed MQL5
 * code that reads those inputs. In the generated program EntryAllowed takes the time from NowGMT,
 * tests the chosen sessions through InWindow, then applies the Friday rules on the data clock and
 * the Monday rule on the New York clock. ToZone does each clock conversion. The input names
 * written here must stay identical to those used in TIME_FILTER_CODE, or the generated source will
 * not compile.
 */
#include "exporters/time_filter.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/json/value_reader.hpp"
#include "exporters/text.hpp"

#include <algorithm>
#include <cstdint>

namespace torvik::exporters {

namespace {

using json::Json;

// Session keys chosen by a session filter text; none chosen means no session restriction. A
// piece that is "all" once trimmed means every session, as research reads it; unknown pieces
// are dropped.
std::array<bool, families::SESSION_WINDOWS.size()> chosen_sessions(const Json* value) {
  std::array<bool, families::SESSION_WINDOWS.size()> chosen{};
  // A missing or non-text filter leaves all flags false, which EntryAllowed treats as no session
  // test at all.
  if (value == nullptr || !value->is_string()) return chosen;
  const std::string_view filter = value->get_ref<const std::string&>();
  std::size_t start = 0;
  // The bound includes the end of the text, so an empty piece after a trailing comma is still
  // visited. For "london, new_york" the pieces start at 0 and 7, and the blank after the comma is
  // stripped before the comparison.
  while (start <= filter.size()) {
    auto comma = filter.find(',', start);
    // Treating the end as a comma lets the last piece share the same path; start then becomes size
    // + 1 and the loop ends.
    if (comma == std::string_view::npos) comma = filter.size();
    const auto piece = json::strip_blanks(filter.substr(start, comma - start));
    // Returning a fresh array discards sessions chosen by earlier pieces, so "london,all"
    // restricts nothing.
    if (piece == "all") return {};
    for (std::size_t i = 0; i < families::SESSION_WINDOWS.size(); ++i) {
      if (families::SESSION_WINDOWS[i].key == piece) chosen[i] = true;
    }
    start = comma + 1;
  }
  return chosen;
}

// The name must match an entry of DATA_ZONE exactly, with no trimming; a missing, non-text or
// unknown name counts as UTC.
int data_zone(const Json* value) {
  if (value == nullptr || !value->is_string()) return 0;
  const std::string_view name = value->get_ref<const std::string&>();
  const auto it = std::find_if(DATA_ZONE.begin(), DATA_ZONE.end(), [&](const DataZone& z) { return z.name == name; });
  return it == DATA_ZONE.end() ? 0 : it->zone;
}

// The returned view points to a string literal, so it stays valid for the whole run.
std::string_view flag(bool on) { return on ? "true" : "false"; }

}  // namespace

std::string time_filter_inputs(const Json& time_filters) {
  // Kept static so that `settings` can refer to it or to the argument without copying either.
  static const Json none = Json::object();
  // A value that is_truthy rejects is read as an empty mapping, so all filters come out off; what
  // remains must be an object or the call throws.
  const Json& settings = !json::is_truthy(time_filters) ? none : time_filters;
  if (!settings.is_object()) {
    throw TypeMismatchError("time_filters must be a mapping, got " + json::dumps(time_filters));
  }
  const auto chosen = chosen_sessions(json::find(settings, "session_filter"));
  // Looks the flag up by key instead of by position, so the order of SESSION_WINDOWS does not
  // matter; a key it lacks gives "false".
  const auto session = [&](std::string_view key) {
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (families::SESSION_WINDOWS[i].key == key) return flag(chosen[i]);
    }
    return flag(false);
  };
  const Json* skip_friday = json::find(settings, "skip_friday");
  const Json* skip_monday = json::find(settings, "skip_monday_open");
  const Json* flat_hour = json::find(settings, "friday_flat_hour");
  // Missing and null both become -1, which fails the FridayNoEntryHour>=0 test and switches the
  // rule off. Zero is a real setting: it blocks entries for the whole Friday.
  const std::int64_t friday_hour =
      flat_hour == nullptr || flat_hour->is_null() ? -1 : json::whole_number(*flat_hour, "friday_flat_hour");

  std::string out = "// ---- Time filters exported from the TORVIK Quarn research run (same rules as the backtest) ----\n";
  // The hours in this and the next two comments repeat the InWindow arguments in EntryAllowed, so
  // change them together. The end hour is excluded: London entries stop at 16:00 local time.
  // InWindow also refuses Saturday and Sunday on the session's own clock.
  out += "input bool UseLondonSession=" + std::string(session("london")) + ";   // 07:00-16:00 London local (DST aware)\n";
  out += "input bool UseNewYorkSession=" + std::string(session("new_york")) + "; // 08:00-17:00 New York local (DST aware)\n";
  out += "input bool UseAsiaSession=" + std::string(session("asia")) + ";    // 09:00-18:00 Tokyo local\n";
  // The pointer is tested first because a missing key gives null, which means off.
  out += "input bool SkipFriday=" + std::string(flag(skip_friday && json::is_truthy(*skip_friday))) + ";\n";
  // EntryAllowed tests this rule in New York time whatever DataClockZone says.
  out += "input bool SkipMondayOpen=" + std::string(flag(skip_monday && json::is_truthy(*skip_monday))) +
         "; // Sun 17:00 - Mon 02:00 New York\n";
  out += "input int FridayNoEntryHour=" + std::to_string(friday_hour) + ";  // -1 = off; hour in DataClockZone\n";
  // This clock decides what counts as Friday. With zone 1 in July, Friday 23:30 GMT is already
  // Saturday 00:30 in London, so the Friday rules no longer apply.
  out += "input int DataClockZone=" + std::to_string(data_zone(json::find(settings, "data_timezone"))) +
         ";  // 0 UTC,1 London,2 New York,3 Tokyo (clock of the research CSV)\n";
  // NowGMT subtracts this from TimeCurrent in the Strategy Tester, so 14:00 server time is read as
  // 12:00 GMT; outside the tester it uses TimeGMT instead. The line ends without a line feed
  // because the caller places the next text.
  out += "input int TesterServerGMTOffsetHours=2; // Strategy Tester only: broker server time minus GMT";
  return out;
}

// Daylight-saving limits are GMT instants of the GMT instant's own year, start included, end
// excluded: London from 01:00 on the last Sunday of March to 01:00 on the last Sunday of October,
// New York from 07:00 on the second Sunday of March to 06:00 on the first Sunday of November.
const std::string_view TIME_FILTER_CODE = R"MQL(
int NthSunday(int year,int month,int n)
  {
   MqlDateTime t;
   t.year=year; t.mon=month; t.day=1; t.hour=0; t.min=0; t.sec=0;
   MqlDateTime first;
   TimeToStruct(StructToTime(t),first);
   return 1+((7-first.day_of_week)%7)+7*(n-1);
  }

int LastSunday(int year,int month)
  {
   int days[12]={31,28,31,30,31,30,31,31,30,31,30,31};
   int last=days[month-1];
   if(month==2 && ((year%4==0 && year%100!=0) || year%400==0)) last=29;
   MqlDateTime t;
   t.year=year; t.mon=month; t.day=last; t.hour=0; t.min=0; t.sec=0;
   MqlDateTime lastDay;
   TimeToStruct(StructToTime(t),lastDay);
   return last-lastDay.day_of_week;
  }

datetime At(int y,int m,int day,int h)
  {
   MqlDateTime t;
   t.year=y; t.mon=m; t.day=day; t.hour=h; t.min=0; t.sec=0;
   return StructToTime(t);
  }

// zone: 0 UTC, 1 London, 2 New York, 3 Tokyo. Returns local wall-clock time for a GMT instant.
datetime ToZone(datetime gmt,int zone)
  {
   MqlDateTime t;
   TimeToStruct(gmt,t);
   int y=t.year;
   if(zone==1)
     {
      datetime dstStart=At(y,3,LastSunday(y,3),1);
      datetime dstEnd=At(y,10,LastSunday(y,10),1);
      if(gmt>=dstStart && gmt<dstEnd) return gmt+3600;
      return gmt;
     }
   if(zone==2)
     {
      datetime dstStart=At(y,3,NthSunday(y,3,2),7);
      datetime dstEnd=At(y,11,NthSunday(y,11,1),6);
      if(gmt>=dstStart && gmt<dstEnd) return gmt-4*3600;
      return gmt-5*3600;
     }
   if(zone==3) return gmt+9*3600;
   return gmt;
  }

datetime NowGMT()
  {
   if(MQLInfoInteger(MQL_TESTER)) return TimeCurrent()-TesterServerGMTOffsetHours*3600;
   return TimeGMT();
  }

bool InWindow(datetime gmt,int zone,int fromHour,int toHour)
  {
   MqlDateTime t;
   TimeToStruct(ToZone(gmt,zone),t);
   if(t.day_of_week<1 || t.day_of_week>5) return false;
   return t.hour>=fromHour && t.hour<toHour;
  }

bool EntryAllowed()
  {
   datetime gmt=NowGMT();
   if(UseLondonSession || UseNewYorkSession || UseAsiaSession)
     {
      bool inSession=false;
      if(UseLondonSession && InWindow(gmt,1,7,16)) inSession=true;
      if(UseNewYorkSession && InWindow(gmt,2,8,17)) inSession=true;
      if(UseAsiaSession && InWindow(gmt,3,9,18)) inSession=true;
      if(!inSession) return false;
     }
   MqlDateTime local;
   TimeToStruct(ToZone(gmt,DataClockZone),local);
   if(SkipFriday && local.day_of_week==5) return false;
   if(FridayNoEntryHour>=0 && local.day_of_week==5 && local.hour>=FridayNoEntryHour) return false;
   if(SkipMondayOpen)
     {
      MqlDateTime ny;
      TimeToStruct(ToZone(gmt,2),ny);
      if(ny.day_of_week==0 && ny.hour>=17) return false;
      if(ny.day_of_week==1 && ny.hour<2) return false;
     }
   return true;
  }
)MQL";

}  // namespace torvik::exporters
