/*
 * Speaks just enough D-Bus over a blocking Unix socket to have systemd create a transient scope,
 * then finds the scope's control group directory. Marshal builds a request body, call and message
 * wrap it in a header, and Connection sends it and reads messages until the matching reply
 * arrives. Authentication comes first, then Hello, then the request, each finished before the next
 * is sent. Failures on the way are thrown as exceptions and end up as text in the caller's `why`.
 */
#include "engine/workers/service_manager.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace torvik::workers {

namespace {

class BusError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum MessageType : std::uint8_t { kMethodCall = 1, kMethodReturn = 2, kError = 3 };
enum HeaderField : std::uint8_t {
  kPath = 1, kInterface = 2, kMember = 3, kErrorName = 4, kReplySerial = 5, kDestination = 6, kSignature = 8,
};

// Little-endian marshalling of the bus's basic types; offsets are from the message start.
struct Marshal {
  std::string b;
  void align(std::size_t n) {
    while (b.size() % n) b.push_back('\0');
  }
  void u8(std::uint8_t v) { b.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    // Padding comes before the value: after 5 bytes, three zeros are added and the value starts at
    // offset 8. The bytes are copied in host order, so a little-endian host is assumed.
    align(4);
    b.append(reinterpret_cast<const char*>(&v), 4);
  }
  void u64(std::uint64_t v) {
    align(8);
    b.append(reinterpret_cast<const char*>(&v), 8);
  }
  void str(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    b += s;
    b.push_back('\0');
  }
  void sig(const std::string& s) {
    // Unlike a string, a signature has a one-byte length and needs no alignment.
    u8(static_cast<std::uint8_t>(s.size()));
    b += s;
    b.push_back('\0');
  }
  // An array of elements aligned to `element_align`; `fill` writes the elements.
  template <class Fill>
  void array(std::size_t element_align, Fill&& fill) {
    // The length is unknown until the elements are written, so a zero holds its place and is
    // overwritten at the end. It counts from the first element and leaves out the padding before
    // it, which is written even when the array is empty.
    u32(0);
    const std::size_t at = b.size() - 4;
    align(element_align);
    const std::size_t start = b.size();
    fill();
    const auto len = static_cast<std::uint32_t>(b.size() - start);
    std::memcpy(&b[at], &len, 4);
  }
};

struct Unmarshal {
  std::string_view b;
  std::size_t pos = 0;
  // Rounds up to a multiple of n: position 13 with n = 8 gives 20 / 8 * 8 = 16. This may pass the
  // end of the data; the next need() then throws.
  void align(std::size_t n) { pos = (pos + n - 1) / n * n; }
  void need(std::size_t n) const {
    if (pos + n > b.size()) throw BusError("a bus message was cut short");
  }
  std::uint8_t u8() {
    need(1);
    return static_cast<std::uint8_t>(b[pos++]);
  }
  std::uint32_t u32() {
    align(4);
    need(4);
    std::uint32_t v;
    std::memcpy(&v, b.data() + pos, 4);
    pos += 4;
    return v;
  }
  std::string str() {
    const auto n = u32();
    // The extra byte is the terminating zero, which the length does not count.
    need(std::size_t{n} + 1);
    std::string s(b.substr(pos, n));
    pos += n + 1;
    return s;
  }
  std::string sig() {
    const auto n = u8();
    need(std::size_t{n} + 1);
    std::string s(b.substr(pos, n));
    pos += std::size_t{n} + 1;
    return s;
  }
};

// The signature decides which value is written: "u" takes number, anything else takes text.
struct Field {
  std::uint8_t code;
  std::string signature;
  std::string text;
  std::uint32_t number = 0;
};

std::string message(std::uint8_t type, std::uint32_t serial, const std::vector<Field>& fields, const std::string& body) {
  Marshal m;
  // The fixed part of the header: 'l' for little-endian, the message type, flags 0 (so a reply is
  // expected) and protocol version 1.
  m.u8('l');
  m.u8(type);
  m.u8(0);
  m.u8(1);
  m.u32(static_cast<std::uint32_t>(body.size()));
  m.u32(serial);
  m.array(8, [&] {
    for (const auto& f : fields) {
      m.align(8);
      m.u8(f.code);
      m.sig(f.signature);
      if (f.signature == "u") {
        m.u32(f.number);
      } else if (f.signature == "g") {
        m.sig(f.text);
      } else {
        m.str(f.text);
      }
    }
  });
  // The body must start on a multiple of 8. That is also why a body can be marshalled on its own
  // from offset 0 and still have correct alignment once appended.
  m.align(8);
  return m.b + body;
}

std::string call(std::uint32_t serial, const std::string& destination, const std::string& path, const std::string& interface,
                 const std::string& member, const std::string& signature, const std::string& body) {
  std::vector<Field> fields = {{kPath, "o", path}, {kInterface, "s", interface}, {kMember, "s", member},
                               {kDestination, "s", destination}};
  // An empty signature means a call without arguments, and the field is then left out.
  if (!signature.empty()) fields.push_back({kSignature, "g", signature});
  return message(kMethodCall, serial, fields, body);
}

class Connection {
 public:
  explicit Connection(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw BusError(std::string("socket: ") + std::strerror(errno));
    // Two seconds for each blocking send or receive, so a silent bus ends in a BusError instead of
    // a hang.
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the copy below includes the terminating
    // zero.
    if (path.size() >= sizeof addr.sun_path) throw BusError("the bus path is too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw BusError("connecting to the session bus at " + path + " failed: " + std::strerror(errno));
    }
    // EXTERNAL authentication with our uid in hex-encoded decimal digits.
    std::string uid = std::to_string(::getuid());
    // Each digit becomes the hex of its character code: uid 1000 is sent as 31303030.
    std::string hex;
    for (char c : uid) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
      hex += two;
    }
    // The protocol requires a single zero byte before the first authentication line.
    send(std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n");
    const std::string answer = line();
    if (answer.rfind("OK ", 0) != 0) throw BusError("the session bus refused authentication: " + answer);
    // After BEGIN the stream carries binary messages only, so nothing may use line() from here on.
    send("BEGIN\r\n");
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed bus into an error return; otherwise SIGPIPE could
      // end the process.
      const ssize_t w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw BusError(std::string("writing to the session bus failed: ") + std::strerror(errno));
      done += static_cast<std::size_t>(w);
    }
  }

