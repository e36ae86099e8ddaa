#pragma once
// What the routes see of an HTTP request and what they answer; the server turns these into
// Beast messages, so no route includes Beast.
#include "core/json.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zelvo::service {

struct Reply;

// Completes a request later from any thread: a route that waits on something else (a
// machine's reply) returns Reply::later() and calls answer() once when the result is there,
// so no worker thread is held while it waits. Unanswered, it sends 500 when dropped.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void answer(Reply reply) = 0;
};

struct Request {
  std::string method;  // "GET", "POST", …
  std::string path;    // without the query
  std::map<std::string, std::string> query;  // decoded
  std::string authorization;  // the Authorization header
  std::string body;
  std::string remote;  // peer address
  std::shared_ptr<Responder> responder;  // for a deferred answer
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::filesystem::path file;  // when set, the file is sent instead of body
  bool deferred = false;        // answered later through Request::responder

  static Reply json(int status, const Json& value);
  static Reply message(int status, const std::string& text);  // {"message": text}
  static Reply text(int status, const std::string& text);
  static Reply later();
};

}  // namespace zelvo::service
