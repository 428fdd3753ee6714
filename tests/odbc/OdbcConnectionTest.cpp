// The ODBC layer against a real PostgreSQL server through the PostgreSQL Unicode driver. On Linux
// each test starts a server of its own (support/PostgresServer.h); the Windows program, under
// wine, reaches the host's driver manager and a server that the suite's setup step started on
// the Linux side (odbc/postgres-fixture.sh), whose connection string it reads from a file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/Odbc.h"

#if !defined(_WIN32)
#include <sys/wait.h>

#include <thread>

#include "support/ChildProcess.h"
#include "support/PostgresServer.h"
#endif

namespace reflash {
namespace {

constexpr int kLoginTimeout = 10;

TEST(OdbcConnectionString, MasksEveryFormOfPassword) {
    struct Case {
        std::string text;
        std::string masked;
        std::vector<std::string> passwords; // longest first
    };
    const Case cases[] = {
        {"Driver={X};Uid=u;PWD=hunter2;", "Driver={X};Uid=u;PWD=***;", {"hunter2"}},
        {"uid=u;pwd=hunter2", "uid=u;pwd=***", {"hunter2"}},
        {"Uid=u; Password = s3 ;Port=1", "Uid=u; Password = ***;Port=1", {"s3 ", "s3"}},
        // Braces let the value hold ';' and '='; "}}" stands for one '}'.
        {"PWD={a;b=c}}d};Uid=u", "PWD=***;Uid=u", {"{a;b=c}}d}", "a;b=c}d"}},
        {"Driver={PostgreSQL Unicode};Uid=u", "Driver={PostgreSQL Unicode};Uid=u", {}},
        {"PWD=;Uid=u", "PWD=***;Uid=u", {}},
        {"Uid=u;PWD=one;Pwd=two", "Uid=u;PWD=***;Pwd=***", {"one", "two"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MaskConnectionString(c.text), c.masked);
        EXPECT_EQ(ConnectionPasswords(c.text), c.passwords);
    }
}

TEST(OdbcConnection, CallsBeforeConnectingFailWithAReason) {
    OdbcConnection connection;
    std::vector<OdbcRow> rows;
    EXPECT_FALSE(connection.Execute("SELECT 1"));
    EXPECT_FALSE(connection.Query("SELECT 1", {}, rows));
    EXPECT_FALSE(connection.Commit());
    EXPECT_EQ(connection.Error(), "not connected");
}

TEST(OdbcConnection, AnUnknownDriverIsRefusedWithoutThePassword) {
    OdbcConnection connection;
    EXPECT_FALSE(connection.Connect("Driver={No Such Driver};Uid=u;PWD=hunter2;", kLoginTimeout));
    EXPECT_FALSE(connection.Connected());
    EXPECT_NE(connection.Error().find("SQLDriverConnectW failed: "), std::string::npos)
        << connection.Error();
    EXPECT_EQ(connection.Error().find("hunter2"), std::string::npos) << connection.Error();
}

// A server for one test, and its connection string.
class OdbcServerTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32)
        const char* file = std::getenv("REFLASH_TEST_ODBC_CONNECTION_FILE");
        if (file == nullptr)
            GTEST_SKIP() << "no server: the suite's setup step names its connection file in "
                            "REFLASH_TEST_ODBC_CONNECTION_FILE";
        std::ifstream in(file);
        ASSERT_TRUE(std::getline(in, connectionString_)) << "cannot read " << file;
#else
        server_ = std::make_unique<test::PostgresServer>();
        if (!server_->Installed())
            GTEST_SKIP() << server_->Failure();
        ASSERT_TRUE(server_->Ready()) << server_->Failure();
        connectionString_ = server_->ConnectionString();
#endif
    }

    // A connection that the test requires.
    std::unique_ptr<OdbcConnection> Connected() {
        auto connection = std::make_unique<OdbcConnection>();
        EXPECT_TRUE(connection->Connect(connectionString_, kLoginTimeout)) << connection->Error();
        return connection;
    }

    // Each test has tables of its own: on Windows the tests share one server, maybe at once.
    static std::string Table(const std::string& name) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        return name + "_" + test->name();
    }

    std::vector<OdbcRow> Rows(OdbcConnection& connection, const std::string& sql,
                              const std::vector<OdbcValue>& parameters = {}) {
        std::vector<OdbcRow> rows;
        EXPECT_TRUE(connection.Query(sql, parameters, rows)) << connection.Error();
        return rows;
    }

