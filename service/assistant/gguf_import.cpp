/*
 * Runs one import job from the file check to the finished model. run_import goes through its
 * stages in order (checks, hashing, upload, creation) and writes its progress to the job record.
 * The hash must come before the upload, because the blob's address contains it and the create call
 * refers to the blob by it. Problems are thrown as Failure, and import_gguf_worker turns them into
 * the failed record.
 */
#include "service/assistant/gguf_import.hpp"

#include "service/assistant/base_address.hpp"
#include "service/assistant/loopback_http.hpp"
#include "service/assistant/ollama_client.hpp"
#include "service/core/crypto.hpp"
#include "service/core/text.hpp"
#include "service/web/http_error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <vector>

namespace torvik::service::assistant {

namespace fs = std::filesystem;

namespace {

// The whole name must match: 1 to 80 characters starting with a letter or digit, then an optional
// colon and a tag of 1 to 32 characters.
const std::regex kModelName(R"([A-Za-z0-9][A-Za-z0-9_.-]{0,79}(:[A-Za-z0-9_.-]{1,32})?)");
constexpr const char* kNotCompleted = "Choose a completed GGUF downloaded by TORVIK Quarn";

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool inside(const fs::path& folder, const fs::path& path) {
  const auto rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

std::ifstream open_source(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("Could not open " + path.string() + ": " + std::strerror(errno));
  return in;
}

std::string file_sha256(const fs::path& path) {
  std::ifstream in = open_source(path);
  Sha256 hash;
  std::vector<char> piece(kImportPieceBytes);
  // The last, short read puts the stream in a failed state but still delivers bytes, so they are
  // hashed before the loop test: 10 MiB goes in as 4, 4 and 2.
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > 0) hash.update(std::string_view(piece.data(), n));
  }
  if (in.bad()) throw Failure("Could not read " + path.string());
  return hash.hex();
}

std::string http_error_text(const web::HttpError& e) { return std::to_string(e.status()) + ": " + e.detail(); }

void run_import(JobMap& jobs, const std::string& id, const fs::path& model_dir, const std::string& filename,
                const std::string& model_name) {
  if (!std::regex_match(model_name, kModelName)) throw Failure("Use a simple Ollama model name such as torvik-qwen-0.6b");
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::absolute(model_dir), ec);
  if (ec) throw Failure(kNotCompleted);
  // Links and ".." are resolved first, so the checks below judge the real file. An absolute
  // filename replaces the folder here and must then pass inside() like the others.
  const fs::path source = fs::weakly_canonical(folder / filename, ec);
  const std::string name = source.filename().string();
  if (ec || !inside(folder, source) || !fs::is_regular_file(source, ec) ||
      ascii_lower(source.extension().string()) != ".gguf" || name.find(".part") != std::string::npos) {
    throw Failure(kNotCompleted);
  }
  const std::uint64_t size = fs::file_size(source, ec);
  if (ec) throw Failure(kNotCompleted);
  jobs.update(id, {{"status", "hashing"}, {"message", "Preparing the GGUF for Ollama…"}, {"total_bytes", size}, {"bytes_sent", 0}});
  const std::string digest = file_sha256(source);

  BaseAddress base;
  try {
    base = current_base_address();
  } catch (const web::HttpError& e) {
    throw Failure(http_error_text(e));
  }
  std::ifstream in = open_source(source);
  std::vector<char> piece(kImportPieceBytes);
  std::size_t piece_size = 0, piece_used = 0;
  std::uint64_t sent = 0;
  LoopbackRequest request;
  request.method = "POST";
  request.path = "/api/blobs/sha256:" + digest;
  request.headers = {{"Content-Type", "application/octet-stream"}};
  request.timeout = std::chrono::seconds(120);
  request.body_length = size;
  // Hands out the current piece in portions of at most capacity bytes and reads the next when it
  // is used up; the initial 0 == 0 triggers the first read. Progress counts a piece only once it
  // is fully handed out.
  request.body_source = [&](char* out, std::size_t capacity) -> std::size_t {
    if (piece_used == piece_size) {
      if (piece_size > 0) {
        sent += piece_size;
        jobs.update(id, {{"status", "uploading"}, {"message", "Sending the GGUF to the local Ollama service…"}, {"bytes_sent", sent}});
      }
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      piece_size = static_cast<std::size_t>(in.gcount());
      piece_used = 0;
      if (in.bad()) throw Failure("Could not read " + source.string());
      if (piece_size == 0) return 0;
    }
    const std::size_t n = std::min(capacity, piece_size - piece_used);
    std::memcpy(out, piece.data() + piece_used, n);
    piece_used += n;
    return n;
  };
  LoopbackReply reply;
  try {
    reply = loopback_fetch(base, request);
  } catch (const LoopbackError& e) {
    throw Failure(e.what());
  }
  // With the length declared, the transfer may end without asking for more, so the last piece is
  // counted here. If it did ask, piece_size is 0 by now and nothing is counted twice.
  if (piece_size > 0 && piece_used == piece_size && sent < size) {
    sent += piece_size;
    jobs.update(id, {{"status", "uploading"}, {"message", "Sending the GGUF to the local Ollama service…"}, {"bytes_sent", sent}});
  }
  if (reply.status != 200 && reply.status != 201) {
    throw Failure("Ollama rejected the GGUF blob (HTTP " + std::to_string(reply.status) +
                  "): " + error_body_text(reply.body, 1000, 300));
  }
  jobs.update(id, {{"status", "installing"}, {"message", "Creating the model in Ollama…"}});
  json::Json result;
  try {
    json::Json files = json::Json::object();
    // The key is the resolved file's name, the value refers to the blob just uploaded.
    files[name] = "sha256:" + digest;
    result = ollama_json("/api/create", json::Json{{"model", model_name}, {"files", files}, {"stream", false}},
                         std::chrono::seconds(1800));
  } catch (const web::HttpError& e) {
    throw Failure(http_error_text(e));
  }
  jobs.update(id, {{"status", "complete"}, {"message", "GGUF imported into Ollama"}, {"model_name", model_name}, {"ollama_result", result}});
}

}  // namespace

void import_gguf_worker(JobMap& jobs, const std::string& job_id, const fs::path& model_dir, const std::string& filename,
                        const std::string& model_name) {
  try {
    run_import(jobs, job_id, model_dir, filename, model_name);
  } catch (const std::exception& e) {
    jobs.update(job_id, {{"status", "failed"}, {"message", e.what()}});
  } catch (...) {
    jobs.update(job_id, {{"status", "failed"}, {"message", "The import failed"}});
  }
}

}  // namespace torvik::service::assistant
