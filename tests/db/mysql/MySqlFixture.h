/*
 * Gives each MySQL test a fresh scratch database. SetUp fixes the ANSI code page at 1254 and then
 * creates the database. connection() builds a TUniConnection that is aimed at it as root but not
 * yet connected. query and exec reach the same database through a separate session. SetUp must run
 * before any helper, because each helper dereferences db_.
 */
#pragma once

#include "base/AnsiString.h"
#include "db/TUniConnection.h"
#include "support/MariaDbServer.h"

#include <gtest/gtest.h>

#include <memory>

namespace korvalo {

// A scratch database on the shared private MariaDB and a connection set up to reach it.
class MySqlTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetAnsiCodePage(1254);
        db_ = std::make_unique<test::ScratchDatabase>();
    }

    std::unique_ptr<TUniConnection> connection(const std::string& charset = {}) {
        ClientOptions options;
        options.mysqlCharset = charset;
        auto c = std::make_unique<TUniConnection>("MySQL", options);
        c->SetServer("127.0.0.1");
        c->SetPort(server().port());
        c->SetUsername("root");
        c->SetPassword(server().rootPassword());
        c->SetDatabase(db_->name());
        return c;
    }

    test::MariaDbServer& server() { return db_->server(); }
    test::Rows query(const std::string& sql) { return db_->connect().query(sql); }
    void exec(const std::string& sql) { db_->connect().executeScript(sql); }

    std::unique_ptr<test::ScratchDatabase> db_;
};

}  // namespace korvalo
