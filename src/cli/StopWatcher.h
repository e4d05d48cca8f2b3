#pragma once

#include <functional>

namespace korvalo {

// What SIGINT and SIGTERM do to a run of korvalo-transfer; on Windows Ctrl-C does what SIGINT does,
// and Ctrl-Break, the console's closing, logging off and shutting down what SIGTERM does
// (platform::NextStopRequest).
//
// The signals are taken by a thread of their own, never by a handler, so that the thread may do
// what a handler may not. The first signal sets gStopSignal, and its number alone decides
// the exit code; the run then stops at its next row or batch and leaves its record. A run that has
// not ended a second later is blocked on a link, and the links being watched are cut, so that the
// blocked call returns as for a lost link; a second signal cuts them at once. Should the run still
// not end within a few seconds of a second signal (blocked on its own output, say), the process
// exits, after the last resort has written what is known of it unless the run had claimed its
// record. Only SIGKILL can leave a run without its record.
class StopWatcher {
public:
    // Blocks both signals in the calling thread and in every thread started after it, and starts
    // the thread that waits for them. Call before any other thread is started. A reader that goes
    // away must not end a run half way (SIGPIPE is ignored).
    static void Start();

    // While an object lives, a stop may cut the links through interrupt (called from the watching
    // thread; it must be safe there).
    class Watching {
    public:
        explicit Watching(std::function<void()> interrupt);
        ~Watching();
        Watching(const Watching&) = delete;
        Watching& operator=(const Watching&) = delete;
    };

    // What writes the run's record when the run cannot: it is called on the watching thread, after
    // which the process exits with the first signal's code. It must not wait on anything another
    // thread may hold or block on: not stdio, not an output nobody reads.
    static void SetLastResort(std::function<void()> write);

    // The run writes its record now: true when it may. False when the last resort has taken over;
    // the caller must then write nothing, as the process is about to exit. A run that claims it
    // writes its record (JSON, history) before anything that could block.
    static bool ClaimRecord();
};

}  // namespace korvalo
