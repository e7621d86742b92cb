// Out-columns that refuse rows, and the refusals a status counts, for both event components'
// tests. An instance's out-columns stored in the short storage group, with the database's memory
// keep time at 1 s and nothing written to the data files (no synchronisation runs in these
// tests): made for no rate, each ring holds 10 rows and refuses every later one (database error
// 182273, its ring would overwrite rows not written yet).
#pragma once

#include <cstdint>
#include <vector>

#include "component_instance_c.h"
#include "database_corvanta.h"
#include "quor_status.h"
#include "target_pattern.h"
#include "test_component.h"

namespace quor::core::fw::testing {

inline constexpr uint64_t REFUSING_RING_ROWS = 10;
inline constexpr int64_t RING_UNWRITTEN = 182273;

// Keep times of database for refusing out-columns; the instance's out-columns refuse past their
// rings. Before the instance starts. Every ring of the database then holds 10 values a second
// kept: the instance's stored run-status codes (storedRunStatusCodes) stop growing at 10.
inline void refuseRowsPastTheRing(db::Corvanta& database, ComponentInstanceC& instance) {
    database.setKeepTimes(1, 100000, 100000, 100000);
    ColumnSetting stored;
    stored.storageType = db::StorageGroup::Short;
    instance.getOutPort(1).setColumnSettings(
        {TargetColumnSetting(stored, TargetPattern(".*", db::DataTypeBitSet::FULL))});
}

// The refused inserts status counts: the FRAMEWORK_ERROR (index 5) entries of a ring's refusal,
// each with its count (written after its three numbers when above 1). entries: how many such
// entries there are.
inline uint64_t ringRefusals(const QuorStatusImpl& status, size_t* entries = nullptr) {
    uint64_t count = 0;
    size_t found = 0;
    for (const QuorError& e : status.errors) {
        if (e.index != 5 || e.parameters.size() < 3 || e.parameters[2].value.i != RING_UNWRITTEN) continue;
        ++found;
        count += e.parameters.size() > 3 ? e.parameters[3].value.u : 1;
    }
    if (entries != nullptr) *entries = found;
    return count;
}

// The refusals of the instance's last record that holds any: the one its component registered
// last in the run (the framework's record of the run's end keeps only the errors that count what
// the run lost, by name, which FRAMEWORK_ERROR is not).
inline uint64_t lastRegisteredRingRefusals(ComponentInstance& instance) {
    const std::vector<QuorStatusImpl> records = storedStatuses(instance);
    for (auto record = records.rbegin(); record != records.rend(); ++record)
        if (const uint64_t count = ringRefusals(*record); count > 0) return count;
    return 0;
}

}  // namespace quor::core::fw::testing
