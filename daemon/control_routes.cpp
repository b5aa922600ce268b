/*
 * Answers the control API's requests: handleRequest first applies the Host and Origin checks to
 * every route, splits the target into path and query, serves the public GET routes (dashboard
 * page, health, PAC file), and then requires the bearer token for everything else. The settings
 * route takes GET and PUT, and every other authenticated route takes only GET. Query parameters
 * are read through findPiece by queryInt and queryParam. Metrics routes reach the database through
 * metricsOf, whose lock on the writer lasts as long as the returned value lives. The JSON builders
 * write negative counts as null.
 */
#include "daemon/control_routes.h"

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "daemon/control_server_impl.h"
#include "daemon/dashboard_page.h"
#include "observe/clocks.h"
#include "records/metrics_db.h"
#include "records/metrics_writer.h"
#include "records/metrics_rows.h"
#include "records/settings_file.h"

namespace velmora {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

// At most 15 digits keeps the value below 10^15, so the digit loop in queryInt can never overflow
// int64_t.
constexpr size_t kMaxDigits = 15;
constexpr int64_t kDefaultTurnLimit = 60;
// Requested turn limits are clamped into 1..500: limit=0 becomes 1, and limit=1000 becomes 500.
constexpr int64_t kMaxTurnLimit = 500;
// 900000 ms is a 15-minute default window for the series, split into 30-second buckets.
constexpr int64_t kDefaultSeriesWindowMs = 900000;
constexpr int64_t kDefaultBucketMs = 30000;
constexpr int64_t kMinBucketMs = 1000;
// 2880 buckets of the default 30 s span 24 hours; wider windows need larger buckets.
constexpr int64_t kMaxBuckets = 2880;

// The page may run only its own inline scripts and styles, fetch only from its own origin, show
// only data: images, and never be framed or submit forms.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
    "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The piece of the query named `name`, with or without its "=".
std::optional<std::string_view> findPiece(std::string_view query, std::string_view name) {
  // Pieces are split on '&' and empty ones are skipped, so "a=1&&b=2" still finds b. The first
  // piece whose text before '=' equals the name wins: in "limit=5&limit=9", limit is 5.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    if (piece.substr(0, piece.find('=')) == name) return piece;
  }
  return std::nullopt;
}

}  // namespace

// A piece that is present becomes found, but it is valid only as 1 to 15 plain digits. "limit",
// "limit=", "limit=-1", "limit=+5" and "limit=5%30" are all found but invalid. "limit=007" gives
// 7.
QueryInt queryInt(std::string_view query, std::string_view name) {
  QueryInt result;
  const auto piece = findPiece(query, name);
  if (!piece) return result;
  result.found = true;
  const auto equals = piece->find('=');
  if (equals == std::string_view::npos) return result;
  const std::string_view digits = piece->substr(equals + 1);
  if (digits.empty() || digits.size() > kMaxDigits) return result;
  int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return result;
    value = value * 10 + (c - '0');
  }
  result.valid = true;
  result.value = value;
  return result;
}

// Returns "" rather than nothing for a bare "by", so callers can tell an empty value apart from
// absence.
std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  const auto piece = findPiece(query, name);
  if (!piece) return std::nullopt;
  const auto equals = piece->find('=');
  if (equals == std::string_view::npos) return std::string();
  return std::string(piece->substr(equals + 1));
}

