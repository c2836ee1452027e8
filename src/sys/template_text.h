// Fills a message template: each "{}" takes the text of the next argument
// (integers in decimal, bools as "true"/"false", strings as they are).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace qe {
namespace template_text_detail {

inline std::string to_text(bool v) { return v ? "true" : "false"; }
inline std::string to_text(std::string_view v) { return std::string(v); }
inline std::string to_text(const std::string& v) { return v; }
inline std::string to_text(const char* v) { return v; }
template <class T>
  requires std::is_integral_v<T>
std::string to_text(T v) {
  return std::to_string(v);
}

inline void fill_into(std::string& out, std::string_view tmpl) { out.append(tmpl); }

template <class First, class... Rest>
void fill_into(std::string& out, std::string_view tmpl, const First& first, const Rest&... rest) {
  const size_t at = tmpl.find("{}");
  if (at == std::string_view::npos) {
    out.append(tmpl);
    return;
  }
  out.append(tmpl.substr(0, at));
  out.append(to_text(first));
  fill_into(out, tmpl.substr(at + 2), rest...);
}

}  // namespace template_text_detail

template <class... Args>
std::string fill_template(std::string_view tmpl, const Args&... args) {
  std::string out;
  template_text_detail::fill_into(out, tmpl, args...);
  return out;
}

}  // namespace qe
