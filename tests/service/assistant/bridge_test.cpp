// The model server bridge through the served program, the fake standing in for the model server.
#include "tests/service/assistant/fixtures.hpp"

namespace torvik::service::assistant::testing {
namespace {

// The three entries differ in how a model can be identified: name and model equal, a name that
// differs from the model, and an empty name with only a model.
const std::string kTags = R"({"models":[{"name":"qwen:latest","model":"qwen:latest"},{"name":"alias","model":"only-model"},{"name":"","model":"bare"}]})";
const char* kNotLoopback = "Ollama must be configured on this device's loopback interface";

TEST(OllamaHost, OnlyLoopbackAddressesOnKnownPortsReachTheServer) {
  FakeModelServer ollama;
  SKIP_WITHOUT_FAKE(ollama);
  struct Case {
    // An absent value leaves the variable out of the environment altogether, which tests the
    // default endpoint.
    std::optional<std::string> setting;
    int status;
    std::string expected;  // the endpoint, or the 503 detail
  };
  // Outer spaces and trailing slashes are dropped, and the rest is reported as written. A missing
  // port is accepted, but 8080 is refused even on loopback. Port 65536 and an unclosed bracket
  // count as malformed; a missing scheme, a user, path, query or fragment, or another host gives
  // the loopback message.
  const Case cases[] = {
      {std::nullopt, 200, "http://127.0.0.1:11434"},
      {" http://localhost:11434/// ", 200, "http://localhost:11434"},
      {"http://[::1]:11434", 200, "http://[::1]:11434"},
      {"http://127.0.0.1", 200, "http://127.0.0.1"},
      {"https://localhost", 200, "https://localhost"},
      {"http://127.0.0.1:8080", 503, kNotLoopback},
      {"http://127.0.0.1:65536", 503, "OLLAMA_HOST is invalid"},
      {"http://[::1", 503, "OLLAMA_HOST is invalid"},
      {"127.0.0.1:11434", 503, kNotLoopback},
      {"localhost:11434", 503, kNotLoopback},
      {"http://user@127.0.0.1:11434", 503, kNotLoopback},
      {"http://127.0.0.1:11434/api", 503, kNotLoopback},
      {"http://127.0.0.1:11434?x=1", 503, kNotLoopback},
      {"http://127.0.0.1:11434#top", 503, kNotLoopback},
      {"http://example.com:11434", 503, kNotLoopback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    std::map<std::string, std::string> env;
    if (c.setting) env["OLLAMA_HOST"] = *c.setting;
    Served s(env);
    const Reply r = s.get("/api/ai/ollama/status");
    // The status route answers 200 for an accepted address even when nothing listens there, so
    // this status shows whether the setting passed, not whether a server was reached.
    ASSERT_EQ(r.status, c.status) << r.text;
    if (c.status == 200) {
      EXPECT_EQ(r.body["endpoint"], c.expected);
    } else {
      EXPECT_EQ(r.body["detail"], c.expected);
    }
  }
  // "localhost" reached the fake on 127.0.0.1 without any name lookup; the unset default too.
  EXPECT_GE(ollama.hits("/api/tags"), 2u);
}

TEST(OllamaStatus, BothFormsWithTheirMembersInOrder) {
  FakeModelServer ollama;
  SKIP_WITHOUT_FAKE(ollama);
  ollama.set_tags(kTags);
  Served s;
  Reply r = s.get("/api/ai/ollama/status");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> keys;
  // Keys are collected in the order of the reply, so comparing the vectors checks the order and
  // also that no member is missing or extra.
  for (auto& [k, v] : r.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "installation_path", "running", "connected", "endpoint", "version",
                                            "models"}));
  EXPECT_EQ(r.body["version"], "0.9.0");
  // The list is passed on whole, including the entry with an empty name.
  EXPECT_EQ(r.body["models"], json::parse(kTags)["models"]);

  // A version reply without `version`, and one that is an array: "unknown".
  for (const char* version : {R"({"build":"x"})", R"(["0.9"])"}) {
    ollama.set_version(version);
    EXPECT_EQ(s.get("/api/ai/ollama/status").body["version"], "unknown") << version;
  }
  // An installed-model reply that is an array counts as an empty object.
  ollama.set_tags(R"([{"name":"x"}])");
  EXPECT_EQ(s.get("/api/ai/ollama/status").body["models"], json::Json::array());