  // Waits for the reply to `serial`; answers its body, or raises the error it carries.
  void await_reply(std::uint32_t serial) {
    while (true) {
      // The first 16 bytes are fixed and end with the length of the field array, which gives the
      // size of the rest.
      std::string header = read(16);
      if (header[0] != 'l') throw BusError("the bus answered in big-endian order, which is not spoken here");
      Unmarshal u{header};
      u.pos = 4;
      const std::uint32_t body_len = u.u32();
      u.u32();  // the reply's own serial
      const std::uint32_t fields_len = u.u32();
      // The header is padded to a multiple of 8 before the body: 61 bytes of fields give 84 / 8 *
      // 8 = 80.
      const std::size_t header_len = (16 + std::size_t{fields_len} + 7) / 8 * 8;
      // Checked before the read below, which allocates as many bytes as the message claims.
      if (fields_len > (1u << 20) || body_len > (1u << 24)) throw BusError("an oversized bus message");
      header += read(header_len - 16 + body_len);
      const auto type = static_cast<std::uint8_t>(header[1]);
      // The view ends with the last field and leaves out the padding and body, so the loop stops
      // there. Positions still count from the message start, which alignment depends on.
      Unmarshal f{std::string_view(header).substr(0, 16 + fields_len)};
      f.pos = 16;
      std::uint32_t reply_to = 0;
      std::string error_name, signature;
      while (f.pos < f.b.size()) {
        f.align(8);
        if (f.pos >= f.b.size()) break;
        const auto code = f.u8();
        const std::string s = f.sig();
        std::string text;
        std::uint32_t number = 0;
        if (s == "u") {
          number = f.u32();
        } else if (s == "g") {
          text = f.sig();
        } else if (s == "s" || s == "o") {
          text = f.str();
        } else {
          // The length of an unknown type cannot be told, so the fields after it could not be
          // found.
          throw BusError("a header field of type " + s);
        }
        if (code == kReplySerial) reply_to = number;
        if (code == kErrorName) error_name = text;
        if (code == kSignature) signature = text;
      }
      if (reply_to != serial || (type != kMethodReturn && type != kError)) continue;  // signals, other replies
      if (type == kMethodReturn) return;
      std::string detail;
      // By convention an error's first argument, if a string, is its readable message.
      if (signature.rfind('s', 0) == 0) {
        Unmarshal body{std::string_view(header).substr(header_len)};
        detail = body.str();
      }
      throw BusError(error_name + (detail.empty() ? "" : ": " + detail));
    }
  }

