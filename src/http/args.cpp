#include "http/args.h"

namespace http {
namespace {

bool Good(const Params& p, const ParamSpec& spec) {
  switch (spec.type) {
    case ParamType::kText: return !p.Text(spec.name).empty();
    case ParamType::kInt: return p.Int(spec.name).ok;
    case ParamType::kFloat: return p.Float(spec.name).ok;
  }
  return false;
}

}  // namespace

Args::Args(const Request& req, std::initializer_list<ParamSpec> required) : Params(req) {
  for (const ParamSpec& spec : required) {
    if (Good(*this, spec)) continue;
    refusal_ = spec.if_wrong;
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
