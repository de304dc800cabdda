/*
 * Parses the head of an HTTP/1.x request and decodes chunked bodies, refusing malformed input with
 * a status and a reason. The caller looks for the blank line with find_head_end, then gives the
 * complete head to parse_head, which splits it into lines, fills in the request fields and ends in
 * framing, where the body's length or coding is settled. For a chunked body, ChunkedDecoder::feed
 * takes the bytes in pieces of any size and keeps its place between calls. Limits are checked as
 * the bytes are read, and refused text goes into a reason only through shown_value.
 */
#include "service/web/request_head.hpp"

#include <algorithm>
#include <cstring>

namespace torvik::service::web {

namespace {

constexpr std::size_t kShownChars = 200;

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its string, so without the test of `c` a NUL byte
  // would count as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Field values: visible characters, blanks, tabs and bytes above ASCII; no other control.
bool is_field_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Changes ASCII letters only and does not depend on the process locale, unlike std::tolower.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Comma-separated list elements, trimmed, empty elements dropped.
std::vector<std::string_view> list_elements(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const auto comma = s.find(',');
    const auto element = trim_blanks(s.substr(0, comma));
    if (!element.empty()) out.push_back(element);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

HeadParse refused(int status, std::string reason) {
  HeadParse p;
  p.status = status;
  p.reason = std::move(reason);
  return p;
}

// Reads "name: value" (no blank before the colon); answers an empty name when malformed.
std::pair<std::string_view, std::string_view> field_line(std::string_view line) {
  const auto colon = line.find(':');
  // A token holds no blanks, so "Host : a" is malformed here, as is a line with an empty name. The
  // views returned point into `line` and last only as long as its bytes.
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return {};
  const auto value = trim_blanks(line.substr(colon + 1));
  for (char c : value) {
    if (!is_field_value_char(static_cast<unsigned char>(c))) return {};
  }
  return {line.substr(0, colon), value};
}

bool is_known_coding(std::string_view name) {
  for (const char* known : {"chunked", "compress", "deflate", "gzip", "x-compress", "x-gzip"}) {
    if (same_ci(name, known)) return true;
  }
  return false;
}

// The framing of the body from the Content-Length and Transfer-Encoding fields.
HeadParse framing(HeadParse p, const std::vector<std::string_view>& lengths, const std::vector<std::string_view>& codings) {
  RequestHead& h = p.head;
  // The two fields could give the body two different ends, so the request is refused instead of
  // preferring one.
  if (!lengths.empty() && !codings.empty()) return refused(400, "Content-Length together with Transfer-Encoding");
  if (!codings.empty()) {
    std::vector<std::string_view> names;
    for (auto value : codings) {
      for (auto element : list_elements(value)) names.push_back(trim_blanks(element.substr(0, element.find(';'))));
    }
    if (names.empty()) return refused(400, "Transfer-Encoding names no coding");
    // Unknown codings are looked for first, in a pass of their own, so they decide the status:
    // "gzip, chunked" gets 400 as known but not accepted, while "foo, chunked" gets 501.
    for (auto name : names) {
      if (!is_known_coding(name)) return refused(501, "Transfer coding \"" + shown_value(name) + "\" is not implemented");
    }
    for (auto name : names) {
      if (!same_ci(name, "chunked")) {
        return refused(400, "Transfer coding \"" + shown_value(name) + "\" is not accepted; only chunked is");
      }
    }
    if (names.size() > 1) return refused(400, "Transfer coding \"chunked\" named more than once");
    h.framing = BodyFraming::Chunked;
    return p;
  }
  std::string_view first;
  for (auto value : lengths) {
    if (value.find(',') != std::string_view::npos) {
      return refused(400, "Content-Length \"" + shown_value(value) + "\" is a list");
    }
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // The wording the dataset import has always answered with.
      return refused(400, "Invalid Content-Length header");
    }
    std::uint64_t n = 0;
    for (char c : value) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so `n` cannot overflow or pass the limit. With a limit of 99, n
      // = 9 and digit 9 give (99 - 9) / 10 = 9 and pass as 99, while n = 10 is refused before any
      // further digit.
      if (n > (kMaxBodyLength - digit) / 10) {
        return refused(400, "Content-Length \"" + shown_value(value) + "\" is too large");
      }
      n = n * 10 + digit;
    }
    // Repeated fields are accepted when their numbers agree, so "5" and "05" pass together.
    // `first` is empty only before the first value, because empty values were refused above.
    if (!first.empty() && n != h.content_length) {
      return refused(400, "Content-Length values \"" + shown_value(first) + "\" and \"" + shown_value(value) + "\" differ");
    }
    first = value;
    h.content_length = n;
    h.framing = BodyFraming::Length;
  }
  // With neither field present, `p` is returned with its framing untouched.
  return p;
}

}  // namespace

