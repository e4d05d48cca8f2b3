// Helpers every benchmark shares: figures on stdout as "name: value", peak memory, wall time, and
// running one measurement in a fresh process so that its peak memory is its own.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/resource.h>

namespace korvalo::bench {

// The process's peak resident set (VmHWM), in bytes.
inline double peakRssBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
    }
    return 0.0;
}

// CPU time this process has used so far, user and system, in seconds: unlike wall time it leaves
// out what the servers do and how long the disk takes to flush.
inline double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

private:
    std::chrono::steady_clock::time_point start_;
};

// One figure, the way bench/run collects them.
inline void figure(std::string_view name, double value) {
    if (value == static_cast<double>(static_cast<long long>(value)) && value < 1e15) {
        std::printf("%.*s: %lld\n", static_cast<int>(name.size()), name.data(), static_cast<long long>(value));
    } else {
        std::printf("%.*s: %.3f\n", static_cast<int>(name.size()), name.data(), value);
    }
    std::fflush(stdout);
}

// Runs this executable again with `arguments` and returns the figures it printed.
inline std::map<std::string, double> runChild(const std::string& arguments) {
    const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() + " " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start " + command);
    std::map<std::string, double> figures;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        const std::string text(line);
        const auto colon = text.find(": ");
        if (colon != std::string::npos) figures[text.substr(0, colon)] = std::strtod(text.c_str() + colon + 2, nullptr);
    }
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    return figures;
}

}  // namespace korvalo::bench
