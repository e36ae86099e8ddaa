#pragma once
// What the routes see of an HTTP request and what they answer; the server turns these into
// Beast messages, so no route includes Beast.
#include "core/json.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace zelvo::service {

struct Request {
  std::string method;  // "GET", "POST", …
  std::string path;    // without the query
  std::map<std::string, std::string> query;  // decoded
  std::string authorization;  // the Authorization header
  std::string body;
  std::string remote;  // peer address
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::filesystem::path file;  // when set, the file is sent instead of body

  static Reply json(int status, const Json& value);
  static Reply message(int status, const std::string& text);  // {"message": text}
  static Reply text(int status, const std::string& text);
};

}  // namespace zelvo::service
