#pragma once

#include <functional>
#include <initializer_list>

namespace korvalo {

class TUniConnection;

// Runs work on a thread of its own and returns when it is done, dispatching the window's events
// meanwhile: the window repaints and answers while the work waits on a server, and the caller
// still reads as one call that returns when the work has ended. The connections belong to the
// work's thread while it runs and come back afterwards. What the work throws is thrown again here,
// on the window's thread. `ended`, when given, runs on the window's thread as soon as the work has
// ended, also while a box that an event opened meanwhile keeps this call from returning.
void RunOffWindowThread(const std::function<void()>& work, std::initializer_list<TUniConnection*> connections,
                        const std::function<void()>& ended = {});

}  // namespace korvalo
