// Verification mail: the settings read when the service loads, the message, one send over SMTP
// (libcurl, TLS required: from the first byte with SMTP_SECURITY "ssl", else STARTTLS), and the
// queue one mail thread works through. A send that fails calls the job's failure step, which
// undoes what the registration stored.
#pragma once

#include "service/core/config.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace torvik::service::accounts {

inline constexpr std::size_t kMailQueueCapacity = 256;
inline constexpr long kSmtpTimeoutSeconds = 15;
inline constexpr const char* kMailSubject = "Verify your TORVIK Quarn account";

struct MailSettings {
  std::string host;        // SMTP_HOST; empty: SMTP is not configured
  int port = 587;          // SMTP_PORT
  bool implicit_tls = false;  // SMTP_SECURITY "ssl"
  std::string user;        // SMTP_USER; empty: no login
  std::string password;    // SMTP_PASSWORD
  std::string from;        // SMTP_FROM, or no-reply at the public host
  std::string ca_file;     // TORVIK_CA_FILE; empty: the system's certificates
  long timeout_seconds = kSmtpTimeoutSeconds;

  bool configured() const { return !host.empty(); }
};

// The settings of `env`. An SMTP_PORT that is no port number, or a sender with a control
// character, leaves SMTP not configured.
MailSettings mail_settings(const Environment& env, const std::string& public_base_url);

// "no-reply@" and the host of the public address ("localhost" for an IP address).
std::string default_sender(const std::string& public_base_url);

struct MailMessage {
  std::string to;  // a normalised address that passed the shape test
  std::string subject;
  std::string body;
};

std::string verification_body(const std::string& code);

// A failed send: the step and the library's words, never a credential or the message.
class MailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends one message; throws MailError.
void send_mail(const MailSettings& settings, const MailMessage& message);

// Sends queued messages one after another on its own thread.
class MailQueue {
 public:
  using Sender = std::function<void(const MailMessage&)>;
  struct Job {
    MailMessage message;
    std::function<void(const std::string& error)> failed;
  };

  explicit MailQueue(Sender sender, std::size_t capacity = kMailQueueCapacity);
  // Finishes the message in flight; every message still queued gets its failure step.
  ~MailQueue();
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  // False when the queue is full (nothing queued then).
  bool submit(Job job);
  // Waits until every queued message has been sent or has failed (for tests and shutdown).
  void drain();

 private:
  void work();
  Sender sender_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  bool busy_ = false, stopping_ = false;
  std::thread thread_;
};

}  // namespace torvik::service::accounts
