/*
 * Performs one HTTP exchange through libcurl, trying the literal addresses of the host in turn.
 * Each attempt builds a Transfer, whose static callbacks libcurl calls during curl_easy_perform:
 * headers set the status and fire the head hook, body pieces go to the sink or into the reply, and
 * the progress callback watches the stop flag and the idle time. The callbacks only leave flags
 * and texts behind; once the transfer has ended, attempt() turns them into a reply, an exception
 * or a move to the next address.
 */
#include "service/assistant/loopback_http.hpp"

#include "service/core/curl_easy.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace torvik::service::assistant {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kPieceBytes = 65536;

// Holds references to the caller's request, sink and hook, so it must not outlive the call. A new
// one is made per attempt, which keeps the flags of a refused address out of the next.
struct Transfer {
  Transfer(const LoopbackRequest& r, const PieceSink& s, const HeadHook& h) : request(r), sink(s), on_head(h) {}
  const LoopbackRequest& request;
  const PieceSink& sink;
  const HeadHook& on_head;
  LoopbackReply reply;
  bool head_seen = false;
  bool aborted = false;  // by the hook, the sink or the stop flag
  std::optional<std::string> source_failure;
  Clock::time_point last_activity = Clock::now();
  bool timed_out = false;

  // Calls the hook at most once, whichever of the header callback, the body callback or the end of
  // attempt() gets here first.
  bool head() {
    if (head_seen) return true;
    head_seen = true;
    if (on_head && !on_head(reply.status)) {
      aborted = true;
      return false;
    }
    return true;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    t.last_activity = Clock::now();
    std::string_view line(data, n);
    // Each status line replaces the last, so an interim reply is overwritten: with 100 and then
    // 200, the blank line after 100 fails the test below and the hook sees just 200.
    if (const auto status = service::curl_status_of(line)) {
      t.reply.status = *status;
      return n;
    }
    if ((line == "\r\n" || line == "\n") && t.reply.status >= 200) {
      if (!t.head()) return 0;
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    t.last_activity = Clock::now();
    if (!t.head()) return 0;
    if (!t.sink) {
      t.reply.body.append(data, n);
      return n;
    }
    if (!t.sink(std::string_view(data, n))) {
      t.aborted = true;
      return 0;
    }
    return n;
  }

  static std::size_t on_read(char* out, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    // No exception may pass through libcurl's C code, so the text is kept, the transfer aborted,
    // and attempt() throws it again as a LoopbackError.
    try {
      const std::size_t n = t.request.body_source(out, size * count);
      t.last_activity = Clock::now();
      return n;
    } catch (const std::exception& e) {
      t.source_failure = e.what();
    } catch (...) {
      t.source_failure = "The request body could not be read";
    }
    return CURL_READFUNC_ABORT;
  }

  // libcurl calls this about once a second even when no data moves, which bounds how late a stop
  // is noticed. A non-zero answer aborts the transfer.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(self);
    if (t.request.stop && t.request.stop->load()) {
      t.aborted = true;
      return 1;
    }
    // Measures silence, not total time: any header, body piece or read of the request body
    // restarts the wait, so a long reply may run far beyond the time-out as long as data keeps
    // coming.
    if (Clock::now() - t.last_activity > t.request.timeout) {
      t.timed_out = true;
      return 1;
    }
    return 0;
  }
};

// One attempt against one literal address. Answers false when the connection was refused, so
// that the next address can be tried.
bool attempt(const BaseAddress& base, const std::string& literal, const LoopbackRequest& request,
             const PieceSink& sink, const HeadHook& on_head, bool last, LoopbackReply& out) {
  service::CurlEasy curl = service::curl_easy_start();
  if (!curl) throw LoopbackError("The HTTP client could not start");
  CURL* c = curl.get();
  Transfer t(request, sink, on_head);
  char errors[CURL_ERROR_SIZE] = {0};
  const std::string url = base.text + request.path;
  // Whatever host the address names, the connection goes to the literal address.
  const std::string connect_to = "::" + (literal.find(':') != std::string::npos ? "[" + literal + "]" : literal) + ":";
  const service::CurlList connect_list(curl_slist_append(nullptr, connect_to.c_str()));
  service::curl_common_setup(c, url, errors, "http,https", request.timeout,
                             {.on_header = &Transfer::on_header, .on_body = &Transfer::on_body,
                              .on_progress = &Transfer::on_progress, .self = &t});
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_list.get());
  // An empty proxy text, unlike an unset option, also overrides proxy variables in the
  // environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kPieceBytes);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  // No "Expect: 100-continue" pause before a body.
  const service::CurlList headers = service::curl_header_list(request.headers, {"Expect:"});
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // A streamed body takes precedence over a whole one when both are set.
  if (request.body_source) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_length));
  } else if (request.body) {
    // libcurl keeps this pointer without copying, so the request must stay unchanged during the
    // transfer. The size is given apart, so zero bytes in the body do not cut it short.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // Replaces just the method word; whether a body is sent was settled above.
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Restarts the idle clock so that the set-up does not count as waiting.
  t.last_activity = Clock::now();
  const CURLcode code = curl_easy_perform(c);
  // Nothing has reached the hook or sink when a connection fails, so the next address can start
  // afresh. For the last address the failure goes on to the throw below.
  if (code == CURLE_COULDNT_CONNECT && !last) return false;
  // These two come before the general check because libcurl reports both as an abort by a
  // callback, which would hide the real cause.
  if (t.source_failure) throw LoopbackError(*t.source_failure);
  if (t.timed_out) throw LoopbackError("The request timed out after " + service::duration_text(request.timeout));
  if (code != CURLE_OK && !t.aborted) throw LoopbackError(service::curl_failure_text(errors, code));
  // Covers a transfer in which neither callback saw the end of the head. The hook still gets its
  // call, but only after a success.
  if (!t.head_seen) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.reply.status = static_cast<int>(status);
    if (code == CURLE_OK) t.head();
  }
  out = std::move(t.reply);
  return true;
}

}  // namespace

LoopbackReply loopback_fetch(const BaseAddress& base, const LoopbackRequest& request, const PieceSink& sink,
                             const HeadHook& on_head) {
  const std::vector<std::string> literals =
      base.host == "localhost" ? std::vector<std::string>{"127.0.0.1", "::1"} : std::vector<std::string>{base.host};
  LoopbackReply reply;
  for (std::size_t i = 0; i < literals.size(); ++i) {
    // The last attempt either answers true or throws, so a refusal by every address ends as an
    // exception, not as an empty reply.
    if (attempt(base, literals[i], request, sink, on_head, i + 1 == literals.size(), reply)) return reply;
  }
  return reply;
}

}  // namespace torvik::service::assistant
