// The connection string built from the settings, and passwords kept out of messages.
#include "db/connection_string.hpp"

#include <gtest/gtest.h>

namespace zelvo::db {
namespace {

// Checks how DbSettings turn into an ODBC connection string and how passwords are removed from
// text bound for messages. The quoting cases make a round trip: odbc_value braces a value,
// build_connection_string places it, and connection_password must return the original bytes.
// Drivers have their own function, since braces may already be part of that setting.
TEST(ConnectionString, DefaultsGiveTheDocumentedString) {
  EXPECT_EQ(build_connection_string(DbSettings{}),
            "DRIVER={SQL Server};SERVER=;DATABASE=Test;UID=sa;PWD=;Encrypt=no;TrustServerCertificate=yes;"
            "Connection Timeout=30;");
  DbSettings s;
  s.server = "10.0.0.5";
  s.pwd = "Secr3t!";
  EXPECT_EQ(build_connection_string(s),
            "DRIVER={SQL Server};SERVER=10.0.0.5;DATABASE=Test;UID=sa;PWD=Secr3t!;Encrypt=no;"
            "TrustServerCertificate=yes;Connection Timeout=30;");
}

TEST(ConnectionString, ValuesThatWouldChangeTheMeaningAreBraced) {
  struct Q {
    std::string value, quoted;
  };
  // A ";", either brace, or a blank at an end calls for braces, and inside them only "}" is
  // doubled: "x}y" becomes "{x}}y}". Inner blanks and "=" stay bare.
  const Q cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a;b", "{a;b}"},
      {"x;DATABASE=master", "{x;DATABASE=master}"},
      {"x}y", "{x}}y}"},
      {"{abc}", "{{abc}}}"},
      {"}", "{}}}"},
      {"a{b", "{a{b}"},
      {" lead", "{ lead}"},
      {"trail ", "{trail }"},
      {"in side", "in side"},
      {"p@ss=word", "p@ss=word"},
      {"密码", "密码"},
  };
  for (const Q& q : cases) {
    EXPECT_EQ(odbc_value(q.value), q.quoted) << q.value;
    DbSettings s;
    s.pwd = q.value;
    const std::string cs = build_connection_string(s);
    EXPECT_EQ(connection_password(cs), q.value) << cs;
    // Nothing after the password turns into another attribute.
    EXPECT_NE(cs.find(";Encrypt=no;TrustServerCertificate=yes;Connection Timeout=30;"), std::string::npos);
  }
}

TEST(ConnectionString, DriverInBracesStays) {
  EXPECT_EQ(odbc_driver_value("{SQL Server}"), "{SQL Server}");
  EXPECT_EQ(odbc_driver_value("FreeTDS"), "FreeTDS");
  // The "}" after "a" would end the value early, so this is not taken as already braced: the whole
  // text is wrapped and both of its "}" are doubled.
  EXPECT_EQ(odbc_driver_value("{a}b}"), "{{a}}b}}}");
  EXPECT_EQ(odbc_driver_value("x;y"), "{x;y}");
}

TEST(ConnectionString, ScrubHidesPasswords) {
  // The doubled "}}" does not end the value, so hiding must run on to the "}" before ";UID".
  EXPECT_EQ(scrub_secrets("DRIVER={x};PWD={a;b}}c};UID=sa"), "DRIVER={x};PWD=***;UID=sa");
  EXPECT_EQ(scrub_secrets("uid=sa;Password=abc"), "uid=sa;Password=***");
  EXPECT_EQ(scrub_secrets("pwd = hunter2; next"), "pwd =***; next");
  // No key marks the password here; it is found only because it is passed as the second argument.
  EXPECT_EQ(scrub_secrets("login failed: hunter22 wrong", "hunter22"), "login failed: *** wrong");
  EXPECT_EQ(scrub_secrets("keep pwdless text and mypwd=1"), "keep pwdless text and mypwd=1");
}

}  // namespace
}  // namespace zelvo::db
