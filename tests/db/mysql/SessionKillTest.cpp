// Ending the session of a lost link: only when it provably is the run's own.

#include "MySqlFixture.h"
#include "MySqlTestLinks.h"

#include "db/EUniError.h"
#include "support/FaultProxy.h"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace korvalo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string valueOf(TUniConnection& c, const std::string& sql) { return test::OneValue(c, sql); }

ClientOptions stallOfOneSecond() {
    ClientOptions options;
    options.stallTimeoutSeconds = 1;
    options.lockWaitTimeoutSeconds = 1;
    return options;
}

class SessionKill : public MySqlTest {};

// After a restart the server hands out ids from 1 again: the lost link's id now names a session of
// another client, of the same user and database even. That session must live on, and the run must
// not take the old session as ended.
TEST_F(SessionKill, ARestartedServerKeepsTheSessionThatNowHasTheOldId) {
#ifdef _WIN32
    // The Windows build's tests share the one server that scripts/test-windows.sh starts, which a
    // test cannot restart; the Linux build runs this against a server of its own.
    GTEST_SKIP() << "needs a server of its own to restart";
#endif
    test::MariaDbServer server;
    server.start();
    const std::string database = server.createDatabase("restart");
    TUniConnection c("MySQL", stallOfOneSecond());
    test::PointAtAsRoot(c, server.port(), server.rootPassword(), database);
    {
        // Ids past the few that the restart itself takes.
        std::vector<test::MariaDbSession> earlier;
        for (int i = 0; i < 20; ++i) earlier.push_back(server.connect());
    }
    const std::string id = valueOf(c, "SELECT CONNECTION_ID()");
    // The new instance starts in a later second than the old one.
    std::this_thread::sleep_for(1100ms);
    server.restart();

    test::ConnectOptions same;
    same.database = database;
    std::vector<test::MariaDbSession> others;
    std::optional<std::size_t> holder;
    while (!holder && others.size() < 200) {
        others.push_back(server.connect(same));
        const std::string got = others.back().scalar("SELECT CONNECTION_ID()").value_or("0");
        if (got == id) holder = others.size() - 1;
        if (std::stoll(got) > std::stoll(id)) break;
    }
    ASSERT_TRUE(holder) << "no session of the restarted server took the id " << id;

    const Clock::time_point start = Clock::now();
    try {
        c.Use([](Client& client) { client.Execute("DO 1"); });
        ADD_FAILURE() << "the statement came back from a server that was restarted";
    } catch (const EUniError& e) {
        EXPECT_EQ(e.Kind(), Fault::LinkLost) << e.Message();
    }
    EXPECT_FALSE(c.Connected());
    EXPECT_LT(secondsSince(start), 5.0);

    EXPECT_EQ(others[*holder].scalar("SELECT CONNECTION_ID()"), id) << "the other client's session was ended";
    try {
        c.Aside([](Client&) {});
        ADD_FAILURE() << "looked at the table as if the lost session were known to be gone";
    } catch (const EUniError& e) {
        EXPECT_NE(e.Message().find("sunucudaki eski oturum (" + id + ") bu bağlantının oturumu olduğu kanıtlanamadığı için "
                                   "sonlandırılmadı"),
                  std::string::npos)
            << e.Message();
        EXPECT_NE(e.Message().find("yeniden başlatıldı"), std::string::npos) << e.Message();
    }
    server.stop();
}

// The process list's database of a session follows its change of database, so that a stalled link
// is still known as the run's own and ended at once.
TEST_F(SessionKill, ASessionThatChangedItsDatabaseIsStillEndedAtOnce) {
    test::ScratchDatabase other;
    test::FaultProxy proxy("127.0.0.1", server().port());
    TUniConnection c("MySQL", stallOfOneSecond());
    test::PointAtAsRoot(c, proxy.port(), server().rootPassword(), db_->name());
    c.Connect();
    c.SetDatabase(other.name());
    ASSERT_EQ(valueOf(c, "SELECT DATABASE()"), other.name());
    const std::string id = valueOf(c, "SELECT CONNECTION_ID()");
    ASSERT_EQ(valueOf(c, "SELECT GET_LOCK('korvalo-moved', 0)"), "1");

    proxy.stallAtStatement("DO SLEEP", true);
    const Clock::time_point start = Clock::now();
    try {
        c.Use([](Client& client) { client.Execute("DO SLEEP(30)"); });
        ADD_FAILURE() << "the statement came back";
    } catch (const EUniError& e) {
        EXPECT_EQ(e.Kind(), Fault::LinkLost) << e.Message();
    }
    EXPECT_LT(secondsSince(start), 3.5);
    EXPECT_TRUE(query("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = " + id).empty());
    EXPECT_EQ(query("SELECT IS_FREE_LOCK('korvalo-moved')"), (test::Rows{{"1"}}));
    EXPECT_EQ(c.Aside([](Client&) { return std::string("looked"); }), "looked");
}

}  // namespace
}  // namespace korvalo
