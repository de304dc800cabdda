// The part of the stand-in terminal the link expert advisor uses: account and terminal facts, the
// bar history (CopyRates), strings and their byte arrays, the file sandbox, the timer and
// WebRequest. WebRequest records every call and answers through a handler the test sets
// (without one it fails like a URL missing from the allow-list); the file sandbox is a map.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mql5 {

enum ENUM_TIMEFRAMES { PERIOD_CURRENT = 0, PERIOD_M1 = 1, PERIOD_M5 = 5, PERIOD_M15 = 15, PERIOD_M30 = 30, PERIOD_H1 = 16385 };
enum { ACCOUNT_LOGIN = 101, ACCOUNT_TRADE_MODE, ACCOUNT_COMPANY = 201, ACCOUNT_SERVER };
enum { ACCOUNT_TRADE_MODE_DEMO = 0, ACCOUNT_TRADE_MODE_CONTEST, ACCOUNT_TRADE_MODE_REAL };
enum { TERMINAL_BUILD = 5 };
enum { FILE_READ = 1, FILE_WRITE = 2, FILE_TXT = 16, FILE_ANSI = 32 };
enum : unsigned { CP_ACP = 0, CP_UTF8 = 65001 };
inline constexpr int WHOLE_ARRAY = -1;

struct MqlRates {
  datetime time = 0;
  double open = 0, high = 0, low = 0, close = 0;
  long long tick_volume = 0;
  int spread = 0;
  long long real_volume = 0;
};

// One WebRequest as the expert advisor made it.
struct WebCall {
  std::string method, url, headers, body;
  int timeout_ms = 0;
};
// Answers the HTTP status and fills the reply body; -1 for a request the terminal cannot send.
using WebHandler = std::function<int(const WebCall&, std::string& reply)>;

struct LinkTerminal {
  long long login = 0;
  int trade_mode = ACCOUNT_TRADE_MODE_DEMO;
  std::string company, server;
  long long build = 4200;
  int digits = 5;
  std::vector<std::string> symbols;                // what SymbolSelect finds
  std::map<std::string, std::vector<MqlRates>> history;  // by symbol, oldest first (one timeframe)
  std::map<std::string, std::string> files;        // the sandbox, by name
  WebHandler web;
  std::vector<WebCall> web_calls;
  int timer_seconds = 0;
  int last_error = 0;
  long long slept_ms = 0;
};

inline LinkTerminal L;

// Puts the link part of the terminal back to its defaults.
inline void reset_link() { L = LinkTerminal{}; }

// ---- account and terminal ------------------------------------------------------------------

long long AccountInfoInteger(int what);
std::string AccountInfoString(int what);
inline long long TerminalInfoInteger(int what) { return what == TERMINAL_BUILD ? L.build : 0; }
bool SymbolSelect(const std::string& symbol, bool select);
// Bars of the symbol with times in [start, stop], oldest first; -1 when there are none.
int CopyRates(const std::string& symbol, ENUM_TIMEFRAMES timeframe, datetime start, datetime stop, MqlArray<MqlRates>& out);
inline int GetLastError() { return L.last_error; }
inline void ResetLastError() { L.last_error = 0; }
inline void Sleep(int ms) { L.slept_ms += ms; }
inline bool EventSetTimer(int seconds) {
  L.timer_seconds = seconds;
  return true;
}
inline void EventKillTimer() { L.timer_seconds = 0; }

// ---- strings -------------------------------------------------------------------------------

inline int StringLen(const std::string& s) { return static_cast<int>(s.size()); }
std::string StringSubstr(const std::string& s, int start, int length = -1);
int StringFind(const std::string& s, const std::string& what, int start = 0);
int StringReplace(std::string& s, const std::string& find, const std::string& replacement);
int StringTrimLeft(std::string& s);
int StringTrimRight(std::string& s);
inline unsigned short StringGetCharacter(const std::string& s, int index) {
  return index >= 0 && index < StringLen(s) ? static_cast<unsigned char>(s[static_cast<std::size_t>(index)]) : 0;
}
inline std::string IntegerToString(long long value) { return std::to_string(value); }
std::string DoubleToString(double value, int digits = 8);
// "yyyy.mm.dd [hh:mi[:ss]]"; 0 when unreadable.
datetime StringToTime(const std::string& text);
inline const char* format_arg(const std::string& s) { return s.c_str(); }
template <class V>
V format_arg(V v) {
  return v;
}
template <class... A>
std::string StringFormat(const std::string& format, const A&... args) {
  const int n = std::snprintf(nullptr, 0, format.c_str(), format_arg(args)...);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, format.c_str(), format_arg(args)...);
  return out;
}
int StringToCharArray(const std::string& text, MqlArray<char>& out, int start = 0, int count = -1, unsigned codepage = CP_ACP);
std::string CharArrayToString(const MqlArray<char>& bytes, int start = 0, int count = -1, unsigned codepage = CP_ACP);

// ---- files and the network -----------------------------------------------------------------

int FileOpen(const std::string& name, int flags);
void FileClose(int handle);
std::string FileReadString(int handle);
unsigned FileWriteString(int handle, const std::string& text);
inline bool FileIsExist(const std::string& name) { return L.files.count(name) > 0; }
inline bool FileDelete(const std::string& name) { return L.files.erase(name) > 0; }

int WebRequest(const std::string& method, const std::string& url, const std::string& headers, int timeout,
               const MqlArray<char>& data, MqlArray<char>& result, std::string& result_headers);

}  // namespace mql5
