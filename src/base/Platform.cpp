// The parts of the platform seam that the standard library already makes the same everywhere.
#include "base/Platform.h"

#include <system_error>

namespace korvalo::platform {

std::string JoinPath(const std::string& folder, std::string_view name) {
    return folder + static_cast<char>(std::filesystem::path::preferred_separator) + std::string(name);
}

std::filesystem::path PathOf(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::optional<std::uintmax_t> FileSize(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(PathOf(path), error);
    if (error) return std::nullopt;
    return size;
}

}  // namespace korvalo::platform