#if !defined(_WIN32)
    std::unique_ptr<test::PostgresServer> server_;
#endif
    std::string connectionString_;
};

TEST_F(OdbcServerTest, BoundValuesComeBackAsTheyWent) {
    auto db = Connected();
    ASSERT_TRUE(db->Connected());
    const std::string t = Table("plates");
    ASSERT_TRUE(db->Execute("DROP TABLE IF EXISTS " + t)) << db->Error();
    ASSERT_TRUE(db->Execute("CREATE TABLE " + t + " (id integer, serial text, count bigint)"))
        << db->Error();

    // Beyond one piece of the column reader (255 units), with a character of two units.
    std::string longText;
    for (int i = 0; i < 300; ++i)
        longText += "é𝄞";
    const std::string quoted = "O'Brien'); DROP TABLE " + t + "; --";
    const std::string nonAscii = "Zürich – ✓ 𝄞";
    const std::string insert = "INSERT INTO " + t + " (id, serial, count) VALUES (?, ?, ?)";
    const std::vector<std::vector<OdbcValue>> values = {
        {std::int64_t{1}, quoted, std::int64_t{9007199254740993}},
        {std::int64_t{2}, nonAscii, std::int64_t{-42}},
        {std::int64_t{3}, nullptr, nullptr},
        {std::int64_t{4}, std::string(), std::int64_t{0}},
        {std::int64_t{5}, longText, std::int64_t{1}},
    };
    for (const auto& row : values)
        ASSERT_TRUE(db->Execute(insert, row)) << db->Error();

    const auto rows = Rows(*db, "SELECT id, serial, count FROM " + t + " ORDER BY id");
    const std::vector<OdbcRow> expected = {
        {"1", quoted, "9007199254740993"},
        {"2", nonAscii, "-42"},
        {"3", std::nullopt, std::nullopt},
        {"4", "", "0"},
        {"5", longText, "1"},
    };
    EXPECT_EQ(rows, expected);

    // A bound parameter in a query's condition.
    EXPECT_EQ(Rows(*db, "SELECT id FROM " + t + " WHERE serial = ?", {nonAscii}),
              (std::vector<OdbcRow>{{"2"}}));
    EXPECT_TRUE(db->Execute("DROP TABLE " + t)) << db->Error();
}

TEST_F(OdbcServerTest, ARollbackLeavesNothingAndACommitKeepsIt) {
    auto db = Connected();
    ASSERT_TRUE(db->Connected());
    const std::string t = Table("roads");
    ASSERT_TRUE(db->Execute("DROP TABLE IF EXISTS " + t)) << db->Error();
    ASSERT_TRUE(db->Execute("CREATE TABLE " + t + " (n integer)")) << db->Error();

    ASSERT_TRUE(db->SetAutocommit(false)) << db->Error();
    ASSERT_TRUE(db->Execute("INSERT INTO " + t + " VALUES (?)", {std::int64_t{1}}));
    ASSERT_TRUE(db->Rollback()) << db->Error();
    EXPECT_EQ(Rows(*db, "SELECT count(*) FROM " + t), (std::vector<OdbcRow>{{"0"}}));

    ASSERT_TRUE(db->Execute("INSERT INTO " + t + " VALUES (?)", {std::int64_t{2}}));
    // Not seen from another connection before the commit.
    auto other = Connected();
    EXPECT_EQ(Rows(*other, "SELECT n FROM " + t), std::vector<OdbcRow>{});
    ASSERT_TRUE(db->Commit()) << db->Error();
    EXPECT_EQ(Rows(*other, "SELECT n FROM " + t), (std::vector<OdbcRow>{{"2"}}));
    ASSERT_TRUE(db->SetAutocommit(true)) << db->Error();
    EXPECT_TRUE(db->Execute("DROP TABLE " + t)) << db->Error();
}

