// The SMTP sender against a small SMTP peer on a free port that offers no STARTTLS: the mail
// must not go out in clear text, and the failure comes back as an error with a message.
#include "net/mail_client.hpp"

#include <utility>  // Boost 1.74 asio needs it in C++20

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <istream>
#include <thread>

namespace zelvo::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(MailClient, APeerWithoutStartTlsGetsNoMail) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  std::vector<std::string> commands;
  std::thread peer([&] {
    tcp::socket s(ioc);
    acceptor.accept(s);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(std::string("220 peer ESMTP\r\n")), ec);
    asio::streambuf in;
    while (!ec) {
      asio::read_until(s, in, "\r\n", ec);
      if (ec) break;
      std::istream lines(&in);
      std::string line;
      std::getline(lines, line);
      commands.push_back(line);
      const std::string verb = line.substr(0, 4);
      const std::string answer = verb == "EHLO" ? "250-peer\r\n250 AUTH PLAIN\r\n"
                                 : verb == "QUIT" ? "221 bye\r\n"
                                                  : "250 ok\r\n";
      asio::write(s, asio::buffer(answer), ec);
      if (verb == "QUIT") break;
    }
  });
  MailRequest mail;
  mail.url = "smtp://127.0.0.1:" + std::to_string(port);
  mail.user = "robot";
  mail.password = "not-for-clear-text";
  mail.from = "robot@example.com";
  mail.recipients = {"boss@example.com"};
  mail.message = "Subject: x\r\n\r\nhello\r\n";
  mail.timeout_seconds = 10;
  try {
    send_mail(mail);
    ADD_FAILURE() << "the mail went out without TLS";
  } catch (const std::runtime_error& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  peer.join();
  for (const std::string& c : commands) {
    EXPECT_NE(c.rfind("MAIL", 0), 0u) << c;
    EXPECT_NE(c.rfind("AUTH", 0), 0u) << c;
    EXPECT_EQ(c.find("not-for-clear-text"), std::string::npos) << c;
  }
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0].rfind("EHLO", 0), 0u);
}

}  // namespace
}  // namespace zelvo::net
