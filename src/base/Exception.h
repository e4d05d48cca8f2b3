#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace korvalo {

// Root of every failure the program reports to the operator. The class name is part of what the
// error log shows, so each descendant names itself; anything not derived from Exception (a
// std::bad_alloc, say) is not ours and is never logged as one.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}

    // UTF-8 text, shown to the operator as it stands.
    const std::string& Message() const noexcept { return message_; }
    virtual std::string_view ClassName() const noexcept { return "Exception"; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A failure's message as the operator reads it: a full stop is added when the text ends in a
// character above it (a letter, a digit, a quote mark...), not after "!", ".", a blank or nothing.
inline std::string WithFullStop(std::string utf8) {
    // A byte of a multi-byte UTF-8 sequence always belongs to a character above the full stop.
    if (!utf8.empty() && static_cast<unsigned char>(utf8.back()) > '.') utf8 += '.';
    return utf8;
}

#define KORVALO_DECLARE_EXCEPTION(Name, Base)                                      \
    class Name : public Base {                                                     \
    public:                                                                        \
        using Base::Base;                                                          \
        std::string_view ClassName() const noexcept override { return #Name; }     \
    }

// A text that is not a valid number.
KORVALO_DECLARE_EXCEPTION(EConvertError, Exception);

}  // namespace korvalo
