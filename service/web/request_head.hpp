// The HTTP/1.1 request head and body framing as the server reads them, apart from any socket:
// where a head ends, its request line and header fields, how its body is framed, and the decoder
// of chunked bodies. Everything here is a function of the bytes given, so it is tested from
// tables and fuzzed; the server (server.hpp) only moves bytes.
//
// What a head is refused for, with the status the server answers before closing the connection:
//   431  a head longer than kMaxHeadBytes or with more than kMaxHeaderFields fields
//   400  a malformed request line or field line, a bare CR or LF, a folded line, two Host fields;
//        Content-Length together with Transfer-Encoding, two differing Content-Length values, a
//        list, a length that is not a plain number of digits or overflows; a transfer coding other
//        than chunked, chunked twice or not last
//   501  a transfer coding this server does not know
//   505  an HTTP version other than 1.0 and 1.1
// Any method token is read: which methods a path takes is the router's answer (405).
//
//   const std::size_t end = find_head_end(buffer);          // 0 while the head is incomplete
//   HeadParse parsed = parse_head(std::string_view(buffer).substr(0, end));
//   if (parsed.status != 0) { /* answer parsed.status with parsed.reason, close */ }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik::service::web {

inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;  // request line, fields and blank line
inline constexpr std::size_t kMaxHeaderFields = 100;
inline constexpr std::size_t kMaxChunkLine = 4096;  // a chunk's size line with its extensions
inline constexpr std::uint64_t kMaxBodyLength = std::uint64_t{1} << 62;

enum class BodyFraming { None, Length, Chunked };

struct RequestHead {
  std::string method;
  std::string target;  // as sent
  int minor_version = 1;  // HTTP/1.<minor_version>
  std::vector<std::pair<std::string, std::string>> fields;  // in order, values without outer blanks
  BodyFraming framing = BodyFraming::None;
  std::uint64_t content_length = 0;  // with BodyFraming::Length
  bool keep_alive = true;            // by the version and the Connection field
  bool expects_continue = false;     // "Expect: 100-continue"
};

struct HeadParse {
  RequestHead head;
  int status = 0;      // 0: the head was read; otherwise the status of its refusal
  std::string reason;  // the refusal, showing the offending text
};

// The size of the head at the front of `bytes` through its blank line ("\r\n\r\n"), or 0 while
// the blank line has not arrived. `from` skips bytes already searched (pass the earlier size).
std::size_t find_head_end(std::string_view bytes, std::size_t from = 0);

// Reads a complete head (as delimited by find_head_end, or any text: a missing blank line is a
// malformed head).
HeadParse parse_head(std::string_view head);

// At most 200 characters of an offending value, then "…"; bytes that are not printable ASCII
// written as \xNN.
std::string shown_value(std::string_view value);

// Decodes a chunked body from pieces of any size as they arrive:
//   ChunkedDecoder body;
//   while (!body.done() && !body.failed()) {
//     std::string_view data;
//     const std::size_t used = body.feed(piece, data);  // data: body bytes within piece
//     piece.remove_prefix(used);                         // read more when piece is empty
//   }
// Bytes after the last chunk and its trailer are left unused (the next request's).
class ChunkedDecoder {
 public:
  // Uses bytes from the front of `in` and answers how many; `data` is set to the body bytes among
  // them (a part of `in`, possibly empty). Stops after each piece of body data, at the end of the
  // body and at a failure; otherwise uses all of `in`.
  std::size_t feed(std::string_view in, std::string_view& data);
  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  int status() const { return status_; }  // of a failure: 400, or 431 for an oversized trailer
  const std::string& error() const { return error_; }
  std::uint64_t body_bytes() const { return total_; }

 private:
  enum class State { SizeLine, Data, DataEnd, Trailer, Done, Failed };
  void fail(int status, std::string reason);
  void size_line_complete();
  void trailer_line_complete();

  State state_ = State::SizeLine;
  std::string line_;  // the line being read (size line or trailer line), with its CR
  std::uint64_t remaining_ = 0;  // of the current chunk's data
  std::uint64_t total_ = 0;
  std::size_t data_end_seen_ = 0;  // of the CRLF after a chunk's data
  std::size_t trailer_fields_ = 0;
  std::size_t trailer_bytes_ = 0;
  int status_ = 0;
  std::string error_;
};

}  // namespace torvik::service::web