namespace {

// A negative value stands for a count that was never known, and is sent as JSON null.
json nullableInt(int64_t value) { return value < 0 ? json(nullptr) : json(value); }

ControlResponse invalidQuery(const ControlRequest& request, std::string_view name) {
  return errorResponse(request, http::status::bad_request, "invalid_query",
                       std::string(name) + " must be a non-negative integer");
}

json breakdownJson(const std::vector<BreakdownRow>& rows) {
  json out = json::array();
  for (const BreakdownRow& row : rows) {
    out.push_back({{"cache_read_tokens", row.cache_read_tokens},
                   {"cost_micros", row.cost_micros},
                   {"input_tokens", row.input_tokens},
                   {"key", row.key},
                   {"output_tokens", row.output_tokens},
                   {"requests", row.requests}});
  }
  return out;
}

json entityTypesJson(const std::vector<EntityTypeCount>& rows) {
  json out = json::array();
  for (const EntityTypeCount& row : rows) out.push_back({{"count", row.count}, {"key", row.key}});
  return out;
}

// An empty error message or reason is sent as null, so the dashboard can test for presence instead
// of for an empty string.
json turnJson(const TurnRow& turn) {
  return {{"app", turn.app},
          {"blocked", turn.blocked},
          {"cache_read", nullableInt(turn.cache_read)},
          {"cache_savings_micros", turn.cache_savings_micros},
          {"cost_complete", turn.cost_complete},
          {"cost_micros", turn.cost_micros},
          {"duration_ms", turn.duration_ms},
          {"error_message", turn.error_message.empty() ? json(nullptr) : json(turn.error_message)},
          {"input_fresh", nullableInt(turn.input_fresh)},
          {"model", turn.model},
          {"output", nullableInt(turn.output)},
          {"protocol", turn.protocol},
          {"reason", turn.reason.empty() ? json(nullptr) : json(turn.reason)},
          {"started_at_ms", turn.started_at_ms},
          {"status", nullableInt(turn.status)},
          {"tool_calls", turn.tool_calls},
          {"ttft_ms", nullableInt(turn.ttft_ms)},
          {"unprotected", turn.unprotected}};
}

// The "app" key appears only in series grouped by app, where each bucket row belongs to one app.
json seriesBucketJson(const SeriesBucket& bucket, bool byApp) {
  json out = {{"blocked_requests", bucket.blocked_requests},
              {"cache_read_tokens", bucket.cache_read_tokens},
              {"cost_micros", bucket.cost_micros},
              {"entities_protected", bucket.entities_protected},
              {"input_tokens", bucket.input_tokens},
              {"output_tokens", bucket.output_tokens},
              {"requests", bucket.requests},
              {"start_ms", bucket.start_ms},
              {"unprotected_requests", bucket.unprotected_requests}};
  if (byApp) out["app"] = bucket.app;
  return out;
}

json totalsJson(const MetricsTotals& totals, int64_t sinceMs) {
  return {{"blocked_requests", totals.blocked_requests},
          {"cache_read_tokens", totals.cache_read_tokens},
          {"cache_savings_micros", totals.cache_savings_micros},
          {"cost_micros", totals.cost_micros},
          {"degraded_detections", totals.degraded_detections},
          {"entities_detected", totals.entities_detected},
          {"entities_protected", totals.entities_protected},
          {"failed_requests", totals.failed_requests},
          {"input_tokens", totals.input_tokens},
          {"output_tokens", totals.output_tokens},
          {"pseudonyms_restored", totals.pseudonyms_restored},
          {"requests", totals.requests},
          {"requests_with_unavailable_usage", totals.requests_with_unavailable_usage},
          {"since_ms", sinceMs},
          {"tool_calls", totals.tool_calls},
          {"unpriced_requests", totals.unpriced_requests},
          {"unprotected_requests", totals.unprotected_requests}};
}

// A parameter's value, or the route's default when it is absent; the 400
// reply when it is invalid.
struct IntParam {
  int64_t value = 0;
  std::optional<ControlResponse> error;
};

// An absent parameter takes the route's fallback. A present but invalid one yields the 400 reply
// and never the fallback, so "since_ms=" is refused rather than read as 0.
IntParam intParam(const ControlRequest& request, std::string_view query, std::string_view name, int64_t fallback) {
  const QueryInt parsed = queryInt(query, name);
  if (!parsed.found) return {fallback, std::nullopt};
  if (!parsed.valid) return {0, invalidQuery(request, name)};
  return {parsed.value, std::nullopt};
}

// The database for one read; through the writer, after the records it was
// handed before this request, and held while the read runs.
struct MetricsRead {
  // The lock is empty when no writer is set; the database is then read without one.
  std::unique_lock<std::mutex> lock;
  MetricsDb& db;
};

// Throws rather than answering when no database is set. serveConnection catches the exception and
// closes the connection unanswered. Used as a temporary, the read holds the lock only until the
// end of the full expression that calls it.
MetricsRead metricsOf(const ControlServer::Impl& server) {
  if (server.metrics == nullptr) throw std::logic_error("control: no metrics database");
  std::unique_lock<std::mutex> lock;
  if (server.metricsWriter != nullptr) lock = server.metricsWriter->readLock();
  return MetricsRead{std::move(lock), *server.metrics};
}

// A builder's text parsed again, or the fallback when there is no builder
// or its text is not JSON.
json builtDocument(const ControlServer::TextProvider& builder, json fallback) {
  // The builder's text is parsed without exceptions, so malformed output falls back to the route's
  // minimal document instead of failing the request.
  if (!builder) return fallback;
  json document = json::parse(builder(), nullptr, /*allow_exceptions=*/false);
  return document.is_discarded() ? fallback : document;
}

// A result that is not an object is replaced by an empty one, so the "writable" flag can always be
// added.
json settingsDocument(const ConnectorSettings& settings, bool writable) {
  json document = json::parse(serializeSettings(settings), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) document = json::object();
  document["writable"] = writable;
  return document;
}

ControlResponse dashboardPage(const ControlServer::Impl& server, const ControlRequest& request) {
  ControlResponse response(http::status::ok, request.version());
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Content-Security-Policy", kContentSecurityPolicy);
  // The page holds the token and edits protected values: no other page may
  // frame it and lure clicks onto it. The policy says so to current
  // browsers, this field to older ones.
  response.set("X-Frame-Options", "DENY");
  // The token is rendered into the page, which is why handleRequest serves the page only to the
  // daemon's own user.
  response.body() = renderDashboardPage(kDashboardPage, server.token);
  return response;
}

ControlResponse pacFile(const ControlServer::Impl& server, const ControlRequest& request) {
  // Without a PAC provider there is nothing to proxy through, so the route answers 404.
  if (!server.pacText) return errorResponse(request, http::status::not_found, "not_intercepting");
  ControlResponse response(http::status::ok, request.version());
  response.set(http::field::content_type, "application/x-ns-proxy-autoconfig");
  response.set(http::field::cache_control, "no-store");
  response.body() = server.pacText();
  return response;
}

ControlResponse statsRoute(const ControlServer::Impl& server, const ControlRequest& request, std::string_view query) {
  // since_ms defaults to 0, which counts every recorded turn.
  const IntParam since = intParam(request, query, "since_ms", 0);
  if (since.error) return *since.error;
  json totals = totalsJson(metricsOf(server).db.totalsSince(since.value), since.value);
  // Turns not in the file yet, or never to be: the totals leave them out.
  const MetricsWriter* writer = server.metricsWriter;
  // Both counters are reported as 0 when no writer is attached.
  totals["records_dropped"] = writer != nullptr ? writer->dropped() : int64_t{0};
  totals["records_waiting"] = writer != nullptr ? writer->waiting() : int64_t{0};
  return jsonResponse(request, http::status::ok, totals);
}

ControlResponse turnsRoute(const ControlServer::Impl& server, const ControlRequest& request, std::string_view query) {
  const IntParam since = intParam(request, query, "since_ms", 0);
  if (since.error) return *since.error;
  const IntParam limit = intParam(request, query, "limit", kDefaultTurnLimit);
  if (limit.error) return *limit.error;
  const int64_t used = std::clamp<int64_t>(limit.value, 1, kMaxTurnLimit);
  json turns = json::array();
  // The cast cannot truncate, because the limit was clamped to at most 500.
  for (const TurnRow& turn : metricsOf(server).db.recentTurns(static_cast<int32_t>(used), since.value)) {
    turns.push_back(turnJson(turn));
  }
  return jsonResponse(request, http::status::ok,
                      json{{"limit", used}, {"since_ms", since.value}, {"turns", std::move(turns)}});
}

ControlResponse breakdownRoute(const ControlServer::Impl& server, const ControlRequest& request,
                               std::string_view query) {
  const IntParam since = intParam(request, query, "since_ms", 0);
  if (since.error) return *since.error;
  // A named read keeps the lock across all three queries, so the app, entity and model breakdowns
  // describe the same records.
  const MetricsRead read = metricsOf(server);
  MetricsDb& metrics = read.db;
  return jsonResponse(request, http::status::ok,
                      json{{"by_app", breakdownJson(metrics.breakdownByApp(since.value))},
                           {"by_entity_type", entityTypesJson(metrics.entityCountsSince(since.value))},
                           {"by_model", breakdownJson(metrics.breakdownByModel(since.value))},
                           {"since_ms", since.value}});
}

ControlResponse seriesRoute(const ControlServer::Impl& server, const ControlRequest& request, std::string_view query) {
  const int64_t now = wallClockMs();
  // Without since_ms, the window starts 15 minutes before the current wall-clock time.
  const IntParam sinceParam = intParam(request, query, "since_ms", now - kDefaultSeriesWindowMs);
  if (sinceParam.error) return *sinceParam.error;
  const IntParam bucketParam = intParam(request, query, "bucket_ms", kDefaultBucketMs);
  if (bucketParam.error) return *bucketParam.error;
  const auto by = queryParam(query, "by");
  // Only "by=app" is accepted; "by", "by=" and "by=model" are all refused with 400.
  if (by && *by != "app") {
    return errorResponse(request, http::status::bad_request, "invalid_query", "by must be 'app'");
  }
  const bool byApp = by.has_value();

  const int64_t since = sinceParam.value;
  // Raising the bucket to at least 1000 ms also keeps bucket_ms=0 from dividing by zero below.
  const int64_t bucket = std::max(bucketParam.value, kMinBucketMs);
  // For example, a 24-hour window (86400000 ms) with 1000 ms buckets gives 86400 buckets and is
  // refused, while 30000 ms buckets give exactly 2880 and pass. A since_ms at or after now skips
  // the check.
  if (now > since && (now - since) / bucket > kMaxBuckets) {
    return errorResponse(request, http::status::bad_request, "invalid_query", "window too wide for this bucket size");
  }
  json buckets = json::array();
  for (const SeriesBucket& row : metricsOf(server).db.timeSeries(since, bucket, byApp)) {
    buckets.push_back(seriesBucketJson(row, byApp));
  }
  return jsonResponse(request, http::status::ok,
                      json{{"bucket_ms", bucket}, {"buckets", std::move(buckets)}, {"since_ms", since}});
}

ControlResponse settingsRoute(const ControlServer::Impl& server, const ControlRequest& request) {
  // Without a getter the route answers 501 for every method. Whether settings can be written
  // depends only on whether a putter is set.
  if (!server.getSettings) return errorResponse(request, http::status::not_implemented, "settings_unavailable");
  const bool writable = static_cast<bool>(server.putSettings);
  if (request.method() == http::verb::get) {
    json document = settingsDocument(server.getSettings(), writable);
    // The values shown are not the user's while the file cannot be read.
    if (std::string problem = server.settingsProblem ? server.settingsProblem() : ""; !problem.empty()) {
      document["problem"] = std::move(problem);
    }
    return jsonResponse(request, http::status::ok, document);
  }
  // Other methods, HEAD included, get 405 here, because HEAD is not treated as GET on this route.
  if (request.method() != http::verb::put) {
    return errorResponse(request, http::status::method_not_allowed, "method_not_allowed");
  }
  if (!writable) return errorResponse(request, http::status::forbidden, "settings_read_only");

  std::string error;
  // Parse errors are reported through the error string, and any non-empty text makes the reply
  // 400.
  const ConnectorSettings settings = parseSubmittedSettings(request.body(), &error);
  if (!error.empty()) return errorResponse(request, http::status::bad_request, "invalid_settings", error);
  std::string kept;
  try {
    kept = server.putSettings(settings);
  } catch (const std::exception& failure) {
    return errorResponse(request, http::status::internal_server_error, "settings_write_failed", failure.what());
  }
  // The reply echoes the submitted settings as serialized here, rather than rereading the file.
  json document = settingsDocument(settings, true);
  // A non-empty string from the putter is reported under "kept_damaged".
  if (!kept.empty()) document["kept_damaged"] = std::move(kept);
  return jsonResponse(request, http::status::ok, document);
}

}  // namespace

