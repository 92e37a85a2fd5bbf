/*
 * Checks a request's declared parameters during construction and remembers the outcome of the
 * first bad one, which Admit sends as the reply when the handler calls it.
 */
#include "http/args.h"

namespace http {
namespace {

bool Good(const Params& p, const RequiredParam& param) {
  switch (param.type) {
    case ParamType::kText: return !p.Text(param.name).empty();
    case ParamType::kInt: return p.Int(param.name).ok;
    case ParamType::kFloat: return p.Float(param.name).ok;
  }
  // Reached only for a value outside the enumeration, which counts as a bad parameter.
  return false;
}

}  // namespace

Args::Args(const Request& req, std::initializer_list<RequiredParam> required) : Params(req) {
  for (const RequiredParam& param : required) {
    if (Good(*this, param)) continue;
    refusal_ = param.if_wrong;
    break;
  }
}

bool Args::Admit(Response& res) const {
  if (!refusal_) return true;
  Send(res, Fail(*refusal_));
  return false;
}

void MergeText(const Params& p, const char* name, std::string& field) {
  if (std::string v = p.Text(name); !v.empty()) field = std::move(v);
}

}  // namespace http
