/*
 * Gives an installer plug-in the window, nib and bundle services it runs on, without a display.
 * Loading a nib reads a property list, creates the named objects, links a table view to its data
 * source, connects outlets on the owner and then wakes it. Sheets and modal sessions are not
 * drawn: a window logs them as events and runs the stored callback or hook. The rest prints
 * property-list values as text, locates bundle resources and passes values from a plug-in to its
 * model. The bundle path override is shared state behind a mutex.
 */
#include "ZKInstallerPlugin.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace zk::installer {
namespace {

// Decides whether a string can be printed bare. An empty string is refused, so it shows up as a
// pair of quotes instead of vanishing, and a hyphen is enough to need quotes.
bool plainText(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '$';
    if (!ok) return false;
  }
  return true;
}

std::string quoted(const std::string& s) {
  if (plainText(s)) return s;
  std::string out = "\"";
  for (char c : s) {
    // The comma joins both appends into one statement, so the backslash is added only in front of
    // a quote or another backslash.
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

// The first line of a value gets no indent because the caller has already written what precedes
// it. At level 0 the members are indented by 4 spaces and the closing bracket by none; at level 1
// it is 8 and 4.
void describeInto(const Value& v, int level, std::string& out) {
  const std::string pad(4 * static_cast<size_t>(level + 1), ' ');
  const std::string close(4 * static_cast<size_t>(level), ' ');
  char buf[64];
  switch (v.kind()) {
    case plist::Kind::None: out += "(null)"; break;
    case plist::Kind::String: out += quoted(*v.asString()); break;
    case plist::Kind::Integer: std::snprintf(buf, sizeof buf, "%" PRId64, *v.asInteger()); out += buf; break;
    case plist::Kind::Real: std::snprintf(buf, sizeof buf, "%.15g", *v.asReal()); out += buf; break;
    case plist::Kind::Boolean: out += *v.asBoolean() ? "1" : "0"; break;
    case plist::Kind::Data: {
      out += '<';
      const auto& d = *v.asData();
      for (size_t i = 0; i < d.size(); ++i) {
        // Groups the bytes by four: 01 02 03 04 05 prints as <01020304 05>.
        if (i && i % 4 == 0) out += ' ';
        std::snprintf(buf, sizeof buf, "%02x", d[i]);
        out += buf;
      }
      out += '>';
      break;
    }
    case plist::Kind::Date: {
      time_t t = static_cast<time_t>(v.asDate()->seconds);
      struct tm tm {};
      // Uses UTC, which the fixed +0000 in the format depends on, so the text doesn't vary with
      // the machine's time zone.
      gmtime_r(&t, &tm);
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
      out += buf;
      break;
    }
    case plist::Kind::Array: {
      out += "(\n";
      const auto& a = *v.asArray();
      for (size_t i = 0; i < a.size(); ++i) {
        out += pad;
        describeInto(a[i], level + 1, out);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      out += close + ")";
      break;
    }
    case plist::Kind::Dict: {
      out += "{\n";
      auto d = v.asDict();
      std::vector<std::string> keys = d->keys();
      // Sorting makes the text independent of the order in which the keys were stored.
      std::sort(keys.begin(), keys.end());
      for (const auto& k : keys) {
        out += pad + quoted(k) + " = ";
        describeInto(d->get(k), level + 1, out);
        out += ";\n";
      }
      out += close + "}";
      break;
    }
  }
}

std::mutex g_mainLock;
std::string g_mainBundle;

}  // namespace

std::string describe(const Value& value) {
  std::string out;
  describeInto(value, 0, out);
  return out;
}

void View::selectRow(long row) {
  // Stored before the notification, so a data source that looks at the view sees the new row. The
  // source is held weakly and may be gone, in which case nobody is told.
  selectedRow = row;
  if (auto ds = tableDataSource.lock()) ds->selectionDidChange(row);
}

std::vector<std::string> View::rows() {
  std::vector<std::string> out;
  if (auto ds = tableDataSource.lock()) {
    for (size_t i = 0, n = ds->numberOfRows(); i < n; ++i) out.push_back(ds->objectValue("", i));
  }
  return out;
}

// Returns at once; the callback waits in didEnd_ until endSheet. Beginning another sheet first
// would replace it.
void Window::beginSheet(Panel* panel, void* modalDelegate, SheetEnd didEnd) {
  if (panel) {
    panel->visible = true;
    panel->sheetParent = this;
  }
  didEnd_ = std::move(didEnd);
  events_.push_back({"beginSheet", panel, 0, modalDelegate != nullptr});
}

void Window::endSheet(Panel* panel, long returnCode) {
  events_.push_back({"endSheet", panel, returnCode, false});
  if (panel) panel->sheetParent = nullptr;
  // The callback is moved out before it runs, so a handler that begins another sheet can store a
  // new one without disturbing the call in progress.
  if (auto cb = std::move(didEnd_)) cb(panel, returnCode);
}

void Window::runModalForWindow(Panel* panel) {
  events_.push_back({"runModal", panel, 0, false});
  modal_ = true;
  // The hook takes the place of the event loop: the modal session lasts as long as the hook runs,
  // and without one it ends immediately.
  if (modalHook) modalHook(*this, panel);
  modal_ = false;
}

void Window::stopModal() {
  events_.push_back({"stopModal", nullptr, 0, false});
  modal_ = false;
}

bool loadNibNamed(const std::string& bundlePath, const std::string& name, NibOwner& owner) {
  auto parsed = plist::parseFile(bundlePath + "/Contents/Resources/" + name + ".nib.plist");
  if (!parsed.ok() || !parsed.value.asDict()) return false;
  auto nib = parsed.value.asDict();
  std::vector<std::pair<std::string, std::shared_ptr<NibObject>>> made;
  if (auto objects = nib->get("Objects").asDict()) {
    for (const auto& [outlet, cls] : *objects) {
      const std::string* c = cls.asString();
      if (!c) continue;
      std::shared_ptr<NibObject> obj;
      if (*c == "View") obj = std::make_shared<View>();
      else if (*c == "Panel") obj = std::make_shared<Panel>();
      else obj = owner.makeNibObject(*c);
      if (obj) made.emplace_back(outlet, obj);
    }
  }
  // Looks up an object by its outlet name. A key that is missing or isn't a string gives null, and
  // the table link below is then skipped.
  auto findMade = [&](const Value& key) -> std::shared_ptr<NibObject> {
    const std::string* k = key.asString();
    if (!k) return nullptr;
    for (auto& [o, obj] : made)
      if (o == *k) return obj;
    return nullptr;
  };
  auto view = std::dynamic_pointer_cast<View>(findMade(nib->get("TableView")));
  auto source = std::dynamic_pointer_cast<TableDataSource>(findMade(nib->get("TableDataSource")));
  if (view && source) view->tableDataSource = source;
  // Outlets are connected after the table has its source and before awakeFromNib, so the owner
  // wakes with everything in place.
  for (auto& [outlet, obj] : made) owner.connectOutlet(outlet, obj);
  owner.awakeFromNib();
  return true;
}

std::string mainBundlePath() {
  {
    std::lock_guard<std::mutex> hold(g_mainLock);
    if (!g_mainBundle.empty()) return g_mainBundle;
  }
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  std::string dir = exe.substr(0, exe.find_last_of('/'));
  const std::string tail = "/Contents/Linux";
  // An executable in /x/App/Contents/Linux gives /x/App; one in /x/bin gives /x/bin.
  if (dir.size() > tail.size() && dir.compare(dir.size() - tail.size(), tail.size(), tail) == 0)
    return dir.substr(0, dir.size() - tail.size());
  return dir;
}

void setMainBundlePath(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_mainLock);
  g_mainBundle = path;
}

std::string mainBundleResource(const std::string& name, const std::string& type) {
  std::string p = mainBundlePath() + "/Contents/Resources/" + name + (type.empty() ? "" : "." + type);
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? p : "";
}

// Names are added to what the vector already holds, and the sort covers the whole vector. On
// failure it is left untouched.
bool listFolderSorted(const std::string& folder, std::vector<std::string>& names) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

TVMBasePlugin::~TVMBasePlugin() = default;

bool TVMBasePlugin::initWithModel(std::shared_ptr<InstallerModel> model) {
  if (!model) return false;
  model_ = std::move(model);
  return true;
}

void TVMBasePlugin::setModelObjectForKey(Value object, const std::string& key) {
  // Without a model, before a successful initWithModel, the value is dropped silently.
  if (model_) model_->setObjectForKey(key, std::move(object));
}

}  // namespace zk::installer
