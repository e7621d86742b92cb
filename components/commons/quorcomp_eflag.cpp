// Event flags: a word of bits that threads set and clear under a lock, and that waiters poll
// every millisecond, holding the lock only to read the word (setters never wait for waiters).
#include <stdlib.h>

#include "quorcomp_common.h"

struct eflag_impl {
    int word;              // guarded by lock
    quorcomp_lock_t lock;
};

namespace {

constexpr int POLL_MS = 1;

int readWord(eflag_t* flags) {
    quorcomp_sys_lock(flags->lock);
    int word = flags->word;
    quorcomp_sys_unlock(flags->lock);
    return word;
}

// Tests count + 1 times (without limit for count -1), 1 ms apart.
template <typename Satisfied>
int waitFor(eflag_t* flags, int* out, int count, Satisfied satisfied) {
    for (long long attempt = 0;; ++attempt) {
        if (satisfied(readWord(flags))) {
            if (out != nullptr) *out = readWord(flags);
            return 0;
        }
        if (count != -1 && attempt >= count) return 1;
        quorcomp_sys_sleep(POLL_MS);
    }
}

}  // namespace

extern "C" {

eflag_t* quorcomp_eflag_create(int pattern) {
    auto* flags = static_cast<eflag_t*>(malloc(sizeof(eflag_t)));
    if (flags == nullptr) return nullptr;
    flags->lock = quorcomp_sys_lock_create();
    if (flags->lock == nullptr) {
        free(flags);
        return nullptr;
    }
    flags->word = pattern;
    return flags;
}

void quorcomp_eflag_dispose(eflag_t* flags) {
    if (flags == nullptr) return;
    quorcomp_sys_lock_dispose(flags->lock);
    free(flags);
}

int quorcomp_eflag_wai_and_flag(eflag_t* flags, int pattern, int* out, int count) {
    return waitFor(flags, out, count, [pattern](int word) { return (word & pattern) == pattern; });
}

int quorcomp_eflag_wai_or_flag(eflag_t* flags, int pattern, int* out, int count) {
    return waitFor(flags, out, count, [pattern](int word) { return (word & pattern) != 0; });
}

int quorcomp_eflag_set(eflag_t* flags, int bits) {
    quorcomp_sys_lock(flags->lock);
    flags->word |= bits;
    quorcomp_sys_unlock(flags->lock);
    return 0;
}

int quorcomp_eflag_clear(eflag_t* flags, int pattern) {
    quorcomp_sys_lock(flags->lock);
    flags->word = pattern;
    quorcomp_sys_unlock(flags->lock);
    return 0;
}

}  // extern "C"
