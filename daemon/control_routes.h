#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/control_server.h"
#include "records/metrics_rows.h"

namespace velmora {

// One integer query parameter: absent, or present and valid or not.
struct QueryInt {
  bool found = false;
  bool valid = false;
  int64_t value = 0;
};

// The first "&"-separated piece named `name`, read as at most 15 decimal
// digits; nothing is percent-decoded.
QueryInt queryInt(std::string_view query, std::string_view name);
// The undecoded text after the first "=" of the first piece named `name`
// ("" without "="); nothing when no piece has the name.
std::optional<std::string> queryParam(std::string_view query, std::string_view name);

// JSON null for a count the provider did not report (negative).
nlohmann::json nullableInt(int64_t value);
// 400 invalid_query naming the parameter.
ControlResponse invalidQuery(const ControlRequest& request, std::string_view name);

nlohmann::json breakdownJson(const std::vector<BreakdownRow>& rows);
nlohmann::json entityTypesJson(const std::vector<EntityTypeCount>& rows);
nlohmann::json turnJson(const TurnRow& turn);
nlohmann::json seriesBucketJson(const SeriesBucket& bucket, bool byApp);
nlohmann::json totalsJson(const MetricsTotals& totals, int64_t sinceMs);

}  // namespace velmora
