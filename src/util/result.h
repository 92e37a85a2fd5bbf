#pragma once
// A value or the kind of failure that kept it from being had, with an optional cause for the log.
// The kinds are what a caller answers differently: a record that is not there, a service too busy
// to do the work now, a store that could not be asked, work refused by a rule, input that cannot be
// used. The cause is for the log only; replies are chosen by kind.
#include <string>
#include <utility>
#include <variant>

namespace util {

enum class Failure {
  kNotFound,    // no such record
  kBusy,        // the work is refused for now (a lock held, no slot free); worth retrying
  kConnection,  // the store could not be asked or did not answer
  kRefused,     // a rule turns the work away
  kBadInput,    // the input cannot be used
};

inline const char* FailureName(Failure f) {
  switch (f) {
    case Failure::kNotFound: return "not found";
    case Failure::kBusy: return "busy";
    case Failure::kConnection: return "connection";
    case Failure::kRefused: return "refused";
    case Failure::kBadInput: return "bad input";
  }
  return "failure";
}

// The failure side, convertible to any Result<T>: `return util::Fail(Failure::kNotFound);`.
struct Failed {
  Failure kind;
  std::string cause;
};
inline Failed Fail(Failure kind, std::string cause = {}) { return Failed{kind, std::move(cause)}; }

template <class T>
class Result;

// The value of work that answers only whether it was done: `util::Status` is a Result<Done>.
struct Done {};
using Status = Result<Done>;

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Failed failed) : v_(std::in_place_index<1>, std::move(failed)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }
  T value_or(T fallback) && { return ok() ? std::get<0>(std::move(v_)) : std::move(fallback); }

  // The failure; only when !ok().
  Failure failure() const { return std::get<1>(v_).kind; }
  bool Is(Failure f) const { return !ok() && failure() == f; }
  const std::string& cause() const { return std::get<1>(v_).cause; }
  // The failure as it is, to hand on as another Result's: `return r.failed();`.
  const Failed& failed() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failed> v_;
};

inline Status Ok() { return Done{}; }

}  // namespace util
