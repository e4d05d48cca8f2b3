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
    if (connected_) return;
    if (!client_) client_ = CreateClient(providerName_, options_);
    client_->Login(params_);
    connected_ = true;
    if (AfterConnect) AfterConnect(*this);
}

void TUniConnection::Disconnect() {
    if (!connected_) return;
    for (ConnectionMember* member : members_) member->ConnectionClosing();
    client_->Logout();
    connected_ = false;
    if (AfterDisconnect) AfterDisconnect(*this);
}

Client& TUniConnection::OpenClient() {
    Connect();
    return *client_;
}

void TUniConnection::Register(ConnectionMember& member) { members_.push_back(&member); }

void TUniConnection::Unregister(ConnectionMember& member) {
    members_.erase(std::remove(members_.begin(), members_.end(), &member), members_.end());
}

}  // namespace korvalo
