/*
 * Keeps in-memory sums of turn and entity rows, keyed by hour slot and by interned name ids, and
 * answers sums over the hours at or after a given hour. Rows are selected with the exported column
 * lists, turned into facts by readTurnFacts and readEntityFacts, and added with addTurn or
 * addEntity. Every addition is overflow-checked and reports false, so callers can abandon the
 * rollup and use SQL instead. Turn groups are stored in blocks by row id relative to pruneBoundId,
 * so whole blocks can be dropped, while entity groups are removed row by row. The number of groups
 * and stored names is bounded by maxGroups and kMaxNameBytes.
 */
#include "records/metrics_rollup.h"

namespace velmora {

namespace {

// Names (apps, models, entity types) come from clients; with the group bound
// they are also what keeps the rollup's memory small.
constexpr int64_t kMaxNameBytes = 8 << 20;

// The fields addInto adds together; a TurnSums field not listed here is never summed.
constexpr int64_t TurnSums::*kTurnFields[] = {
    &TurnSums::requests,           &TurnSums::input_fresh,
    &TurnSums::output_tokens,      &TurnSums::cache_read_tokens,
    &TurnSums::cost_micros,        &TurnSums::cache_savings_micros,
    &TurnSums::tool_calls,         &TurnSums::unprotected,
    &TurnSums::entities_protected, &TurnSums::pseudonyms_restored,
    &TurnSums::blocked,            &TurnSums::degraded,
    &TurnSums::usage_unavailable,  &TurnSums::failed,
    &TurnSums::unpriced,
};

// Adds into a copy and commits it only if no field overflows, so `into` is unchanged on failure.
bool addInto(TurnSums& into, const TurnSums& from) {
  TurnSums sum = into;
  for (const auto field : kTurnFields) {
    if (__builtin_add_overflow(sum.*field, from.*field, &(sum.*field))) return false;
  }
  into = sum;
  return true;
}

// Same all-or-nothing addition for entity row counts and entity totals.
bool addInto(EntitySums& into, const EntitySums& from) {
  EntitySums sum = into;
  if (__builtin_add_overflow(sum.rows, from.rows, &sum.rows) ||
      __builtin_add_overflow(sum.count, from.count, &sum.count)) {
    return false;
  }
  into = sum;
  return true;
}

// Only the TEXT storage class is accepted; NULL and every other type give nullopt. The view points
// into statement memory and is valid only until the statement steps again.
std::optional<std::string_view> textValue(sqlite3_stmt* s, int column) {
  if (sqlite3_column_type(s, column) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(s, column);
  if (text == nullptr) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(s, column)));
}

// SUM skips NULLs, so NULL adds nothing; a value of any other type would make
// SQL's sum differ from an integer sum.
bool integerValue(sqlite3_stmt* s, int column, int64_t& value) {
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_INTEGER:
      value = sqlite3_column_int64(s, column);
      return true;
    case SQLITE_NULL:
      value = 0;
      return true;
    default:
      return false;
  }
}

// A stored integer column: its CHECK admits integers and NULL only, and NULL
// reads as 0, which is what it adds to a sum. Each column call takes the
// connection's mutex, and a full scan makes millions of them.
int64_t storedInteger(sqlite3_stmt* s, int column) { return sqlite3_column_int64(s, column); }

// Stops at the first row that cannot be read or added, leaving earlier rows added. It succeeds
// only when stepping ends in SQLITE_DONE, so a step error also fails.
template <typename Read, typename Add>
bool addEveryRow(sqlite3_stmt* s, Read read, Add add) {
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const auto facts = read(s);
    if (!facts || !add(*facts)) return false;
  }
  return rc == SQLITE_DONE;
}

