#include "db/TUniConnection.h"

#include "db/EUniError.h"

#include <algorithm>

namespace korvalo {

namespace {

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
    if (connected_) requireOwnTurn();
    params_.database = name;
    if (!connected_) return;
    try {
        client_->ChangeDatabase(name);
    } catch (const Exception&) {
        Disconnect();
        throw;
    }
}

void TUniConnection::Connect() {
    requireOwnThread();
    if (connected_) return;
    if (!client_) client_ = CreateClient(providerName_, options_);
    client_->Login(params_);
    connected_ = true;
    if (AfterConnect) AfterConnect(*this);
}

void TUniConnection::Disconnect() {
    if (!connected_) return;
    // The batch's thread must be done with the client before it closes.
    if (inFlight_) AbandonBatch();
    if (!connected_) return;
    for (ConnectionMember* member : members_) member->ConnectionClosing();
    client_->Logout();
    connected_ = false;
    if (AfterDisconnect) AfterDisconnect(*this);
}

void TUniConnection::requireOwnThread() {
    const std::thread::id self = std::this_thread::get_id();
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

void TUniConnection::StartBatch(std::function<void(Client&)> work) {
    Client& client = openClient();
    inFlight_ = true;
    try {
        batch_ = std::async(std::launch::async, [&client, work = std::move(work)] { work(client); });
    } catch (...) {
        inFlight_ = false;
        throw;
    }
}

void TUniConnection::AwaitBatch() {
    if (!batch_.valid()) return;
    requireOwnThread();
    std::future<void> batch = std::move(batch_);
    try {
        batch.get();
    } catch (const EUniError& e) {
        inFlight_ = false;
        if (e.Kind() == Fault::LinkLost) Disconnect();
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
    if (lost) Disconnect();
}

void TUniConnection::Register(ConnectionMember& member) { members_.push_back(&member); }

void TUniConnection::Unregister(ConnectionMember& member) {
    members_.erase(std::remove(members_.begin(), members_.end(), &member), members_.end());
}

}  // namespace korvalo
