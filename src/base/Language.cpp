/*
 * Keeps the program's language in one atomic: Turkish until SetLanguage changes it, and readable
 * from any thread.
 */
#include "base/Language.h"

#include <atomic>

namespace korvalo {

namespace {
std::atomic<Language> current{Language::Turkish};
}

void SetLanguage(Language language) { current.store(language); }
Language CurrentLanguage() { return current.load(); }

}  // namespace korvalo
