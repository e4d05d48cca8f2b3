#pragma once

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <mutex>
#include <vector>

namespace korvalo {

// The sockets under a client library's link, remembered so that another thread can end the link
// while a call blocks on it. Each is held as a duplicate of its own, taken while the library holds
// the socket: the library may close its descriptor at any time, and the number may then name
// another file, but the duplicate is still the socket. Shutting the duplicate down (not closing it)
// ends the socket that both name, and makes the library's blocked read return at once as if the
// server had gone.
class LinkSocket {
public:
    // A socket as the process holds it: its descriptor, and the file behind it.
    struct Stream {
        int fd;
        unsigned long long inode;
        bool operator==(const Stream&) const = default;
    };

#ifndef _WIN32
    LinkSocket() = default;
    LinkSocket(const LinkSocket&) = delete;
    LinkSocket& operator=(const LinkSocket&) = delete;
    ~LinkSocket() { Forget(); }

    // A socket the library has just opened and holds now.
    void Remember(int fd) noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        closeHeld();
        keep(fd, 0);
    }
    // Sockets found among ConnectedStreams: each only while its descriptor is still that socket.
    void Remember(const std::vector<Stream>& streams) noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        closeHeld();
        for (const Stream& stream : streams) keep(stream.fd, stream.inode);
    }

    // Before the library closes the link: the duplicates go, and the socket with the library's
    // own descriptor.
    void Forget() noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        closeHeld();
    }

    void ShutDown() noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const int fd : held_) ::shutdown(fd, SHUT_RDWR);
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
    // inode 0: any socket.
    void keep(int fd, unsigned long long inode) noexcept {
        if (fd < 0) return;
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return;
        struct stat info {};
        if (::fstat(copy, &info) == 0 && S_ISSOCK(info.st_mode) && (inode == 0 || info.st_ino == inode)) {
            held_.push_back(copy);
        } else {
            ::close(copy);
        }
    }
    void closeHeld() noexcept {
        for (const int fd : held_) ::close(fd);
        held_.clear();
    }

    std::mutex mutex_;
    std::vector<int> held_;  // duplicates of this process's own
#else
    // Windows: a stop waits for the link's own bounds.
    void Remember(int) noexcept {}
    void Remember(const std::vector<Stream>&) noexcept {}
    void Forget() noexcept {}
    void ShutDown() noexcept {}
    static std::vector<Stream> ConnectedStreams() { return {}; }
#endif
};

}  // namespace korvalo