  // No server: still 200, not connected, the JSON client's text as error.
  Served down(Served::Env{{"OLLAMA_HOST", "http://127.0.0.1:80"}});
  r = down.get("/api/ai/ollama/status");
  ASSERT_EQ(r.status, 200);
  keys.clear();
  for (auto& [k, v] : r.body.items()) keys.push_back(k);
  // Without a connection, "error" takes the place of "version"; the other members keep their
  // positions.
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "installation_path", "running", "connected", "endpoint", "error",
                                            "models"}));
  EXPECT_EQ(r.body["connected"], false);
  EXPECT_EQ(r.body["running"], false);
  EXPECT_EQ(r.body["models"], json::Json::array());
  // Only the beginning is compared, because the rest is the HTTP client's own wording.
  EXPECT_EQ(r.body["error"].get<std::string>().rfind("Could not reach local Ollama at http://127.0.0.1:80: ", 0), 0u)
      << r.body["error"];
}

TEST(Chat, ChecksInOrderBeforeAnyServerCall) {
  FakeModelServer ollama;
  SKIP_WITHOUT_FAKE(ollama);
  ollama.set_tags(kTags);
  Served s;
  // Three messages of 40,000 characters each stay below the size refused for a single message, so
  // only their sum of 120,000 can trip the context limit.
  const std::string k40(40'000, 'a');
  struct Case {
    const char* what;
    json::Json body;
    int status;
    std::string detail;  // empty: field errors
  };
  json::Json many = json::Json::array();
  for (int i = 0; i < 33; ++i) many.push_back(user_message("x"));
  // Each body breaks one rule. Both "User" and "Qwen:latest" differ from accepted values only in
  // letter case, so roles and model names must match exactly.
  const Case cases[] = {
      {"33 messages", chat_body("qwen:latest", many), 422, ""},
      {"no message", chat_body("qwen:latest", json::Json::array()), 422, ""},
      {"50,001 characters", chat_body("qwen:latest", {user_message(std::string(50'001, 'b'))}), 422, ""},
      {"tool role", chat_body("qwen:latest", {user_message("x", "tool")}), 422, "Chat history contains an unsupported role"},
      {"User role", chat_body("qwen:latest", {user_message("x", "User")}), 422, "Chat history contains an unsupported role"},
      {"120,000 characters", chat_body("qwen:latest", {user_message(k40), user_message(k40), user_message(k40)}), 413,
       "Chat context exceeds the 100,000 character limit"},
      {"not installed", chat_body("Qwen:latest", {user_message("x")}), 422,
       "Choose a model installed in the local Ollama service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = s.post("/api/ai/ollama/chat", c.body);
    EXPECT_EQ(r.status, c.status) << r.text;
    // A rule checked by the route answers with a text, while a request that fails its model
    // answers with an array of field errors.
    if (!c.detail.empty()) {
      EXPECT_EQ(r.body["detail"], c.detail);
    } else {
      EXPECT_TRUE(r.body["detail"].is_array()) << r.text;
    }
  }
  EXPECT_EQ(ollama.hits("/api/chat"), 0u);
  // Seven requests cause a single model lookup: the first six are refused before the server is
  // asked, and only the unknown model gets that far.
  EXPECT_EQ(ollama.hits("/api/tags"), 1u);  // only the model check
}

TEST(Chat, RelaysTheServersBytesUnchanged) {
  FakeModelServer ollama;
  SKIP_WITHOUT_FAKE(ollama);
  ollama.set_tags(kTags);
  std::string body;
  // Every line holds a two-byte character, so small pieces can split it and reveal any re-encoding
  // on the way.
  for (int i = 0; i < 300; ++i) body += R"({"message":{"role":"assistant","content":"piece )" + std::to_string(i) + " é\"},\"done\":false}\n";
  body += "{\"done\":true}\n";
  Served s;
  // Exactly 100,000 characters (multi-byte ones among them), a model known only by `model`.
  const std::string half = std::string(49'999, 'a') + "é";
  // With one byte per piece, each "é" arrives in two halves. With 70,000 the whole body, about
  // 21,000 bytes, fits into one piece.
  for (std::size_t piece : {1u, 7u, 4096u, 70'000u}) {
    SCOPED_TRACE(piece);
    ollama.script_chat({.mode = ChatScript::Mode::Stream, .body = body, .piece_bytes = piece});
    // Each half is 49,999 letters plus "é": 50,000 characters but 50,001 bytes. Two of them are
    // exactly at the context limit, so the request passes only if characters are counted, not
    // bytes.
    const Reply r = s.post("/api/ai/ollama/chat", chat_body("only-model", {user_message(half, "system"), user_message(half)}));
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.text, body);
    EXPECT_EQ(r.content_type, "application/x-ndjson");
    EXPECT_EQ(r.cache_control, "no-cache");
    EXPECT_EQ(r.buffering, "no");
  }
  // The forwarded request holds the model and messages as given, plus "stream" set to true, which
  // the client did not send.
  const auto sent = json::parse(ollama.requests().back().body);
  EXPECT_EQ(sent, (json::Json{{"model", "only-model"},
                              {"messages", {user_message(half, "system"), user_message(half)}},
                              {"stream", true}}));
  // A stream the server drops midway ends where it broke, nothing appended.
  ollama.script_chat({.mode = ChatScript::Mode::Drop, .body = body, .piece_bytes = 100, .drop_after = 1000});
  const auto dropped = s.serve.client().Post("/api/ai/ollama/chat", json::dumps(chat_body("qwen:latest", {user_message("x")})),
                                             "application/json");
  // The client must see a finished reply and not a transport error. The status stays 200 because
  // it went out before the stream broke.
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, 200);
  // The cut falls in the middle of a line, so the relay must not wait for complete lines or drop
  // an unfinished one.
  EXPECT_EQ(dropped->body, body.substr(0, 1000));
}

TEST(Chat, ServerErrorStatusAnswersBadGateway) {
  FakeModelServer ollama;
  SKIP_WITHOUT_FAKE(ollama);
  ollama.set_tags(kTags);
  const std::string long_error = "{\"error\":\"" + std::string(1000, 'e') + "\"}";
  ollama.script_chat({.mode = ChatScript::Mode::Status500, .body = long_error});
  Served s;
  Reply r = s.post("/api/ai/ollama/chat", chat_body("qwen:latest", {user_message("x")}));
  EXPECT_EQ(r.status, 502);
  // The detail quotes only the first 400 bytes of the server's reply: ten of JSON opening and 390
  // of the repeated letter.
  EXPECT_EQ(r.body["detail"], "Ollama chat failed (HTTP 500): " + long_error.substr(0, 400));
}

TEST(Chat, NoServerAnswersUnavailable) {
  // Nothing listens on port 80 of the loopback interface here: the model check already fails.
  Served s(Served::Env{{"OLLAMA_HOST", "http://127.0.0.1"}});
  const Reply r = s.post("/api/ai/ollama/chat", chat_body("qwen:latest", {user_message("x")}));
  // An unreachable server gives 503, whereas a server that answers with an error status gives 502.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["detail"].get<std::string>().rfind("Could not reach local Ollama at http://127.0.0.1: ", 0), 0u) << r.text;
}

TEST(Chat, AClientLeavingClosesTheServerConnectionAndFreesItsSlot) {
  FakeModelServer ollama;
  SKIP_WITHOUT_FAKE(ollama);
  ollama.set_tags(kTags);
  // The stream never ends by itself, so every opened chat keeps its slot until its client leaves.
  ollama.script_chat({.mode = ChatScript::Mode::Endless, .delay = 5ms});
  Served s;
  const std::string request = post_request(s.serve.port(), "/api/ai/ollama/chat",
                                           json::dumps(chat_body("qwen:latest", {user_message("x")})));
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<RawConnection>(s.serve.port()));
    open.back()->send(request);
    // Waiting for the status line proves that this chat has started and holds its slot before the
    // next one opens. Otherwise the fifth request could arrive while a slot was still free.
    EXPECT_NE(open.back()->read(2000).find("200 OK"), std::string::npos);
  }
  // A fifth chat is refused before any server call.
  const std::size_t tags_before = ollama.hits("/api/tags");
  Reply fifth = s.post("/api/ai/ollama/chat", chat_body("qwen:latest", {user_message("x")}));
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body["detail"], "Four local AI chats are already open; finish one and try again");
  // The unchanged count shows that the slot check comes before the model lookup.
  EXPECT_EQ(ollama.hits("/api/tags"), tags_before);

  // One client leaves: the fake's connection closes within a second and the slot is free again.
  open.back()->close();
  const auto left = std::chrono::steady_clock::now();
  while (!ollama.chat_closed() && std::chrono::steady_clock::now() - left < 3s) std::this_thread::sleep_for(5ms);
  // The loop above may wait three seconds although one is the limit, which tells a slow close from
  // none at all. This check also protects the optional that is dereferenced next.
  ASSERT_TRUE(ollama.chat_closed());
  EXPECT_LT(*ollama.chat_closed_at() - left, 1s);
  Reply again;
  // The server connection can close slightly before the slot is released, so the request is
  // repeated on new connections, up to 100 times. The three other chats stay open, so only the
  // freed slot can let it in.
  for (int i = 0; i < 100; ++i) {
    RawConnection c(s.serve.port());
    c.send(request);
    if (c.read(200).find("200 OK") != std::string::npos) {
      again.status = 200;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(again.status, 200);
}

TEST(Unload, IdleStoppedAndStillLoaded) {
  FakeModelServer ollama;
  SKIP_WITHOUT_FAKE(ollama);
  ollama.set_tags(kTags);
  Served s;
  // Not loaded: idle, and no unload call.
  ollama.set_ps(R"({"models":[]})");
  Reply r = s.post("/api/ai/ollama/stop", {{"model", "qwen:latest"}});
  // A model that is not loaded is no error: the reply says it was idle already.
  EXPECT_EQ(r.body, (json::Json{{"stopped", false}, {"already_idle", true}}));
  EXPECT_EQ(ollama.hits("/api/generate"), 0u);
  // Loaded and unloaded by the call.
  ollama.set_ps(R"({"models":[{"name":"qwen:latest","model":"qwen:latest"}]})");
  r = s.post("/api/ai/ollama/stop", {{"model", "qwen:latest"}});
  EXPECT_EQ(r.body, (json::Json{{"stopped", true}, {"already_idle", false}}));
  // Exactly one call must have been made, otherwise the loop below could pass without comparing
  // anything.
  ASSERT_EQ(ollama.hits("/api/generate"), 1u);
  for (const auto& seen : ollama.requests()) {
    if (seen.path == "/api/generate") {
      // The body is compared as text, so member order and spacing count as well as the values.
      EXPECT_EQ(seen.body, R"({"model": "qwen:latest", "prompt": "", "stream": false, "keep_alive": 0})");
    }
  }
  // Still loaded after the call.
  ollama.keep_loaded(true);
  ollama.set_ps(R"({"models":[{"name":"qwen:latest","model":"qwen:latest"}]})");
  r = s.post("/api/ai/ollama/stop", {{"model", "qwen:latest"}});
  // The request is the same as before and only the fake's behaviour differs, so "stopped" must
  // reflect whether the model is still loaded afterwards, not merely that the unload call was
  // made.
  EXPECT_EQ(r.body, (json::Json{{"stopped", false}, {"already_idle", false}}));
  // Known only by `model` while its entry has a name: not installed for the unload; a bare entry is.
  r = s.post("/api/ai/ollama/stop", {{"model", "only-model"}});
  // The chat route accepts this same model, so the two routes match installed models differently:
  // here "model" counts only when the entry's name is empty, as with "bare".
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["detail"], "Choose a model installed in the local Ollama service");
  EXPECT_EQ(s.post("/api/ai/ollama/stop", {{"model", "bare"}}).status, 200);
}

TEST(ModelFiles, GgufFilesSortedWithoutLetterCaseBesidePartialFiles) {
  Served s;
  // With no model files yet, the answer is an empty list and not an error.
  EXPECT_EQ(s.get("/api/ai/gguf/files").body, (json::Json{{"files", json::Json::array()}}));
  write_file(s.models() / "b.gguf", "bb");
  write_file(s.models() / "A.gguf", "a");
  write_file(s.models() / "c.GGUF", "ccc");
  write_file(s.models() / "c.gguf.part", "partial");
  // This makes "d.gguf" a folder. Neither the folder nor the file inside it may be listed,
  // although both names end in the right suffix.
  write_file(s.models() / "d.gguf" / "inner.gguf", "folder");
  // Plain byte order would put "c.GGUF" before "b.gguf". The suffix also matches in capitals,
  // while ".gguf.part" is left out.
  EXPECT_EQ(s.get("/api/ai/gguf/files").body,
            (json::Json{{"files", {{{"filename", "A.gguf"}, {"size", 1}}, {{"filename", "b.gguf"}, {"size", 2}},
                                   {{"filename", "c.GGUF"}, {"size", 3}}}}}));
}

TEST(Production, EveryLocalAiRouteAnswers404AfterItsRequestModel) {
  Served s(Served::Env{{"APP_ENV", "production"},
            {"SESSION_SECRET", std::string(40, 's')},
            {"VERIFICATION_SECRET", std::string(40, 'v')},
            {"ACCOUNT_HASH_SECRET", std::string(40, 'h')}});
  const char* kDetail = "Local AI endpoints are available only in the desktop/local app";
  for (const char* path : {"/api/ai/ollama/status", "/api/ai/gguf/files", "/api/ai/gguf/download/abc",
                           "/api/ai/ollama/import-gguf/abc"}) {
    const Reply r = s.get(path);
    EXPECT_EQ(r.status, 404) << path;
    // The detail is checked too, because a path with no route at all could also answer 404.
    EXPECT_EQ(r.body["detail"], kDetail) << path;
  }
  const std::pair<const char*, json::Json> posts[] = {
      {"/api/ai/ollama/chat", chat_body("m", {user_message("x")})},
      {"/api/ai/ollama/stop", {{"model", "m"}}},
      {"/api/ai/gguf/download", {{"repo_id", "a/b"}, {"filename", "m.gguf"}}},
      {"/api/ai/ollama/import-gguf", {{"filename", "m.gguf"}, {"model_name", "m"}}},
  };
  for (const auto& [path, body] : posts) {
    Reply r = s.post(path, body);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body["detail"], kDetail) << path;
    // An empty object lacks the required members and gets 422 even in production, so the request
    // model is checked before the route refuses with 404.
    r = s.post(path, json::Json::object());
    EXPECT_EQ(r.status, 422) << path;
  }
}

}  // namespace
}  // namespace torvik::service::assistant::testing

namespace torvik::service::assistant::testing {
namespace {

// A server that lists the model and then drops the chat connection before any reply.
TEST(Chat, AStreamThatCannotStartAnswersUnavailable) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(11434);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Address reuse lets this socket bind the port soon after earlier tests have used it.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // The port is fixed, so another program holding it makes the test skip instead of fail.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    GTEST_SKIP() << "the model server port 11434 is taken";
  }
  // Two connections are expected: the model lookup, which gets a proper reply, and then the chat.
  std::thread server([fd] {
    for (int served = 0; served < 2; ++served) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      const auto n = ::recv(c, buf, sizeof buf, 0);
      // The length is checked before the view is built, because a failed receive returns -1. The
      // chat request does not match, so its connection closes without a single byte in reply.
      if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("GET /api/tags")) {
        const std::string body = R"({"models":[{"name":"m","model":"m"}]})";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  });
  {
    // The inner scope ends the service while the listener still exists, before the socket is shut
    // down.
    Served s;
    const Reply r = s.post("/api/ai/ollama/chat", chat_body("m", {user_message("x")}));
    // No HTTP status ever came back from the server, so this is 503 and not the 502 of an error
    // reply.
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body["detail"].get<std::string>().rfind("Could not start Ollama chat: ", 0), 0u) << r.text;
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown wakes a thread still blocked in accept, so the join cannot hang if fewer than two
  // connections came. The descriptor is closed only after the join, because the thread uses it
  // until then.
  server.join();
  ::close(fd);
}

}  // namespace
}  // namespace torvik::service::assistant::testing
