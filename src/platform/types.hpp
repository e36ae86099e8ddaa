#pragma once
// Small value types shared by the platform services: screen geometry and results that
// carry either a value or an error message a user can act on.
#include <optional>
#include <string>
#include <utility>

namespace zelvo::platform {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// A screen rectangle in physical pixels; right and bottom are exclusive.
struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  int right() const { return left + width; }
  int bottom() const { return top + height; }
  Point center() const { return {(left + right()) / 2, (top + bottom()) / 2}; }
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Rect&) const = default;
};

// Outcome of an operation without a value: ok, or an error text.
class Outcome {
 public:
  Outcome() = default;
  static Outcome failure(std::string error) {
    Outcome s;
    s.error_ = error.empty() ? std::string("unknown error") : std::move(error);
    return s;
  }
  bool ok() const { return error_.empty(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

// A value, or an error text.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  static Result failure(std::string error) {
    Result r;
    r.error_ = error.empty() ? std::string("unknown error") : std::move(error);
    return r;
  }
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }
  Outcome outcome() const { return ok() ? Outcome() : Outcome::failure(error_); }

 private:
  Result() = default;
  std::optional<T> value_;
  std::string error_;
};

}  // namespace zelvo::platform
