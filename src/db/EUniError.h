#pragma once

#include "base/Exception.h"

namespace korvalo {

// What a failure says about the work in hand. The client that raises it decides, since only it
// knows its server's numbers.
enum class Fault {
    Other,        // the statement failed; the link and the session are fine
    Row,          // the server refused the row's values (duplicate key, too long, out of range, ...)
    LinkLost,     // the link is gone: the connection must be opened afresh
    LockTimeout,  // another session held a lock longer than the session waits
};

// An error that a database client or server reports; the message is its text, unchanged (UTF-8).
class EUniError : public Exception {
public:
    explicit EUniError(std::string message, int errorCode = 0, Fault fault = Fault::Other)
        : Exception(std::move(message)), errorCode_(errorCode), fault_(fault) {}
    std::string_view ClassName() const noexcept override { return "EUniError"; }
    // The server's or client's native error number, 0 when there is none.
    int ErrorCode() const noexcept { return errorCode_; }
    Fault Kind() const noexcept { return fault_; }

private:
    int errorCode_;
    Fault fault_;
};

}  // namespace korvalo
