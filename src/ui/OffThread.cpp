#include "ui/OffThread.h"

#include "db/TUniConnection.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace korvalo {

void RunOffWindowThread(const std::function<void()>& work, std::initializer_list<TUniConnection*> connections,
                        const std::function<void()>& ended)
{
    const std::vector<TUniConnection*> handed(connections);
    for (TUniConnection* connection : handed)
        connection->HandOver();

    QEventLoop loop;
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        for (TUniConnection* connection : handed) {
            try {
                connection->HandOver();
            } catch (...) {
            }
        }
        // Posted after everything the work posted, so the window has shown all of it on return.
        QMetaObject::invokeMethod(
            &loop,
            [&] {
                done = true;
                loop.quit();
                if (ended)
                    ended();
            },
            Qt::QueuedConnection);
    });
    while (!done) {
        loop.exec();
        // An application that is quitting ends every loop at once; the work is still waited for.
        if (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace korvalo
