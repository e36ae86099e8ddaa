// The ODBC layer against the SQLite3 driver (a real database file), and FreeTDS against a
// local listener that never answers.
#include "db/data_access.hpp"
#include "db/sqlite_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zelvo::db {
namespace {

// Drives the data access layer end to end through real ODBC drivers. Most tests set up tables
// through the fixture's direct SQLite handle, act through a Connection or execute_and_commit, and
// read back through SQLite again, so an ODBC fault cannot hide in its own read-back. Work on a
// Connection must be committed before that separate handle can see it. The last two tests use
// SilentServer in place of a database and judge a login by its error and by the connections
// accepted.
const Json kNoVars = Json::object();

TEST(Odbc, FirstCellTellsNoRowFromNullFromValue) {
  test::SqliteDb db;
  db.exec("CREATE TABLE t (id INTEGER, name TEXT, score REAL);"
          "INSERT INTO t VALUES (1, NULL, 3.0), (2, '张三😀', 2.5);");
  Connection conn(db.connection_string());
  FirstCell none = conn.query_first("SELECT name FROM t WHERE id = ?", {"99"});
  EXPECT_FALSE(none.has_row);
  EXPECT_FALSE(none.value);
  // The row exists but its name is NULL: has_row is what tells this apart from id 99, as value is
  // empty in both.
  FirstCell null = conn.query_first("SELECT name FROM t WHERE id = ?", {"1"});
  EXPECT_TRUE(null.has_row);
  EXPECT_FALSE(null.value);
  EXPECT_EQ(conn.query_first("SELECT name FROM t WHERE id = 2").value, "张三😀");
  // A REAL keeps its decimal point as text, so 3.0 reads "3.0" and not "3".
  EXPECT_EQ(conn.query_first("SELECT score FROM t WHERE id = 1").value, "3.0");
  EXPECT_EQ(conn.query_first("SELECT id FROM t WHERE name = ?", {"张三😀"}).value, "2");
  // A long text comes back whole.
  const std::string long_text(20000, 'x');
  // The three-byte character after 20000 single bytes shows that neither the tail is cut off nor
  // its last character split.
  EXPECT_EQ(conn.query_first("SELECT ? || '中'", {long_text}).value, long_text + "中");
}

TEST(Odbc, OBrienThroughTheDefaultUpdateTemplate) {
  test::SqliteDb db;
  db.exec("CREATE TABLE [Table] (ID TEXT, Status INTEGER);"
          "INSERT INTO [Table] VALUES ('O''Brien', 0), ('OBrien', 0), ('O', 0);");
  // The quotes around {VAL} go with it, leaving ID=? and the bare value. The rows OBrien and O
  // would reveal a name that lost its quote or was cut at it.
  const BoundSql sql = bind_sql("UPDATE [Table] SET Status=1 WHERE ID='{VAL}'",
                                value_lookup(kNoVars, std::string("O'Brien")));
  execute_and_commit(db.settings(), sql);
  EXPECT_EQ(db.single("SELECT group_concat(ID || '=' || Status, ',') FROM [Table]"), "O'Brien=1,OBrien=0,O=0");
}

TEST(Odbc, HostileValuesInTheUpdateTemplateChangeOnlyTheirRow) {
  test::SqliteDb db;
  const std::vector<std::string> hostile = {
      "'; DROP TABLE [Table]; --", "x' OR '1'='1", "' OR 1=1 --", "/* */", "N'a'", "[Table]", "?", "{VAL}",
      "中文'😀", "a\nb"};
  db.exec("CREATE TABLE [Table] (ID TEXT, Status INTEGER); INSERT INTO [Table] VALUES ('bystander', 0);");
  {
    // This scope commits and closes the connection before the updates start; a write transaction
    // left open would keep SQLite's file locked against them.
    Connection conn(db.connection_string());
    for (const std::string& h : hostile) conn.execute("INSERT INTO [Table] VALUES (?, 0)", {h});
    conn.commit();
  }
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    execute_and_commit(db.settings(), bind_sql("UPDATE [Table] SET Status=Status+1 WHERE ID='{VAL}'",
                                               value_lookup(kNoVars, hostile[i])));
    // Each update must add exactly one. Had "x' OR '1'='1" worked as SQL, the second pass would
    // raise all 11 rows and give 12 instead of 2.
    EXPECT_EQ(db.single("SELECT sum(Status) FROM [Table]"), std::to_string(i + 1)) << hostile[i];
  }
  // The sum alone could come out right with the wrong rows changed, so every row is checked as
  // well.
  for (const auto& row : db.rows("SELECT ID, Status FROM [Table]")) {
    EXPECT_EQ(*row[1], *row[0] == "bystander" ? "0" : "1") << *row[0];
  }
}

