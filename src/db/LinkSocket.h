#pragma once

#ifndef _WIN32
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <mutex>
#include <vector>

namespace korvalo {

// The sockets under a client library's link, remembered so that another thread can end the link
// while a call blocks on it. Shutting a socket down (not closing it) leaves the descriptor to its
// library, and makes the library's blocked read return at once as if the server had gone.
class LinkSocket {
public:
    // A socket as the process holds it: its descriptor, and the file behind it.
    struct Stream {
        int fd;
        unsigned long long inode;
        bool operator==(const Stream&) const = default;
    };

#ifndef _WIN32
    void Remember(const std::vector<int>& descriptors) noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        held_.clear();
        for (const int fd : descriptors) {
            struct stat info {};
            if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) held_.push_back({fd, info.st_dev, info.st_ino});
        }
    }

    void Forget() noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        held_.clear();
    }

    // Only a descriptor that is still the socket it was: the library may have closed it, and the
    // number may since name another file.
    void ShutDown() noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const Held& h : held_) {
            struct stat info {};
            if (::fstat(h.fd, &info) == 0 && info.st_dev == h.device && info.st_ino == h.inode) {
                ::shutdown(h.fd, SHUT_RDWR);
            }
        }
    }

    // The stream sockets with a peer that this process holds now: a library that does not tell its
    // socket is found by comparing these before and after it connects.
    static std::vector<Stream> ConnectedStreams() {
        std::vector<Stream> found;
        DIR* dir = ::opendir("/proc/self/fd");
        if (!dir) return found;
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long number = std::strtol(entry->d_name, &end, 10);
            const int fd = static_cast<int>(number);
            if (*end != '\0' || end == entry->d_name || fd == own) continue;
            int type = 0;
            socklen_t size = sizeof type;
            sockaddr_storage peer {};
            socklen_t peerSize = sizeof peer;
            struct stat info {};
            if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM &&
                ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 && ::fstat(fd, &info) == 0) {
                found.push_back({fd, static_cast<unsigned long long>(info.st_ino)});
            }
        }
        ::closedir(dir);
        return found;
    }

private:
    struct Held {
        int fd;
        dev_t device;
        ino_t inode;
    };
    std::mutex mutex_;
    std::vector<Held> held_;
#else
    // Windows: a stop waits for the link's own bounds.
    void Remember(const std::vector<int>&) noexcept {}
    void Forget() noexcept {}
    void ShutDown() noexcept {}
    static std::vector<Stream> ConnectedStreams() { return {}; }
#endif
};

}  // namespace korvalo
