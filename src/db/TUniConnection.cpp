/*
 * Keeps one server link for a window's components: setting changes close or switch it, Use and
 * StartBatch run work on its Client, and a LinkLost failure gives the link up through
 * Client::Abandon before the error goes on. Logins run on a detached thread sharing a LoginAttempt
 * and the client with the waiting caller, so that Interrupt, from another thread, can release the
 * wait. interruptMutex_ guards client_ and login_, asideMutex_ the Aside client, and atomics carry
 * batch, silence and interrupt state across threads.
 */
#include "db/TUniConnection.h"

#include "base/Language.h"
#include "db/EUniError.h"

#include <algorithm>
#include <condition_variable>
#include <exception>

namespace korvalo {

namespace {

// Drops every byte at or below the space at both ends, so tabs and line breaks go too; an
// all-blank name becomes empty.
std::string trimBlanks(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    return text.substr(begin, end - begin);
}

}  // namespace

TUniConnection::TUniConnection(std::string providerName, ClientOptions options)
    : providerName_(std::move(providerName)), options_(std::move(options)) {}

// The batch is waited for first, since its thread still uses the client; the client then logs out
// directly rather than through close.
TUniConnection::~TUniConnection() {
    AbandonBatch();
    // At program end the window's components go without their events.
    for (ConnectionMember* member : members_) member->ConnectionClosing();
    if (client_) client_->Logout();
}

template <typename T>
void TUniConnection::changeClosing(T& held, const T& value) {
    if (held == value) return;
    Disconnect();
    held = value;
}

void TUniConnection::SetServer(const std::string& server) { changeClosing(params_.server, server); }
void TUniConnection::SetUsername(const std::string& username) { changeClosing(params_.username, username); }
void TUniConnection::SetPassword(const std::string& password) { changeClosing(params_.password, password); }
void TUniConnection::SetPort(std::int32_t port) { changeClosing(params_.port, port); }

void TUniConnection::SetDatabase(const std::string& database) {
    const std::string name = trimBlanks(database);
    if (name == params_.database) return;
    // Only an open connection talks to the server here, so only then are the thread and batch
    // checked.
    if (connected_) requireOwnTurn();
    params_.database = name;
    if (!connected_) return;
    try {
        client_->ChangeDatabase(name);
    } catch (const Exception&) {
        // params_.database already holds the new name, so the next Connect logs straight into it.
        Disconnect();
        throw;
    }
}

// Shared by the waiting caller, the login thread and Interrupt; mutex guards every field, and
// ended wakes the waiter.
struct TUniConnection::LoginAttempt {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool givenUp = false;
    std::exception_ptr failure;
};

void TUniConnection::Connect() {
    requireOwnThread();
    if (connected_) return;
    // Made once and kept across logouts unless a given-up login drops it; stored under
    // interruptMutex_ because Interrupt reads client_.
    if (!client_) {
        std::shared_ptr<Client> client = CreateClient(providerName_, options_);
        const std::lock_guard<std::mutex> hold(interruptMutex_);
        client_ = std::move(client);
    }
    // Clearing these lets an Aside after this login run with normal bounds and without the earlier
    // loss's refusal.
    interrupted_ = false;
    lostSession_.reset();
    login();
    heard();
    connected_ = true;
    if (AfterConnect) AfterConnect(*this);
}

void TUniConnection::login() {
    auto attempt = std::make_shared<LoginAttempt>();
    {
        const std::lock_guard<std::mutex> hold(interruptMutex_);
        login_ = attempt;
    }
    // A login blocked on a server that accepts and never answers cannot be cut: its library does
    // not tell its socket before the login ends. So it is given up instead and ends on its own
    // time-out, holding its client until then.
    std::thread([attempt, client = client_, params = params_] {
        // The thread holds its own copies of the attempt, client and params, so it stays valid
        // after the connection stops waiting or is destroyed.
        std::exception_ptr failure;
        try {
            client->Login(params);
        } catch (...) {
            failure = std::current_exception();
        }
        bool givenUp = false;
        {
            const std::lock_guard<std::mutex> hold(attempt->mutex);
            attempt->done = true;
            attempt->failure = failure;
            // givenUp is read under the lock that sets done, so exactly one side owns the outcome:
            // the waiter, or this thread logging out a login nobody awaits.
            givenUp = attempt->givenUp;
            attempt->ended.notify_all();
        }
        if (givenUp && !failure) client->Logout();
    }).detach();

    std::unique_lock<std::mutex> wait(attempt->mutex);
    attempt->ended.wait(wait, [&] { return attempt->done || attempt->givenUp; });
    // Given up counts even when the login ended meanwhile: its thread logs it out.
    const bool givenUp = attempt->givenUp;
    const std::exception_ptr failure = attempt->failure;
    wait.unlock();
    {
        const std::lock_guard<std::mutex> hold(interruptMutex_);
        login_.reset();
        // The next login starts on a client of its own.
        if (givenUp) client_.reset();
    }
    // Raised as LinkLost so callers treat a stopped login like a lost link.
    if (givenUp) {
        throw EUniError(Say("Bağlantı kurulurken durduruldu; " + params_.server + " sunucusuna giriş yarıda bırakıldı.",
                            "Stopped while logging in; the login to " + params_.server + " was given up."),
                        0, Fault::LinkLost);
    }
    if (failure) std::rethrow_exception(failure);
}

void TUniConnection::Interrupt() noexcept {
    interrupted_ = true;
    {
        const std::lock_guard<std::mutex> hold(interruptMutex_);
        if (login_) {
            const std::lock_guard<std::mutex> holdLogin(login_->mutex);
            if (!login_->done) login_->givenUp = true;
            login_->ended.notify_all();
        }
        // Under interruptMutex_, so login cannot drop client_ while it is being interrupted.
        if (client_) client_->Interrupt();
    }
    const std::lock_guard<std::mutex> hold(asideMutex_);
    if (aside_) aside_->Interrupt();
}

void TUniConnection::Disconnect() { close(false); }

void TUniConnection::giveUp() { close(true); }

void TUniConnection::close(bool lost) {
    if (!connected_) return;
    // The batch's thread must be done with the client before it closes.
    if (inFlight_) AbandonBatch();
    // AbandonBatch may have closed the connection already, through giveUp after a lost batch.
    if (!connected_) return;
    for (ConnectionMember* member : members_) member->ConnectionClosing();
    if (lost) {
        // Abandon's text is kept, empty or not, for AsideClient to check.
        lostSession_ = client_->Abandon();
    } else {
        client_->Logout();
    }
    connected_ = false;
    if (AfterDisconnect) AfterDisconnect(*this);
}

TUniConnection::AsideClient::AsideClient(TUniConnection& connection) : connection_(connection) {
    // When the lost session's end was not confirmed, Aside refuses with that reason before any
    // client exists.
    if (connection.lostSession_ && !connection.lostSession_->empty()) {
        throw EUniError(*connection.lostSession_);
    }
    client_ = CreateClient(connection.providerName_, AfterLossOptions(connection.options_, connection.interrupted_));
    {
        // Published before Login, so Interrupt reaches the client while it logs in.
        std::lock_guard<std::mutex> hold(connection.asideMutex_);
        connection.aside_ = client_.get();
    }
    try {
        client_->Login(connection.params_);
    } catch (...) {
        // Withdrawn before the constructor's throw frees the client, so Interrupt never reaches a
        // destroyed one.
        std::lock_guard<std::mutex> hold(connection.asideMutex_);
        connection.aside_ = nullptr;
        throw;
    }
}

TUniConnection::AsideClient::~AsideClient() {
    {
        std::lock_guard<std::mutex> hold(connection_.asideMutex_);
        connection_.aside_ = nullptr;
    }
    client_->Logout();
}

void TUniConnection::requireOwnThread() {
    const std::thread::id self = std::this_thread::get_id();
    // With no owner set, the first caller becomes owner; HandOver clears owner_ for the next.
    if (owner_ == std::thread::id{}) owner_ = self;
    if (owner_ != self) {
        throw EConnectionMisuse("The connection to " + params_.server + " was used from a second thread");
    }
}

void TUniConnection::requireOwnTurn() {
    requireOwnThread();
    if (inFlight_) {
        throw EConnectionMisuse("The connection to " + params_.server + " was used while a batch was in flight");
    }
}

void TUniConnection::HandOver() {
    requireOwnTurn();
    owner_ = {};
}

Client& TUniConnection::openClient() {
    requireOwnTurn();
    Connect();
    return *client_;
}

void TUniConnection::heard() noexcept { lastHeard_ = std::chrono::steady_clock::now().time_since_epoch().count(); }

std::chrono::steady_clock::duration TUniConnection::Silence() const {
    // Zero while a use or batch runs; before anything was heard lastHeard_ is 0, giving the time
    // since the clock's epoch.
    if (inFlight_ || working_ > 0) return {};
    const std::chrono::steady_clock::time_point last{std::chrono::steady_clock::duration(lastHeard_.load())};
    return std::max(std::chrono::steady_clock::now() - last, std::chrono::steady_clock::duration::zero());
}

void TUniConnection::StartBatch(std::function<void(Client&)> work) {
    Client& client = openClient();
    // Set before the thread starts, so any use from here on throws EConnectionMisuse.
    inFlight_ = true;
    try {
        batch_ = std::async(std::launch::async, [this, &client, work = std::move(work)] {
            // Set before the batch counts as done, so that its end is never taken for silence.
            const Heard heard(*this);
            work(client);
        });
    } catch (...) {
        inFlight_ = false;
        throw;
    }
}

void TUniConnection::AwaitBatch() {
    if (!batch_.valid()) return;
    requireOwnThread();
    // Moved out first, so batch_ is invalid on every path and another await returns at once.
    std::future<void> batch = std::move(batch_);
    try {
        batch.get();
    } catch (const EUniError& e) {
        inFlight_ = false;
        if (e.Kind() == Fault::LinkLost) giveUp();
        throw;
    } catch (...) {
        inFlight_ = false;
        throw;
    }
    inFlight_ = false;
}

void TUniConnection::AbandonBatch() noexcept {
    if (!batch_.valid()) return;
    std::future<void> batch = std::move(batch_);
    bool lost = false;
    try {
        batch.get();
    } catch (const EUniError& e) {
        lost = e.Kind() == Fault::LinkLost;
    } catch (...) {
    }
    inFlight_ = false;
    // Whatever the link's state after a batch lost midway, the session cannot go on.
    if (lost) giveUp();
}

void TUniConnection::Register(ConnectionMember& member) { members_.push_back(&member); }

void TUniConnection::Unregister(ConnectionMember& member) {
    // Removes every copy of the pointer; a member must unregister before it dies, as close and the
    // destructor call each registered one.
    members_.erase(std::remove(members_.begin(), members_.end(), &member), members_.end());
}

}  // namespace korvalo
