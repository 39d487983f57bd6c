// tssStdJsonFuncs.cpp - the JSON functions of the standard library over the kept document.
#include <charconv>
#include <cmath>
#include <vector>

#include "stdlib/tssStdJson.h"

namespace tss::stdlib {
namespace {

void JsonNumberTo(std::string& out, double d) {
  if (!std::isfinite(d)) Fail("JsonEncode", "JSON has no infinite or NaN numbers");
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, d);
  const std::string_view t(buf, size_t(res.ptr - buf));
  out.append(t);
  if (t.find_first_of(".e") == std::string_view::npos) out.append(".0");  // stays a float when read back
}

void JsonValueTo(std::string& out, const Variant& v) {
  if (v.IsString()) JsonQuoteTo(out, v.RawStr(), "JsonEncode");
  else if (v.IsInteger()) out.append(std::to_string(v.RawInt()));
  else if (v.IsDouble()) JsonNumberTo(out, v.RawDouble());
  else if (v.IsBoolean()) out.append(v.RawBool() ? "true" : "false");
  else if (v.IsEmpty()) out.append("null");
  else JsonQuoteTo(out, v.AsString(), "JsonEncode");
}

// Dimension d (from 1) of the elements from offset on, nested as arrays of arrays with
// the first index outermost.
void JsonArrayTo(const TTessera* scr, std::string& out, const Variant& a, int d, size_t offset, size_t stride) {
  const int dims = a.DimCount();
  const size_t n = size_t(int64_t(a.HighBound(d)) + 1);
  out += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    if (d == dims) JsonValueTo(out, a.GetElement(offset + i * stride));
    else JsonArrayTo(scr, out, a, d + 1, offset + i * stride, stride * n);
    CheckLength(scr, out.size());
  }
  out += ']';
}

class TJsonEncodeFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    std::string out;
    if (v[0]->IsArray()) JsonArrayTo(Script, out, *v[0], 1, 0, 1);
    else JsonValueTo(out, *v[0]);
    CheckLength(Script, out.size());
    r = Variant(std::string_view(out));
  }
};

const TJson* Lookup(const TFunction* fn, TVals v, const char* name) {
  const TJson& doc = StateOf(fn).Json->Parse(*v[0], name);
  return JsonFind(doc, Str(v, 1), name);
}

class TJsonGetFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const TJson* j = Lookup(this, v, "JsonGet");
    if (!j || j->is_null()) {
      r = Variant(std::string_view());
    } else if (j->is_string()) {
      r = Variant(std::string_view(j->get_ref<const std::string&>()));
    } else if (j->is_boolean()) {
      r = Variant(j->get<bool>());
    } else if (j->is_number_integer() || j->is_number_unsigned()) {
      if (j->is_number_unsigned()) {
        const uint64_t u = j->get<uint64_t>();
        r = u <= uint64_t(INT32_MAX) ? Variant(int32_t(u)) : Variant(double(u));
      } else {
        const int64_t x = j->get<int64_t>();
        r = std::in_range<int32_t>(x) ? Variant(int32_t(x)) : Variant(double(x));
      }
    } else if (j->is_number_float()) {
      r = Variant(j->get<double>());
    } else {
      const std::string text = j->dump();
      CheckLength(Script, text.size());
      r = Variant(std::string_view(text));
    }
  }
};

class TJsonCountFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const TJson* j = Lookup(this, v, "JsonCount");
    r = Variant(int32_t(j && (j->is_array() || j->is_object()) ? std::min<size_t>(j->size(), INT32_MAX) : 0));
  }
};

class TJsonKeysFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const TJson* j = Lookup(this, v, "JsonKeys");
    std::vector<std::string_view> keys;
    std::vector<std::string> indexes;
    if (j && j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
    } else if (j && j->is_array()) {
      indexes.reserve(j->size());
      for (size_t i = 0; i < j->size(); ++i) indexes.push_back(std::to_string(i));
      for (const std::string& k : indexes) keys.push_back(k);
    }
    r = StringArray(Script, keys);
  }
};

class TJsonTypeFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const TJson* j = Lookup(this, v, "JsonType");
    const char* t = !j                ? ""
                    : j->is_object()  ? "object"
                    : j->is_array()   ? "array"
                    : j->is_string()  ? "string"
                    : j->is_number()  ? "number"
                    : j->is_boolean() ? "boolean"
                                      : "null";
    r = Variant(t);
  }
};

}  // namespace

void AddJsonFunctions(TtssStdLib& lib) {
  constexpr int32_t I = atINTEGER, S = atSTRING, AS = atARRAY | atSTRING;
  constexpr int32_t VALUE = atADD | atBOOLEAN;
  lib.AddF(new TJsonEncodeFunc("JsonEncode", S, {atALL}));
  lib.AddF(new TJsonGetFunc("JsonGet", VALUE, {S, S}));
  lib.AddF(new TJsonCountFunc("JsonCount", I, {S, S}));
  lib.AddF(new TJsonKeysFunc("JsonKeys", AS, {S, S}));
  lib.AddF(new TJsonTypeFunc("JsonType", S, {S, S}));
}

}  // namespace tss::stdlib
