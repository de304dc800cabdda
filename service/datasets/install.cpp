#include "service/datasets/install.hpp"

#include "service/datasets/store.hpp"
#include "service/datasets/upload.hpp"

#include <limits>

namespace torvik::service::datasets {

namespace {

std::string text_param(const web::Call& call, const char* name) { return call.params.at(name).get<std::string>(); }

// The owner the route table's caller rule found (every dataset route takes a user).
const std::string& caller_email(const web::Call& call) { return call.identity.value().email; }

}  // namespace

void install_datasets(web::App& app) {
  const Config& config = app.config();
  DatasetsState* state = &app.states().emplace<DatasetsState>(config);
  sweep_staging(config);
  auto& router = app.router();
  router.set_handler(web::HandlerKey("datasets"), [&config](web::Call& call) -> web::Reply {
    return list_for(config, caller_email(call));
  });
  router.set_handler(web::HandlerKey("import_csv"), [&config, state](web::Call& call) -> web::Reply {
    const std::string email = caller_email(call);
    return import_upload(config, *state, call.request, text_param(call, "filename"), email);
  });
  router.set_handler(web::HandlerKey("preview"), [&config, state](web::Call& call) -> web::Reply {
    const std::string email = caller_email(call);
    return preview(config, *state, text_param(call, "name"), email);
  });
  router.set_handler(web::HandlerKey("download_dataset"), [&config](web::Call& call) -> web::Reply {
    const std::string email = caller_email(call);
    return download(config, text_param(call, "name"), email);
  });
  router.set_handler(web::HandlerKey("delete_dataset"), [&config](web::Call& call) -> web::Reply {
    const std::string email = caller_email(call);
    return remove(config, text_param(call, "name"), email);
  });
  router.set_handler(web::HandlerKey("sample_dataset_status"), [state](web::Call&) -> web::Reply { return state->sample.status(); });
  router.set_handler(web::HandlerKey("sample_dataset_download"), [state](web::Call&) -> web::Reply { return state->sample.start(); });
  // The upload checks the declared length and counts the body itself, so that every refusal is
  // its own reply: the route's cap of the web core stays out of the way.
  for (const auto& route : router.routes()) {
    if (route->name == "import_csv") route->body_cap = std::numeric_limits<std::size_t>::max();
  }
}

}  // namespace torvik::service::datasets
