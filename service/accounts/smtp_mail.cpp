// One message over SMTP with libcurl: TLS always (implicit or STARTTLS, certificates checked),
// login only with a user name, each step bounded by the time-out.
#include "service/accounts/mail.hpp"

#include <curl/curl.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>

namespace torvik::service::accounts {

namespace {

// The message and how much of it has been handed over. libcurl keeps a bare pointer to it, so it
// must live until the transfer ends.
struct Upload {
  std::string text;
  std::size_t sent = 0;
};

// libcurl calls this until it returns 0, which marks the end of the message. With 40,000 bytes and
// a buffer of 16,384 it returns 16,384, 16,384, 7,232 and then 0.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->text.size() - upload->sent);
  std::memcpy(buffer, upload->text.data() + upload->sent, n);
  upload->sent += n;
  return n;
}

// The address inside "Name <address>", or the text itself.
std::string envelope_address(const std::string& from) {
  // Searching from the right skips brackets in the display name: "A <b> <c>" gives "c".
  const auto open = from.rfind('<');
  const auto close = from.rfind('>');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    return from.substr(open + 1, close - open - 1);
  }
  return from;
}

// The fixed +0000 is right because gmtime_r yields UTC. Day and month names are English only while
// the process keeps the "C" locale.
std::string date_header() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &parts);
  return text;
}

// Lines end in CRLF as mail requires, and the empty line is what separates the headers from the
// body.
std::string message_text(const MailSettings& s, const MailMessage& m) {
  std::string out;
  out += "Date: " + date_header() + "\r\n";
  out += "From: " + s.from + "\r\n";
  out += "To: " + m.to + "\r\n";
  out += "Subject: " + m.subject + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n";
  out += "\r\n";
  out += m.body + "\r\n";
  return out;
}

// Once per process. A server that drops the connection must not end the process: the TLS
// library writes with plain write(), and libcurl leaves SIGPIPE alone under CURLOPT_NOSIGNAL.
void global_init() {
  // A function-local static is initialised once even when threads race here. The result is kept,
  // so after a failed start each later call throws as well.
  static const CURLcode code = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return curl_global_init(CURL_GLOBAL_DEFAULT);
  }();
  if (code != CURLE_OK) throw MailError("the mail library could not start");
}

}  // namespace

// Sends one message and blocks until the transfer is over. Failures it detects are thrown as
// MailError, and a normal return means libcurl reported success.
void send_mail(const MailSettings& s, const MailMessage& m) {
  if (!s.configured()) throw MailError("SMTP is not configured");
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw MailError("the mail library could not make a connection handle");
  CURL* h = curl.get();
  // An IPv6 address needs brackets so its colons are not taken for the port: "::1" with port 587
  // becomes "[::1]:587".
  const std::string host = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
  const std::string url = std::string(s.implicit_tls ? "smtps://" : "smtp://") + host + ":" + std::to_string(s.port);
  // The envelope takes the bare address, while the From header in the message keeps the display
  // name.
  const std::string from = "<" + envelope_address(s.from) + ">";
  const std::string to = "<" + m.to + ">";
  Upload upload{message_text(s, m)};
  // libcurl does not copy this list, so it must stay alive until curl_easy_perform has returned.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients(curl_slist_append(nullptr, to.c_str()),
                                                                          curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host being contacted.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, s.timeout_seconds);
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, s.timeout_seconds);
  // Gives up when less than one byte per second moves for the whole time-out. A slow transfer that
  // keeps moving may take longer in total.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, s.timeout_seconds);
  if (!s.user.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, s.password.c_str());
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // The buffer was zeroed, so an empty first byte means libcurl left no details and the general
    // text for the code is used.
    throw MailError("sending through " + s.host + ":" + std::to_string(s.port) + " failed: " +
                    (error[0] ? std::string(error) : std::string(curl_easy_strerror(code))));
  }
}

}  // namespace torvik::service::accounts
