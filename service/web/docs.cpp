/*
 * Builds the route description from the live registries and registers the routes that serve it.
 * openapi_document() walks the router for paths and the app's models for schemas; paths refer to
 * models by name, and the references resolve because App::model() gives each model the name it is
 * stored under. register_docs() adds the JSON route, whose text is built on the first request and
 * then reused, and outside production two fixed HTML pages. The documentation page holds no route
 * data of its own: its script fetches the JSON.
 */
#include "service/web/docs.hpp"

#include "service/core/config.hpp"
#include "service/core/text.hpp"

#include <mutex>

namespace torvik::service::web {

namespace {

using json::Json;

// An empty string stands for "any type". Callers building field schemas test the first character
// and leave the type out, since an empty type name is not valid in a schema.
const char* schema_type(FieldType t) {
  switch (t) {
    case FieldType::Text: return "string";
    case FieldType::Integer: return "integer";
    case FieldType::Number: return "number";
    case FieldType::Boolean: return "boolean";
    case FieldType::Object: return "object";
    case FieldType::List: return "array";
    case FieldType::Any: return "";
  }
  return "";
}

Json field_schema(const Field& f) {
  Json s = Json::object();
  // An object with a known model becomes a reference alone, without a type. An object without one
  // falls through to the plain "object".
  if (f.model && f.type == FieldType::Object) {
    s["$ref"] = "#/components/schemas/" + f.model->name;
  } else if (*schema_type(f.type)) {
    s["type"] = schema_type(f.type);
  }
  if (f.type == FieldType::List) {
    // A list of models refers to the model for its items. Otherwise the item type is named, unless
    // it is Any, which leaves the items unrestricted.
    if (f.model) s["items"] = {{"$ref", "#/components/schemas/" + f.model->name}};
    else if (*schema_type(f.items)) s["items"] = {{"type", schema_type(f.items)}};
  }
  if (f.ge) s["minimum"] = *f.ge;
  if (f.le) s["maximum"] = *f.le;
  // The same length limits mean element counts for a list and characters for other types, and the
  // schema has a separate keyword for each.
  if (f.min_length) s[f.type == FieldType::List ? "minItems" : "minLength"] = *f.min_length;
  if (f.max_length) s[f.type == FieldType::List ? "maxItems" : "maxLength"] = *f.max_length;
  if (!f.choices.empty()) s["enum"] = f.choices;
  // Optional fields show the value used when they are absent; required ones have none to show.
  if (!f.required) s["default"] = f.default_value;
  return s;
}

// Describes one level only: nested models appear as references, so models that refer to each other
// do not cause endless recursion.
Json model_schema(const Model& m) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& f : m.fields) {
    properties[f.name] = field_schema(f);
    if (f.required) required.push_back(f.name);
  }
  Json s = {{"title", m.name}, {"type", "object"}, {"properties", properties}};
  // The key is left out when no field is required, so a model with only optional fields has no
  // empty list.
  if (!required.empty()) s["required"] = required;
  return s;
}

