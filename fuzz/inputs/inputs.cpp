/*
 * Feeds arbitrary bytes to the loaders and parsers and checks properties that must hold for any
 * input. An orderly refusal, such as an EngineError from a loader, is an accepted outcome; a
 * broken property is thrown as std::logic_error, which no handler here catches, so it reaches the
 * fuzzer as a crash. Most checks compare two routes to one result: streamed against whole-file
 * loading, a value against its reread text, or a body decoded at once against the same body in
 * pieces.
 */
#include "fuzz/inputs/inputs.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/json.hpp"
#include "engine/market/bar_loader.hpp"
#include "engine/market/resample.hpp"
#include "engine/market/tick_loader.hpp"
#include "service/accounts/accounts.hpp"
#include "service/accounts/set_cookie.hpp"
#include "service/web/request_head.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace torvik::fuzz {
namespace {

// The loaders read files: each input goes to one file per process, rewritten for every input.
std::filesystem::path input_file(std::string_view bytes, const char* name) {
  // The process id keeps fuzzers running side by side from overwriting each other's input.
  const auto path = std::filesystem::temp_directory_path() /
                    ("torvik-fuzz-" + std::to_string(::getpid()) + "-" + name + ".csv");
  // Truncation removes the tail of a longer earlier input. The stream is closed when the function
  // returns, so the bytes are written out before a loader opens the path.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Swallows just these two kinds of exception; a std::logic_error thrown inside `read` passes
// through.
template <class Read>
void refusals_allowed(Read&& read) {
  try {
    read();
  } catch (const EngineError&) {
  } catch (const std::filesystem::filesystem_error&) {
  }
}

using Loaded = std::pair<BarTable, DatasetInfo>;

// The load's refusal as text, or nothing when it loaded.
std::optional<std::string> refusal(const std::filesystem::path& path, market::ReadMode mode, std::optional<Loaded>& out) {
  // `out` stays empty when the load throws. The prefix keeps the two kinds of exception apart even
  // if their messages are equal.
  try {
    out = market::load_csv(path, {}, mode);
    return std::nullopt;
  } catch (const EngineError& e) {
    return std::string("engine error: ") + e.what();
  } catch (const std::filesystem::filesystem_error& e) {
    return std::string("file error: ") + e.what();
  }
}

// Compares bytes and not values, so a NaN equals an identical NaN while 0.0 and -0.0 differ. Empty
// vectors skip memcmp because their data() may be null.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Once both sides agree on has_value, testing `a` alone is enough before both are dereferenced.
bool same_bits(const std::optional<series::Series>& a, const std::optional<series::Series>& b) {
  return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

bool same_load(const Loaded& a, const Loaded& b) {
  const BarTable &x = a.first, &y = b.first;
  bool same = a.second == b.second && same_bits(x.datetime, y.datetime) && same_bits(x.open, y.open) &&
              same_bits(x.high, y.high) && same_bits(x.low, y.low) && same_bits(x.close, y.close) &&
              same_bits(x.volume, y.volume) && same_bits(x.spread, y.spread) && x.column_order == y.column_order &&
              x.extra.size() == y.extra.size();
  // Equal column counts are already part of `same`, so y.extra[k] is in range, and the loop stops
  // at the first difference.
  for (std::size_t k = 0; same && k < x.extra.size(); ++k) {
    const auto &c = x.extra[k], &d = y.extra[k];
    same = c.name == d.name && c.kind == d.kind && c.integers == d.integers && same_bits(c.reals, d.reals) &&
           c.texts == d.texts && c.text_missing == d.text_missing;
  }
  return same;
}

// The defaulted comparison covers all three members, so two runs must agree on the body, the bytes
// consumed and the outcome.
struct Decoded {
  std::string body;
  std::size_t used = 0;
  int status = -1;  // 0 done, -1 incomplete, else the failure's status
  bool operator==(const Decoded&) const = default;
};

// A chunked body fed to the decoder in pieces of `piece` bytes.
Decoded decode_chunked(std::string_view bytes, std::size_t piece) {
  // `piece` must be at least 1, or the outer loop would not advance.
  service::web::ChunkedDecoder d;
  Decoded out;
  for (std::size_t offset = 0; offset < bytes.size() && !d.done() && !d.failed(); offset += piece) {
    std::string_view in = bytes.substr(offset, piece);
    // feed may take less than it is offered, so the rest is offered again until the piece is used
    // up or the decoder stops.
    while (!in.empty() && !d.done() && !d.failed()) {
      std::string_view data;
      const std::size_t used = d.feed(in, data);
      // Removing chunk framing can only shrink the input, so more data than consumed bytes is an
      // error.
      if (used > in.size() || data.size() > used) throw std::logic_error("the decoder used more than it was given");
      out.body.append(data);
      out.used += used;
      in.remove_prefix(used);
    }
  }
  out.status = d.done() ? 0 : d.failed() ? d.status() : -1;
  if (d.body_bytes() != out.body.size()) throw std::logic_error("the decoder miscounts its body");
  return out;
}

}  // namespace

void bar_file(std::string_view bytes) {
  const auto path = input_file(bytes, "bars");
  // The streamed loader and the whole-file loader agree on every input.
  std::optional<Loaded> streamed, whole;
  const auto streamed_refusal = refusal(path, market::ReadMode::Auto, streamed);
  const auto whole_refusal = refusal(path, market::ReadMode::Whole, whole);
  // Refusals must match in kind and wording. If they match and `streamed` holds a value, neither
  // load refused, so dereferencing `whole` is valid.
  if (streamed_refusal != whole_refusal || (streamed && !same_load(*streamed, *whole))) {
    throw std::logic_error("the streamed and the whole-file loads differ: " + streamed_refusal.value_or("loaded") +
                           " / " + whole_refusal.value_or("loaded"));
  }
  refusals_allowed([&] {
    const BarTable bars = market::load_csv(path).first;
    for (const char* timeframe : {"M5", "H1", "H4"}) {
      // Each timeframe has its own guard, so a refusal for M5 does not skip H1 and H4.
      refusals_allowed([&] { market::resample_ohlc(bars, timeframe); });
    }
  });
  std::filesystem::remove(path);
}

void tick_file(std::string_view bytes) {
  const auto path = input_file(bytes, "ticks");
  refusals_allowed([&] { market::load_tick_csv(path); });
  std::filesystem::remove(path);
}

void json_text(std::string_view text) {
  // An EngineError from any step in here ends the input quietly; what counts as a failure is a
  // reread value that differs.
  refusals_allowed([&] {
    const json::Json value = json::parse(text);
    // Whatever reads, writes and reads back as the same value.
    const json::Json again = json::parse(json::dumps(value));
    if (!json::strictly_equal(value, again)) throw std::logic_error("text form does not read back: " + json::dumps(value));
    json::canonical_text(value);
  });
}

void http_request(std::string_view bytes) {
  namespace web = service::web;
  // The end of the head is found the same whether the bytes come at once or one by one.
  const std::size_t end = web::find_head_end(bytes);
  std::size_t scanned = 0, found = 0;
  // The prefix grows by one byte per round, and `scanned` passes on the length already searched.
  // The cap keeps a large input from being rescanned far beyond the head limit.
  for (std::size_t n = 1; n <= std::min(bytes.size(), web::kMaxHeadBytes + 8) && found == 0; ++n) {
    found = web::find_head_end(bytes.substr(0, n), scanned);
    scanned = n;
  }
  // found may stay 0 when the cap is reached before the head's end, so that case is not compared.
  if (found != 0 && found != end) throw std::logic_error("the head's end depends on how its bytes arrive");
  const web::HeadParse parsed = web::parse_head(end == 0 ? bytes : bytes.substr(0, end));
  if (parsed.status == 0) {
    if (parsed.head.fields.size() > web::kMaxHeaderFields) throw std::logic_error("more header fields than allowed");
    if (parsed.head.method.empty() || parsed.head.target.empty()) throw std::logic_error("a head without its request line");
  } else if (parsed.status != 400 && parsed.status != 431 && parsed.status != 501 && parsed.status != 505) {
    throw std::logic_error("a refusal with status " + std::to_string(parsed.status));
  }
  // The rest as a chunked body (or, without a head, all of it): the same in any pieces.
  const std::string_view body = end == 0 ? bytes : bytes.substr(end);
  // One more than the size offers the body in a single piece and stays positive for an empty body.
  const Decoded whole = decode_chunked(body, body.size() + 1);
  // Gives a size from 1 to 13 taken from the input itself: a first byte 'G' (71) gives 1 + 71 % 13
  // = 7. Without the cast, a signed byte of -1 would give 0 and the decoding loop would not
  // advance.
  const std::size_t piece = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 13;
  if (!(decode_chunked(body, piece) == whole) || !(decode_chunked(body, 1) == whole)) {
    throw std::logic_error("the chunked body decodes differently in pieces");
  }
  if (whole.used > body.size()) throw std::logic_error("the decoder used more than the body");
}

void set_cookie_headers(std::string_view bytes) {
  namespace accounts = service::accounts;
  std::vector<std::string> headers;
  // Including the end position adds an empty last header after a final line feed, and one empty
  // header for empty input.
  for (std::size_t at = 0; at <= bytes.size();) {
    const auto end = std::min(bytes.find('\n', at), bytes.size());
    headers.emplace_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  // What each header sets, and the order and last values the kept text must show.
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& header : headers) {
    const auto cookie = accounts::parse_set_cookie(header);
    // An unparsable header adds nothing to the expected text, so session_cookie_text must ignore
    // it too.
    if (!cookie) continue;
    if (cookie->name.empty()) throw std::logic_error("a cookie without a name");
    // Runs before the name filter below, so cookies that are not kept are checked as well.
    for (unsigned char c : cookie->name + cookie->value) {
      if (c <= 0x20 || c >= 0x7f || c == ';' || c == ',' || c == '"' || c == '\\') {
        throw std::logic_error("a cookie holding a character a Cookie header cannot carry");
      }
    }
    if (cookie->name != accounts::kSessionCookie && cookie->name != accounts::kCsrfCookie) continue;
    bool seen = false;
    // A repeated name keeps its first position and takes the latest value: session=a, csrf=b,
    // session=c is expected as session=c, then csrf=b.
    for (auto& e : expected) {
      if (e.first == cookie->name) {
        e.second = cookie->value;
        seen = true;
      }
    }
    if (!seen) expected.emplace_back(cookie->name, cookie->value);
  }
  std::string text;
  for (const auto& [name, value] : expected) text += (text.empty() ? "" : "; ") + name + "=" + value;
  // With no kept cookie the expected text is empty, and session_cookie_text must return exactly
  // that.
  if (accounts::session_cookie_text(headers) != text) throw std::logic_error("the kept cookie text differs");
  for (const auto& [name, value] : expected) {
    if (accounts::cookie_value(text, name) != value) throw std::logic_error("a kept cookie reads back differently");
  }
}

}  // namespace torvik::fuzz
