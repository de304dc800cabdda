/*
 * Builds the SMTP settings and mail text, and runs the queue that feeds one worker thread. submit
 * adds a job under mutex_ and wakes work, which takes jobs in order and reports a failed send
 * through the job's failed step. drain waits on the same condition variable until the worker is
 * idle.
 */
#include "service/accounts/mail.hpp"

#include "service/core/text.hpp"

#include <arpa/inet.h>

namespace torvik::service::accounts {

std::string default_sender(const std::string& public_base_url) {
  std::string_view rest(public_base_url);
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  // The path and query go before the user part and port are looked for, so an @ or colon inside
  // them cannot be mistaken for either.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  // Brackets enclose an IPv6 address, whose own colons would otherwise be taken for the start of a
  // port.
  if (!rest.empty() && rest.front() == '[') {
    host = std::string(rest.substr(1, rest.find(']') - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  unsigned char bytes[16];
  if (host.empty() || inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
    host = "localhost";
  }
  return "no-reply@" + ascii_lower(host);
}

MailSettings mail_settings(const Environment& env, const std::string& public_base_url) {
  const auto value = [&env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  MailSettings s;
  s.host = std::string(trim(value("SMTP_HOST")));
  s.implicit_tls = ascii_lower(trim(value("SMTP_SECURITY"))) == "ssl";
  s.user = value("SMTP_USER");
  s.password = value("SMTP_PASSWORD");
  s.from = std::string(trim(value("SMTP_FROM")));
  if (s.from.empty()) s.from = default_sender(public_base_url);
  s.ca_file = value("TORVIK_CA_FILE");
  const std::string port = std::string(trim(value("SMTP_PORT")));
  if (!port.empty()) {
    std::size_t used = 0;
    int number = -1;
    try {
      number = std::stoi(port, &used);
    } catch (const std::exception&) {
    }
    // "587x" parses as 587 but uses 3 of 4 characters, so it is refused. A failed parse leaves -1.
    // Clearing the host makes configured() false; a blank port keeps 587.
    if (used != port.size() || number < 1 || number > 65535) {
      s.host.clear();
    } else {
      s.port = number;
    }
  }
  if (has_control_character(s.host) || has_control_character(s.from)) s.host.clear();
  return s;
}

std::string verification_body(const std::string& code) {
  return "Your TORVIK Quarn verification code is " + code + ". It expires in 15 minutes.";
}

// thread_ is the last member declared, so the mutex, queue and flags exist before work starts
// using them.
MailQueue::MailQueue(Sender sender, std::size_t capacity)
    : sender_(std::move(sender)), capacity_(capacity), thread_([this] { work(); }) {}

MailQueue::~MailQueue() {
  std::deque<Job> unsent;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Emptying the queue under the same lock as the flag keeps the worker from starting another
    // job. The failure steps run after the join, without the lock.
    unsent.swap(queue_);
  }
  changed_.notify_all();
  thread_.join();  // the message in flight ends within its time-outs
  for (auto& job : unsent) {
    try {
      if (job.failed) job.failed("the service stopped before the message was sent");
    } catch (...) {
    }
  }
}

bool MailQueue::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    // Only waiting jobs count; the one being sent has already left the queue.
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(job));
  }
  changed_.notify_all();
  return true;
}

void MailQueue::drain() {
  std::unique_lock lock(mutex_);
  // busy_ covers the job that has been popped but not yet finished.
  changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void MailQueue::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Waking with an empty queue means stopping_ is set.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    try {
      // Runs without the lock, so submit does not wait for a slow send.
      sender_(job.message);
    } catch (const std::exception& e) {
      // An exception leaving the thread's function would end the process, so a throwing failure
      // step is swallowed.
      try {
        if (job.failed) job.failed(e.what());
      } catch (...) {
      }
    } catch (...) {
      try {
        if (job.failed) job.failed("unknown failure");
      } catch (...) {
      }
    }
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }
}

}  // namespace torvik::service::accounts
