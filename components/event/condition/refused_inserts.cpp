/*
 * Keeps the tally in the first used_ entries of kinds_, one per distinct error in order of first
 * refusal; take hands over a copy, which add_to can replay without the lock.
 */
#include "refused_inserts.h"

#include "event_status.h"

namespace corvantaquor::component::standard::event {

namespace {

bool same(const QUOR_API_ERROR& a, const QUOR_API_ERROR& b) {
    return a.code == b.code && a.system_errno == b.system_errno && a.db_errno == b.db_errno;
}

}  // namespace

void RefusedInserts::count(const QUOR_API_ERROR& error) {
    for (std::size_t i = 0; i < used_; ++i) {
        if (!same(kinds_[i].error, error)) continue;
        ++kinds_[i].refusals;
        return;
    }
    // With four kinds kept, a fifth distinct error raises kinds_[3].
    if (used_ == MAX_KINDS) {
        ++kinds_[MAX_KINDS - 1].refusals;
        return;
    }
    kinds_[used_++] = Kind{error, 1};
}

RefusedInserts RefusedInserts::take() {
    RefusedInserts taken = *this;
    // Old entries may stay: count overwrites each whole on reuse.
    used_ = 0;
    return taken;
}

void RefusedInserts::add_to(QUOR_STATUS status) const {
    for (std::size_t i = 0; i < used_; ++i)
        for (uint64_t n = 0; n < kinds_[i].refusals; ++n) add_framework_error_entry(status, kinds_[i].error);
}

}  // namespace corvantaquor::component::standard::event