std::string shown_value(std::string_view value) {
  std::string out;
  std::size_t chars = 0;
  for (char ch : value) {
    // Tested before the next byte is added, so a value of exactly 200 bytes is shown whole and
    // only a longer one gets the ellipsis. The count is of input bytes; an escaped one takes four
    // characters, as a line feed becomes "\x0A".
    if (chars == kShownChars) return out + "\xE2\x80\xA6";  // …
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      static const char hex[] = "0123456789ABCDEF";
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
    ++chars;
  }
  return out;
}

std::size_t find_head_end(std::string_view bytes, std::size_t from) {
  // `from` is the number of bytes already searched. Going back 3 finds an end split between two
  // reads: if the first 40 bytes end in "\r\n\r", the search resumes at 37 and sees all four
  // bytes.
  const std::size_t start = from >= 3 ? from - 3 : 0;
  if (start >= bytes.size()) return 0;
  const auto at = bytes.find("\r\n\r\n", start);
  // Answers the offset just past the blank line, which is at least 4, so 0 can stand for "not
  // found yet".
  return at == std::string_view::npos ? 0 : at + 4;
}

HeadParse parse_head(std::string_view head) {
  if (head.size() > kMaxHeadBytes) return refused(431, "Request head longer than 65536 bytes");
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return refused(400, "Request head without its end");
  // Takes off the blank line's CRLF, so the loop meets only the request line and the field lines.
  // What is left still ends in LF, so the find in the loop always succeeds.
  head.remove_suffix(2);  // every line below ends with its own CRLF
  HeadParse p;
  RequestHead& h = p.head;
  std::vector<std::string_view> lengths, codings;
  std::size_t hosts = 0;
  bool first = true;
  while (!head.empty()) {
    const auto lf = head.find('\n');
    // The test for 0 must come first, as it keeps `lf - 1` from wrapping round.
    if (lf == 0 || head[lf - 1] != '\r') return refused(400, "A line of the request head ends in a bare LF");
    const auto line = head.substr(0, lf - 1);
    head.remove_prefix(lf + 1);
    if (line.find('\r') != std::string_view::npos) return refused(400, "A line of the request head holds a bare CR");
    if (first) {
      first = false;
      const auto sp1 = line.find(' ');
      const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      // Exactly two blanks are required, so a doubled blank or one inside the target is refused
      // instead of guessed at.
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return refused(400, "Malformed request line \"" + shown_value(line) + "\"");
      }
      const auto method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                 version = line.substr(sp2 + 1);
      if (!is_token(method)) return refused(400, "Malformed method \"" + shown_value(method) + "\"");
      // Origin form ("/path?query"), "*" or absolute form ("http://host/path").
      const bool form = !target.empty() && (target.front() == '/' || target == "*" ||
                                            same_ci(target.substr(0, 7), "http://") ||
                                            same_ci(target.substr(0, 8), "https://"));
      if (!form || !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
        return refused(400, "Malformed request target \"" + shown_value(target) + "\"");
      }
      if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' || version[5] > '9' ||
          version[6] != '.' || version[7] < '0' || version[7] > '9') {
        return refused(400, "Malformed HTTP version \"" + shown_value(version) + "\"");
      }
      // Accepts 1.0 and 1.1. Other well-formed versions, such as "HTTP/2.0" or "HTTP/1.2", get
      // 505, while a malformed one got 400 above.
      if (version[5] != '1' || version[7] > '1') {
        return refused(505, "HTTP version \"" + shown_value(version) + "\" is not supported");
      }
      h.method = std::string(method);
      h.target = std::string(target);
      h.minor_version = version[7] - '0';
      // Persistence is the default in 1.1 but not in 1.0; Connection fields below may change it.
      h.keep_alive = h.minor_version == 1;
      continue;
    }
    // A continuation of the previous line is refused rather than joined to it, so each field keeps
    // to one line.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      return refused(400, "A folded header line \"" + shown_value(line) + "\"");
    }
    // Tested before the field is stored, so a head may hold exactly kMaxHeaderFields of them.
    if (h.fields.size() == kMaxHeaderFields) return refused(431, "More than 100 header fields");
    const auto [name, value] = field_line(line);
    if (name.empty()) return refused(400, "Malformed header line \"" + shown_value(line) + "\"");
    // Collected as views into `head` and judged together at the end, since framing needs all
    // values of both fields, whatever their order.
    if (same_ci(name, "Content-Length")) lengths.push_back(value);
    if (same_ci(name, "Transfer-Encoding")) codings.push_back(value);
    if (same_ci(name, "Host") && ++hosts > 1) return refused(400, "More than one Host field");
    if (same_ci(name, "Connection")) {
      for (auto token : list_elements(value)) {
        if (same_ci(token, "close")) h.keep_alive = false;
        // In a 1.0 request the later token wins at this point: "close, keep-alive" leaves
        // keep_alive true until the pass after the loop sets it to false.
        if (same_ci(token, "keep-alive") && h.minor_version == 0) h.keep_alive = true;
      }
    }
    if (same_ci(name, "Expect") && same_ci(value, "100-continue")) h.expects_continue = true;
    h.fields.emplace_back(std::string(name), std::string(value));
  }
  if (first) return refused(400, "Request head without a request line");
  // "close" wins over "keep-alive" whatever their order.
  for (const auto& [name, value] : h.fields) {
    if (!same_ci(name, "Connection")) continue;
    for (auto token : list_elements(value)) {
      if (same_ci(token, "close")) h.keep_alive = false;
    }
  }
  return framing(std::move(p), lengths, codings);
}

