#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/sqlite_handle.h"

namespace velmora {

// What the statistics add up for a set of turns: one row counts as requests 1
// and its own values.
struct TurnSums {
  int64_t requests = 0;
  int64_t input_fresh = 0;  // input without the cache reads, NULL as nothing
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cost_micros = 0;
  int64_t cache_savings_micros = 0;
  int64_t tool_calls = 0;
  int64_t unprotected = 0;
  int64_t entities_protected = 0;
  int64_t pseudonyms_restored = 0;
  int64_t blocked = 0;
  int64_t degraded = 0;
  int64_t usage_unavailable = 0;  // answered without usage data
  int64_t failed = 0;             // answered with an error status, or not whole
  int64_t unpriced = 0;           // answered with usage, of a model without a list price
};

// Sums of entity rows.
struct EntitySums {
  int64_t rows = 0;
  int64_t count = 0;
};

// One turns row as the rollup takes it.
struct TurnFacts {
  int64_t id = 0;
  int64_t started_at_ms = 0;
  std::string_view app;
  std::string_view model;
  TurnSums sums;  // requests 1
};

struct EntityFacts {
  int64_t observed_at_ms = 0;
  std::string_view entity_type;
  int64_t count = 0;
};

// The columns a row gives the rollup, in the order readTurnFacts and
// readEntityFacts read them; a SELECT list and a RETURNING list alike. The
// fresh input is the expression the SQL sums use, so both count it alike.
// How the totals count failures: a turn that was not refused and whose
// client was answered with an error status, the provider's or the daemon's
// own, or whose answer did not end whole (its error message says why, the
// status stays the one the client was sent); for a row written before turns
// kept their status, one never answered for which the daemon gave its reason.
inline constexpr std::string_view kFailedTurnCondition =
    "(blocked = 0 AND (COALESCE(status, 0) >= 400 OR error_message IS NOT NULL OR (status IS NULL AND "
    "ttft_ms IS NULL AND COALESCE(degrade_reason, '') <> '')))";
// An answer that came without usage data: not refused, not failed, and
// neither count reported.
extern const std::string_view kUsageUnavailableCondition;
// An answer with usage data whose cost is not complete, and not for being
// failed: its model has no list price, and the cost totals leave it out.
extern const std::string_view kUnpricedCondition;

extern const std::string_view kRollupTurnColumns;
extern const std::string_view kRollupEntityColumns;

// Reads the current row of a statement over kRollupTurnColumns; empty when a
// value is not of the type the rollup can add up exactly (the SQL answers
// then). The views point into the statement's row.
std::optional<TurnFacts> readTurnFacts(sqlite3_stmt* s);
std::optional<EntityFacts> readEntityFacts(sqlite3_stmt* s);

// Sums of the turns per (hour, app, model), and of the entity rows per (hour,
// entity type), so that a statistic over whole hours adds up groups instead of
// reading rows. Every operation that would overflow a sum or go over the group
// bound fails and leaves the rollup unusable; the owner then drops it and
// answers with SQL.
//
// The turn groups are also split by blocks of row ids that end where the
// coming prunings will cut (every kBlockRows ids after `pruneBoundId`), so a
// pruning drops whole blocks without reading the rows it deletes.
class MetricsRollup {
 public:
  static constexpr int64_t kHourMs = 3'600'000;
  static constexpr int64_t kBlockRows = 1000;

  explicit MetricsRollup(int64_t maxGroups, int64_t pruneBoundId = 0)
      : maxGroups(maxGroups), pruneBoundId(pruneBoundId) {}

  bool addTurn(const TurnFacts& turn);
  // Forgets every turn with an id at or below the bound; false when the bound
  // does not fall between blocks, so the rows' sums are not known apart.
  bool dropTurnsThrough(int64_t boundId);
  bool addEntity(const EntityFacts& entity);
  bool removeEntity(const EntityFacts& entity);

  // Adds every row of a statement (over the columns above); false on a failed
  // step or a row that cannot be added.
  bool addTurnRows(sqlite3_stmt* s);
  bool addEntityRows(sqlite3_stmt* s);

  int64_t groups() const {
    return turnGroups + static_cast<int64_t>(entities.size());
  }

  // The accumulators below take the groups whose hour starts at or after
  // fromHour * kHourMs and add them into `into`; false when a sum overflows.
  bool sumTurns(int64_t fromHour, TurnSums& into) const;
  bool sumEntities(int64_t fromHour, int64_t& into) const;
  // Keyed by app or model.
  bool sumTurnsBy(bool byApp, int64_t fromHour, std::map<std::string, TurnSums>& into) const;
  // Keyed by (bucket start, app); the app is empty unless grouped. The bucket
  // width must be a whole number of hours.
  bool sumSeries(int64_t bucketMs, bool byApp, int64_t fromHour,
                 std::map<std::pair<int64_t, std::string>, TurnSums>& into) const;
  bool sumEntitiesByType(int64_t fromHour, std::map<std::string, EntitySums>& into) const;

  // The hour of a time: its index since the epoch, rounded down, and whether
  // the time lies strictly inside a negative hour. SQL's bucket division
  // truncates toward zero, so such a time falls in a different bucket than the
  // hour's first millisecond; keeping the two apart lets series buckets of
  // whole hours be exact for negative times too.
  struct Slot {
    int64_t hour = 0;
    bool negativeInside = false;
    bool operator==(const Slot&) const = default;
  };
  static Slot slotOf(int64_t timeMs);
  // The start of the bucket (SQL: time / width * width) of every time in a slot.
  static int64_t bucketStart(Slot slot, int64_t bucketMs);

 private:
  struct TurnKey {
    Slot slot;
    int32_t app = 0;
    int32_t model = 0;
    bool operator==(const TurnKey&) const = default;
  };
  struct EntityKey {
    Slot slot;
    int32_t type = 0;
    bool operator==(const EntityKey&) const = default;
  };
  struct KeyHash {
    size_t operator()(const TurnKey& k) const;
    size_t operator()(const EntityKey& k) const;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Id of a name, added when new; empty when the names grow past the bound.
  std::optional<int32_t> nameId(std::string_view name);
  std::optional<int32_t> knownNameId(std::string_view name) const;
  bool roomForGroup() const { return groups() < maxGroups; }
  int64_t blockOf(int64_t id) const;

  int64_t maxGroups;
  int64_t pruneBoundId;
  std::vector<std::string> names;
  std::unordered_map<std::string, int32_t, NameHash, std::equal_to<>> nameIds;
  int64_t nameBytes = 0;
  using TurnGroups = std::unordered_map<TurnKey, TurnSums, KeyHash>;
  // By block: a pruning frees the few groups of its blocks and leaves the
  // others untouched, instead of walking every group.
  std::map<int64_t, TurnGroups> turnBlocks;
  int64_t turnGroups = 0;
  std::unordered_map<EntityKey, EntitySums, KeyHash> entities;
};

}  // namespace velmora
