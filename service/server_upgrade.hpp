#pragma once
// The connection handed to a WebSocket endpoint: the stream and the upgrade request that
// arrived on it. Only .cpp files that speak WebSocket include this header.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zelvo::service {

struct UpgradeRequest {
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
  explicit UpgradeRequest(boost::beast::tcp_stream s) : stream(std::move(s)) {}
};

}  // namespace zelvo::service
