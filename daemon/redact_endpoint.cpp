/*
 * Serves the redact control endpoint. parseRequest turns the JSON body into a RedactRequest or a
 * ready error reply. redactHandler then takes one engine admission slot, awaits the engine's batch
 * redaction and maps its result or error to a status, with itemJson writing each item. Every reply
 * body, errors included, goes through compact, so invalid UTF-8 from offset-based replacements
 * cannot make the dump throw.
 */
#include "daemon/redact_endpoint.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "observe/clocks.h"
#include "protect/protect_engine.h"
#include "protect/redaction_core.h"

namespace velmora {

namespace {

using nlohmann::json;
using Reply = ControlServer::AsyncJsonReply;

std::string compact(const json& document) {
  // Detectors report byte offsets, so a replacement could in principle split
  // a character; the reply must still be writable.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The request document as the engine takes it, or the reply that refuses it.
struct Parsed {
  // Set only when the body is refused; the request is then left default and unused.
  std::optional<Reply> refusal;
  RedactRequest request;
};

Parsed parseRequest(std::string_view body) {
  Parsed out;
  // Parsed without exceptions and without comments, so malformed text yields a discarded value,
  // which is not an object and is refused as invalid_json.
  const json document = json::parse(body, nullptr, false, false);
  if (!document.is_object()) {
    out.refusal = redactError(400, "invalid_json");
    return out;
  }

  // A missing style means pseudonym; a non-string or any other string is refused.
  RedactStyle style = RedactStyle::Pseudonym;
  if (const auto it = document.find("style"); it != document.end()) {
    if (it->is_string() && it->get_ref<const std::string&>() == "label") {
      style = RedactStyle::Label;
    } else if (!it->is_string() || it->get_ref<const std::string&>() != "pseudonym") {
      out.refusal = redactError(400, "invalid_style");
      return out;
    }
  }

  // An empty array is accepted here and passed on to the engine.
  const auto texts = document.find("texts");
  if (texts == document.end() || !texts->is_array()) {
    out.refusal = redactError(400, "missing_texts");
    return out;
  }

  std::string runId;
  // run_id and end are optional, but when present they must have the right JSON type.
  if (const auto it = document.find("run_id"); it != document.end()) {
    if (!it->is_string()) {
      out.refusal = redactError(400, "bad_request");
      return out;
    }
    runId = it->get<std::string>();
  }
  bool end = false;
  if (const auto it = document.find("end"); it != document.end()) {
    if (!it->is_boolean()) {
      out.refusal = redactError(400, "bad_request");
      return out;
    }
    end = it->get<bool>();
  }

  // Every element's type is checked before the limits are.
  std::vector<std::string> list;
  list.reserve(texts->size());
  uint64_t totalBytes = 0;
  for (const json& text : *texts) {
    if (!text.is_string()) {
      out.refusal = redactError(400, "texts_must_be_strings");
      return out;
    }
    list.push_back(text.get<std::string>());
    totalBytes += list.back().size();
  }
  // Example: 64 texts totalling 819200 bytes pass; a 65th text, or one byte more in total, answers
  // 413.
  if (list.size() > kRedactMaxTexts || totalBytes > kRedactMaxBytes) {
    out.refusal = redactError(413, "batch_too_large");
    return out;
  }

  out.request.runId = std::move(runId);
  out.request.style = style;
  out.request.end = end;
  out.request.texts = std::move(list);
  return out;
}

json itemJson(const RedactedItem& item) {
  // A failed item carries only its error, with no text or spans.
  if (!item.error.empty()) return {{"error", item.error}};
  json spans = json::array();
  for (const RedactedSpan& span : item.spans) {
    spans.push_back(
        {{"end", span.end}, {"replacement", span.replacement}, {"start", span.start}, {"type", span.type}});
  }
  json byType = json::object();
  for (const auto& [type, count] : item.byType) byType[type] = count;
  json out = json::object();
  out["by_type"] = std::move(byType);
  out["redacted_text"] = item.redactedText;
  out["spans"] = std::move(spans);
  return out;
}

}  // namespace

Reply redactError(int status, std::string_view code) {
  return Reply{status, compact(json{{"error", code}})};
}

boost::asio::awaitable<Reply> redactHandler(ProtectEngine* engine, std::string body) {
  Parsed parsed = parseRequest(body);
  if (parsed.refusal) co_return std::move(*parsed.refusal);

  // Without a free slot the request is answered 429 at once rather than queued.
  if (!engine->tryAcquire()) co_return redactError(429, "busy");

  // The slot is given back by hand on both roads rather than by a guard: if
  // the loop is torn down while the batch is out, this frame is destroyed
  // after the engine and must not touch it.
  std::optional<RedactBatchResult> result;
  try {
    result = co_await engine->redactBatch(std::move(parsed.request), wallClockMs());
  } catch (...) {
    result.reset();
  }
  engine->release();

  if (!result) co_return redactError(500, "redact_failed");
  // Only these three error strings change the status; any other result is answered 200 with its
  // items.
  if (result->error == "detection_unavailable") co_return redactError(503, "detection_unavailable");
  if (result->error == "vault_unavailable") co_return redactError(501, "vault_unavailable");
  if (result->error == "redact_unavailable") co_return redactError(501, "redact_unavailable");

  json items = json::array();
  for (const RedactedItem& item : result->items) items.push_back(itemJson(item));
  json reply = json::object();
  reply["degraded"] = result->degraded;
  reply["items"] = std::move(items);
  co_return Reply{200, compact(reply)};
}

ControlServer::RedactHandler makeRedactHandler(ProtectEngine& engine) {
  // Captures the engine by pointer, so the handler never owns it and the engine must outlive every
  // request.
  return [engine = &engine](std::string body) { return redactHandler(engine, std::move(body)); };
}

}  // namespace velmora
