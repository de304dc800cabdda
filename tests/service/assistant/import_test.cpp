// Imports through the served program into the model server fake.
#include "service/core/crypto.hpp"
#include "tests/service/assistant/fixtures.hpp"

#include <cerrno>
#include <cstring>

namespace torvik::service::assistant::testing {
namespace {

// Polls for about ten seconds at most. On a timeout it returns the last record seen, still
// unfinished, and leaves it to the caller's checks to fail.
json::Json settled(const Served& s, const std::string& id) {
  json::Json record;
  for (int i = 0; i < 1000; ++i) {
    record = s.get("/api/ai/ollama/import-gguf/" + id).body;
    if (record["status"] == "complete" || record["status"] == "failed") break;
    std::this_thread::sleep_for(10ms);
  }
  return record;
}

// Bad names are accepted here with 200 as well and refused in the job's record, so callers look
// for the reason in "message" and not in the HTTP status.
json::Json import(const Served& s, const std::string& filename, const std::string& model_name) {
  const Reply r = s.post("/api/ai/ollama/import-gguf", {{"filename", filename}, {"model_name", model_name}});
  EXPECT_EQ(r.status, 200) << r.text;
  return settled(s, r.body["job_id"]);
}

TEST(GgufImport, ToCompletionTheServerSeesTheBlobAndTheCreateBody) {
  FakeModelServer ollama;
  SKIP_WITHOUT_FAKE(ollama);
  Served s;
  // 4194304 + 1000 = 4195304 bytes, just over 4 MiB, so the last piece is a short one.
  std::string body((4 << 20) + 1000, 'g');  // two pieces
  // One differing byte near the start, without which the pieces could change places and keep the
  // digest.
  body[17] = 'x';
  write_file(s.models() / "owner--repo--m.gguf", body);
  const std::string digest = sha256_hex(body);
  const json::Json record = import(s, "owner--repo--m.gguf", "torvik-m:latest");
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "message", "bytes_sent", "total_bytes", "model_name", "ollama_result"}));
  EXPECT_EQ(record["status"], "complete") << record.dump();
  EXPECT_EQ(record["message"], "GGUF imported into Ollama");
  EXPECT_EQ(record["bytes_sent"], body.size());
  EXPECT_EQ(record["total_bytes"], body.size());
  EXPECT_EQ(record["model_name"], "torvik-m:latest");
  EXPECT_EQ(record["ollama_result"], (json::Json{{"status", "success"}}));
  // The checks inside the loop run just for requests that were seen. These flags make a missing
  // upload or create call fail too.
  bool blob = false, create = false;
  for (const auto& seen : ollama.requests()) {
    if (seen.path == "/api/blobs/sha256:" + digest) {
      blob = true;  // the fake answers 201 only when the bytes match the digest
      EXPECT_EQ(seen.body_bytes, body.size());
    }
    if (seen.path == "/api/create") {
      create = true;
      // Compared as text, so the order of the keys and the blanks after colons and commas count.
      // The file is named by its saved name and tied to the uploaded blob through the digest.
      EXPECT_EQ(seen.body, R"({"model": "torvik-m:latest", "files": {"owner--repo--m.gguf": "sha256:)" + digest +
                               R"("}, "stream": false})");
    }
  }
  EXPECT_TRUE(blob);
  EXPECT_TRUE(create);
}

