#include "tds/OdbcClient.h"
#include "tds/TdsTestServer.h"

#include <gtest/gtest.h>

namespace korvalo::tds {
namespace {

TEST(TdsServer, Smoke) {
    Fixture fixture;
    fixture.addDatabase("DorvikaWeb").addTable("stok", {{"id", "int identity"}, {"ad", "varchar(20)"}}).addRow({"1", "Tartılı"});
    TdsTestServer server(std::move(fixture), "sa", "pw");
    server.setLog([](std::string_view l) { fprintf(stderr, "LOG %.*s\n", (int)l.size(), l.data()); });
    server.start();
    test::Connection c;
    ASSERT_TRUE(c.connect(test::connectionString(server.port(), "dorvikaweb", "sa", "pw"))) << test::describe(c.diagnostics());
    test::Statement s(c);
    ASSERT_TRUE(s.execute("SELECT * FROM stok")) << test::describe(s.diagnostics());
    ASSERT_EQ(s.fetch(), SQL_SUCCESS);
    EXPECT_EQ(s.bytes(2), "Tart\xFDl\xFD");
}

}  // namespace
}  // namespace korvalo::tds
