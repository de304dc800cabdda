// The web core's own request and reply values: handlers and layers see these, never the HTTP
// library's types.
#pragma once

#include "engine/json/json.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik::service::web {

// Header fields in order; names compare without letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  std::optional<std::string> get(std::string_view name) const;  // the first value
  std::vector<std::string> all(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  bool has(std::string_view name) const { return count(name) > 0; }
  void add(std::string name, std::string value);
  void set(std::string name, std::string value);  // every earlier value of the name removed
  void remove(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

bool same_name(std::string_view a, std::string_view b);

// Reads the request body piece by piece: calls `receive` for each piece until it answers false
// or the body ends. Answers false when the body could not be read to the end.
using BodyReader = std::function<bool(const std::function<bool(const char*, std::size_t)>& receive)>;

// The signed session mapping of the request (see session.hpp); reading it marks it read.
class Session {
 public:
  const json::Json& data() {
    read_ = true;
    return data_;
  }
  void set(const std::string& key, json::Json value) {
    read_ = true;
    data_[key] = std::move(value);
    changed_ = true;
  }
  void erase(const std::string& key) {
    read_ = true;
    changed_ = data_.erase(key) > 0 || changed_;
  }
  void clear() {
    read_ = true;
    changed_ = changed_ || !data_.empty();
    data_ = json::Json::object();
  }
  bool was_read() const { return read_; }
  bool changed() const { return changed_; }
  const json::Json& peek() const { return data_; }
  void load(json::Json data) { data_ = std::move(data); }

 private:
  json::Json data_ = json::Json::object();
  bool read_ = false;
  bool changed_ = false;
};

struct Request {
  std::string method;                                       // as sent ("HEAD" stays "HEAD")
  std::string path;                                         // percent-decoded
  std::string raw_path;                                     // as sent, for redirects
  std::string query_string;                                 // as sent, without "?"
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;
  std::string remote_addr;
  // The body: read through `read_body` at most once (the core reads model bodies itself).
  BodyReader read_body;
  std::optional<std::size_t> content_length;  // when the client declared one
  bool body_read = false;
  Session session;

  std::optional<std::string> query_value(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;
};

// What a streamed reply's producer sees: open() turns false once the client has gone or the
// server is stopping, so a producer waiting for its next frame can end.
struct StreamControl {
  std::function<bool()> open;
};

// Answers the next frame, or nothing at the end of the stream.
using StreamProducer = std::function<std::optional<std::string>(const StreamControl&)>;

using Task = std::function<void()>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  StreamProducer stream;     // when set, the body is sent frame by frame
  std::vector<Task> tasks;   // run in order after the reply has been sent
};

// Replies. JSON is compact UTF-8 with non-ASCII characters as themselves; a non-finite number
// cannot be encoded and throws InvalidValueError (the guard's 500).
std::string json_text(const json::Json& value);
Response json_response(const json::Json& value, int status = 200);
Response text_response(std::string body, std::string media_type, int status = 200);
Response detail_response(int status, const std::string& detail);
Response redirect_response(std::string location, int status);
Response stream_response(StreamProducer producer, std::string media_type);
// A stream the client and proxies must not cache or buffer (server-sent events, NDJSON).
Response live_stream_response(StreamProducer producer, std::string media_type);

// Percent-decoding of a path or query part ("+" is a blank only in query parts).
std::string percent_decode(std::string_view text, bool plus_is_blank);

}  // namespace torvik::service::web