TEST(Odbc, LineBreaksAreKeptSoACommentLineDoesNotSwallowTheStatement) {
  test::SqliteDb db;
  db.exec("CREATE TABLE t (ID TEXT, Status INTEGER); INSERT INTO t VALUES ('a', 0);");
  // If the line break became a blank, the whole text would be one comment and Status would stay 0.
  execute_and_commit(db.settings(), bind_sql("-- mark done\nUPDATE t SET Status=2 WHERE ID='{VAL}'",
                                             value_lookup(kNoVars, std::string("a"))));
  EXPECT_EQ(db.single("SELECT Status FROM t"), "2");
}

TEST(Odbc, ClosingWithoutCommitRollsBack) {
  test::SqliteDb db;
  db.exec("CREATE TABLE t (v TEXT);");
  {
    // Leaving the scope destroys the connection with its insert uncommitted, so "lost" must not
    // reach the file.
    Connection conn(db.connection_string());
    conn.execute("INSERT INTO t VALUES (?)", {"lost"});
  }
  {
    Connection conn(db.connection_string());
    conn.execute("INSERT INTO t VALUES (?)", {"kept"});
    conn.commit();
  }
  EXPECT_EQ(db.single("SELECT group_concat(v) FROM t"), "kept");
}

TEST(Odbc, ChineseAndEmojiInTextAndParametersRoundTrip) {
  test::SqliteDb db;
  db.exec("CREATE TABLE [备注表] ([名字] TEXT, [值] TEXT);");
  Connection conn(db.connection_string());
  // The emoji and the last character of the third value lie beyond U+FFFF and take surrogate pairs
  // in UTF-16, where a conversion by single units would break them.
  const std::vector<std::string> values = {"中文", "😀👍🏽", "混合 text ☃ 𠀀", "", "\t 前后空白 "};
  for (const std::string& v : values) conn.execute("INSERT INTO [备注表] ([名字], [值]) VALUES ('常量名', ?)", {v});
  conn.commit();
  const auto rows = db.rows("SELECT [名字], [值] FROM [备注表] ORDER BY rowid");
  ASSERT_EQ(rows.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(rows[i][0], "常量名");
    // Cells are optionals, so the empty string must come back as empty text; a NULL would not
    // compare equal to it.
    EXPECT_EQ(rows[i][1], values[i]);
  }
}

// One statement used by turns for batches and for single executions: each keeps its
// own values, a failing set names its own error, and sets of unequal width are refused.
TEST(Odbc, ExecuteManyAndExecuteTakeTurnsOnOneStatement) {
  test::SqliteDb db;
  db.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT);");
  Connection conn(db.connection_string());
  Statement st = conn.prepare("INSERT INTO t VALUES (?, ?)");
  EXPECT_TRUE(st.execute_many({}).empty());
  st.execute({"single1", "一"});
  // The second values differ widely in length, from empty to 300 characters, so every set needs
  // its own length within the batch.
  auto errors = st.execute_many({{"m1", "😀"}, {"m2", ""}, {"m3", std::string(300, 'x')}});
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) EXPECT_FALSE(e.has_value()) << e->what();
  st.execute({"single2", "二"});
  // "m1" is already in the table from the first batch and breaks the primary key. Only its own
  // slot reports an error; "m4" and "m5" are still inserted.
  errors = st.execute_many({{"m4", "a"}, {"m1", "dup"}, {"m5", "中"}});
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_FALSE(errors[0]);
  ASSERT_TRUE(errors[1]);
  EXPECT_NE(std::string(errors[1]->what()).find("UNIQUE constraint failed"), std::string::npos) << errors[1]->what();
  EXPECT_FALSE(errors[2]);
  // The refusal covers the whole batch: the valid pair "a", "b" is not inserted either, as the
  // final list shows.
  EXPECT_THROW(st.execute_many({{"a", "b"}, {"c"}}), OdbcError);
  st.execute({"single3", "三"});
  conn.commit();
  EXPECT_EQ(db.single("SELECT group_concat(k || '=' || v, ',') FROM t"),
            "single1=一,m1=😀,m2=,m3=" + std::string(300, 'x') + ",single2=二,m4=a,m5=中,single3=三");
}

