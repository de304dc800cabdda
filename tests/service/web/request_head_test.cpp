// The request head parser and the chunked decoder, apart from sockets: a table of framing cases
// and the decoder fed the same bytes in pieces of every size.
#include "service/web/request_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvik::service::web {
namespace {

// Each line in `fields` must bring its own CRLF; the one added last is the blank line that ends
// the head.
std::string head(const std::string& fields, const std::string& line = "POST /x HTTP/1.1") {
  return line + "\r\n" + fields + "\r\n";
}

// A head that is read is compared by framing and length. A refused one is compared by status and
// by a part of its reason, so that a refusal for another cause does not pass for the expected one.
TEST(RequestHead, FramingTable) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;               // 0: read
    BodyFraming framing;      // when read
    std::uint64_t length;     // when read with a length
    const char* reason_part;  // when refused
  };
  // Builds X-0 to X-100, which is 101 fields and one more than the parser takes. The lambda is
  // called on the spot so that the result can be const.
  const std::string many_fields = [] {
    std::string f;
    for (int i = 0; i < 101; ++i) f += "X-" + std::to_string(i) + ": v\r\n";
    return f;
  }();
  // Cutting where the last field begins leaves X-0 to X-99, exactly the 100 that are still
  // accepted.
  const std::string hundred_fields = many_fields.substr(0, many_fields.rfind("X-100"));
  // Several numbers sit on an edge. 184467440737095516160 is ten times 2^64, so arithmetic that
  // wraps at 64 bits would arrive at 0 and see an empty body. 4611686018427387904 is 2^62, the
  // largest length taken, and one more is refused. The row with a NUL passes its size of 10, since
  // a string made from the literal alone would end at the NUL. In the row with the long head the
  // value alone fills the limit, so the rest pushes it over.
  const Case cases[] = {
      {"no body", head("Host: a\r\n", "GET /x HTTP/1.1"), 0, BodyFraming::None, 0, ""},
      {"length", head("Content-Length: 12\r\n"), 0, BodyFraming::Length, 12, ""},
      {"length zero padded", head("Content-Length: 007\r\n"), 0, BodyFraming::Length, 7, ""},
      {"two equal lengths", head("Content-Length: 5\r\nContent-Length: 5\r\n"), 0, BodyFraming::Length, 5, ""},
      {"chunked", head("Transfer-Encoding: chunked\r\n"), 0, BodyFraming::Chunked, 0, ""},
      {"chunked any case", head("transfer-encoding: CHUNKED\r\n"), 0, BodyFraming::Chunked, 0, ""},
      {"length and coding", head("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400, {}, 0, "together"},
      {"coding and length", head("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), 400, {}, 0, "together"},
      {"differing lengths", head("Content-Length: 5\r\nContent-Length: 6\r\n"), 400, {}, 0, "differ"},
      {"length list", head("Content-Length: 5, 5\r\n"), 400, {}, 0, "is a list"},
      {"negative length", head("Content-Length: -1\r\n"), 400, {}, 0, "Invalid Content-Length header"},
      {"signed length", head("Content-Length: +5\r\n"), 400, {}, 0, "Invalid Content-Length header"},
      {"empty length", head("Content-Length: \r\n"), 400, {}, 0, "Invalid Content-Length header"},
      {"hex length", head("Content-Length: 0x10\r\n"), 400, {}, 0, "Invalid Content-Length header"},
      {"overflowing length", head("Content-Length: 99999999999999999999999\r\n"), 400, {}, 0, "too large"},
      {"length wrapping past 2^64", head("Content-Length: 184467440737095516160\r\n"), 400, {}, 0, "too large"},
      {"largest length", head("Content-Length: 4611686018427387904\r\n"), 0, BodyFraming::Length, kMaxBodyLength, ""},
      {"length past the largest", head("Content-Length: 4611686018427387905\r\n"), 400, {}, 0, "too large"},
      {"gzip", head("Transfer-Encoding: gzip\r\n"), 400, {}, 0, "\"gzip\" is not accepted"},
      {"gzip then chunked", head("Transfer-Encoding: gzip, chunked\r\n"), 400, {}, 0, "\"gzip\""},
      {"chunked not last", head("Transfer-Encoding: chunked, gzip\r\n"), 400, {}, 0, "\"gzip\""},
      {"chunked twice", head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400, {}, 0, "more than once"},
      {"unknown coding", head("Transfer-Encoding: brew\r\n"), 501, {}, 0, "\"brew\" is not implemented"},
      {"unknown before chunked", head("Transfer-Encoding: brew, chunked\r\n"), 501, {}, 0, "\"brew\""},
      {"empty coding", head("Transfer-Encoding: ,\r\n"), 400, {}, 0, "no coding"},
      {"100 fields", head(hundred_fields), 0, BodyFraming::None, 0, ""},
      {"101 fields", head(many_fields), 431, {}, 0, "More than 100"},
      {"head too long", head("X-Big: " + std::string(kMaxHeadBytes, 'a') + "\r\n"), 431, {}, 0, "longer than 65536"},
      {"bare LF line", "GET / HTTP/1.1\nHost: a\r\n\r\n", 400, {}, 0, "bare LF"},
      {"bare CR", head("X-A: a\rb\r\n"), 400, {}, 0, "bare CR"},
      {"folded line", head("X-A: a\r\n b\r\n"), 400, {}, 0, "folded"},
      {"blank before colon", head("Content-Length : 5\r\n"), 400, {}, 0, "Malformed header line"},
      {"no colon", head("Content-Length 5\r\n"), 400, {}, 0, "Malformed header line"},
      {"NUL in a value", head(std::string("X-A: a\0b\r\n", 10)), 400, {}, 0, "X-A: a\\x00b"},
      {"two hosts", head("Host: a\r\nHost: b\r\n"), 400, {}, 0, "Host"},
      {"no target", "GET HTTP/1.1\r\n\r\n", 400, {}, 0, "Malformed request line"},
      {"extra part", "GET / HTTP/1.1 x\r\n\r\n", 400, {}, 0, "Malformed request line"},
      {"two blanks", "GET  / HTTP/1.1\r\n\r\n", 400, {}, 0, "Malformed request line"},
      {"bad method", "GE(T / HTTP/1.1\r\n\r\n", 400, {}, 0, "Malformed method"},
      {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n", 0, BodyFraming::None, 0, ""},
      {"control in target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400, {}, 0, "Malformed request target \"/a\\x01\""},
      {"relative target", "GET api/health HTTP/1.1\r\n\r\n", 400, {}, 0, "Malformed request target"},
      {"absolute target", "GET http://h/api HTTP/1.1\r\n\r\n", 0, BodyFraming::None, 0, ""},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", 0, BodyFraming::None, 0, ""},
      {"version 2", "GET / HTTP/2.0\r\n\r\n", 505, {}, 0, "HTTP/2.0"},
      {"version 1.2", "GET / HTTP/1.2\r\n\r\n", 505, {}, 0, "HTTP/1.2"},
      {"version garbage", "GET / HTTQ/1.1\r\n\r\n", 400, {}, 0, "Malformed HTTP version"},
      {"no end", "GET / HTTP/1.1\r\n", 400, {}, 0, "without its end"},
      {"empty head", "\r\n\r\n", 400, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadParse p = parse_head(c.bytes);
    EXPECT_EQ(p.status, c.status) << p.reason;
    // Framing and length mean something only for a head that was read; the `{}` and 0 in the
    // refused rows are fillers and are not compared.
    if (c.status == 0) {
      EXPECT_EQ(p.head.framing, c.framing);
      EXPECT_EQ(p.head.content_length, c.length);
    } else {
      EXPECT_NE(p.reason.find(c.reason_part), std::string::npos) << p.reason;
    }
  }
}

TEST(RequestHead, RequestLineFieldsAndConnectionRules) {
  // The target has to come back as sent, with its percent escape and query untouched. Blanks and
  // tabs around a value are removed but the one inside stays, so " \t v w \t" becomes "v w", and a
  // field with nothing behind its colon is kept with an empty value.
  const HeadParse p = parse_head("OPTIONS /a%20b?q=1 HTTP/1.1\r\nHost: h:1\r\nX-Empty:\r\nX-Pad: \t v w \t\r\n\r\n");
  ASSERT_EQ(p.status, 0) << p.reason;
  EXPECT_EQ(p.head.method, "OPTIONS");
  EXPECT_EQ(p.head.target, "/a%20b?q=1");
  EXPECT_EQ(p.head.minor_version, 1);
  // A vector of pairs makes the order of arrival and the letter case of the names part of the
  // comparison.
  const std::vector<std::pair<std::string, std::string>> fields = {{"Host", "h:1"}, {"X-Empty", ""}, {"X-Pad", "v w"}};
  EXPECT_EQ(p.head.fields, fields);

  struct Case {
    const char* version;
    const char* fields;
    bool keep_alive;
    bool expects_continue;
  };
  // HTTP/1.1 keeps the connection unless told to close, and HTTP/1.0 closes unless told to keep
  // it. A `close` wins over a `keep-alive` wherever it stands, in one list or in a field of its
  // own, and the words are matched in any letter case.
  const Case cases[] = {
      {"HTTP/1.1", "", true, false},
      {"HTTP/1.1", "Connection: close\r\n", false, false},
      {"HTTP/1.1", "Connection: keep-alive, Close\r\n", false, false},
      {"HTTP/1.0", "", false, false},
      {"HTTP/1.0", "Connection: keep-alive\r\n", true, false},
      {"HTTP/1.0", "Connection: close\r\nConnection: keep-alive\r\n", false, false},
      {"HTTP/1.1", "Expect: 100-Continue\r\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.fields);
    const HeadParse q = parse_head(std::string("GET / ") + c.version + "\r\n" + c.fields + "\r\n");
    ASSERT_EQ(q.status, 0) << q.reason;
    EXPECT_EQ(q.head.keep_alive, c.keep_alive);
    EXPECT_EQ(q.head.expects_continue, c.expects_continue);
  }
}

TEST(RequestHead, HeadEndIsFoundAcrossPieces) {
  // The head takes 16 + 6 + 2 = 24 bytes of the 28, so its end is expected at the size minus the
  // four bytes of "body".
  const std::string bytes = "GET / HTTP/1.1\r\nA: b\r\n\r\nbody";
  // The blank line arriving a byte at a time is found wherever the previous search stopped.
  std::size_t scanned = 0, found = 0;
  // A result of 0 means that no end was found yet, so the loop stops at the first hit and `found`
  // keeps that value.
  for (std::size_t n = 1; n <= bytes.size() && found == 0; ++n) {
    found = find_head_end(std::string_view(bytes).substr(0, n), scanned);
    // The next search is told how much was already looked at. It still has to recognise a blank
    // line whose first bytes lie in that part, because just one new byte arrives each time.
    scanned = n;
  }
  EXPECT_EQ(found, bytes.size() - 4);
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r"), 0u);
  // A long value is cut after 200 characters and marked with an ellipsis, which is the three bytes
  // E2 80 A6 in UTF-8.
  EXPECT_EQ(shown_value(std::string(300, 'a')), std::string(200, 'a') + "\xE2\x80\xA6");
}

// The outcome of one decoder run. `used` counts consumed input including sizes and line ends, so
// it differs from the length of `body`, and it stays below the input length when another request
// follows.
struct Decoded {
  std::string body;
  std::size_t used = 0;
  int status = 0;  // 0: done; -1: still incomplete
  std::string error;
};

// Feeds `bytes` to a decoder in pieces of `piece` bytes.
Decoded decode(std::string_view bytes, std::size_t piece) {
  // The outer loop hands out pieces as a connection would deliver them, and the inner loop feeds
  // one piece until it is used up, because a single `feed` may take just a part of it.
  ChunkedDecoder d;
  Decoded out;
  std::size_t offset = 0;
  // Both loops stop as soon as the decoder is done or has failed; bytes behind the end belong to
  // the next request and must not be fed.
  while (offset < bytes.size() && !d.done() && !d.failed()) {
    std::string_view in = bytes.substr(offset, piece);
    while (!in.empty() && !d.done() && !d.failed()) {
      std::string_view data;
      // Each call has to use at least one byte, finish or fail, or the inner loop would not end.
      // `data` is a view, so its bytes are copied into `body` before the next call.
      const std::size_t used = d.feed(in, data);
      out.body.append(data);
      in.remove_prefix(used);
      out.used += used;
    }
    offset += piece;
  }
  // Neither done nor failed means that the input ran out in the middle of the body, which is
  // reported as -1.
  out.status = d.done() ? 0 : d.failed() ? d.status() : -1;
  out.error = d.error();
  // Holds wherever the run stopped, so also for incomplete and refused input: the decoder's own
  // count must match the data it handed out.
  EXPECT_EQ(d.body_bytes(), out.body.size());
  return out;
}

TEST(ChunkedBody, DecodesInPiecesOfEverySizeAndRefusesBadFraming) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0 done, -1 incomplete
    const char* body_or_reason;
    std::size_t used;  // when done: where the body ended
  };
  // `used` covers the framing too: the first row takes 3 + 7 + 3 + 8 + 3 + 2 = 26 bytes. Hex
  // 100000000000000000 is 2^68, which would wrap to 0 in 64 bits and look like the last chunk.
  // With a size of 5, "abc" and its line end are taken as the data, and the "0" then stands where
  // a line end is due; that is why data that is too short is also reported as longer than its
  // size.
  const Case cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 0, "hello world", 26},
      {"upper hex and extension", "A;name=v\r\n0123456789\r\n0\r\n\r\n", 0, "0123456789", 27},
      {"trailer fields", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-B: 2\r\n\r\n", 0, "abc", 31},
      {"next request left unused", "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n", 0, "a", 11},
      {"empty body", "0\r\n\r\n", 0, "", 5},
      {"incomplete", "5\r\nhel", -1, "hel", 0},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", 400, "longer than its size", 0},
      {"data shorter than its size", "5\r\nabc\r\n0\r\n\r\n", 400, "longer than its size", 0},
      {"no size", "\r\nabc\r\n", 400, "Malformed chunk size", 0},
      {"negative size", "-5\r\nabcde\r\n", 400, "Malformed chunk size", 0},
      {"size with junk", "5x\r\nabcde\r\n", 400, "Malformed chunk size", 0},
      {"overflowing size", "fffffffffffffffffff\r\n", 400, "too large", 0},
      {"size wrapping past 2^64", "100000000000000000\r\n", 400, "too large", 0},
      {"bare LF size line", "5\nhello\r\n", 400, "bare LF", 0},
      {"size line too long", "1;" + std::string(kMaxChunkLine, 'x') + "\r\n", 400, "longer than 4096", 0},
      {"malformed trailer", "0\r\nnot a field\r\n\r\n", 400, "Malformed trailer", 0},
  };
  for (const auto& c : cases) {
    // The small pieces break size lines, data and line ends at different places, while 1 << 20
    // exceeds every row and so delivers it in one go.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{1 << 20}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Decoded d = decode(c.bytes, piece);
      EXPECT_EQ(d.status, c.status) << d.error;
      // This takes in the incomplete row as well: the "hel" that did arrive must have been handed
      // on and not held back until its chunk is complete.
      if (c.status <= 0) {
        EXPECT_EQ(d.body, c.body_or_reason);
      }
      if (c.status == 0) {
        EXPECT_EQ(d.used, c.used);
      }
      if (c.status > 0) {
        EXPECT_NE(d.error.find(c.body_or_reason), std::string::npos) << d.error;
      }
    }
  }
}

}  // namespace
}  // namespace torvik::service::web
