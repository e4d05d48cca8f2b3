#pragma once

#include "db/Client.h"
#include "db/EUniError.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvalo {

class TUniConnection;

// A data set or statement that lives on a connection: it is closed whenever the connection closes.
class ConnectionMember {
public:
    virtual ~ConnectionMember() = default;
    virtual void ConnectionClosing() = 0;
};

// A connection to one server through the client chosen by its provider name. Settings follow the
// rules the connection panel relies on: an equal value changes nothing; a differing server, user
// name, password or port closes an open connection first; a differing database switches an open
// connection in place without events.
class TUniConnection {
public:
    using Event = std::function<void(TUniConnection& sender)>;

    TUniConnection(std::string providerName, ClientOptions options);
    // Closes an open connection without running AfterDisconnect.
    ~TUniConnection();
    TUniConnection(const TUniConnection&) = delete;
    TUniConnection& operator=(const TUniConnection&) = delete;

    const std::string& ProviderName() const { return providerName_; }
    const std::string& Server() const { return params_.server; }
    const std::string& Database() const { return params_.database; }
    const std::string& Username() const { return params_.username; }
    std::int32_t Port() const { return params_.port; }
    bool LoginPrompt() const { return false; }

    void SetServer(const std::string& server);
    // Leading and trailing blanks are dropped. When the server refuses the switch, the connection
    // closes: nothing may go on in the database that was left.
    void SetDatabase(const std::string& database);
    void SetUsername(const std::string& username);
    void SetPassword(const std::string& password);
    void SetPort(std::int32_t port);

    // Logs in with the settings held now; nothing when already open. AfterConnect runs on success;
    // a failure leaves the connection closed and raises EUniError.
    void Connect();
    // Closes every member, then the link; AfterDisconnect runs. Nothing when closed.
    void Disconnect();
    bool Connected() const { return connected_; }

    Event AfterConnect;
    Event AfterDisconnect;

    // From any thread: cuts the link so that a call blocked on it returns as for a lost link,
    // which then closes the connection on its own thread. For a program that is being stopped.
    void Interrupt() noexcept {
        if (client_) client_->Interrupt();
    }

    // For data sets and statements: the client, logging in first when the connection is closed.
    Client& OpenClient();

    // Runs work on the client, logging in first when the connection is closed. When the client
    // finds its link gone, the connection closes (its members and AfterDisconnect with it) before
    // the error goes on, so that the next Connect logs in afresh.
    template <typename Work>
    decltype(auto) Use(Work&& work) {
        Client& client = OpenClient();
        try {
            return work(client);
        } catch (const EUniError& e) {
            if (e.Kind() == Fault::LinkLost) Disconnect();
            throw;
        }
    }

    void Register(ConnectionMember& member);
    void Unregister(ConnectionMember& member);

private:
    template <typename T>
    void changeClosing(T& held, const T& value);

    std::string providerName_;
    ClientOptions options_;
    LoginParams params_;
    std::unique_ptr<Client> client_;
    bool connected_ = false;
    std::vector<ConnectionMember*> members_;
};

}  // namespace korvalo
