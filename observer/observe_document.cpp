/*
 * Builds the JSON document that describes one observed exchange from its TurnRecord, the
 * UsageExtractor that read the response and the price table, and formats that document as text.
 * Missing counts and texts become JSON null rather than being left out, so the shape of the
 * document does not depend on what the provider sent. The cost is either an estimate with its
 * currency and price date, or marked unavailable with a reason.
 */
#include "observer/observe_document.h"

#include <cstdint>
#include <optional>
#include <string>

#include "observe/protocol.h"

namespace velmora {
namespace {

nlohmann::json countOrNull(const std::optional<int64_t>& count) {
  return count ? nlohmann::json(*count) : nlohmann::json(nullptr);
}

nlohmann::json textOrNull(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json tokensObject(const TokenUsage& usage) {
  return {
      {"cache_read", countOrNull(usage.cache_read_tokens)},
      {"cache_write", countOrNull(usage.cache_write_tokens)},
      {"input_fresh", countOrNull(usage.inputFresh())},
      {"input_includes_cached", usage.input_includes_cached},
      {"input_total", countOrNull(usage.inputTotal())},
      {"output", countOrNull(usage.output_tokens)},
      {"reasoning", countOrNull(usage.reasoning_tokens)},
  };
}

// The degrade reason takes precedence; failing that, any usage means the model had no rate, and no
// usage means the provider sent none.
nlohmann::json costObject(const TurnRecord& record, const PriceTable& prices) {
  if (!record.cost_complete) {
    // The meter's own reason, when it has one, is why the usage is missing.
    const std::string reason = record.degrade_reason ? *record.degrade_reason
                               : record.usage.hasAny() ? "no rate for model"
                                                       : "provider sent no usage";
    return {
        {"available", false},
        {"reason", reason},
    };
  }
  // Micros become units, so 1234567 gives 1.234567.
  return {
      {"cache_savings", static_cast<double>(record.cache_savings_micros) / 1e6},
      {"currency", prices.currency},
      {"estimate", true},
      {"prices_as_of", prices.as_of},
      {"total", static_cast<double>(record.cost_micros) / 1e6},
  };
}

nlohmann::json toolCallsArray(const UsageExtractor& extractor) {
  nlohmann::json calls = nlohmann::json::array();
  for (const ToolCall& call : extractor.tool_calls) {
    calls.push_back({
        {"argument_bytes", static_cast<uint64_t>(call.argument_bytes)},
        {"name", call.name},
    });
  }
  return calls;
}

}  // namespace

// Tokens come from the record's usage, while the error type, stop reason and tool calls come from
// the extractor.
nlohmann::json buildObserveDocument(const TurnRecord& record, const UsageExtractor& extractor,
                                    const PriceTable& prices) {
  return {
      {"app", record.app},
      {"cost", costObject(record, prices)},
      {"error_type", textOrNull(extractor.error_type)},
      {"message_count", countOrNull(record.message_count)},
      {"model", record.model},
      {"protocol", std::string(protocolName(record.protocol))},
      {"request_bytes", record.request_bytes},
      {"response_bytes", record.response_bytes},
      {"stop_reason", textOrNull(extractor.stop_reason)},
      {"tokens", tokensObject(record.usage)},
      {"tool_calls", toolCallsArray(extractor)},
  };
}

std::string formatObserveDocument(const nlohmann::json& document) {
  // Indented by two spaces with non-ASCII kept as UTF-8; invalid UTF-8 is replaced rather than
  // raising an exception, and a trailing newline ends the text.
  std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  return text;
}

}  // namespace velmora
