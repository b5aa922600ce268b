#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "observe/price_table.h"
#include "observe/turn_record.h"
#include "observe/usage_extractor.h"

namespace velmora {

// The observer's report of one replayed exchange: what the daemon would record,
// with the tool calls, stop reason and error type the response carried.
nlohmann::json buildObserveDocument(const TurnRecord& record, const UsageExtractor& extractor,
                                    const PriceTable& prices);

// Indented by two spaces with one trailing newline. Strings from recorded
// traffic may be invalid UTF-8; those bytes come out as U+FFFD.
std::string formatObserveDocument(const nlohmann::json& document);

}  // namespace velmora
