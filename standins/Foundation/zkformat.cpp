/*
 * Expands a printf-style format over a list of typed arguments, so that an argument's recorded
 * type decides how it is read. formatArgs parses each directive, takes the next argument and
 * rebuilds a directive for snprintf whose length matches the value it passes. FormatArg's
 * constructors prepare the forms an argument can take before the parsing starts.
 */
#include "zkformat.h"

#include <cstdio>

// The conversion directives are rebuilt from the checked literal formats of the
// callers, so handing them to snprintf is safe.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace zk::ns {

FormatArg::FormatArg(const Value& v) {
  if (v.isNone()) return;
  // Only the address is kept, for %p; it does not keep the object alive.
  if (v.isObject()) p = v.obj().get();
  type = Type::Text;
  text = v.description();
  if (v.isNumber()) {
    // Numbers may also feed the integer and real conversions.
    switch (v.numKind()) {
      case Value::NumKind::UInt: u = v.toUInt(); i = static_cast<int64_t>(u); break;
      case Value::NumKind::Real:
      case Value::NumKind::Float: d = v.toDouble(); i = v.toInt(); u = static_cast<uint64_t>(i); break;
      // The bit pattern is carried over: -1 puts 18446744073709551615 in u, which %d turns back
      // into -1.
      default: i = v.toInt(); u = static_cast<uint64_t>(i); d = static_cast<double>(i); break;
    }
  }
}

std::string pointerText(const void* p) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

namespace {
bool isNumberText(const FormatArg& a) { return a.type == FormatArg::Type::Text && !a.text.empty() && a.p == nullptr; }
}  // namespace

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args) {
  std::string out;
  size_t next = 0;
  const FormatArg none;
  // Running out of arguments is no error: the Null default then prints "(null)" for %@, "(?)" for
  // %d, "0x0" for %p and zero for %f. Surplus arguments are ignored.
  auto take = [&]() -> const FormatArg& { return next < args.size() ? args[next++] : none; };
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    size_t start = i++;
    std::string flags;
    while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos) flags += fmt[i++];
    std::string width;
    if (i < fmt.size() && fmt[i] == '*') {
      // A negative width keeps its sign, so -5 ends up as "%-5", which pads on the right.
      width = std::to_string(take().i);
      ++i;
    }
    while (i < fmt.size() && isdigit(static_cast<unsigned char>(fmt[i]))) width += fmt[i++];
    std::string prec;
    if (i < fmt.size() && fmt[i] == '.') {
      prec.push_back('.');
      ++i;
      while (i < fmt.size() && isdigit(static_cast<unsigned char>(fmt[i]))) prec += fmt[i++];
    }
    // Integers are 64 bits wide unless h narrows them: "h" gives 16, "hh" goes from 64 over 16 to
    // 8. The other letters are read past, so %d and %lld print alike.
    int lenBits = 64;
    while (i < fmt.size() && std::string_view("hlqzjtL").find(fmt[i]) != std::string_view::npos) {
      if (fmt[i] == 'h') lenBits = lenBits == 16 ? 8 : 16;
      ++i;
    }
    if (lenBits == 64 && start + 1 < i) lenBits = 64;
    if (i >= fmt.size()) {
      // A directive cut off by the end of the format is copied as it stands: "50%" stays "50%".
      out.append(fmt.substr(start));
      break;
    }
    char conv = fmt[i];
    std::string directive = "%" + flags + width + prec;
    char buf[512];
    switch (conv) {
      case '%': out += '%'; break;
      case '@':
      case 's': {
        const FormatArg& a = take();
        std::string t;
        switch (a.type) {
          case FormatArg::Type::Text: t = a.text; break;
          case FormatArg::Type::Null: t.append("(null)"); break;
          case FormatArg::Type::Pointer: t = pointerText(a.p); break;
          case FormatArg::Type::Real: t = format("%g", a.d); break;
          case FormatArg::Type::Unsigned: t = std::to_string(a.u); break;
          case FormatArg::Type::Signed: t = std::to_string(a.i); break;
        }
        // Plain text goes out at full length; with a width or precision it passes through buf,
        // which holds at most 511 bytes of it.
        if (width.empty() && prec.empty()) {
          out += t;
        } else {
          snprintf(buf, sizeof buf, (directive + "s").c_str(), t.c_str());
          out += buf;
        }
        break;
      }
      case 'p': {
        const FormatArg& a = take();
        out += pointerText(a.type == FormatArg::Type::Pointer || a.type == FormatArg::Type::Text ? a.p : nullptr);
        break;
      }
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c': {
        const FormatArg& a = take();
        // Holds the bits whatever the sign. Text with no object behind it is accepted if an
        // integer form is non-zero or it reads exactly "0"; other text gets the marker.
        uint64_t raw;
        if (a.type == FormatArg::Type::Signed) raw = static_cast<uint64_t>(a.i);
        else if (a.type == FormatArg::Type::Unsigned) raw = a.u;
        else if (a.type == FormatArg::Type::Real) raw = static_cast<uint64_t>(Value(a.d).toInt());  // saturates
        else if (isNumberText(a) && (a.i || a.u)) raw = a.u ? a.u : static_cast<uint64_t>(a.i);
        else if (a.type == FormatArg::Type::Text && a.p == nullptr && a.text == "0") raw = 0;
        else {
          out += "(?)";
          break;
        }
        // 300 with %hhd keeps 44; 200 stays 200 here, and the int8_t cast below makes it -56.
        if (lenBits == 8) raw &= 0xFF;
        if (lenBits == 16) raw &= 0xFFFF;
        if (conv == 'c') {
          out += static_cast<char>(raw);
          break;
        }
        if (conv == 'd' || conv == 'i') {
          long long sv = lenBits == 8 ? static_cast<int8_t>(raw) : lenBits == 16 ? static_cast<int16_t>(raw)
                                                                                   : static_cast<long long>(raw);
          // For "%5d" the rebuilt directive is "%5lld"; the ll must match the long long passed.
          snprintf(buf, sizeof buf, (directive + "lld").c_str(), sv);
        } else {
          snprintf(buf, sizeof buf, (directive + "ll" + conv).c_str(), static_cast<unsigned long long>(raw));
        }
        out += buf;
        break;
      }
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': {
        const FormatArg& a = take();
        double d = a.type == FormatArg::Type::Real ? a.d
                   : a.type == FormatArg::Type::Signed ? static_cast<double>(a.i)
                   : a.type == FormatArg::Type::Unsigned ? static_cast<double>(a.u) : a.d;
        snprintf(buf, sizeof buf, (directive + conv).c_str(), d);
        out += buf;
        break;
      }
      // An unknown conversion is copied through and takes no argument of its own.
      default: out.append(fmt.substr(start, i - start + 1)); break;
    }
  }
  return out;
}

}  // namespace zk::ns
