// The request allocator that the fixtures put into the engine's hooks: it
// counts every allocation and free, so that a test can check each request
// was freed exactly once, and can be told to fail the next few allocations.
#pragma once

#include <atomic>

#include "api/request.h"

namespace quor::testing {

struct RequestCounts {
    std::atomic<long> allocated{0};
    std::atomic<long> freed{0};
    std::atomic<int> failAllocations{0};  // the next N allocations fail
};

inline RequestCounts& Counts() {
    static RequestCounts* counts = new RequestCounts;  // outlives the engine's threads
    return *counts;
}

inline Request* CountedAllocate() {
    RequestCounts& counts = Counts();
    if (counts.failAllocations.load() > 0) {
        counts.failAllocations.fetch_sub(1);
        return nullptr;
    }
    counts.allocated.fetch_add(1);
    return new Request;
}

inline void CountedFree(Request* request) {
    Counts().freed.fetch_add(1);
    delete request;
}

}  // namespace quor::testing
