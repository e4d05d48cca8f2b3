#pragma once

#include "db/Client.h"

#include <chrono>
#include <optional>
#include <string>

namespace korvalo {

// Ends, from a fresh link, the MySQL session that a lost link left on the server, and never
// another client's. A session id alone proves nothing: ids start again from 1 when the server
// restarts, and behind one address another node may answer. So the session is noted on its own
// link at login (its id, the server instance that serves it, and its user, client address and
// database as the process list shows them), and a later link ends it only when the same instance
// lists that id with the same user, address and database. Otherwise it leaves the session alone:
// the server ends it once it has heard nothing of it for its wait_timeout, and End says why the
// session could not be made sure of, so that what it did counts as unknown.
class SessionKill {
public:
    // On the session's own link, right after login.
    void Note(Client& own);
    // On the session's own link, after it changed its database.
    void Moved(Client& own);
    void Forget() noexcept { noted_.reset(); }
    bool Noted() const noexcept { return noted_.has_value(); }
    const std::string& Id() const;

    // From a fresh link to the same address: ends the noted session when it provably is the one
    // noted, and waits for up to `bound` until the server no longer lists it. Returns an empty text
    // when the session is gone, else why that could not be made sure of. Throws EUniError when the
    // fresh link fails.
    std::string End(Client& fresh, std::chrono::seconds bound) const;

private:
    // What the process list says of a session; a NULL database is empty with `database` unset.
    struct Listed {
        std::string user;
        std::string host;
        std::optional<std::string> database;
        bool operator==(const Listed&) const = default;
    };
    // The server instance: its id, host name and port, and when it started (in seconds since the
    // epoch, from its own clock); empty when the server would not tell.
    struct Instance {
        std::string serverId;
        std::string hostName;
        std::string port;
        std::string started;
        std::string unknownWhy;  // why it is not known, when it is not
        bool operator==(const Instance&) const = default;
    };
    struct Record {
        std::string id;
        Instance instance;
        Listed listed;
    };

    static Instance instanceOf(Client& client);
    static std::optional<Listed> listed(Client& client, const std::string& id);

    std::optional<Record> noted_;
};

}  // namespace korvalo