ControlResponse ControlServer::Impl::handleRequest(const ControlRequest& request,
                                                   const PeerOwnerCheck& peerIsOwner) const {
  // Every route, the public ones included, must first pass the Host and Origin checks, with
  // explanatory detail in the refusal.
  if (auto denial = checkHostAndOrigin(request, true)) return std::move(*denial);

  const std::string_view target = request.target();
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const http::verb method = request.method();

  // Only GET reaches the public routes. A HEAD to "/" falls through to the token check and then to
  // 405.
  if (method == http::verb::get) {
    if (path == "/" || path == "/index.html") {
      // The page carries the token: only the user running the daemon may
      // have it, not any local account that can reach the loopback port.
      if (!peerIsOwner || !peerIsOwner()) {
        return errorResponse(request, http::status::forbidden, "peer_not_allowed",
                          "the dashboard is only served to the user running the daemon");
      }
      return dashboardPage(*this, request);
    }
    if (path == "/healthz") {
      return jsonResponse(request, http::status::ok, json{{"status", "ok"}, {"version", version}});
    }
    if (path == "/proxy.pac") return pacFile(*this, request);
  }

  // Every route below this line requires the token.
  if (!bearerAccepted(request)) return unauthorizedResponse(request);

  if (path == "/v1/settings") return settingsRoute(*this, request);
  // The settings route checks its own methods; every route after it accepts only GET.
  if (method != http::verb::get) return errorResponse(request, http::status::method_not_allowed, "method_not_allowed");

  if (path == "/v1/status") {
    // When no provider is set, or its output is not JSON, the fallback document still reports the
    // version.
    return jsonResponse(request, http::status::ok,
                        builtDocument(statusJson, json{{"listeners", json::array()}, {"version", version}}));
  }
  if (path == "/v1/transcript") {
    return jsonResponse(request, http::status::ok, builtDocument(transcriptJson, json{{"entries", json::array()}}));
  }
  if (path == "/v1/stats") return statsRoute(*this, request, query);
  if (path == "/v1/stats/breakdown") return breakdownRoute(*this, request, query);
  if (path == "/v1/series") return seriesRoute(*this, request, query);
  if (path == "/v1/turns") return turnsRoute(*this, request, query);
  return errorResponse(request, http::status::not_found, "not_found");
}

}  // namespace velmora
