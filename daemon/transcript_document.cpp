/*
 * Turns a snapshot of the RAM transcript into one compact JSON text. entryJson maps each entry's
 * fields to an object, and transcriptDocument gathers at most kTranscriptDocumentLimit of them
 * under "entries".
 */
#include "daemon/transcript_document.h"

#include <nlohmann/json.hpp>

#include "records/transcript_entry.h"

namespace velmora {

namespace {

nlohmann::json entryJson(const TranscriptEntry& entry) {
  nlohmann::json out = nlohmann::json::object();
  out["app"] = entry.app;
  out["body_protected"] = entry.body_protected;
  out["body_truncated"] = entry.body_truncated;
  out["duration_ms"] = entry.duration_ms;
  out["entities_protected"] = entry.entities_protected;
  out["error_message"] = entry.error_message;
  out["host"] = entry.host;
  out["method"] = entry.method;
  out["model"] = entry.model;
  out["outcome"] = entry.outcome;
  out["path"] = entry.path;
  out["protocol"] = entry.protocol;
  out["reason"] = entry.reason;
  out["request_bytes"] = entry.request_bytes;
  out["response_bytes"] = entry.response_bytes;
  out["sent_body"] = entry.sent_body;
  out["started_at_ms"] = entry.started_at_ms;
  // The status is cast to int64_t, so it is written as a JSON integer whatever type the entry
  // stores it in.
  out["status"] = static_cast<int64_t>(entry.status);
  return out;
}

}  // namespace

std::string transcriptDocument(const Transcript& transcript) {
  nlohmann::json entries = nlohmann::json::array();
  for (const TranscriptEntry& entry : transcript.snapshot(kTranscriptDocumentLimit)) {
    entries.push_back(entryJson(entry));
  }
  const nlohmann::json document = {{"entries", std::move(entries)}};
  // An indent of -1 puts the whole document on one line. Without the replace handler, dump would
  // throw on a body holding bytes that are not UTF-8.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmora
