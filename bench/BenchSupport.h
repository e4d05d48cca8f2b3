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

#include <iterator>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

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

// CPU time, user and system, that the server process listening on `port` has used so far, in
// seconds; bench/run names its servers' processes in BENCH_SERVER_PIDS ("port:pid ..."). Negative
// when the server is not known: then what bounds a figure is not measured.
inline double serverCpuSeconds(int port) {
    const char* pids = std::getenv("BENCH_SERVER_PIDS");
    if (!pids || port == 0) return -1;
    const std::string list = pids, key = std::to_string(port) + ":";
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find(' ', at);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(at, end - at);
        at = end + 1;
        if (entry.rfind(key, 0) != 0) continue;
        std::ifstream stat("/proc/" + entry.substr(key.size()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int number = 3; number <= 15 && fields >> field; ++number) {
            if (number >= 14) ticks += std::strtod(field.c_str(), nullptr);
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return -1;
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