TEST(GgufImport, NameAndPathRefusals) {
  FakeModelServer ollama;
  SKIP_WITHOUT_FAKE(ollama);
  Served s;
  write_file(s.models() / "m.gguf", "gguf");
  // Ends in .gguf, yet the ".part" in its name is enough for a refusal. The file exists, so the
  // refusal cannot come from its absence.
  write_file(s.models() / "m.part.gguf", "gguf");
  write_file(s.models() / "m.gguf.1.part", "gguf");
  write_file(s.serve.root() / "outside.gguf", "gguf");
  const std::string kName = "Use a simple Ollama model name such as torvik-qwen-0.6b";
  const std::string kFile = "Choose a completed GGUF downloaded by TORVIK Quarn";
  struct Case {
    std::string filename, model_name, message;  // empty message: complete
  };
  // 1 + 79 = 80 characters, the longest name accepted. One more is refused, while ":latest" may
  // follow because the tag is measured apart; a tag of 33 characters is too long.
  const std::string a80 = "a" + std::string(79, 'b');
  const Case cases[] = {
      {"m.gguf", a80, ""},
      {"m.gguf", a80 + ":latest", ""},
      {"m.gguf", a80 + "b", kName},
      {"m.gguf", ".m", kName},
      {"m.gguf", "-m", kName},
      {"m.gguf", "m:" + std::string(33, 't'), kName},
      {"m.part.gguf", "m", kFile},
      {"m.gguf.1.part", "m", kFile},
      {"../outside.gguf", "m", kFile},
      {"missing.gguf", "m", kFile},
  };
  // All rows share one program. Each import is waited for before the next is posted, so the limit
  // of one running import does not interfere.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename + " as " + c.model_name);
    const json::Json record = import(s, c.filename, c.model_name);
    if (c.message.empty()) {
      EXPECT_EQ(record["status"], "complete") << record.dump();
    } else {
      EXPECT_EQ(record["status"], "failed");
      EXPECT_EQ(record["message"], c.message);
    }
  }
  const Reply unknown = s.get("/api/ai/ollama/import-gguf/" + std::string(32, '0'));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["detail"], "GGUF import job not found");
}

TEST(GgufImport, ServerDownRejectedBlobAndInvalidAddress) {
  {
    Served s(Served::Env{{"OLLAMA_HOST", "http://127.0.0.1:80"}});
    write_file(s.models() / "m.gguf", "gguf");
    const json::Json record = import(s, "m.gguf", "m");
    EXPECT_EQ(record["status"], "failed");
    // Asks just for the address in the message, which leaves the wording of the connection error
    // open.
    EXPECT_NE(record["message"].get<std::string>().find("127.0.0.1"), std::string::npos) << record.dump();
  }
  {
    Served s(Served::Env{{"OLLAMA_HOST", "http://127.0.0.1:8080"}});
    write_file(s.models() / "m.gguf", "gguf");
    const json::Json record = import(s, "m.gguf", "m");
    // The 503 is part of the record's text; the request that started the job was still answered
    // with 200.
    EXPECT_EQ(record["message"], "503: Ollama must be configured on this device's loopback interface");
  }
  // Created after the two blocks above, which need no fake and so run even when its port is taken.
  FakeModelServer ollama;
  SKIP_WITHOUT_FAKE(ollama);
  ollama.set_blob_status(500);
  Served s;
  write_file(s.models() / "m.gguf", "gguf");
  const json::Json record = import(s, "m.gguf", "m");
  EXPECT_EQ(record["message"], R"(Ollama rejected the GGUF blob (HTTP 500): {"error":"digest mismatch"})");
  // A rejected blob ends the import; no model is created from a file the server does not hold.
  EXPECT_EQ(ollama.hits("/api/create"), 0u);
}

TEST(GgufImport, OneAtATime) {
  // A server that takes the connection and never answers keeps the first import running.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(11434);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Nothing calls accept. The kernel completes connections from the backlog, so the importer
  // connects and then waits for an answer that does not come.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    // Saved first because close may overwrite errno before the message is built.
    const int error = errno;
    ::close(fd);
    GTEST_SKIP() << "the model server port 11434 is taken: " << std::strerror(error);
  }
  {
    // The inner block ends the program before the listening socket is closed, so the first import
    // is still waiting when the second is posted.
    Served s;
    write_file(s.models() / "m.gguf", "gguf");
    const Reply first = s.post("/api/ai/ollama/import-gguf", {{"filename", "m.gguf"}, {"model_name", "m"}});
    ASSERT_EQ(first.status, 200);
    const Reply second = s.post("/api/ai/ollama/import-gguf", {{"filename", "m.gguf"}, {"model_name", "m"}});
    EXPECT_EQ(second.status, 429);
    EXPECT_EQ(second.body["detail"], "A model import is already running; try again when it finishes");
  }
  ::close(fd);
}

}  // namespace
}  // namespace torvik::service::assistant::testing