// Failed is final: later calls to feed consume nothing. Callers may build the reason from a view
// of line_, because the string is complete before line_ is emptied here.
void ChunkedDecoder::fail(int status, std::string reason) {
  state_ = State::Failed;
  status_ = status;
  error_ = std::move(reason);
  line_.clear();
  line_.shrink_to_fit();
}

void ChunkedDecoder::size_line_complete() {
  // line_ ends in "\r\n": the size in hexadecimal digits, then optional extensions after ';'.
  if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return fail(400, "A chunk size line ends in a bare LF");
  std::string_view line(line_.data(), line_.size() - 2);
  if (line.find('\r') != std::string_view::npos) return fail(400, "A chunk size line holds a bare CR");
  std::size_t digits = 0;
  std::uint64_t size = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (digits < line.size() && hex(line[digits]) >= 0) {
    const auto digit = static_cast<std::uint64_t>(hex(line[digits]));
    // The same test before multiplying as for Content-Length, here in base 16: "1A" is read as 1 *
    // 16 + 10 = 26.
    if (size > (kMaxBodyLength - digit) / 16) return fail(400, "Chunk size \"" + shown_value(line) + "\" is too large");
    size = size * 16 + digit;
    ++digits;
  }
  const auto rest = trim_blanks(line.substr(digits));
  // Needs at least one digit, and then only blanks or an extension: "5;x=1" and "5 " pass, "5g"
  // does not. Extensions are checked for control characters and otherwise ignored.
  if (digits == 0 || (!rest.empty() && rest.front() != ';')) {
    return fail(400, "Malformed chunk size line \"" + shown_value(line) + "\"");
  }
  for (char c : rest) {
    if (!is_field_value_char(static_cast<unsigned char>(c))) {
      return fail(400, "Malformed chunk size line \"" + shown_value(line) + "\"");
    }
  }
  // `line` and `rest` point into line_ and must not be used after this.
  line_.clear();
  // Size 0 marks the last chunk, which has no data and no CRLF of its own, so the trailer follows
  // directly.
  if (size == 0) {
    state_ = State::Trailer;
  } else {
    remaining_ = size;
    state_ = State::Data;
  }
}

