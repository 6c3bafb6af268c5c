// Type-safe formatter for the platform's printf-style format strings with the
// object placeholder "%@". Formats are literals of the code; outside text only
// ever travels as an argument.
//
// Supported conversions: %@ (object, Value, text; null prints "(null)"),
// %s, %p ("0x" + lower-case hex, "0x0" for null), %d %i %u %x %X %o %c with the
// length modifiers hh h l ll q z, %f %e %g, flags, width and precision, %%.
// An argument that does not fit its conversion prints "(?)".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zkvalue.h"

namespace zk::ns {

struct ZKNS_API FormatArg {
  enum class Type { Text, Signed, Unsigned, Real, Pointer, Null };
  Type type = Type::Null;
  std::string text;  // Text: the %@ / %s form
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  const void* p = nullptr;

  FormatArg() = default;
  FormatArg(const Value& v);
  FormatArg(const std::string& s) : type(Type::Text), text(s) {}
  FormatArg(std::string_view s) : type(Type::Text), text(s) {}
  FormatArg(const char* s) : type(s ? Type::Text : Type::Null), text(s ? s : "") {}
  FormatArg(char* s) : FormatArg(static_cast<const char*>(s)) {}
  FormatArg(std::nullptr_t) {}
  FormatArg(bool b) : type(Type::Signed), i(b ? 1 : 0) {}
  FormatArg(char c) : type(Type::Signed), i(c) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char> &&
                                          !std::is_same_v<T, bool>,
                                      int> = 0>
  FormatArg(T v) : type(Type::Signed), i(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>,
                                      int> = 0>
  FormatArg(T v) : type(Type::Unsigned), u(v) {}
  template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  FormatArg(T v) : type(Type::Real), d(static_cast<double>(v)) {}
  template <class T, std::enable_if_t<std::is_base_of_v<Object, T>, int> = 0>
  FormatArg(const Ref<T>& o) : type(o ? Type::Text : Type::Null), text(o ? o->description() : ""), p(o.get()) {}
  template <class T, std::enable_if_t<std::is_base_of_v<Object, T>, int> = 0>
  FormatArg(const T* o) : type(o ? Type::Text : Type::Null), text(o ? o->description() : ""), p(o) {}
  FormatArg(const void* ptr) : type(ptr ? Type::Pointer : Type::Null), p(ptr) {}
};

ZKNS_API std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, std::vector<FormatArg>{FormatArg(args)...});
}

}  // namespace zk::ns
