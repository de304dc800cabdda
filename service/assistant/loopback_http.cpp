#include "service/assistant/loopback_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace torvik::service::assistant {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kPieceBytes = 65536;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
    if (line.rfind("HTTP/", 0) == 0) {
      const auto sp = line.find(' ');
      t.reply.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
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

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(self);
    if (t.request.stop && t.request.stop->load()) {
      t.aborted = true;
      return 1;
    }
    if (Clock::now() - t.last_activity > t.request.timeout) {
      t.timed_out = true;
      return 1;
    }
    return 0;
  }
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string seconds_text(std::chrono::milliseconds ms) {
  return ms.count() % 1000 == 0 ? std::to_string(ms.count() / 1000) + " s" : std::to_string(ms.count()) + " ms";
}

// One attempt against one literal address. Answers false when the connection was refused, so
// that the next address can be tried.
bool attempt(const BaseAddress& base, const std::string& literal, const LoopbackRequest& request,
             const PieceSink& sink, const HeadHook& on_head, bool last, LoopbackReply& out) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw LoopbackError("The HTTP client could not start");
  CURL* c = curl.get();
  Transfer t(request, sink, on_head);
  char errors[CURL_ERROR_SIZE] = {0};
  const std::string url = base.text + request.path;
  // Whatever host the address names, the connection goes to the literal address.
  const std::string connect_to = "::" + (literal.find(':') != std::string::npos ? "[" + literal + "]" : literal) + ":";
  curl_slist* connect_list = curl_slist_append(nullptr, connect_to.c_str());
  std::unique_ptr<curl_slist, SlistDeleter> connect_guard(connect_list);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_list);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kPieceBytes);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  if (const char* ca_file = std::getenv("TORVIK_CA_FILE"); ca_file && *ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // No "Expect: 100-continue" pause before a body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.body_source) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_length));
  } else if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  t.last_activity = Clock::now();
  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_COULDNT_CONNECT && !last) return false;
  if (t.source_failure) throw LoopbackError(*t.source_failure);
  if (t.timed_out) throw LoopbackError("The request timed out after " + seconds_text(request.timeout));
  if (code != CURLE_OK && !t.aborted) {
    std::string message = errors[0] ? std::string(errors) : curl_easy_strerror(code);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    throw LoopbackError(message);
  }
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
  global_init();
  const std::vector<std::string> literals =
      base.host == "localhost" ? std::vector<std::string>{"127.0.0.1", "::1"} : std::vector<std::string>{base.host};
  LoopbackReply reply;
  for (std::size_t i = 0; i < literals.size(); ++i) {
    if (attempt(base, literals[i], request, sink, on_head, i + 1 == literals.size(), reply)) return reply;
  }
  return reply;
}

}  // namespace torvik::service::assistant