void ChunkedDecoder::trailer_line_complete() {
  if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return fail(400, "A trailer line ends in a bare LF");
  std::string_view line(line_.data(), line_.size() - 2);
  // The empty line ends the whole body. It arrives even when there are no trailer fields, as in
  // "0\r\n\r\n".
  if (line.empty()) {
    line_.clear();
    line_.shrink_to_fit();
    state_ = State::Done;
    return;
  }
  // Trailer fields must be well formed and are counted, but they are dropped, not handed to the
  // caller.
  if (line.find('\r') != std::string_view::npos || line.front() == ' ' || line.front() == '\t' ||
      field_line(line).first.empty()) {
    return fail(400, "Malformed trailer line \"" + shown_value(line) + "\"");
  }
  if (++trailer_fields_ > kMaxHeaderFields) return fail(431, "More than 100 trailer fields");
  line_.clear();
}

// Answers how many bytes of `in` were used; the caller passes the rest again. `data` is a view
// into `in`, so it must be consumed before that buffer changes. For "3\r\nabc\r\n0\r\n\r\n" the
// first call uses 6 bytes and yields "abc", and the second uses the other 7 and yields nothing.
// Empty data thus means neither the end nor a failure.
std::size_t ChunkedDecoder::feed(std::string_view in, std::string_view& data) {
  data = {};
  std::size_t used = 0;
  while (used < in.size()) {
    switch (state_) {
      case State::Done:
      // Bytes after the body's end stay unused, so the caller can tell them from the body.
      case State::Failed:
        return used;
      case State::Data: {
        // The minimum is taken in 64 bits, so a large remaining_ is not cut off where std::size_t
        // is narrower.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - used));
        data = in.substr(used, n);
        remaining_ -= n;
        total_ += n;
        used += n;
        if (remaining_ == 0) {
          state_ = State::DataEnd;
          data_end_seen_ = 0;
        }
        return used;  // one piece of data per call
      }
      case State::DataEnd: {
        // Goes byte by byte because the CR and LF may arrive in separate calls; data_end_seen_
        // remembers which one is due.
        const char want = data_end_seen_ == 0 ? '\r' : '\n';
        if (in[used] != want) {
          fail(400, "Chunk data longer than its size line");
          return used;
        }
        ++used;
        if (++data_end_seen_ == 2) state_ = State::SizeLine;
        break;
      }
      case State::SizeLine:
      case State::Trailer: {
        const auto rest = in.substr(used);
        const auto lf = rest.find('\n');
        // Takes up to and including the LF, or everything when none has come yet; line_ keeps the
        // partial line for the next call.
        const auto take = lf == std::string_view::npos ? rest.size() : lf + 1;
        const std::size_t limit = state_ == State::SizeLine ? kMaxChunkLine : kMaxHeadBytes;
        // Counts over all trailer lines, since line_ is emptied after each and its own size would
        // not bound the whole trailer.
        if (state_ == State::Trailer) trailer_bytes_ += take;
        // Checked before appending, so line_ does not grow past its limit even when the sender
        // never ends the line.
        if (line_.size() + take > limit || trailer_bytes_ > kMaxHeadBytes) {
          if (state_ == State::SizeLine) {
            fail(400, "Chunk size line longer than 4096 bytes");
          } else {
            fail(431, "Trailer longer than 65536 bytes");
          }
          return used;
        }
        line_.append(rest.substr(0, take));
        used += take;
        if (lf != std::string_view::npos) {
          if (state_ == State::SizeLine) {
            size_line_complete();
          } else {
            trailer_line_complete();
          }
        }
        break;
      }
    }
  }
  return used;
}

}  // namespace torvik::service::web
