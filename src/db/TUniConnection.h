#pragma once

#include "db/Client.h"
#include "db/EUniError.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvalo {

class TUniConnection;

// A data set or statement that lives on a connection: it is closed whenever the connection closes.
class ConnectionMember {
public:
    virtual ~ConnectionMember() = default;
    virtual void ConnectionClosing() = 0;
};

// A connection used against its one rule: one thread at a time, and nothing beside a batch in
// flight. A program fault, not a server's: it is no EUniError, so that nothing takes it for a
// refused row or a lost link.
class EConnectionMisuse : public std::logic_error {
public:
    using std::logic_error::logic_error;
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
    // a failure leaves the connection closed and raises EUniError. The login runs on a thread of
    // its own, so that Interrupt can give it up: Connect then raises EUniError (Fault::LinkLost) at
    // once, and the login, left to its own time-out, logs out again should it still succeed.
    void Connect();
    // Closes every member, then the link; AfterDisconnect runs. Nothing when closed.
    void Disconnect();
    bool Connected() const { return connected_; }

    Event AfterConnect;
    Event AfterDisconnect;

    const ClientOptions& Options() const { return options_; }

    // From any thread: cuts the link so that a call blocked on it returns as for a lost link,
    // which then closes the connection on its own thread; gives up a login in progress; and cuts
    // the link of an Aside at work. For a program that is being stopped: what a lost link leads to
    // then is bounded by one second.
    void Interrupt() noexcept;

    // Runs work on the client, logging in first when the connection is closed. When the client
    // finds its link gone, the connection gives it up (Client::Abandon: the server ends the session
    // behind it) and closes (its members and AfterDisconnect with it) before the error goes on, so
    // that the next Connect logs in afresh.
    //
    // A connection belongs to the thread that first uses it, until that thread hands it over. A
    // use from another thread, or while a batch is in flight, throws EConnectionMisuse at once,
    // in every build.
    template <typename Work>
    decltype(auto) Use(Work&& work) {
        Client& client = openClient();
        const Heard heard(*this);
        try {
            return work(client);
        } catch (const EUniError& e) {
            if (e.Kind() == Fault::LinkLost) giveUp();
            throw;
        }
    }

    // How long the link has carried nothing, neither a use nor a batch: zero while either is under
    // way. What keeps a session alive speaks only on a link silent for a while, and never beside
    // other work.
    std::chrono::steady_clock::duration Silence() const;

    // Runs work on a client of its own, logged in afresh with the same settings and bounded as
    // AfterLossOptions says, and closes that client afterwards; the connection stays as it is and
    // no event runs. After a lost link, work runs only once the server has ended the lost link's
    // session, so that it sees all that session did; when that could not be made sure of, EUniError
    // says why, and nothing logs in.
    template <typename Work>
    decltype(auto) Aside(Work&& work) {
        AsideClient aside(*this);
        return work(aside.client());
    }

    // Runs work on the client on a thread of its own and returns at once, so that the caller can
    // make the next batch meanwhile. Until AwaitBatch or AbandonBatch, the batch's thread alone
    // uses the client: any Use fails as above.
    void StartBatch(std::function<void(Client&)> work);
    bool BatchInFlight() const { return inFlight_.load(); }
    // The calling thread gives the connection up; the next thread to use it owns it. A window
    // hands its connections to the thread that logs in or runs a transfer, and that thread hands
    // them back. EConnectionMisuse when another thread owns it or a batch is in flight.
    void HandOver();
    // The bytes a value takes on its way to the server. Touches no link, so a batch may be in
    // flight meanwhile; the connection must be open.
    std::size_t SentBytes(const Value& value) const { return client_->SentBytes(value); }
    // Returns once the batch is done; its failure comes from here, after a lost link has closed
    // the connection. Nothing when no batch is in flight.
    void AwaitBatch();
    // Waits for the batch and forgets its failure, closing the connection when the link was lost.
    // Never throws.
    void AbandonBatch() noexcept;

    void Register(ConnectionMember& member);
    void Unregister(ConnectionMember& member);

private:
    struct LoginAttempt;
    // A logged-in client for Aside, which Interrupt reaches while it lives.
    class AsideClient {
    public:
        explicit AsideClient(TUniConnection& connection);
        ~AsideClient();
        AsideClient(const AsideClient&) = delete;
        AsideClient& operator=(const AsideClient&) = delete;
        Client& client() { return *client_; }

    private:
        TUniConnection& connection_;
        std::unique_ptr<Client> client_;
    };

    // A use or a batch under way; when it ends, the link was just heard.
    class Heard {
    public:
        explicit Heard(TUniConnection& connection) : connection_(connection) { ++connection_.working_; }
        ~Heard() {
            connection_.heard();
            --connection_.working_;
        }
        Heard(const Heard&) = delete;
        Heard& operator=(const Heard&) = delete;

    private:
        TUniConnection& connection_;
    };
    void heard() noexcept;

    template <typename T>
    void changeClosing(T& held, const T& value);
    // Disconnect for a link found lost: the client abandons it instead of logging out.
    void giveUp();
    void close(bool lost);
    // The client, logging in first when the connection is closed, for a use the rule allows.
    Client& openClient();
    // EConnectionMisuse unless on the connection's own thread (which the first use decides), and
    // for requireOwnTurn with no batch in flight.
    void requireOwnThread();
    void requireOwnTurn();
    // Client::Login on a thread of its own, awaited unless Interrupt gives it up.
    void login();

    std::string providerName_;
    ClientOptions options_;
    LoginParams params_;
    // Shared with a login's thread, which may outlive the connection's wait for it. Set and
    // reset under interruptMutex_, since Interrupt reads it from another thread.
    std::shared_ptr<Client> client_;
    std::mutex interruptMutex_;
    std::shared_ptr<LoginAttempt> login_;  // while a login is awaited
    bool connected_ = false;
    std::vector<ConnectionMember*> members_;
    std::thread::id owner_;
    std::future<void> batch_;
    std::atomic<bool> inFlight_{false};
    // When the link last carried something: the end of a use or of a batch (on the batch's thread).
    std::atomic<std::chrono::steady_clock::rep> lastHeard_{0};
    std::atomic<int> working_{0};  // uses and batches under way
    // Since the last login: Interrupt was called.
    std::atomic<bool> interrupted_{false};
    // After a lost link: empty when the server has ended its session, else why that is not known.
    std::optional<std::string> lostSession_;
    std::mutex asideMutex_;
    Client* aside_ = nullptr;
};

}  // namespace korvalo
