// The stamps of changes that in-ports compare: a flowlink's update time and an in-port's
// flowlink change time.
//
// An in-port rebuilds its column list when the latest stamp of its flowlinks is later than the
// stamp it built for. Wall-clock stamps of different flowlinks could miss a change: one taken a
// little before another flowlink's later change (or after the clock went back) would sort
// before the list's stamp. Stamps therefore come from one process-wide sequence that only
// grows: the wall clock, or one nanosecond past the last stamp handed out, whichever is later.
// A change draws its stamp while it holds the lock that guards what it changed, so a rebuild
// that read a later stamp takes that lock after the change and sees it.
#pragma once

#include "quor_time.h"

namespace quor::core::fw {

// Lock-free; strictly larger than every stamp returned before, and not earlier than when.
time::QuorTime nextChangeStamp(time::QuorTime when);

}  // namespace quor::core::fw
