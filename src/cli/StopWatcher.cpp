#include "cli/StopWatcher.h"

#include "base/Platform.h"
#include "cli/ConsoleView.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace korvalo {

namespace {

// How long the run may take to reach its next row or batch before its links are cut. Together
// with the cleaning up after a cut, the first signal ends a run within two seconds.
constexpr std::chrono::milliseconds kGrace{1000};
// How long a run may go on after a second signal before the last resort writes its record.
constexpr std::chrono::milliseconds kLastResort{3000};

std::mutex gMutex;
std::function<void()> gInterrupt;
std::function<void()> gLastResort;
bool gRecordClaimed = false;

void interruptLinks() {
    std::lock_guard<std::mutex> hold(gMutex);
    if (gInterrupt) gInterrupt();
}

void watch() {
    const int first = platform::NextStopRequest(std::nullopt);
    gStopSignal.store(first);
    const bool second = platform::NextStopRequest(kGrace) != 0;
    interruptLinks();
    if (!second) {
        platform::NextStopRequest(std::nullopt);
        interruptLinks();
    }
    // Later signals change nothing: the first one's code stands.
    (void)platform::NextStopRequest(kLastResort);
    std::function<void()> lastResort;
    {
        std::lock_guard<std::mutex> hold(gMutex);
        if (!gRecordClaimed && gLastResort) {
            gRecordClaimed = true;
            lastResort = gLastResort;
        }
    }
    // A run that claimed its record wrote it before anything else, and is blocked on what came
    // after (its summary on a full pipe, say): it ends here all the same.
    if (lastResort) lastResort();
    std::_Exit(128 + first);
}

}  // namespace

void StopWatcher::Start() {
    platform::CatchStopRequests();
    std::thread(watch).detach();
}

StopWatcher::Watching::Watching(std::function<void()> interrupt) {
    std::lock_guard<std::mutex> hold(gMutex);
    gInterrupt = std::move(interrupt);
}

StopWatcher::Watching::~Watching() {
    std::lock_guard<std::mutex> hold(gMutex);
    gInterrupt = nullptr;
}

void StopWatcher::SetLastResort(std::function<void()> write) {
    std::lock_guard<std::mutex> hold(gMutex);
    gLastResort = std::move(write);
}

bool StopWatcher::ClaimRecord() {
    std::lock_guard<std::mutex> hold(gMutex);
    if (gRecordClaimed) return false;
    gRecordClaimed = true;
    return true;
}

}  // namespace korvalo