 private:
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      const ssize_t r = ::recv(fd_, out.data() + done, n - done, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw BusError(r == 0 ? "the session bus closed the connection" : "no answer from the session bus");
      done += static_cast<std::size_t>(r);
    }
    return out;
  }
  std::string line() {
    std::string out;
    while (out.size() < 512 && (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)) out += read(1);
    return out.substr(0, out.size() >= 2 ? out.size() - 2 : 0);
  }

  int fd_ = -1;
};

// Arguments in the order of the signature ssa(sv)a(sa(sv)) given by the caller: unit name, job
// mode, properties, auxiliary units. The two must change together.
std::string start_transient_unit_body(const std::string& unit, pid_t pid, const LimitPlan& plan) {
  Marshal m;
  m.str(unit);
  // With mode "fail" the request is refused if it conflicts with a job already queued.
  m.str("fail");
  m.array(8, [&] {
    // Each property is a struct aligned to 8: its name, then a variant, which is the value's
    // signature followed by the value. The signature must match what `value` writes. A limit
    // missing from the plan adds no property.
    auto property = [&](const std::string& key, const std::string& signature, auto&& value) {
      m.align(8);
      m.str(key);
      m.sig(signature);
      value();
    };
    property("Description", "s", [&] { m.str("TORVIK Quarn engine"); });
    property("PIDs", "au", [&] { m.array(4, [&] { m.u32(static_cast<std::uint32_t>(pid)); }); });
    if (plan.cpu_quota_us) {
      // The quota per second of wall time, in microseconds of processor time.
      property("CPUQuotaPerSecUSec", "t",
               [&] { m.u64(static_cast<std::uint64_t>(*plan.cpu_quota_us) * 1000000 / kCpuPeriodUs); });
    }
    if (plan.memory_bytes) property("MemoryMax", "t", [&] { m.u64(static_cast<std::uint64_t>(*plan.memory_bytes)); });
  });
  m.array(8, [] {});  // no auxiliary units
  return m.b;
}

std::optional<std::string> own_scope_dir(const std::string& unit) {
  std::ifstream cg("/proc/self/cgroup");
  for (std::string line; std::getline(cg, line);) {
    // The "0::" line is the cgroup v2 entry. Until the move is done it names another group, so the
    // unit name is not found and the result is nullopt.
    if (line.rfind("0::", 0) == 0 && line.find(unit) != std::string::npos) {
      std::ifstream mounts("/proc/self/mountinfo");
      for (std::string m; std::getline(mounts, m);) {
        if (m.find(" - cgroup2 ") == std::string::npos) continue;
        std::istringstream f(m);
        std::string id, parent, dev, root, point;
        f >> id >> parent >> dev >> root >> point;
        // The fifth mountinfo field is the mount point; what follows "0::" already starts with a
        // slash, so /sys/fs/cgroup and 0::/a/u.scope give /sys/fs/cgroup/a/u.scope.
        return point + line.substr(3);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> session_bus_path() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    const std::string a = address;
    const auto at = a.find("unix:path=");
    // Without a comma, find returns npos and the huge count takes the rest of the string.
    if (at != std::string::npos) return a.substr(at + 10, a.find(',', at) - (at + 10));
    // A set address of another kind ends the search here; XDG_RUNTIME_DIR is not tried.
    return std::nullopt;
  }
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return std::string(run) + "/bus";
  return std::nullopt;
}

std::optional<std::string> start_engine_scope(const std::string& bus_path, const std::string& unit, pid_t pid,
                                              const LimitPlan& plan, std::string& why) {
  try {
    Connection bus(bus_path);
    // The bus accepts no other call before Hello.
    bus.send(call(1, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", "", ""));
    bus.await_reply(1);
    bus.send(call(2, "org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                  "StartTransientUnit", "ssa(sv)a(sa(sv))", start_transient_unit_body(unit, pid, plan)));
    bus.await_reply(2);
    // The manager moves us in as a job of its own: wait for it briefly.
    for (int k = 0; k < 200; ++k) {
      // The reply only says the job was queued, so membership is polled up to 200 times, 10 ms
      // apart, about two seconds.
      if (auto dir = own_scope_dir(unit)) return dir;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why = "the service manager made " + unit + " but this process did not arrive in it";
  } catch (const std::exception& e) {
    why = e.what();
  }
  return std::nullopt;
}

}  // namespace torvik::workers
