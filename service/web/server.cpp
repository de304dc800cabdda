#include "service/web/server.hpp"

#include "service/web/layers.hpp"
#include "service/web/request_head.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace torvik::service::web {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kReadPiece = 16 * 1024;
// A body the handler left unread is read and dropped up to this size, so the reply reaches a
// client still sending and the connection stays usable; a larger one closes the connection.
constexpr std::uint64_t kUnreadBodyDrain = 4 << 20;
// A connection closed with a refusal: its input is read and dropped this long, so the client
// gets the reply instead of a reset.
constexpr auto kLingerTime = 2s;
constexpr auto kSweepInterval = 50ms;
constexpr auto kWaitSlice = 100ms;  // waits are cut in slices to notice a stop
constexpr std::size_t kSmallReply = 64 * 1024;  // sent with its head in one write
constexpr int kListenBacklog = 1024;

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return status < 300 ? "OK" : status < 400 ? "Redirect" : status < 500 ? "Client Error" : "Server Error";
  }
}

bool allows_body(int status) { return status >= 200 && status != 204 && status != 304; }

std::vector<std::pair<std::string, std::string>> parse_query(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    auto part = std::string_view(text).substr(start, end - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      out.emplace_back(percent_decode(part.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1), true));
    }
    start = end + 1;
  }
  return out;
}

// The path and query of a target in origin form ("/a?b") or absolute form ("http://host/a?b").
std::string_view origin_part(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return target;
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;
  const auto slash = target.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
}

std::string peer_text(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, text, sizeof text);
  }
  return text;
}

std::string hex_size(std::size_t n) {
  char text[32];
  const int len = std::snprintf(text, sizeof text, "%zx", n);
  return std::string(text, static_cast<std::size_t>(len));
}

// Waits for `events` on fd until `deadline`, in slices that notice `stopping`. Answers the
// events seen, 0 at the deadline or the stop.
short wait_for(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stopping) {
  for (;;) {
    if (stopping.load()) return 0;
    const auto now = Clock::now();
    if (now >= deadline) return 0;
    const auto slice = std::min<Clock::duration>(deadline - now, kWaitSlice);
    pollfd p{fd, events, 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1;
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return p.revents;
    if (n < 0 && errno != EINTR) return POLLERR;
  }
}

}  // namespace

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

struct HttpServer::Impl {
  // A client connection: the reading thread owns it while it waits for a head, a request thread
  // while its request runs.
  struct Connection {
    int fd = -1;
    std::string peer;
    std::string buffer;       // read and not yet used: a head, or the start of a body
    std::size_t scanned = 0;  // of buffer searched for the end of the head
    Clock::time_point head_deadline;
    Clock::time_point idle_deadline;  // of a kept-alive connection before its next request starts
    bool awaiting_request = false;    // kept alive, no byte of the next request yet
    bool lingering = false;
    bool peer_closed = false;  // the client has sent its last byte
  };
  using ConnectionPtr = std::unique_ptr<Connection>;

  struct Job {
    ConnectionPtr connection;
    RequestHead head;
  };

  // Jobs for a group of request threads.
  struct Lane {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;
    std::vector<std::thread> threads;
    std::size_t idle = 0;  // threads waiting for a job
  };

  App& app;
  ServerOptions options;
  std::atomic<bool> stopping{false};
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  int port = 0;
  bool bound = false;
  bool started = false;
  std::thread reader;
  std::mutex stopped_mutex;
  std::condition_variable stopped_changed;
  bool stopped = false;

  Lane work;
  Lane probe;

  std::mutex peers_mutex;
  std::unordered_map<std::string, std::size_t> peers;  // open connections per client address

  std::mutex returned_mutex;
  std::vector<ConnectionPtr> returned;  // kept-alive connections back from the request threads

  // The reading thread's own.
  std::unordered_map<Connection*, ConnectionPtr> watched;
  bool listening_paused = false;
  Clock::time_point listen_resume;

