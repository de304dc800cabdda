// Verification mail over SMTP against the test server: both TLS modes and login mechanisms
// deliver; every refused step, a stall, a server without STARTTLS and a certificate for another
// name fail with an error that names no credential. Then the queue's bound and failure step.
#include "service/accounts/mail.hpp"
#include "tests/support/smtp_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace torvik::service::accounts {
namespace {

using torvik::testing::SmtpOptions;
using torvik::testing::SmtpServer;

// Builds the client's settings from the server's own options, so both sides agree on TLS mode and
// login unless a test changes a field afterwards. The server must already exist, because its port
// and CA file are read from it.
MailSettings settings_for(const SmtpServer& server, const SmtpOptions& o) {
  MailSettings s;
  s.host = "127.0.0.1";
  s.port = server.port();
  s.implicit_tls = o.implicit_tls;
  s.user = o.user;
  s.password = o.password;
  // The display name matters: the envelope sender must come out as only the bracketed address,
  // while the From header keeps the whole text.
  s.from = "TORVIK Quarn <no-reply@quarn.example>";
  s.ca_file = server.ca_file().string();
  // Two seconds lets the stall cases run into the timeout well inside the ten seconds that the
  // failure test allows.
  s.timeout_seconds = 2;
  return s;
}

// The code has leading zeros, so a body that treated it as a number would lose them. The failure
// test also searches error texts for it.
const MailMessage kMessage{"ann@example.com", kMailSubject, verification_body("004217")};

TEST(SmtpMail, BothTlsModesAndLoginMechanismsDeliver) {
  struct Case {
    const char* name;
    SmtpOptions options;
    const char* mechanism;
  };
  const Case cases[] = {
      {"starttls-plain", {.implicit_tls = false, .mechanisms = {"PLAIN"}, .user = "mailer", .password = "s3cret pw"}, "PLAIN"},
      {"ssl-login", {.implicit_tls = true, .mechanisms = {"LOGIN"}, .user = "mailer", .password = "s3cret pw"}, "LOGIN"},
      {"starttls-no-login", {}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The directory is declared before the server that uses it, so it is destroyed after it. Each
    // case gets its own.
    torvik::testing::TempDir dir;
    SmtpServer server(k.options, dir.path());
    ASSERT_NO_THROW(send_mail(settings_for(server, k.options), kMessage));
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    const auto& m = messages[0];
    EXPECT_TRUE(m.tls);
    EXPECT_EQ(m.mechanism, k.mechanism);
    EXPECT_EQ(m.from, "<no-reply@quarn.example>");
    ASSERT_EQ(m.to.size(), 1u);
    EXPECT_EQ(m.to[0], "<ann@example.com>");
    // Each needle starts with a line break, so the header must begin its own line and cannot be
    // the very first line of the data.
    EXPECT_NE(m.data.find("\r\nSubject: Verify your TORVIK Quarn account\r\n"), std::string::npos);
    EXPECT_NE(m.data.find("\r\nFrom: TORVIK Quarn <no-reply@quarn.example>\r\n"), std::string::npos);
    EXPECT_NE(m.data.find("\r\nTo: ann@example.com\r\n"), std::string::npos);
    // The empty line in front ends the headers, which makes this text the start of the body.
    EXPECT_NE(m.data.find("\r\n\r\nYour TORVIK Quarn verification code is 004217. It expires in 15 minutes.\r\n"),
              std::string::npos);
  }
}

TEST(SmtpMail, EachFailureIsAnErrorWithoutCredentials) {
  struct Case {
    const char* name;
    SmtpOptions options;
    bool trust_server = true;
  };
  const SmtpOptions login{.user = "mailer", .password = "s3cret pw"};
  // Each change works on a copy of the login options, so one case cannot leak its refusal or stall
  // into the next.
  const auto with = [&](auto change) {
    SmtpOptions o = login;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"refused-ehlo", with([](SmtpOptions& o) { o.refuse = "EHLO"; })},
      {"refused-starttls", with([](SmtpOptions& o) { o.refuse = "STARTTLS"; })},
      {"refused-login", with([](SmtpOptions& o) { o.refuse = "AUTH"; })},
      {"wrong-password", with([](SmtpOptions& o) { o.password = "other"; })},
      {"refused-sender", with([](SmtpOptions& o) { o.refuse = "MAIL"; })},
      {"refused-recipient", with([](SmtpOptions& o) { o.refuse = "RCPT"; })},
      {"refused-data", with([](SmtpOptions& o) { o.refuse = "DATA"; })},
      {"refused-message", with([](SmtpOptions& o) { o.refuse = "MESSAGE"; })},
      {"stall-greeting", with([](SmtpOptions& o) { o.stall = "EHLO"; })},
      {"stall-message", with([](SmtpOptions& o) { o.stall = "MESSAGE"; })},
      {"no-starttls", with([](SmtpOptions& o) { o.offer_starttls = false; })},
      {"other-name", with([](SmtpOptions& o) { o.certificate_name = "mail.other.example"; })},
      {"other-name-ssl", with([](SmtpOptions& o) {
         // The name check has to hold in both TLS modes, so the wrong certificate name is repeated
         // with TLS from the first byte.
         o.implicit_tls = true;
         o.certificate_name = "mail.other.example";
       })},
      {"untrusted", login, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    torvik::testing::TempDir dir;
    SmtpServer server(k.options, dir.path());
    auto s = settings_for(server, k.options);
    s.password = "s3cret pw";  // what the client sends; "wrong-password" expects another
    // The path names a file that this test does not create, so the client has no CA file to check
    // the server's certificate against.
    if (!k.trust_server) s.ca_file = (dir.path() / "missing.pem").string();
    const auto start = std::chrono::steady_clock::now();
    try {
      send_mail(s, kMessage);
      // This records the failure without leaving the loop, so the remaining cases still run. An
      // exception of another type than MailError escapes the catch and fails the test.
      ADD_FAILURE() << "sent";
    } catch (const MailError& e) {
      // Only the part of the password before its space is searched for, so a text that quotes it
      // partly is caught too.
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("004217"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(server.messages().empty());
  }
}

TEST(MailQueue, AFullQueueRefusesAndAFailedSendRunsItsFailureStep) {
  // The gate's mutex, condition and flag come before the queue because its send function uses them
  // by reference and they must outlive it.
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> sent{0};
  MailQueue queue(
      [&](const MailMessage& m) {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
        // The throw comes before the counter, so a refused message is never counted as sent.
        if (m.to == "fail@x.io") throw MailError("refused by the server");
        ++sent;
      },
      3);
  std::vector<std::string> failures;
  const auto job = [&](const char* to) {
    return MailQueue::Job{MailMessage{to, "s", "b"}, [&failures, to](const std::string& error) {
                            failures.push_back(std::string(to) + ": " + error);
                          }};
  };
  ASSERT_TRUE(queue.submit(job("first@x.io")));  // taken by the thread at once, or queued
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(queue.submit(job("fail@x.io")));
  ASSERT_TRUE(queue.submit(job("b@x.io")));
  ASSERT_TRUE(queue.submit(job("c@x.io")));
  EXPECT_FALSE(queue.submit(job("d@x.io")));  // three waiting: full
  {
    // The flag changes under the mutex, so the thread cannot check it, miss the notification and
    // then sleep on.
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  // Draining comes before the checks because the failure step fills a plain vector that has no
  // lock. Of four accepted jobs three are sent and one fails; the refused fifth adds to neither.
  queue.drain();
  EXPECT_EQ(sent, 3);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "fail@x.io: refused by the server");
}

TEST(MailSettings, PortSecurityAndSender) {
  const std::string base = "https://quarn.example/app";
  EXPECT_EQ(default_sender(base), "no-reply@quarn.example");
  // A loopback address gives no usable mail domain, so "localhost" stands in; a named host loses
  // its port and is lowercased.
  EXPECT_EQ(default_sender("http://127.0.0.1:8765"), "no-reply@localhost");
  EXPECT_EQ(default_sender("http://[::1]:8765"), "no-reply@localhost");
  EXPECT_EQ(default_sender("https://Mail.Quarn.Example:8443"), "no-reply@mail.quarn.example");

  struct Case {
    Environment env;
    bool configured;
    int port;
    bool ssl;
  };
  // A port that is no number or is above 65535, a line break in the sender (which could add a
  // header) and an empty host each leave mail unconfigured. Port and TLS mode in those rows are
  // not compared.
  const Case cases[] = {
      {{{"SMTP_HOST", "mx.example"}}, true, 587, false},
      {{{"SMTP_HOST", "mx.example"}, {"SMTP_PORT", "465"}, {"SMTP_SECURITY", "SSL"}}, true, 465, true},
      {{{"SMTP_HOST", "mx.example"}, {"SMTP_SECURITY", "none"}}, true, 587, false},
      {{{"SMTP_HOST", "mx.example"}, {"SMTP_PORT", "smtp"}}, false, 587, false},
      {{{"SMTP_HOST", "mx.example"}, {"SMTP_PORT", "70000"}}, false, 587, false},
      {{{"SMTP_HOST", "mx.example"}, {"SMTP_FROM", "a@b.c\r\nBcc: x@y.z"}}, false, 587, false},
      {{{"SMTP_HOST", ""}}, false, 587, false},
      {{}, false, 587, false},
  };
  for (const auto& k : cases) {
    const auto s = mail_settings(k.env, base);
    EXPECT_EQ(s.configured(), k.configured);
    if (k.configured) {
      EXPECT_EQ(s.port, k.port);
      EXPECT_EQ(s.implicit_tls, k.ssl);
      EXPECT_EQ(s.from, "no-reply@quarn.example");
      EXPECT_EQ(s.timeout_seconds, 15);
    }
  }
}

}  // namespace
}  // namespace torvik::service::accounts
