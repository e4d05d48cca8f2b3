#pragma once

// The locale of a Turkish desktop, as the window's toolkit sets it from the environment, for the
// length of a test. In it the C library's case-blind comparisons take 'i' and 'I' for different
// letters, and its number conversions use a decimal comma.

#include <clocale>
#include <string>

namespace korvalo::test {

class TurkishLocale {
public:
    TurkishLocale() {
        const char* was = std::setlocale(LC_ALL, nullptr);
        saved_ = was ? was : "C";
        for (const char* name : {"tr_TR.UTF-8", "tr_TR.utf8", "Turkish_Turkey.1254"}) {
            if (std::setlocale(LC_ALL, name)) {
                active_ = true;
                break;
            }
        }
    }
    ~TurkishLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
    TurkishLocale(const TurkishLocale&) = delete;
    TurkishLocale& operator=(const TurkishLocale&) = delete;

    bool active() const { return active_; }
    static constexpr const char* kMissing =
        "the Turkish locale tr_TR.UTF-8 is not installed on this machine; scripts/install-deps.sh makes it";

private:
    std::string saved_;
    bool active_ = false;
};

}  // namespace korvalo::test
