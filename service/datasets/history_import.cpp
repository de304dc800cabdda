/*
 * Carries a terminal's price history from an import ticket to a CSV dataset. start_import checks
 * the request and stores a pending job bound to one link, import_config reads that job back, and
 * import_chunk stores numbered chunks until a post marked complete assembles them, writes the
 * files and closes the job. Both terminal calls go through find_job, and the database holds a
 * ticket only as its hash. The dataset is written after the chunk transaction and before the job
 * is marked complete, so a failed write can be tried again.
 */
#include "service/datasets/history_import.hpp"

#include "service/core/crypto.hpp"
#include "service/core/database.hpp"
#include "service/core/folders.hpp"
#include "service/datasets/terminal_csv.hpp"
#include "service/web/http_error.hpp"
#include "service/web/models.hpp"

#include <cctype>

namespace torvik::service::datasets {

namespace {

using json::Json;

constexpr const char* kFormat = "OHLC bars + tick_volume/real_volume/spread fields available from CopyRates";
constexpr const char* kTimezone = "MT5 broker server time; exact timezone/DST rules are not declared by the terminal API";

// The symbol becomes part of the dataset's file name, so slashes and spaces are refused, as is an
// empty text. The unsigned char matters because isalnum is undefined for negative values other
// than EOF.
bool symbol_fits(const std::string& symbol) {
  for (unsigned char c : symbol) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return !symbol.empty();
}

struct Job {
  std::string ticket_hash, symbol, timeframe, start_time, end_time, expires_at;
};

// The pending, unexpired job of a ticket for the presenting link, or 404.
Job find_job(DatabaseConnection& c, const LinkState& state, const LinkCaller& link, const std::string& ticket_hash) {
  auto rows = c.execute(
      "SELECT symbol, timeframe, start_time, end_time, expires_at, status FROM mt5_import_jobs "
      "WHERE ticket_hash=? AND owner_email=? AND link_token_hash=?",
      {ticket_hash, link.owner, link.token_hash});
  // The times share one fixed-width UTC layout, so comparing them as text orders them by time; a
  // ticket still works in the very second it expires. An unknown ticket, another link's, an
  // expired and a completed one all get the same 404.
  if (rows.empty() || rows[0].text("expires_at") < state.now_text() || rows[0].text("status") != "pending") {
    throw web::HttpError(404, kTicketInvalid);
  }
  const Row& r = rows[0];
  return {ticket_hash, r.text("symbol"), r.text("timeframe"), r.text("start_time"), r.text("end_time"), r.text("expires_at")};
}

BarRange range_of(const Job& job) {
  const auto start = parse_range_time(job.start_time);
  const auto end = parse_range_time(job.end_time);
  // start_import stores only ranges it could parse, so an unreadable one is raised as an internal
  // error and not as a refusal of the request.
  if (!start || !end) throw std::runtime_error("stored import range is unreadable: " + job.start_time + " / " + job.end_time);
  return {*start, *end};
}

Json metadata_of(const Job& job, std::size_t rows) {
  Json m = Json::object();
  m["source"] = "MT5 CopyRates; user-requested import";
  m["symbol"] = job.symbol;
  m["timeframe"] = job.timeframe;
  m["start_time"] = job.start_time;
  m["end_time"] = job.end_time;
  m["timezone"] = "broker server time; timezone/DST unverified";
  m["volume_type"] = "tick_volume and real_volume columns retained as separate fields";
  m["rows"] = rows;
  // A prefix of the ticket's hash, not of the ticket, so the metadata does not reveal the ticket.
  m["ticket"] = job.ticket_hash.substr(0, 12);
  return m;
}

// The bars stored for a ticket, each chunk counted: a stored array is read only when its count is
// not remembered, so a transfer's recounts stay linear in its chunks.
std::int64_t stored_bars(DatabaseConnection& c, const LinkState& state, const std::string& ticket_hash) {
  std::int64_t total = 0;
  for (const Row& row : c.execute("SELECT chunk_index, chunk_hash FROM mt5_import_chunks WHERE ticket_hash=?", {ticket_hash})) {
    const std::string& hash = row.text("chunk_hash");
    // Equal hashes stand for equal canonical text, so a count remembered for one ticket also
    // serves another.
    auto bars = state.chunk_bars(hash);
    if (!bars) {
      bars = c.execute("SELECT json_array_length(payload_json) AS n FROM mt5_import_chunks WHERE ticket_hash=? AND chunk_index=?",
                       {ticket_hash, row.integer("chunk_index")})[0]
                 .integer("n");
      state.remember_chunk_bars(hash, *bars);
    }
    total += *bars;
  }
  return total;
}

}  // namespace

Json start_import(const Config& config, const LinkState& state, const std::string& user, const Json& body) {
  const std::string symbol = body.at("symbol").get<std::string>();
  if (!symbol_fits(symbol)) {
    throw web::ValidationError(Json::array({web::field_error("string_pattern_mismatch", Json::array({"body", "symbol"}),
                                                             "String should match pattern '^[A-Za-z0-9._-]+$'")}));
  }
  const auto start = parse_range_time(body.at("start_time").get<std::string>());
  const auto end = parse_range_time(body.at("end_time").get<std::string>());
  if (!start || !end) throw web::HttpError(422, "Start and end must be ISO-8601 timestamps");
  // A time with an offset is a fixed instant and one without is a wall-clock reading, so a mixed
  // pair has no order to check.
  if (start->offset_seconds.has_value() != end->offset_seconds.has_value()) {
    throw web::HttpError(422, "Start and end must both carry a time-zone offset, or neither");
  }
  if (start->instant() >= end->instant()) throw web::HttpError(422, "Import start must precede end");
  const std::string ticket = random_token(kTicketBytes);
  // Only the hash goes into the job; the ticket itself leaves in the reply alone. The job lasts
  // 3600 seconds: issued at 10:00:00Z, it expires at 11:00:00Z.
  Job job{token_hash(ticket), symbol, body.at("timeframe").get<std::string>(), range_time_text(*start),
          range_time_text(*end), iso_time(state.now_seconds() + kTicketSeconds)};
  db(config.DB_PATH, [&](DatabaseConnection& c) {
    // The newest unrevoked link of the account is chosen, rowid settling equal created_at values.
    // The job is tied to that link's token hash, so a token from a later pairing will not find it.
    auto links = c.execute(
        "SELECT token_hash FROM mt5_links WHERE owner_email=? AND account_hash=? AND revoked_at IS NULL "
        "ORDER BY created_at DESC, rowid DESC LIMIT 1",
        {user, body.at("account_hash").get<std::string>()});
    if (links.empty()) throw web::HttpError(404, "No active linked MT5 account matches that account hash");
    c.execute(
        "INSERT INTO mt5_import_jobs (ticket_hash, owner_email, link_token_hash, symbol, timeframe, start_time, "
        "end_time, expires_at, status, created_at) VALUES (?,?,?,?,?,?,?,?,'pending',?)",
        {job.ticket_hash, user, links[0].text("token_hash"), job.symbol, job.timeframe, job.start_time, job.end_time,
         job.expires_at, state.now_text()});
  });
  Json out = Json::object();
  out["ticket"] = ticket;
  out["symbol"] = job.symbol;
  out["timeframe"] = job.timeframe;
  out["start_time"] = job.start_time;
  out["end_time"] = job.end_time;
  out["expires_at_utc"] = job.expires_at;
  out["format"] = kFormat;
  out["timezone"] = kTimezone;
  return out;
}

Json import_config(const Config& config, const LinkState& state, const LinkCaller& link, const std::string& ticket) {
  // The lookup changes nothing, so the terminal may ask again until the ticket expires or
  // completes.
  const Job job = db(config.DB_PATH, [&](DatabaseConnection& c) { return find_job(c, state, link, token_hash(ticket)); });
  Json out = Json::object();
  out["symbol"] = job.symbol;
  out["timeframe"] = job.timeframe;
  out["start_time"] = job.start_time;
  out["end_time"] = job.end_time;
  out["expires_at"] = job.expires_at;
  return out;
}

Json import_chunk(const Config& config, const LinkState& state, const LinkCaller& link, const Json& body) {
  const std::string ticket_hash = token_hash(body.at("ticket").get<std::string>());
  const std::int64_t index = body.at("chunk_index").get<std::int64_t>();
  const bool complete = body.at("complete").get<bool>();
  bool resumed = false;
  // Filled inside the transaction and used after it, so the files are built outside the write
  // lock.
  Job job;
  std::vector<TerminalBar> all;
  // The write lock first: two posts of one new chunk then meet one after the other, and the second
  // finds the first's row instead of colliding on the key.
  db_immediate(config.DB_PATH, [&](DatabaseConnection& c) {
    job = find_job(c, state, link, ticket_hash);
    const BarRange range = range_of(job);
    std::vector<TerminalBar> bars;
    bars.reserve(body.at("bars").size());
    try {
      // The whole list is normalised before the insert, so one bad bar refuses the entire chunk.
      for (const Json& received : body.at("bars")) bars.push_back(normalise_bar(received, range));
    } catch (const BarError& e) {
      throw web::HttpError(422, e.what());
    }
    // Hashing the canonical text and not the received JSON lets a resend match even when its
    // formatting differs.
    const std::string text = canonical_chunk_text(bars);
    const std::string hash = sha256_hex(text);
    auto stored = c.execute("SELECT chunk_hash FROM mt5_import_chunks WHERE ticket_hash=? AND chunk_index=?",
                            {ticket_hash, index});
    if (!stored.empty()) {
      if (!digest_equal(stored[0].text("chunk_hash"), hash)) {
        throw web::HttpError(409, "Chunk index was already received with different content");
      }
      resumed = true;
    } else {
      c.execute("INSERT INTO mt5_import_chunks (ticket_hash, chunk_index, chunk_hash, payload_json) VALUES (?,?,?,?)",
                {ticket_hash, index, hash, text});
    }
    // Remembered before the recount, so this chunk's stored array need not be measured. The count
    // belongs to the content and stays true even if the transaction fails.
    state.remember_chunk_bars(hash, static_cast<std::int64_t>(bars.size()));
    // The total already includes this chunk: 250 chunks of 1,000 bars make exactly 250,000 and
    // pass, and one bar more is refused.
    if (stored_bars(c, state, ticket_hash) > kMaxImportBars) {
      throw web::HttpError(413, "Selected MT5 transfer exceeds 250,000 OHLC bars");
    }
    if (!complete) return;
    auto chunks = c.execute(
        "SELECT chunk_index, payload_json FROM mt5_import_chunks WHERE ticket_hash=? ORDER BY chunk_index", {ticket_hash});
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // The rows are sorted, so each index must equal its position: stored chunks 0, 1 and 3 fail
      // at position 2.
      if (chunks[i].integer("chunk_index") != static_cast<std::int64_t>(i)) {
        throw web::HttpError(409, "Chunk sequence has gaps; resend missing chunks before marking complete");
      }
    }
    for (const Row& chunk : chunks) read_canonical_chunk(chunk.text("payload_json"), all);
  });
  Json out = Json::object();
  out["accepted"] = true;
  if (!complete) {
    out["chunk_index"] = index;
    out["resumed"] = resumed;
    return out;
  }
  const std::vector<TerminalBar> rows = unique_by_time_text(std::move(all));
  // The name depends only on the job and the ticket hash, so a repeated last chunk aims at the
  // same file. For EURUSD on M5 it starts with EURUSD_M5_MT5_ and goes on with ten characters of
  // the hash.
  const std::string name = job.symbol + "_" + job.timeframe + "_MT5_" + ticket_hash.substr(0, 10) + ".csv";
  const Json metadata = metadata_of(job, rows.size());
  // A failed write leaves the job pending with its chunks: the same last chunk sent again rebuilds
  // both files. The 5xx tells the expert advisor to resend (a missing-file error would read as 404).
  try {
    write_terminal_dataset(user_upload_dir(config, link.owner), name, rows, metadata,
                           [&state](const std::filesystem::path& staged) { state.before_rename(staged); });
  } catch (const std::exception& e) {
    throw web::HttpError(500, std::string("The dataset file could not be written; send the last chunk again: ") + e.what());
  }
  // Reached only once the dataset is written. From here on find_job refuses the ticket, so its
  // chunks have no further reader.
  db(config.DB_PATH, [&](DatabaseConnection& c) {
    c.execute("UPDATE mt5_import_jobs SET status='complete' WHERE ticket_hash=? AND status='pending'", {ticket_hash});
    c.execute("DELETE FROM mt5_import_chunks WHERE ticket_hash=?", {ticket_hash});
  });
  out["complete"] = true;
  out["dataset"] = name;
  out["rows"] = rows.size();
  out["metadata"] = metadata;
  return out;
}

std::int64_t sweep_import_chunks(const Config& config, const LinkState& state) {
  return db(config.DB_PATH, [&](DatabaseConnection& c) {
    // The strict comparison mirrors find_job, so a ticket it would still accept keeps its chunks.
    // The job rows themselves stay.
    c.execute(
        "DELETE FROM mt5_import_chunks WHERE ticket_hash IN (SELECT ticket_hash FROM mt5_import_jobs "
        "WHERE status='complete' OR expires_at < ?)",
        {state.now_text()});
    return c.changes();
  });
}

}  // namespace torvik::service::datasets
