#include "cli/StopWatcher.h"

#include "cli/ConsoleView.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace korvalo {

namespace {

// How long the run may take to reach its next row or batch before its links are cut. Together
// with the cleaning up after a cut, the first signal ends a run within two seconds.
constexpr std::time_t kGraceMilliseconds = 1000;
// How long a run may go on after a second signal before the last resort writes its record.
constexpr std::time_t kLastResortMilliseconds = 3000;

std::mutex gMutex;
std::function<void()> gInterrupt;
std::function<void()> gLastResort;
bool gRecordClaimed = false;

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// The next stop signal within the time given; 0 when none came.
int nextSignal(std::time_t milliseconds) {
    const sigset_t set = stopSignals();
    timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const int signal = sigtimedwait(&set, nullptr, &left);
        if (signal > 0) return signal;
        // Interrupted by another signal: wait out what is left.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (errno == EAGAIN || spent >= milliseconds) return 0;
        const long long rest = milliseconds - spent;
        left = {static_cast<std::time_t>(rest / 1000), static_cast<long>(rest % 1000) * 1000000};
    }
}

void interruptLinks() {
    std::lock_guard<std::mutex> hold(gMutex);
    if (gInterrupt) gInterrupt();
}

void watch() {
    const sigset_t set = stopSignals();
    int first = 0;
    while (sigwait(&set, &first) != 0 || first == 0) {
    }
    gStopSignal.store(first);
    const bool second = nextSignal(kGraceMilliseconds) != 0;
    interruptLinks();
    if (!second) {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        interruptLinks();
    }
    // Later signals change nothing: the first one's code stands.
    (void)nextSignal(kLastResortMilliseconds);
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
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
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