TEST_F(OdbcServerTest, ErrorsNameTheDriversReasonWithoutThePassword) {
    // The server echoes the database's name in its refusal: here the name is the password.
    const std::string password = "hunter2-" + Table("x");
    std::string wrongDatabase = connectionString_;
    const auto at = wrongDatabase.find("Database=records;");
    ASSERT_NE(at, std::string::npos) << wrongDatabase;
    wrongDatabase.replace(at, std::string("Database=records;").size(),
                          "Database=" + password + ";");
    OdbcConnection refused;
    EXPECT_FALSE(refused.Connect(wrongDatabase + "PWD=" + password + ";", kLoginTimeout));
    EXPECT_NE(refused.Error().find("does not exist"), std::string::npos) << refused.Error();
    EXPECT_EQ(refused.Error().find(password), std::string::npos) << refused.Error();

    // A statement's error on a connection made with a password says the server's reason.
    OdbcConnection db;
    ASSERT_TRUE(db.Connect(connectionString_ + "PWD={" + password + "};", kLoginTimeout))
        << db.Error();
    EXPECT_FALSE(db.Execute("SELECT * FROM " + Table("missing")));
    EXPECT_NE(db.Error().find("SQLExecute failed: 42P01"), std::string::npos) << db.Error();
    // The server quotes the value it could not read: the password, masked all the same.
    std::vector<OdbcRow> rows;
    EXPECT_FALSE(db.Query("SELECT CAST(? AS integer)", {password}, rows));
    EXPECT_NE(db.Error().find("22P02"), std::string::npos) << db.Error();
    EXPECT_EQ(db.Error().find(password), std::string::npos) << db.Error();
}

#if !defined(_WIN32)
TEST_F(OdbcServerTest, AStoppedServerIsRefusedPromptlyAndTakenBackOnceStarted) {
    {
        auto db = Connected();
        ASSERT_TRUE(db->Execute("CREATE TABLE kept (n integer)")) << db->Error();
        ASSERT_TRUE(db->Execute("INSERT INTO kept VALUES (?)", {std::int64_t{7}})) << db->Error();
    }
    ASSERT_TRUE(server_->Stop()) << server_->Failure();

    OdbcConnection refused;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(refused.Connect(connectionString_, kLoginTimeout));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(kLoginTimeout + 5));
    EXPECT_NE(refused.Error().find("SQLDriverConnectW failed: 08"), std::string::npos)
        << refused.Error();

    ASSERT_TRUE(server_->Start()) << server_->Failure();
    auto db = Connected();
    EXPECT_EQ(Rows(*db, "SELECT n FROM kept"), (std::vector<OdbcRow>{{"7"}}));
}

TEST(PostgresServer, IsGoneOnceTheFixtureEnds) {
    int id = 0;
    uint16_t port = 0;
    {
        test::PostgresServer server;
        if (!server.Installed())
            GTEST_SKIP() << server.Failure();
        ASSERT_TRUE(server.Ready()) << server.Failure();
        id = server.ProcessId();
        port = server.Port();
        ASSERT_NE(id, 0);
        ASSERT_NE(port, 5432);
        EXPECT_TRUE(test::PortAnswers(port));
        EXPECT_FALSE(test::ProcessGone(id));
    }
    EXPECT_TRUE(test::ProcessGone(id));
    EXPECT_FALSE(test::PortAnswers(port));
}

TEST(PostgresServerDeathTest, IsGoneEvenWhenTheTestProgramDiesWithoutItsDestructor) {
    test::TempFolder folder;
    const auto idFile = folder / "server-id";
    // Forked, not run again: the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            auto* server = new test::PostgresServer; // never destroyed: the program dies
            if (server->Ready())
                test::WriteBytes(idFile, std::to_string(server->ProcessId()));
            // 3: started, 4: not installed (skipped below), anything else fails.
            std::_Exit(server->Ready() ? 3 : server->Installed() ? 5 : 4);
        },
        [](int status) {
            return WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4);
        },
        "");
    const std::string id = test::ReadBytes(idFile);
    if (id.empty())
        GTEST_SKIP() << "no server started (PostgreSQL not installed?)";
    // The watcher's ending is asynchronous: a bounded wait for a real process.
    const auto deadline = test::In(std::chrono::seconds(30));
    while (!test::ProcessGone(std::stoi(id)) && !test::Passed(deadline))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(test::ProcessGone(std::stoi(id)));
}
#endif

} // namespace
} // namespace reflash
