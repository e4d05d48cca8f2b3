#pragma once

#include "base/Exception.h"

namespace korvalo {

// An error that a database client or server reports; the message is its text, unchanged (UTF-8).
class EUniError : public Exception {
public:
    explicit EUniError(std::string message, int errorCode = 0) : Exception(std::move(message)), errorCode_(errorCode) {}
    std::string_view ClassName() const noexcept override { return "EUniError"; }
    // The server's or client's native error number, 0 when there is none.
    int ErrorCode() const noexcept { return errorCode_; }

private:
    int errorCode_;
};

}  // namespace korvalo
