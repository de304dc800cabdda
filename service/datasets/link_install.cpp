/*
 * Connects the pairing and import functions to named routes and bounds the request bodies they
 * read. install_terminal_link creates the shared LinkState, defines the models, sets the identity
 * hook for link tokens and then the handlers, which keep a pointer to that state.
 * link_listener_app copies a few of these finished routes into a second application, so it has to
 * run after the handlers are set; both applications then work on the same state and database.
 */
#include "service/datasets/link_install.hpp"

#include "service/core/crypto.hpp"
#include "service/datasets/history_import.hpp"
#include "service/datasets/link_state.hpp"
#include "service/datasets/terminal_link.hpp"

namespace torvik::service::datasets {

namespace {

using json::Json;
using web::Field;
using web::FieldType;

Field text(const char* name, std::size_t min_length, std::size_t max_length) {
  Field f = web::required_field(name, FieldType::Text);
  f.min_length = min_length;
  f.max_length = max_length;
  return f;
}

Field optional_text(const char* name, std::size_t max_length) {
  Field f = web::optional_field(name, FieldType::Text, "");
  f.max_length = max_length;
  return f;
}

void define_models(web::App& app) {
  app.model("Mt5PairRequest").fields = {text("pair_code", 8, 32),          text("account_login", 1, 64),
                                        optional_text("broker", 120),      optional_text("server_name", 120),
                                        web::required_field("is_demo", FieldType::Boolean),
                                        optional_text("terminal_version", 80)};
  app.model("Mt5HeartbeatRequest").fields = {text("account_login", 1, 64), optional_text("broker", 120),
                                             optional_text("server_name", 120),
                                             web::required_field("is_demo", FieldType::Boolean),
                                             optional_text("terminal_version", 80)};
  // Besides limiting what can be asked for, the fixed choices keep the timeframe fit for the
  // dataset's file name, where import_chunk puts it unchanged.
  Field timeframe = web::required_field("timeframe", FieldType::Text);
  timeframe.choices = {"M1", "M5", "M15", "M30", "H1"};
  // The lengths are only a coarse filter: 2024-01-02T03:04 has exactly 16 characters, and
  // start_import still parses both times.
  app.model("Mt5ImportRequest").fields = {text("account_hash", 8, 64), text("symbol", 1, 32), timeframe,
                                          text("start_time", 16, 32), text("end_time", 16, 32)};
  Field index = web::required_field("chunk_index", FieldType::Integer);
  // These bounds alone would admit 10,001 chunks of 1,000 bars, about ten million; the limit on a
  // whole transfer is kMaxImportBars, checked in import_chunk as chunks arrive.
  index.ge = 0;
  index.le = 10000;
  Field bars = web::required_field("bars", FieldType::List);
  bars.items = FieldType::Object;
  bars.min_length = 1;
  bars.max_length = 1000;
  app.model("Mt5ImportChunk").fields = {text("ticket", 12, 32), index,
                                        web::optional_field("complete", FieldType::Boolean, false), bars};
}

const std::string& user_of(const web::Call& call) { return call.identity.value().email; }

// The link the identity hook resolved: the token's hash and its owner.
LinkCaller link_of(const web::Call& call) {
  // The identity holds only the owner's e-mail, so the token is taken from the request and hashed
  // again; find_job needs that hash to match a job to its link.
  return {token_hash(bearer_token(call.request).value_or("")), call.identity.value().email};
}

// The returned hook holds config by reference, so the configuration must outlive each application
// the hook is set on. A heartbeat passes its own refusal texts; other link routes use the defaults
// of link_from_request.
web::IdentityHook link_hook(const Config& config) {
  return [&config](web::Call& call) {
    const bool is_heartbeat = call.route.name == "mt5_heartbeat";
    const LinkCaller link = is_heartbeat ? link_from_request(config, call.request, kHeartbeatNoToken, kHeartbeatUnknown)
                                      : link_from_request(config, call.request);
    return web::Identity{link.owner};
  };
}

// The routes a terminal calls itself. Starting a pairing or an import, status and revoking act for
// a signed-in user and stay off the listener.
constexpr const char* kListenerRoutes[] = {"mt5_pair", "mt5_heartbeat", "mt5_import_config", "mt5_import_chunk"};

}  // namespace

void install_terminal_link(web::App& app) {
  const Config& config = app.config();
  LinkState* state = &app.states().emplace<LinkState>();
  define_models(app);
  sweep_import_chunks(config, *state);
  app.set_identity_hook(web::Caller::LinkToken, link_hook(config));
  auto& router = app.router();
  router.set_handler(web::HandlerKey("mt5_new_pairing"), [&app, &config, state](web::Call& call) -> web::Reply {
    // Without a link listener the terminal reaches the service on its own port.
    const std::string own = app.bound_port() > 0 ? "http://127.0.0.1:" + std::to_string(app.bound_port()) : "";
    return new_pairing(config, *state, user_of(call), own);
  });
  // Pairing passes on neither user nor link: the terminal has no token yet, so pair_terminal works
  // from the body alone.
  router.set_handler(web::HandlerKey("mt5_pair"), [&config, state](web::Call& call) -> web::Reply {
    return pair_terminal(config, *state, call.body);
  });
  router.set_handler(web::HandlerKey("mt5_heartbeat"), [&config, state](web::Call& call) -> web::Reply {
    return heartbeat(config, *state, link_of(call), call.body);
  });
  router.set_handler(web::HandlerKey("mt5_status"),
                     [&config](web::Call& call) -> web::Reply { return link_status(config, user_of(call)); });
  router.set_handler(web::HandlerKey("mt5_revoke"), [&config, state](web::Call& call) -> web::Reply {
    return revoke_links(config, *state, user_of(call));
  });
  // The ticket is issued to a signed-in user, while the two import handlers below act for the link
  // that presents it.
  router.set_handler(web::HandlerKey("mt5_import_start"), [&config, state](web::Call& call) -> web::Reply {
    return start_import(config, *state, user_of(call), call.body);
  });
  router.set_handler(web::HandlerKey("mt5_import_config"), [&config, state](web::Call& call) -> web::Reply {
    return import_config(config, *state, link_of(call), call.params.at("ticket").get<std::string>());
  });
  router.set_handler(web::HandlerKey("mt5_import_chunk"), [&config, state](web::Call& call) -> web::Reply {
    return import_chunk(config, *state, link_of(call), call.body);
  });
}

std::unique_ptr<web::App> link_listener_app(web::App& app) {
  auto view = std::make_unique<web::App>(app.config());
  for (const char* name : kListenerRoutes) {
    for (const auto& route : app.router().routes()) {
      if (route->name != name) continue;
      // Copied by value with its handler, whose captures still point at the configuration and
      // LinkState of app.
      web::Route copy = *route;
      copy.segments.clear();
      view->router().add(std::move(copy));
    }
  }
  // The hook belongs to the application and not to a route, so copying routes does not bring it
  // along.
  view->set_identity_hook(web::Caller::LinkToken, link_hook(app.config()));
  return view;
}

}  // namespace torvik::service::datasets
