// Writes the binary property-list seeds into the folder it is given: a
// scanner-preferences-like tree, every kind of value, nesting, and text
// outside ASCII (kept as UTF-16 in the binary form).
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "zkplist.h"

using zk::plist::Format;
using zk::plist::Value;

namespace {

// Succeeds only when the value serialises, the file opens, every byte is accepted and the close
// succeeds; a failed write can leave a partial file behind.
bool write(const std::string& dir, const char* name, const Value& v) {
  auto bytes = zk::plist::serialise(v, Format::Binary);
  if (!bytes) return false;
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
  // The close comes first in the expression so that it also runs after a short write, and its
  // result counts because buffered bytes may not reach the disk until then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return 1;
  Value prefs = Value::dict();
  Value scanners = Value::array();
  Value entry = Value::dict();
  entry.asDict()->set("Model Name", Value("ZK Scanner 4000"));
  entry.asDict()->set("scannerEnergySaveOn", Value::boolean(true));
  Value buttons = Value::array();
  Value button = Value::dict();
  button.asDict()->set("Workflow ID", Value("Scan to File"));
  // The escapes are UTF-8, one two-byte and one three-byte character after ASCII letters.
  button.asDict()->set("Display Name", Value("Datei \xC3\xBC\xE2\x82\xAC"));
  buttons.asArray()->push_back(button);
  entry.asDict()->set("Buttons", buttons);
  scanners.asArray()->push_back(entry);
  prefs.asDict()->set("Scanners", scanners);
  prefs.asDict()->set("Current Scanner", Value("ZK Scanner 4000"));

  Value kinds = Value::array();
  // The integers need different widths in the binary form: 255 fits one byte, 65536 takes four and
  // INT64_MAX eight.
  for (Value v : {Value::integer(-1), Value::integer(255), Value::integer(65536), Value::integer(INT64_MAX),
                  Value::real(2.5), Value::boolean(false), Value::data({1, 2, 3}), Value::date(1254355200.5),
                  Value("")}) {
    kinds.asArray()->push_back(v);
  }
  Value nested = Value::array();
  // Extending inner shows up in nested only if a copied Value shares its container. The first pass
  // then appends a dictionary to the array and the other seven each set "k" in the previous one,
  // giving nine containers in all.
  Value inner = nested;
  for (int i = 0; i < 8; ++i) {
    Value next = Value::dict();
    if (auto a = inner.asArray()) a->push_back(next);
    if (auto d = inner.asDict()) d->set("k", next);
    inner = next;
  }
  // The first failed write skips the remaining files and makes the exit status 1.
  const bool ok = write(dir, "prefs.bplist", prefs) && write(dir, "kinds.bplist", kinds) &&
                  write(dir, "nested.bplist", nested) && write(dir, "text.bplist", Value("\xE6\x97\xA5\xE6\x9C\xAC"));
  return ok ? 0 : 1;
}
