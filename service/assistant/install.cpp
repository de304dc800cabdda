/*
 * Ties the route keys of the local AI feature to their handlers. A chat, a model unload, the
 * server status and the file list are answered within the request. A download or import instead
 * reserves a record in its JobMap, hands the work to a detached thread and answers the job id at
 * once; the thread then writes its progress into that map, and the status handlers read copies
 * from it. The maps are held by shared pointers, which each thread copies, so a map stays alive
 * until the last thread using it has ended.
 */
#include "service/assistant/install.hpp"

#include "service/assistant/bridge.hpp"
#include "service/assistant/chat_relay.hpp"
#include "service/assistant/gguf_import.hpp"
#include "service/assistant/hub_download.hpp"
#include "service/assistant/state.hpp"
#include "service/web/http_error.hpp"
#include "service/web/models.hpp"

#include <thread>

namespace torvik::service::assistant {

namespace {

std::string text_of(const json::Json& object, const char* name) { return object.at(name).get<std::string>(); }

// An unknown id and a finished job that the map has since forgotten look the same here: both end
// as a 404 with the given text.
json::Json record_or_404(const JobMap& jobs, const web::Call& call, const char* missing) {
  auto record = jobs.get(call.params.at("job_id").get<std::string>());
  if (!record) throw web::HttpError(404, missing);
  return *record;
}

web::Field text_field(const char* name, std::size_t min_length, std::size_t max_length) {
  web::Field f = web::required_field(name, web::FieldType::Text);
  f.min_length = min_length;
  f.max_length = max_length;
  return f;
}

// The request models of the routes (lengths in characters; every field required).
void define_models(web::App& app) {
  // The list field below keeps the address of this model, so the reference has to stay valid while
  // the later models are added.
  web::Model& message = app.model("LocalAiMessage");
  message.fields = {text_field("role", 1, 16), text_field("content", 0, 50'000)};
  web::Field messages = web::required_field("messages", web::FieldType::List);
  messages.model = &message;
  messages.min_length = 1;
  messages.max_length = 32;
  app.model("LocalAiChatRequest").fields = {text_field("model", 1, 200), messages};
  app.model("LocalAiStopRequest").fields = {text_field("model", 1, 200)};
  app.model("GgufDownloadRequest").fields = {text_field("repo_id", 3, 200), text_field("filename", 5, 500)};
  app.model("GgufImportRequest").fields = {text_field("filename", 5, 300), text_field("model_name", 1, 100)};
}

}  // namespace

void install_assistant(web::App& app) {
  define_models(app);
  const Config& config = app.config();
  // The handlers capture this plain pointer, so the state, which the application owns, must live
  // as long as they can be called.
  AssistantState* state = &app.states().emplace<AssistantState>();
  // Runs before the handlers are set, so no download started through them can have its own partial
  // file swept away.
  sweep_partial_downloads(config.MODEL_DIR);
  auto& router = app.router();
  router.set_handler(web::HandlerKey("local_ollama_status"), [](web::Call&) -> web::Reply { return ollama_status(); });
  router.set_handler(web::HandlerKey("local_ollama_chat"), [state](web::Call& call) -> web::Reply {
    return relay_chat(call.body, state->chats);
  });
  router.set_handler(web::HandlerKey("local_ollama_stop"), [](web::Call& call) -> web::Reply {
    return unload_model(text_of(call.body, "model"));
  });
  router.set_handler(web::HandlerKey("local_gguf_files"), [&config](web::Call&) -> web::Reply {
    return model_files(config.MODEL_DIR);
  });
  router.set_handler(web::HandlerKey("start_gguf_download"), [&config, state](web::Call& call) -> web::Reply {
    const std::string repo_id = text_of(call.body, "repo_id"), filename = text_of(call.body, "filename");
    // The slot is taken before the thread exists. At the limit no id comes back, and the request
    // ends with 429 without any thread being started.
    auto id = state->downloads->start(
        {{"status", "queued"}, {"message", "Download queued"}, {"bytes_downloaded", 0}, {"total_bytes", 0}});
    if (!id) throw web::HttpError(429, "Two model downloads are already running; try again when one finishes");
    // Built for each request, so the hub address is read from the environment again for each
    // download.
    DownloadSettings settings{config.MODEL_DIR, hub_base_from_environment(), volume_free_bytes};
    // Everything is captured by value, because the thread outlives the call and its body. The
    // job's slot is freed when the worker records "complete" or "failed", not when the thread
    // ends.
    std::thread([jobs = state->downloads, job = *id, repo_id, filename, settings] {
      download_gguf_worker(*jobs, job, repo_id, filename, settings);
    }).detach();
    return json::Json{{"job_id", *id}};
  });
  router.set_handler(web::HandlerKey("gguf_download_status"), [state](web::Call& call) -> web::Reply {
    return record_or_404(*state->downloads, call, "GGUF download job not found");
  });
  router.set_handler(web::HandlerKey("start_gguf_import"), [&config, state](web::Call& call) -> web::Reply {
    const std::string filename = text_of(call.body, "filename"), model_name = text_of(call.body, "model_name");
    auto id = state->imports->start({{"status", "queued"}, {"message", "Import queued"}, {"bytes_sent", 0}, {"total_bytes", 0}});
    if (!id) throw web::HttpError(429, "A model import is already running; try again when it finishes");
    // Copies the model folder's path as well, so the worker holds no reference to the
    // configuration.
    std::thread([jobs = state->imports, job = *id, dir = config.MODEL_DIR, filename, model_name] {
      import_gguf_worker(*jobs, job, dir, filename, model_name);
    }).detach();
    return json::Json{{"job_id", *id}};
  });
  router.set_handler(web::HandlerKey("gguf_import_status"), [state](web::Call& call) -> web::Reply {
    return record_or_404(*state->imports, call, "GGUF import job not found");
  });
}

}  // namespace torvik::service::assistant
