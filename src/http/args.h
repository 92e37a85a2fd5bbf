#pragma once
// A handler's required parameters declared in one place: each with its name, its type and the
// outcome that answers a request where it is missing or malformed. They are checked in the order
// given, before the handler does anything else; the first one that fails decides the reply.
//
//   const http::Args p(req, {http::kRecordId, {"T_t", http::ParamType::kFloat, http::outcome::kTWrong}});
//   if (!p.Admit(res)) return;  // 201 "Id 错误!" or 201 "T_t 错误!" sent
//   Read_Thing(pool_, p.Int("Id").value);
//
// Args reads every parameter as Params does; after Admit the declared ones are known to be good.
#include <initializer_list>
#include <optional>
#include <string>

#include "http/message.h"
#include "http/outcomes.h"
#include "http/params.h"

namespace http {

enum class ParamType {
  kText,   // not empty
  kInt,    // a decimal integer (ParseInt)
  kFloat,  // a decimal number (ParseFloat)
};

struct RequiredParam {
  const char* name;
  ParamType type;
  Outcome if_wrong;
};

// The record a route is about, by its numeric Id: 201 "Id 错误!".
inline constexpr RequiredParam kRecordId{"Id", ParamType::kInt, outcome::kIdWrong};

class Args : public Params {
 public:
  Args(const Request& req, std::initializer_list<RequiredParam> required);

  // True when every declared parameter is good; otherwise sends the refusal and returns false.
  bool Admit(Response& res) const;
  const std::optional<Outcome>& refusal() const { return refusal_; }

 private:
  std::optional<Outcome> refusal_;
};

// Edits of a stored record by the request: the field is replaced only by a value the request
// gives, a text when it is not empty, a number when it parses; others keep the stored value.
void MergeText(const Params& p, const char* name, std::string& field);
template <class N>
void MergeInt(const Params& p, const char* name, N& field) {
  if (const auto v = p.Int(name); v.ok) field = static_cast<N>(v.value);
}

}  // namespace http
