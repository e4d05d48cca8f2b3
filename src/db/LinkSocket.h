#pragma once

#include "base/Platform.h"

#include <mutex>
#include <vector>

namespace korvalo {

// The sockets under a client library's link, remembered so that another thread can end the link
// while a call blocks on it. Each is held as a copy of its own, taken while the library holds the
// socket: the library may close its descriptor at any time, and the number may then name another
// file, but the copy is still the socket. Shutting the copy down (not closing it) ends the socket
// that both name, and makes the library's blocked read return at once as if the server had gone
// (on Windows by cancelling the wait the library is in as well: platform::ShutDownSocket).
class LinkSocket {
public:
    LinkSocket() = default;
    LinkSocket(const LinkSocket&) = delete;
    LinkSocket& operator=(const LinkSocket&) = delete;
    ~LinkSocket() { Forget(); }

    // A socket the library has just opened and holds now.
    void Remember(platform::NativeSocket socket) noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        closeHeld();
        keep(socket, 0);
    }
    // Sockets found among ConnectedStreams: each only while its descriptor is still that socket.
    void Remember(const std::vector<platform::HeldSocket>& sockets) noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        closeHeld();
        for (const platform::HeldSocket& socket : sockets) keep(socket.socket, socket.identity);
    }

    // Before the library closes the link: the copies go, and the socket with the library's own
    // descriptor.
    void Forget() noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        closeHeld();
    }

    void ShutDown() noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const platform::SocketCopy& copy : held_) platform::ShutDownSocket(copy);
    }

    // The stream sockets with a peer that this process holds now: a library that does not tell its
    // socket is found by comparing these before and after it connects. Empty on Windows, where a
    // stop then waits for such a link's own bounds.
    static std::vector<platform::HeldSocket> ConnectedStreams() { return platform::ConnectedSockets(); }

private:
    // identity 0: any socket.
    void keep(platform::NativeSocket socket, unsigned long long identity) noexcept {
        if (const auto copy = platform::CopySocket(socket, identity)) held_.push_back(*copy);
    }
    void closeHeld() noexcept {
        for (const platform::SocketCopy& copy : held_) platform::CloseSocketCopy(copy);
        held_.clear();
    }

    std::mutex mutex_;
    std::vector<platform::SocketCopy> held_;  // copies of this process's own
};

}  // namespace korvalo
