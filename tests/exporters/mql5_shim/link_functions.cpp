// The stand-in terminal's account, history, strings, files and WebRequest for the link EA.
#include "tests/exporters/mql5_shim/mql5.hpp"

#include <algorithm>
#include <cmath>

namespace mql5 {

namespace {

// Open files: handle -> (name, written text or read position).
struct OpenFile {
  std::string name;
  bool write = false;
  // A reading handle keeps only the unread rest here; a writing handle collects everything written
  // until FileClose stores it.
  std::string text;
};
// One table shared by all the file functions. It lives outside `L`, so reset_link does not close
// handles left open.
std::map<int, OpenFile>& open_files() {
  static std::map<int, OpenFile> files;
  return files;
}

}  // namespace

long long SymbolInfoInteger(const std::string&, int what) {
  // Rounded, not truncated, since the quotient of two decimal prices is rarely exact: bid 102.0,
  // ask 102.2 and point 0.01 give 20.
  if (what == SYMBOL_SPREAD) return std::llround((T.ask - T.bid) / T.point);
  if (what == SYMBOL_DIGITS) return L.digits;
  return 0;
}

long long AccountInfoInteger(int what) {
  if (what == ACCOUNT_LOGIN) return L.login;
  if (what == ACCOUNT_TRADE_MODE) return L.trade_mode;
  return 0;
}

std::string AccountInfoString(int what) {
  if (what == ACCOUNT_COMPANY) return L.company;
  if (what == ACCOUNT_SERVER) return L.server;
  return "";
}

bool SymbolSelect(const std::string& symbol, bool) {
  return std::find(L.symbols.begin(), L.symbols.end(), symbol) != L.symbols.end();
}

// Both ends of the range are inclusive and the timeframe is ignored. `out` is emptied first, so an
// unknown symbol or an empty range returns -1 with no stale bars left in it.
int CopyRates(const std::string& symbol, ENUM_TIMEFRAMES, datetime start, datetime stop, MqlArray<MqlRates>& out) {
  out.v.clear();
  const auto it = L.history.find(symbol);
  if (it == L.history.end()) return -1;
  for (const MqlRates& r : it->second) {
    if (r.time >= start && r.time <= stop) out.v.push_back(r);
  }
  return out.v.empty() ? -1 : static_cast<int>(out.v.size());
}

std::string StringSubstr(const std::string& s, int start, int length) {
  if (start < 0 || start >= StringLen(s)) return "";
  return length < 0 ? s.substr(static_cast<std::size_t>(start)) : s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
}

int StringFind(const std::string& s, const std::string& what, int start) {
  // A negative start is raised to 0; cast as it is, it would become a huge offset and nothing
  // would be found.
  const auto at = s.find(what, static_cast<std::size_t>(std::max(start, 0)));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int StringReplace(std::string& s, const std::string& find, const std::string& replacement) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (find.empty()) return -1;
  int count = 0;
  // The search resumes after the inserted text, so a replacement containing the pattern is not
  // replaced again: "a" to "aa" in "aba" gives "aabaa" and a count of 2.
  for (std::size_t at = s.find(find); at != std::string::npos; at = s.find(find, at + replacement.size())) {
    s.replace(at, find.size(), replacement);
    ++count;
  }
  return count;
}

int StringTrimLeft(std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // With nothing but whitespace there is no first kept character, and the whole string goes.
  const int removed = static_cast<int>(first == std::string::npos ? s.size() : first);
  s.erase(0, static_cast<std::size_t>(removed));
  return removed;
}

int StringTrimRight(std::string& s) {
  const auto last = s.find_last_not_of(" \t\r\n");
  const std::size_t keep = last == std::string::npos ? 0 : last + 1;
  const int removed = static_cast<int>(s.size() - keep);
  s.resize(keep);
  return removed;
}

std::string DoubleToString(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

datetime StringToTime(const std::string& text) {
  MqlDateTime t;
  const int read = std::sscanf(text.c_str(), "%d.%d.%d %d:%d:%d", &t.year, &t.mon, &t.day, &t.hour, &t.min, &t.sec);
  // Three fields make a date. "2024.01.02" reads 3 and leaves the time at midnight through the
  // defaults of MqlDateTime; "2024.01" reads 2 and gives 0.
  if (read < 3) return 0;
  return StructToTime(t);
}

// The result counts the terminating zero when it is copied: "abc" gives 4 without a count, 3 with
// a count of 3. WebRequest sends the whole array, so a zero left in it becomes part of the body.
int StringToCharArray(const std::string& text, MqlArray<char>& out, int start, int count, unsigned) {
  // Without a count the terminating zero is copied too, as the terminal does.
  const std::string bytes = count < 0 ? text + '\0' : text.substr(0, static_cast<std::size_t>(count));
  // The array only grows; elements beyond the copied bytes keep their old values.
  if (out.v.size() < static_cast<std::size_t>(start) + bytes.size()) out.v.resize(static_cast<std::size_t>(start) + bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.v.begin() + start);
  return static_cast<int>(bytes.size());
}

// Stops at `count` bytes, the first zero byte or the end of the array, whichever comes first.
std::string CharArrayToString(const MqlArray<char>& bytes, int start, int count, unsigned) {
  std::string out;
  for (std::size_t i = static_cast<std::size_t>(start); i < bytes.v.size(); ++i) {
    if (count >= 0 && out.size() >= static_cast<std::size_t>(count)) break;
    if (bytes.v[i] == '\0') break;
    out.push_back(bytes.v[i]);
  }
  return out;
}

int FileOpen(const std::string& name, int flags) {
  // Numbers are not reused after a close, so an old handle cannot reach a file opened later.
  static int next = 1;
  if ((flags & FILE_READ) && !L.files.count(name)) return INVALID_HANDLE;
  const int handle = next++;
  // Reading works on a copy taken now. Writing starts from empty text, so closing replaces the
  // earlier content instead of appending to it.
  open_files()[handle] = {name, (flags & FILE_WRITE) != 0, (flags & FILE_WRITE) ? "" : L.files[name]};
  return handle;
}

void FileClose(int handle) {
  const auto it = open_files().find(handle);
  if (it == open_files().end()) return;
  // Written text reaches the sandbox only here; until then FileIsExist and new readers see the
  // previous state.
  if (it->second.write) L.files[it->second.name] = it->second.text;
  open_files().erase(it);
}

// Each call takes one line off the front and drops its newline. At the end of the text it returns
// "", the same as for a blank line. An unknown handle throws from `at`.
std::string FileReadString(int handle) {
  auto& file = open_files().at(handle);
  const auto end = file.text.find('\n');
  std::string line = file.text.substr(0, end);
  file.text = end == std::string::npos ? "" : file.text.substr(end + 1);
  return line;
}

unsigned FileWriteString(int handle, const std::string& text) {
  open_files().at(handle).text += text;
  return static_cast<unsigned>(text.size());
}

int WebRequest(const std::string& method, const std::string& url, const std::string& headers, int timeout,
               const MqlArray<char>& data, MqlArray<char>& result, std::string& result_headers) {
  WebCall call{method, url, headers, std::string(data.v.begin(), data.v.end()), timeout};
  // Recorded before the handler runs, so failed requests are in the list too.
  L.web_calls.push_back(call);
  result.v.clear();
  result_headers.clear();
  std::string reply;
  // Only -1 counts as failure; an HTTP error status such as 404 is returned with its reply body
  // and leaves `last_error` alone.
  const int status = L.web ? L.web(call, reply) : -1;
  if (status == -1) {
    L.last_error = 4014;  // the address is not on the allow-list
    return -1;
  }
  result.v.assign(reply.begin(), reply.end());
  result_headers = "Content-Type: application/json\r\n";
  return status;
}

}  // namespace mql5