// The script builds one box per path and method. Names from the document go in through
// textContent, so markup characters in them show as text. The field names it reads, such as
// operationId and parameters, must match what openapi_document() writes.
const char* const kDocsPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>TORVIK Quarn - API</title>
<style>
body{font-family:system-ui,sans-serif;margin:2rem;max-width:70rem;color:#1d232a}
h1{font-size:1.4rem}.route{border:1px solid #d0d7de;border-radius:6px;margin:.4rem 0;padding:.4rem .7rem}
.m{display:inline-block;min-width:4.5rem;font-weight:600}.p{font-family:monospace}.n{color:#57606a;margin-left:.6rem}
.params{color:#57606a;font-size:.9rem;margin:.2rem 0 0 4.5rem}
</style></head>
<body><h1>TORVIK Quarn API</h1><p id="info">Loading the route description...</p><div id="routes"></div>
<script>
fetch('/openapi.json').then(function (r) { return r.json(); }).then(function (doc) {
  document.getElementById('info').textContent = doc.info.title + ' ' + doc.info.version +
      ' - machine-readable description at /openapi.json';
  var list = document.getElementById('routes');
  Object.keys(doc.paths).forEach(function (path) {
    Object.keys(doc.paths[path]).forEach(function (method) {
      var op = doc.paths[path][method];
      var div = document.createElement('div'); div.className = 'route';
      var m = document.createElement('span'); m.className = 'm'; m.textContent = method.toUpperCase();
      var p = document.createElement('span'); p.className = 'p'; p.textContent = path;
      var n = document.createElement('span'); n.className = 'n'; n.textContent = op.operationId;
      div.appendChild(m); div.appendChild(p); div.appendChild(n);
      var names = (op.parameters || []).map(function (x) { return x['in'] + ' ' + x.name; });
      if (op.requestBody) names.push('body ' + op.requestBody.content[Object.keys(op.requestBody.content)[0]].schema['$ref'].split('/').pop());
      if (names.length) { var q = document.createElement('div'); q.className = 'params'; q.textContent = names.join(', '); div.appendChild(q); }
      list.appendChild(div);
    });
  });
}).catch(function (e) { document.getElementById('info').textContent = 'The route description could not be read: ' + e; });
</script></body></html>
)HTML";

// Hands the query and fragment of its own address to the window that opened it, then closes. The
// target origin limits delivery to an opener of the same origin. Opened directly, the page has no
// opener and just shows its text.
const char* const kOauth2RedirectPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>TORVIK Quarn - sign-in</title></head>
<body><p>Sign-in finished. You can close this window.</p>
<script>if (window.opener) { window.opener.postMessage({search: window.location.search, hash: window.location.hash}, window.location.origin); window.close(); }</script>
</body></html>
)HTML";

}  // namespace

Json openapi_document(const App& app) {
  Json paths = Json::object();
  for (const auto& r : app.router().routes()) {
    // Skips routes that keep themselves out of the description, as the documentation routes below
    // do.
    if (!r->in_schema) continue;
    Json op = Json::object();
    op["operationId"] = r->name;
    Json parameters = Json::array();
    for (const auto& p : r->params) {
      Json schema = {{"type", schema_type(p.type)}};
      // A default is written only for optional parameters, in line with the required flag next to
      // it.
      if (!p.required) schema["default"] = p.default_value;
      parameters.push_back({{"name", p.name}, {"in", p.in == ParamIn::Path ? "path" : "query"}, {"required", p.required},
                            {"schema", schema}});
    }
    if (!parameters.empty()) op["parameters"] = parameters;
    // A modelled body is described as JSON by reference, a raw body as CSV text. A route with
    // neither gets no requestBody at all.
    if (r->body) {
      op["requestBody"] = {{"required", true},
                           {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + r->body->name}}}}}}}};
    } else if (r->raw_body) {
      op["requestBody"] = {{"required", true}, {"content", {{"text/csv", {{"schema", {{"type", "string"}}}}}}}};
    }
    // A route that names no media type is described as answering JSON.
    const std::string media = r->media_type.empty() ? "application/json" : r->media_type;
    op["responses"] = {{"200", {{"description", "Successful Response"}, {"content", {{media, Json::object()}}}}}};
    if (r->pending) {
      // Not built yet: every call answers 501 with this detail.
      const Json detail = {{"type", "object"},
                           {"properties", {{"detail", {{"type", "string"}, {"const", "Not implemented yet"}}}}},
                           {"required", Json::array({"detail"})}};
      // Added beside the 200 entry, so a pending route still shows its intended media type.
      op["responses"]["501"] = {{"description", "Not implemented yet"},
                                {"content", {{"application/json", {{"schema", detail}}}}}};
    }
    // Methods of one path share an entry: GET and POST on the same path become the keys "get" and
    // "post" under it. The format wants method keys in lower case.
    paths[r->path][ascii_lower(r->method)] = op;
  }
  Json schemas = Json::object();
  // Every registered model is listed, including those no route refers to.
  for (const auto& [name, model] : app.models()) schemas[name] = model_schema(model);
  return {{"openapi", "3.1.0"},
          {"info", {{"title", kAppTitle}, {"version", PRODUCT_VERSION}}},
          {"paths", paths},
          {"components", {{"schemas", schemas}}}};
}

void register_docs(App& app) {
  auto add = [&](const char* path, const char* name, const char* media, Handler handler) {
    Route r;
    r.method = "GET";
    r.path = path;
    r.name = name;
    r.reply = ReplyKind::Page;
    r.media_type = media;
    r.handler = std::move(handler);
    // Keeps the documentation routes out of the document they serve.
    r.in_schema = false;
    app.router().add(std::move(r));
  };
  // Made once, when first asked for: every route is registered by then.
  auto document = std::make_shared<std::string>();
  // A once_flag can be neither copied nor moved. Holding it and the text by shared pointer lets
  // the handler be copied while all copies share one flag and one text.
  auto once = std::make_shared<std::once_flag>();
  // A plain pointer: the app must outlive the handler. App cannot be copied or moved, so its
  // address stays the same.
  const App* self = &app;
  add("/openapi.json", "openapi", "application/json", [document, once, self](Call&) -> Reply {
    // Simultaneous first requests wait for one build. If the build throws, the flag stays unset
    // and the next request tries again. Models or routes added after a successful build do not
    // appear.
    std::call_once(*once, [&] { *document = json_text(openapi_document(*self)); });
    return text_response(*document, "application/json");
  });
  if (!app.config().PRODUCTION) {
    add("/api/docs", "api_docs", "text/html; charset=utf-8",
        [](Call&) -> Reply { return text_response(kDocsPage, "text/html; charset=utf-8"); });
    add("/docs/oauth2-redirect", "api_docs_redirect", "text/html; charset=utf-8",
        [](Call&) -> Reply { return text_response(kOauth2RedirectPage, "text/html; charset=utf-8"); });
  }
}

}  // namespace torvik::service::web