TEST(Odbc, ErrorsKeepTheDriverTextAndNeverThePassword) {
  test::SqliteDb db;
  Connection conn(db.connection_string());
  try {
    conn.query_first("SELECT * FROM missing_table");
    FAIL() << "no error";
  } catch (const OdbcError& e) {
    EXPECT_NE(std::string(e.what()).find("no such table: missing_table"), std::string::npos) << e.what();
    EXPECT_FALSE(e.sqlstate().empty());
  }
  try {
    // The unknown driver makes the connection fail. The message must still name that driver while
    // the password from the same string is gone.
    Connection bad("DRIVER={No Such Driver};PWD={hunter2;x};UID=sa;");
    FAIL() << "connected";
  } catch (const OdbcError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("No Such Driver"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  }
}

// A TCP listener that accepts connections and never says a word; it counts them.
class SilentServer {
 public:
  SilentServer() {
    // Non-blocking, so that accept4 cannot hang the thread if a client has gone away between poll
    // and accept.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname then reads it back
    // for port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ regularly, so the destructor's join does not
        // wait for a client.
        if (::poll(&p, 1, 50) > 0) {
          const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            // The socket stays open until destruction; closing it here would end the login at once
            // instead of letting it time out.
            accepted_.push_back(c);
            ++count_;
          }
        }
      }
    });
  }
  ~SilentServer() {
    // The thread must have ended before the sockets are closed, since it still polls fd_ and
    // appends to accepted_.
    stop_ = true;
    thread_.join();
    for (const int c : accepted_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  // Touched by the thread while it runs and by the destructor after the join, so it needs no lock;
  // count_ is atomic because tests read it meanwhile.
  std::vector<int> accepted_;
  std::thread thread_;
};

TEST(Odbc, ServerThatNeverAnswersFailsWithinTheLoginTimeout) {
  // The connection string exactly as the steps build it (no TDS version), through the
  // FreeTDS driver by its own name and, where registered, by the default "{SQL Server}".
  for (const std::string driver : {"{FreeTDS}", "{SQL Server}"}) {
    SilentServer server;
    DbSettings s;
    s.driver = driver;
    s.server = "127.0.0.1";
    s.pwd = "never-shown-pw";
    // The built string ends in ";", so the port can be appended as one more attribute.
    const std::string cs = build_connection_string(s) + "Port=" + std::to_string(server.port()) + ";";
    ConnectOptions o;
    o.login_timeout_seconds = 2;
    const auto start = std::chrono::steady_clock::now();
    try {
      Connection conn(cs, o);
      ADD_FAILURE() << "connected to a silent server";
    } catch (const OdbcError& e) {
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Only the default driver name may be skipped, and only if the error is no timeout and
      // nothing reached the listener.
      if (driver == "{SQL Server}" && e.sqlstate() != "HYT00" && server.accepted() == 0) {
        continue;  // "{SQL Server}" is not registered on this machine
      }
      // The lower bound proves that the driver really waited. The upper one leaves slack but stays
      // below the 30 seconds written in the string, so the 2 seconds set in the options must have
      // taken effect.
      EXPECT_GE(took, 1.5) << driver << ": " << e.what();
      EXPECT_LT(took, 10.0) << driver << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find("never-shown-pw"), std::string::npos) << e.what();
      EXPECT_EQ(e.sqlstate(), "HYT00") << e.what();
    }
    EXPECT_GE(server.accepted(), 1) << driver;
  }
}

TEST(Odbc, FreeTdsReadsBracedValuesWhole) {
  // A password that would redirect the connection if its ";" ended the value: the driver
  // still connects to the server the string names (and then times out there).
  for (const std::string pwd : {"a;SERVER=192.0.2.1;Port=1", "b}c;SERVER=192.0.2.1;Port=1", "{d};SERVER=192.0.2.1"}) {
    SilentServer server;
    DbSettings s;
    s.driver = "{FreeTDS}";
    s.server = "127.0.0.1";
    s.pwd = pwd;
    ConnectOptions o;
    o.login_timeout_seconds = 2;
    EXPECT_THROW(Connection(build_connection_string(s) + "Port=" + std::to_string(server.port()) + ";", o), OdbcError);
    // Zero would mean that the driver took SERVER or Port from inside the password and went
    // elsewhere.
    EXPECT_EQ(server.accepted(), 1) << pwd;
  }
}

}  // namespace
}  // namespace zelvo::db