  // The reply field that tells a client how long a kept-alive connection waits, so that it
  // closes an idle connection before this side does rather than send a request the close crosses.
  const std::string keep_alive_field;

  Impl(App& a, ServerOptions o)
      : app(a),
        options(std::move(o)),
        keep_alive_field("Keep-Alive: timeout=" + std::to_string(options.keep_alive_seconds) + "\r\n") {}

  ~Impl() {
    for (int fd : {listen_fd, epoll_fd, wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void close_connection(ConnectionPtr c) {
    if (!c) return;
    ::close(c->fd);
    std::lock_guard lock(peers_mutex);
    if (auto it = peers.find(c->peer); it != peers.end() && --it->second == 0) peers.erase(it);
  }

  // ---- the reading thread ----

  void watch(ConnectionPtr c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = c.get();
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->fd, &ev) != 0) return close_connection(std::move(c));
    Connection* raw = c.get();
    watched.emplace(raw, std::move(c));
    if (!raw->buffer.empty()) dispatch(raw);
  }

  ConnectionPtr unwatch(Connection* c) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    auto it = watched.find(c);
    if (it == watched.end()) return nullptr;
    ConnectionPtr owned = std::move(it->second);
    watched.erase(it);
    return owned;
  }

  void accept_all() {
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // No descriptor left: stop accepting for a moment rather than spin on the backlog.
          epoll_event ev{};
          ev.data.ptr = nullptr;
          ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
          listening_paused = true;
          listen_resume = Clock::now() + 100ms;
        }
        return;
      }
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      c->peer = peer_text(addr);
      {
        std::lock_guard lock(peers_mutex);
        if (peers[c->peer] >= options.max_connections_per_peer) {
          ::close(fd);
          continue;
        }
        ++peers[c->peer];
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // small replies and stream frames go out at once
      c->head_deadline = Clock::now() + std::chrono::seconds(options.head_timeout_seconds);
      watch(std::move(c));
    }
  }

  void readable(Connection* c) {
    char piece[kReadPiece];
    if (c->lingering) {
      for (;;) {
        const ssize_t n = ::read(c->fd, piece, sizeof piece);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        return close_connection(unwatch(c));
      }
    }
    for (;;) {
      const ssize_t n = ::read(c->fd, piece, sizeof piece);
      if (n > 0) {
        c->buffer.append(piece, static_cast<std::size_t>(n));
        c->awaiting_request = false;
        // Stop at the end of the head (what follows is the body, read by the request thread) and
        // at the most a head may take.
        if (find_head_end(c->buffer, c->scanned) != 0 || c->buffer.size() > kMaxHeadBytes) break;
        c->scanned = c->buffer.size();
        continue;
      }
      if (n == 0) {
        c->peer_closed = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return close_connection(unwatch(c));
    }
    dispatch(c);
  }

  // Hands a complete head to its lane, answers a refused one, or waits for more.
  void dispatch(Connection* c) {
    const std::size_t end = find_head_end(c->buffer, c->scanned);
    if (end == 0) {
      c->scanned = c->buffer.size();
      if (c->buffer.size() > kMaxHeadBytes) return refuse(c, 431, "Request head longer than 65536 bytes");
      if (c->peer_closed) close_connection(unwatch(c));
      return;
    }
    HeadParse parsed = parse_head(std::string_view(c->buffer).substr(0, end));
    if (parsed.status != 0) return refuse(c, parsed.status, parsed.reason);
    c->buffer.erase(0, end);
    c->scanned = 0;
    ConnectionPtr owned = unwatch(c);
    if (!owned) return;
    const std::string_view path = origin_part(parsed.head.target);
    const bool is_probe = (parsed.head.method == "GET" || parsed.head.method == "HEAD") &&
                          path.substr(0, path.find('?')) == kProbePath;
    // The probe goes to the request threads while one of them waits for work, to its own
    // thread only when they are all taken.
    bool to_work = !is_probe;
    if (is_probe) {
      std::lock_guard lock(work.mutex);
      to_work = work.idle > work.jobs.size();
    }
    Lane& lane = to_work ? work : probe;
    {
      std::lock_guard lock(lane.mutex);
      lane.jobs.push_back(Job{std::move(owned), std::move(parsed.head)});
    }
    lane.changed.notify_one();
  }

  // Answers a refused head and closes the connection, reading what still comes for a moment.
  void refuse(Connection* c, int status, const std::string& reason) {
    Response r = detail_response(status, reason);
    apply_security_headers(r.headers, app.config().PRODUCTION);
    const std::string bytes = reply_head(r, r.body.size(), Keep::Close, Delimit::Length) + r.body;
    (void)!::send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string().swap(c->buffer);
    if (c->peer_closed) return close_connection(unwatch(c));
    ::shutdown(c->fd, SHUT_WR);
    c->lingering = true;
    c->head_deadline = Clock::now() + kLingerTime;
  }

  void sweep() {
    const auto now = Clock::now();
    std::vector<Connection*> expired;
    for (const auto& [raw, owned] : watched) {
      const bool idle_over = raw->awaiting_request && now >= raw->idle_deadline;
      if (idle_over || now >= raw->head_deadline) expired.push_back(raw);
    }
    for (Connection* c : expired) close_connection(unwatch(c));
    if (listening_paused && now >= listen_resume) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &listen_fd;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
      listening_paused = false;
    }
  }

  void adopt_returned() {
    std::uint64_t count;
    (void)!::read(wake_fd, &count, sizeof count);
    std::vector<ConnectionPtr> back;
    {
      std::lock_guard lock(returned_mutex);
      back.swap(returned);
    }
    for (auto& c : back) watch(std::move(c));
  }

  void read_loop() {
    epoll_event events[256];
    auto next_sweep = Clock::now() + kSweepInterval;
    while (!stopping.load()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now()).count();
      const int n = ::epoll_wait(epoll_fd, events, 256, static_cast<int>(std::max<long long>(0, wait)) + 1);
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &listen_fd) {
          accept_all();
        } else if (tag == &wake_fd) {
          adopt_returned();
        } else if (tag != nullptr && watched.count(static_cast<Connection*>(tag))) {
          readable(static_cast<Connection*>(tag));
        }
      }
      if (Clock::now() >= next_sweep) {
        sweep();
        next_sweep = Clock::now() + kSweepInterval;
      }
    }
    std::vector<Connection*> all;
    for (const auto& [raw, owned] : watched) all.push_back(raw);
    for (Connection* c : all) close_connection(unwatch(c));
  }

  // Gives a kept-alive connection back to the reading thread for its next request.
  void give_back(ConnectionPtr c) {
    if (stopping.load()) return close_connection(std::move(c));
    const auto now = Clock::now();
    c->head_deadline = now + std::chrono::seconds(options.head_timeout_seconds);
    c->idle_deadline = now + std::chrono::seconds(options.keep_alive_seconds);
    c->awaiting_request = c->buffer.empty();
    if (c->buffer.capacity() > 4 * kReadPiece) c->buffer.shrink_to_fit();  // memory of one large head given back
    bool first = false;  // the first waiting: the reading thread has to be woken
    {
      std::lock_guard lock(returned_mutex);
      first = returned.empty();
      returned.push_back(std::move(c));
    }
    if (first) {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    }
  }

  // ---- the request threads ----

  void lane_loop(Lane& lane) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(lane.mutex);
        ++lane.idle;
        lane.changed.wait(lock, [&] { return stopping.load() || !lane.jobs.empty(); });
        --lane.idle;
        if (stopping.load()) {
          for (auto& j : lane.jobs) close_connection(std::move(j.connection));
          lane.jobs.clear();
          return;
        }
        job = std::move(lane.jobs.front());
        lane.jobs.pop_front();
      }
      bool keep = false;
      try {
        keep = serve_request(*job.connection, job.head);
      } catch (...) {
        // Only the server's own work throws here (App::handle never does): the request ends
        // with its connection.
      }
      if (keep) {
        give_back(std::move(job.connection));
      } else {
        close_connection(std::move(job.connection));
      }
    }
  }

  bool send_all(Connection& c, std::string_view bytes) {
    const auto deadline = Clock::now() + std::chrono::seconds(options.write_timeout_seconds);
    while (!bytes.empty()) {
      const ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const short ev = wait_for(c.fd, POLLOUT, deadline, never_stopping);
        if (!(ev & POLLOUT)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // The request's body as it arrives: first what the reading thread read past the head, then
  // the socket.
  struct Body {
    Impl& server;
    Connection& c;
    const RequestHead& head;
    std::uint64_t remaining = 0;  // of a body with a length
    ChunkedDecoder chunked;
    bool complete = false;
    bool failed = false;
    bool continue_sent = false;
    bool started = false;

    Body(Impl& s, Connection& conn, const RequestHead& h) : server(s), c(conn), head(h) {
      remaining = h.framing == BodyFraming::Length ? h.content_length : 0;
      complete = h.framing == BodyFraming::None || (h.framing == BodyFraming::Length && remaining == 0);
    }

    // Hands the body bytes of `in` to receive; answers the bytes of `in` used. Sets complete or
    // failed at the end of the body.
    std::size_t take(std::string_view in, const std::function<bool(const char*, std::size_t)>& receive, bool& stop) {
      if (head.framing == BodyFraming::Length) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, in.size()));
        remaining -= n;
        if (remaining == 0) complete = true;
        if (n > 0 && !receive(in.data(), n)) stop = true;
        return n;
      }
      std::size_t used = 0;
      while (used < in.size() && !stop) {
        std::string_view data;
        used += chunked.feed(in.substr(used), data);
        if (!data.empty() && !receive(data.data(), data.size())) stop = true;
        if (chunked.done()) complete = true;
        if (chunked.failed()) failed = true;
        if (complete || failed) break;
      }
      return used;
    }

    bool read(const std::function<bool(const char*, std::size_t)>& receive) {
      started = true;
      if (head.expects_continue && !continue_sent && !complete) {
        continue_sent = true;
        if (!server.send_all(c, "HTTP/1.1 100 Continue\r\n\r\n")) failed = true;
      }
      bool stop = false;
      if (!c.buffer.empty() && !complete && !failed) {
        const std::size_t used = take(c.buffer, receive, stop);
        c.buffer.erase(0, used);
      }
      char piece[kReadPiece * 4];
      while (!complete && !failed && !stop) {
        std::size_t want = sizeof piece;
        if (head.framing == BodyFraming::Length) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, remaining));
        const ssize_t n = ::read(c.fd, piece, want);
        if (n > 0) {
          const std::string_view in(piece, static_cast<std::size_t>(n));
          const std::size_t used = take(in, receive, stop);
          if (used < in.size()) c.buffer.append(in.substr(used));  // the next request's
          continue;
        }
        if (n == 0) {
          c.peer_closed = true;
          failed = true;
          break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          const auto deadline = Clock::now() + std::chrono::seconds(server.options.read_timeout_seconds);
          const short ev = wait_for(c.fd, POLLIN, deadline, server.stopping);
          if (ev == 0 || (ev & (POLLERR | POLLNVAL))) failed = true;
          continue;
        }
        failed = true;
      }
      return complete && !stop;
    }

    // Reads and drops what is left of a body nobody read, when small enough; answers whether the
    // connection can serve another request.
    bool discard() {
      if (complete) return true;
      if (failed) return false;
      if (head.expects_continue && !continue_sent) return false;  // the client may never send it
      if (head.framing == BodyFraming::Length && remaining > kUnreadBodyDrain) return false;
      std::uint64_t dropped = 0;
      read([&](const char*, std::size_t n) {
        dropped += n;
        return dropped <= kUnreadBodyDrain;
      });
      return complete;
    }
  };

  enum class Keep { Close, Default, Http10 };  // what the reply says of the connection

  // How the reply's body ends: at its length, at the last chunk, or (HTTP/1.0 streams) when the
  // connection closes.
  enum class Delimit { Length, Chunked, Close };

  std::string reply_head(const Response& r, std::size_t length, Keep keep, Delimit delimit) const {
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 ";
    out += std::to_string(r.status);
    out += ' ';
    out += reason_phrase(r.status);
    out += "\r\n";
    for (const auto& [name, value] : r.headers.fields()) {
      if (same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding") || same_name(name, "Connection")) {
        continue;
      }
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    if (delimit == Delimit::Chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (delimit == Delimit::Length && allows_body(r.status)) {
      out += "Content-Length: ";
      out += std::to_string(length);
      out += "\r\n";
    }
    if (keep == Keep::Close) out += "Connection: close\r\n";
    if (keep == Keep::Http10) out += "Connection: keep-alive\r\n";
    if (keep != Keep::Close) out += keep_alive_field;
    out += "\r\n";
    return out;
  }

  Request to_request(const RequestHead& head, const Connection& c) {
    Request r;
    r.method = head.method;
    const std::string_view target = origin_part(head.target);
    const auto q = target.find('?');
    r.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query_string = std::string(target.substr(q + 1));
    r.path = percent_decode(r.raw_path, false);
    r.query = parse_query(r.query_string);
    for (const auto& [name, value] : head.fields) r.headers.add(name, value);
    r.remote_addr = c.peer;
    if (head.framing == BodyFraming::Length) r.content_length = static_cast<std::size_t>(head.content_length);
    return r;
  }

  // Serves one request; answers whether the connection may serve another.
  bool serve_request(Connection& c, const RequestHead& head) {
    Body body(*this, c, head);
    Request request = to_request(head, c);
    if (!body.complete) {
      request.read_body = [&body](const std::function<bool(const char*, std::size_t)>& receive) {
        return body.read(receive);
      };
    }
    Response out = app.handle(request);
    // A refusal that read no body and may not read it all closes after its reply; the decision
    // is made before the reply so the reply can say so.
    const bool http10_stream = out.stream && head.minor_version == 0;  // ends when the connection does
    bool close = !head.keep_alive || c.peer_closed || stopping.load() || body.failed || http10_stream;
    const bool will_discard = !body.complete && !close;
    if (will_discard && (head.expects_continue && !body.continue_sent)) close = true;
    if (will_discard && head.framing == BodyFraming::Length && body.remaining > kUnreadBodyDrain) close = true;
    const bool head_only = head.method == "HEAD";
    const Keep keep = close ? Keep::Close : head.minor_version == 0 ? Keep::Http10 : Keep::Default;
    bool written;
    if (out.stream) {
      written = write_stream(c, out, keep, head_only, http10_stream ? Delimit::Close : Delimit::Chunked);
    } else {
      std::string bytes = reply_head(out, out.body.size(), keep, Delimit::Length);
      const bool with_body = !head_only && allows_body(out.status);
      if (with_body && out.body.size() <= kSmallReply) {
        bytes += out.body;
        written = send_all(c, bytes);
      } else {
        written = send_all(c, bytes) && (!with_body || send_all(c, out.body));
      }
    }
    app.tasks().submit(std::move(out.tasks));
    if (!written) return false;
    if (!close && body.discard() && !c.peer_closed) return true;
    linger(c);
    return false;
  }

  bool write_stream(Connection& c, Response& out, Keep keep, bool head_only, Delimit delimit) {
    if (!send_all(c, reply_head(out, 0, keep, delimit))) return false;
    if (head_only) return true;
    const int fd = c.fd;
    const StreamControl control{[this, fd] {
      if (stopping.load()) return false;
      pollfd p{fd, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) == 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
    }};
    for (;;) {
      std::optional<std::string> frame;
      try {
        frame = out.stream(control);
      } catch (...) {
        return false;  // ends without the last chunk: the client sees the stream broken
      }
      if (!frame || stopping.load()) return delimit == Delimit::Close || send_all(c, "0\r\n\r\n");
      if (frame->empty()) continue;
      if (delimit == Delimit::Close) {
        if (!send_all(c, *frame)) return false;
        continue;
      }
      std::string chunk = hex_size(frame->size());
      chunk += "\r\n";
      chunk += *frame;
      chunk += "\r\n";
      if (!send_all(c, chunk)) return false;
    }
  }

  // Ends our side and reads what the client still sends for a moment, so that a client still
  // sending gets the reply rather than a reset.
  void linger(Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    if (c.peer_closed) return;
    const auto deadline = Clock::now() + kLingerTime;
    char piece[kReadPiece];
    for (;;) {
      const ssize_t n = ::read(c.fd, piece, sizeof piece);
      if (n > 0) continue;
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      const short ev = wait_for(c.fd, POLLIN, deadline, stopping);
      if (ev == 0 || (ev & (POLLERR | POLLNVAL))) return;
    }
  }

  std::atomic<bool> never_stopping{false};  // writes run to their own deadline during a stop

  void start_threads() {
    if (started) return;
    started = true;
    for (std::size_t i = 0; i < options.threads; ++i) work.threads.emplace_back([this] { lane_loop(work); });
    probe.threads.emplace_back([this] { lane_loop(probe); });
  }

  void join_threads() {
    for (Lane* lane : {&work, &probe}) {
      {
        std::lock_guard lock(lane->mutex);
      }
      lane->changed.notify_all();
      for (auto& t : lane->threads) t.join();
      lane->threads.clear();
    }
    std::vector<ConnectionPtr> back;
    {
      std::lock_guard lock(returned_mutex);
      back.swap(returned);
    }
    for (auto& c : back) close_connection(std::move(c));
  }
};

HttpServer::HttpServer(App& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind() {
  auto& s = *impl_;
  const auto& host = s.options.host;
  if (!s.app.config().PRODUCTION && !is_loopback_host(host)) {
    throw std::runtime_error("Outside production the service listens on a loopback address only, not " + host);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(s.options.port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw std::runtime_error("Cannot listen on " + host + ": " + ::gai_strerror(rc));
  }
  int error = 0;
  for (addrinfo* a = found; a && s.listen_fd < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // Reuse of a port whose old connections linger, never two listeners on one port.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
      error = errno;
      ::close(fd);
      continue;
    }
    s.listen_fd = fd;
  }
  ::freeaddrinfo(found);
  if (s.listen_fd < 0) {
    if (error == EADDRINUSE) throw std::runtime_error("port " + service + " is already in use");
    throw std::runtime_error("Cannot listen on " + host + ":" + service + ": " + std::strerror(error));
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(addr).sin_port);
  s.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  s.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.epoll_fd < 0 || s.wake_fd < 0) throw std::runtime_error(std::string("Cannot serve: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &s.listen_fd;
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.listen_fd, &ev);
  ev.data.ptr = &s.wake_fd;
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.wake_fd, &ev);
  s.bound = true;
  s.app.set_bound_port(s.port);
  return s.port;
}

void HttpServer::serve() {
  start();
  std::unique_lock lock(impl_->stopped_mutex);
  impl_->stopped_changed.wait(lock, [&] { return impl_->stopped; });
}

void HttpServer::start() {
  if (!impl_->bound) bind();
  if (impl_->reader.joinable()) return;
  impl_->start_threads();
  impl_->reader = std::thread([this] { impl_->read_loop(); });
}

void HttpServer::stop() {
  auto& s = *impl_;
  s.stopping = true;
  if (s.wake_fd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(s.wake_fd, &one, sizeof one);
  }
  if (s.reader.joinable()) s.reader.join();
  s.join_threads();
  if (s.listen_fd >= 0) {
    ::close(s.listen_fd);
    s.listen_fd = -1;
  }
  {
    std::lock_guard lock(s.stopped_mutex);
    s.stopped = true;
  }
  s.stopped_changed.notify_all();
}

int HttpServer::port() const { return impl_->port; }

}  // namespace torvik::service::web