// Folds one value into a running hash; KeyHash chains it over each key field.
size_t mix(size_t seed, uint64_t value) {
  return seed ^ (static_cast<size_t>(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// A 0/1 SQL expression for a turn that is not blocked, not failed, and has neither token count.
const std::string kUsageUnavailableText =
    "(blocked = 0 AND input_tokens IS NULL AND output_tokens IS NULL AND NOT " + std::string(kFailedTurnCondition) +
    ")";

// A 0/1 SQL expression for a turn that is not blocked, not failed, has some token count, and whose
// cost is incomplete. A failed turn counts in neither this nor the previous expression.
const std::string kUnpricedText =
    "(blocked = 0 AND cost_complete = 0 AND (input_tokens IS NOT NULL OR output_tokens IS NOT NULL) AND NOT " +
    std::string(kFailedTurnCondition) + ")";

// The column positions are the indices readTurnFacts reads: 0 start time, 1 app, 2 model, 3 fresh
// input, and so on through 16 unpriced, with 17 the row id.
const std::string kRollupTurnColumnsText =
    "started_at_ms, app, model, "
    "CASE WHEN input_includes_cached <> 0 "
    "THEN MAX(input_tokens - COALESCE(cache_read_tokens,0), 0) ELSE input_tokens END, "
    "output_tokens, cache_read_tokens, cost_micros, cache_savings_micros, tool_call_count, "
    "unprotected, entities_protected, pseudonyms_restored, blocked, detector_degraded, " +
    kUsageUnavailableText + ", " + std::string(kFailedTurnCondition) + ", " + kUnpricedText + ", id";

}  // namespace

const std::string_view kUsageUnavailableCondition = kUsageUnavailableText;

const std::string_view kUnpricedCondition = kUnpricedText;

const std::string_view kRollupTurnColumns = kRollupTurnColumnsText;

// Positions 0, 1 and 2 are read by readEntityFacts.
const std::string_view kRollupEntityColumns = "observed_at_ms, entity_type, count";

// A row whose app or model is not text is rejected, which fails the whole addEveryRow. Each row
// counts as one request.
std::optional<TurnFacts> readTurnFacts(sqlite3_stmt* s) {
  TurnFacts facts;
  const auto app = textValue(s, 1);
  const auto model = textValue(s, 2);
  if (!app || !model) return std::nullopt;
  facts.started_at_ms = storedInteger(s, 0);
  facts.app = *app;
  facts.model = *model;
  TurnSums& sums = facts.sums;
  sums.requests = 1;
  // Computed, so it can leave integers (an overflowing difference).
  if (!integerValue(s, 3, sums.input_fresh)) return std::nullopt;
  sums.output_tokens = storedInteger(s, 4);
  sums.cache_read_tokens = storedInteger(s, 5);
  sums.cost_micros = storedInteger(s, 6);
  sums.cache_savings_micros = storedInteger(s, 7);
  sums.tool_calls = storedInteger(s, 8);
  sums.unprotected = storedInteger(s, 9);
  sums.entities_protected = storedInteger(s, 10);
  sums.pseudonyms_restored = storedInteger(s, 11);
  sums.blocked = storedInteger(s, 12);
  sums.degraded = storedInteger(s, 13);
  sums.usage_unavailable = storedInteger(s, 14);
  sums.failed = storedInteger(s, 15);
  sums.unpriced = storedInteger(s, 16);
  facts.id = storedInteger(s, 17);
  return facts;
}

// A row whose entity type is not text is rejected.
std::optional<EntityFacts> readEntityFacts(sqlite3_stmt* s) {
  EntityFacts facts;
  const auto type = textValue(s, 1);
  if (!type) return std::nullopt;
  facts.observed_at_ms = storedInteger(s, 0);
  facts.entity_type = *type;
  facts.count = storedInteger(s, 2);
  return facts;
}

// Floor division into an hour index. -1 ms gives hour -1 with negativeInside true; -kHourMs gives
// hour -1 with it false; 1.5 hours gives hour 1.
MetricsRollup::Slot MetricsRollup::slotOf(int64_t timeMs) {
  const int64_t remainder = timeMs % kHourMs;
  return {timeMs / kHourMs - (remainder < 0 ? 1 : 0), remainder < 0};
}

// With the width k hours, a time of hour h at the hour's start has the bucket
// trunc(h / k); one strictly inside a negative hour is below zero and rounds up
// to the next multiple of the width: trunc((h + 1) / k).
int64_t MetricsRollup::bucketStart(Slot slot, int64_t bucketMs) {
  // Requires bucketMs to be a positive whole number of hours, otherwise hours is 0. With two-hour
  // buckets, hour 3 gives bucket 2h, and -0.5h (hour -1, inside) gives (−1+1)/2 = 0.
  const int64_t hours = bucketMs / kHourMs;
  return (slot.negativeInside ? (slot.hour + 1) / hours : slot.hour / hours) * bucketMs;
}

// Hashes every field that TurnKey equality would need: hour, inside flag, app and model ids.
size_t MetricsRollup::KeyHash::operator()(const TurnKey& k) const {
  size_t h = mix(0, static_cast<uint64_t>(k.slot.hour));
  h = mix(h, k.slot.negativeInside ? 1 : 0);
  h = mix(h, static_cast<uint32_t>(k.app));
  return mix(h, static_cast<uint32_t>(k.model));
}

size_t MetricsRollup::KeyHash::operator()(const EntityKey& k) const {
  size_t h = mix(0, static_cast<uint64_t>(k.slot.hour));
  h = mix(h, k.slot.negativeInside ? 1 : 0);
  return mix(h, static_cast<uint32_t>(k.type));
}

// A lookup only; it never interns, so removal cannot grow the name table.
std::optional<int32_t> MetricsRollup::knownNameId(std::string_view name) const {
  const auto found = nameIds.find(name);
  if (found == nameIds.end()) return std::nullopt;
  return found->second;
}

std::optional<int32_t> MetricsRollup::nameId(std::string_view name) {
  if (const auto known = knownNameId(name)) return known;
  // Names of removed groups stay; the bound covers them as well.
  if (static_cast<int64_t>(names.size()) >= 2 * maxGroups ||
      nameBytes + static_cast<int64_t>(name.size()) > kMaxNameBytes) {
    return std::nullopt;
  }
  const auto id = static_cast<int32_t>(names.size());
  names.emplace_back(name);
  nameIds.emplace(names.back(), id);
  nameBytes += static_cast<int64_t>(name.size());
  return id;
}

// Both names are interned before the group check, so a name can stay in the table even when its
// group is refused.
bool MetricsRollup::addTurn(const TurnFacts& turn) {
  const auto app = nameId(turn.app);
  const auto model = nameId(turn.model);
  if (!app || !model) return false;
  TurnGroups& block = turnBlocks[blockOf(turn.id)];
  const TurnKey key{slotOf(turn.started_at_ms), *app, *model};
  auto found = block.find(key);
  if (found == block.end()) {
    // A new group needs room under the group bound; adding into an existing group fails only on
    // overflow.
    if (!roomForGroup()) return false;
    block.emplace(key, turn.sums);
    ++turnGroups;
    return true;
  }
  return addInto(found->second, turn.sums);
}

// Block b holds the ids in (bound + (b - 1) * kBlockRows, bound + b * kBlockRows].
int64_t MetricsRollup::blockOf(int64_t id) const {
  // The 128-bit arithmetic keeps id - pruneBoundId from overflowing. Division plus the increment
  // round up, so with a bound of 0, id kBlockRows is block 1, id kBlockRows+1 is block 2, and ids
  // 0 and -1 are block 0.
  const __int128 offset = static_cast<__int128>(id) - pruneBoundId;
  __int128 block = offset / kBlockRows;
  if (offset % kBlockRows > 0) ++block;
  return static_cast<int64_t>(block);
}

// boundId must lie on a block edge relative to pruneBoundId; otherwise it returns false and
// nothing is dropped. Otherwise every block numbered up to lastBlock is removed, and the group
// count drops by the groups it held.
bool MetricsRollup::dropTurnsThrough(int64_t boundId) {
  const __int128 offset = static_cast<__int128>(boundId) - pruneBoundId;
  if (offset % kBlockRows != 0) return false;
  const auto lastBlock = static_cast<int64_t>(offset / kBlockRows);
  const auto end = turnBlocks.upper_bound(lastBlock);
  for (auto block = turnBlocks.begin(); block != end; ++block) {
    turnGroups -= static_cast<int64_t>(block->second.size());
  }
  turnBlocks.erase(turnBlocks.begin(), end);
  return true;
}

// Each row adds 1 to the group's row count, which lets removeEntity erase the group when its last
// row is removed.
bool MetricsRollup::addEntity(const EntityFacts& entity) {
  const auto type = nameId(entity.entity_type);
  if (!type) return false;
  const EntityKey key{slotOf(entity.observed_at_ms), *type};
  auto found = entities.find(key);
  if (found == entities.end()) {
    if (!roomForGroup()) return false;
    entities.emplace(key, EntitySums{1, entity.count});
    return true;
  }
  return addInto(found->second, EntitySums{1, entity.count});
}

// Fails if the type or group is unknown, if the subtraction overflows, or if the row count would
// go below zero. A group whose row count reaches zero is erased.
bool MetricsRollup::removeEntity(const EntityFacts& entity) {
  const auto type = knownNameId(entity.entity_type);
  if (!type) return false;
  const auto found = entities.find(EntityKey{slotOf(entity.observed_at_ms), *type});
  if (found == entities.end()) return false;
  EntitySums& sums = found->second;
  if (__builtin_sub_overflow(sums.count, entity.count, &sums.count) || --sums.rows < 0) {
    return false;
  }
  if (sums.rows == 0) entities.erase(found);
  return true;
}

bool MetricsRollup::addTurnRows(sqlite3_stmt* s) {
  return addEveryRow(s, readTurnFacts, [this](const TurnFacts& turn) { return addTurn(turn); });
}

bool MetricsRollup::addEntityRows(sqlite3_stmt* s) {
  return addEveryRow(s, readEntityFacts,
                     [this](const EntityFacts& entity) { return addEntity(entity); });
}

// Returns false at the first overflow, leaving the groups added so far in `into`.
bool MetricsRollup::sumTurns(int64_t fromHour, TurnSums& into) const {
  for (const auto& [id, block] : turnBlocks) {
    for (const auto& [key, sums] : block) {
      if (key.slot.hour >= fromHour && !addInto(into, sums)) return false;
    }
  }
  return true;
}

// Adds only entity totals, not row counts, for slots at or after fromHour.
bool MetricsRollup::sumEntities(int64_t fromHour, int64_t& into) const {
  for (const auto& [key, sums] : entities) {
    if (key.slot.hour >= fromHour && __builtin_add_overflow(into, sums.count, &into)) return false;
  }
  return true;
}

// `into` is shared with another rollup's call, and ids differ between rollups, so the merge across
// rollups is by name string.
bool MetricsRollup::sumTurnsBy(bool byApp, int64_t fromHour,
                               std::map<std::string, TurnSums>& into) const {
  // Sum per name id first: a string key per group would cost more than the sums.
  std::unordered_map<int32_t, TurnSums> byId;
  for (const auto& [id, block] : turnBlocks) {
    for (const auto& [key, sums] : block) {
      if (key.slot.hour < fromHour) continue;
      if (!addInto(byId[byApp ? key.app : key.model], sums)) return false;
    }
  }
  for (const auto& [id, sums] : byId) {
    if (!addInto(into[names[static_cast<size_t>(id)]], sums)) return false;
  }
  return true;
}

// When not grouping by app, -1 stands for the app in the id key and becomes an empty string in the
// output.
bool MetricsRollup::sumSeries(int64_t bucketMs, bool byApp, int64_t fromHour,
                              std::map<std::pair<int64_t, std::string>, TurnSums>& into) const {
  std::map<std::pair<int64_t, int32_t>, TurnSums> byId;
  for (const auto& [id, block] : turnBlocks) {
    for (const auto& [key, sums] : block) {
      if (key.slot.hour < fromHour) continue;
      if (!addInto(byId[{bucketStart(key.slot, bucketMs), byApp ? key.app : -1}], sums)) {
        return false;
      }
    }
  }
  for (const auto& [bucket, sums] : byId) {
    std::string app = bucket.second < 0 ? std::string() : names[static_cast<size_t>(bucket.second)];
    if (!addInto(into[{bucket.first, std::move(app)}], sums)) return false;
  }
  return true;
}

// Merges both the row count and the entity total per type name into a map that may already hold
// the other rollup's sums.
bool MetricsRollup::sumEntitiesByType(int64_t fromHour,
                                      std::map<std::string, EntitySums>& into) const {
  for (const auto& [key, sums] : entities) {
    if (key.slot.hour >= fromHour && !addInto(into[names[static_cast<size_t>(key.type)]], sums)) {
      return false;
    }
  }
  return true;
}

}  // namespace velmora
