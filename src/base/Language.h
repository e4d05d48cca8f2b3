#pragma once

#include <string>

namespace korvalo {

// The language the program speaks to its user: the window speaks Turkish, the command line
// English. Messages made below the front ends pick their text through Say, so that one message
// serves both.
enum class Language { Turkish, English };

void SetLanguage(Language language);
Language CurrentLanguage();

// The text in the current language. Both are UTF-8.
inline std::string Say(std::string turkish, std::string english) {
    return CurrentLanguage() == Language::Turkish ? std::move(turkish) : std::move(english);
}

}  // namespace korvalo
