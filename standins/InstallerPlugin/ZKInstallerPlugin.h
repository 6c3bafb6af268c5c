// The installer framework as its plug-ins see it: the base class
// TVMBasePlugin, the installer model every plug-in shares, a window that
// records the sheets and modal runs shown on it, and an interface-file
// loader that connects a plug-in's outlets by name. There is no GUI toolkit:
// views and panels are plain objects a host (or a test) drives.
//
// A plug-in bundle exports one factory, ZKInstallerPluginCreate, which
// returns a new, not yet initialised plug-in; the host then calls
// initWithModel and deletes the plug-in when that fails.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zkplist.h"

#if defined(__GNUC__)
#define ZKIP_API __attribute__((visibility("default")))
#else
#define ZKIP_API
#endif

namespace zk::installer {

using plist::Value;

// The platform's text description of a property-list value: dictionaries
// as "{\n    key = value;\n}", arrays as "(\n    a,\n    b\n)", strings
// quoted unless they are letters, digits and "_.$" alone.
ZKIP_API std::string describe(const Value& value);

// The installer's shared dictionary.
class ZKIP_API InstallerModel {
 public:
  InstallerModel() : dict_(Value::dict()) {}
  Value objectForKey(const std::string& key) const { return dict_.asDict()->get(key); }
  void setObjectForKey(const std::string& key, Value value) { dict_.asDict()->set(key, std::move(value)); }
  const Value& dictionary() const { return dict_; }
  std::string description() const { return describe(dict_); }

 private:
  Value dict_;
};

// Anything an interface file creates.
class ZKIP_API NibObject {
 public:
  virtual ~NibObject() = default;
};

class ZKIP_API TableDataSource {
 public:
  virtual ~TableDataSource() = default;
  virtual size_t numberOfRows() = 0;
  virtual std::string objectValue(const std::string& column, size_t row) = 0;
  virtual void selectionDidChange(long selectedRow) = 0;
};

// A pane's content: optionally one table, whose data source the interface
// file names.
class ZKIP_API View : public NibObject {
 public:
  std::weak_ptr<TableDataSource> tableDataSource;
  long selectedRow = -1;  // the table's value for no selection
  // Selects a row (or -1) and tells the data source, as a table would.
  void selectRow(long row);
  // Each row's text in the first column.
  std::vector<std::string> rows();
};

class Window;

class ZKIP_API Panel : public NibObject {
 public:
  bool visible = false;
  bool closed = false;
  Window* sheetParent = nullptr;  // the window it is a sheet on, while it is
  void orderOut() { visible = false; }
  void close() { visible = false; closed = true; }
};

// Records what happens on the installer's main window.
class ZKIP_API Window {
 public:
  struct Event {
    std::string what;  // "beginSheet", "endSheet", "runModal", "stopModal"
    Panel* panel = nullptr;
    long code = 0;           // the return code of endSheet
    bool hasDelegate = false;
  };
  using SheetEnd = std::function<void(Panel*, long returnCode)>;

  void beginSheet(Panel* panel, void* modalDelegate, SheetEnd didEnd);
  void endSheet(Panel* panel, long returnCode);
  // Runs a panel modally: the host's modal hook (if any) runs until
  // stopModal; without one the run returns at once.
  void runModalForWindow(Panel* panel);
  void stopModal();
  std::function<void(Window&, Panel*)> modalHook;

  const std::vector<Event>& events() const { return events_; }
  bool inModalRun() const { return modal_; }

 private:
  std::vector<Event> events_;
  SheetEnd didEnd_;
  bool modal_ = false;
};

// Creates the objects an interface file lists and connects them to the
// owner's outlets. An interface file "<name>.nib.plist" in the bundle's
// resources is a dictionary: "Objects" maps outlet names to class names
// ("View", "Panel" or a class the owner makes); "TableDataSource" names the
// outlet whose object feeds the table of the outlet named by "TableView".
class ZKIP_API NibOwner {
 public:
  virtual ~NibOwner() = default;
  // An object of a class of the owner's own, or nullptr.
  virtual std::shared_ptr<NibObject> makeNibObject(const std::string& className) = 0;
  // False when the owner has no outlet of that name.
  virtual bool connectOutlet(const std::string& outlet, std::shared_ptr<NibObject> object) = 0;
  virtual void awakeFromNib() {}
};
// False when the file is missing or not a dictionary; outlets of unknown
// classes stay unconnected.
ZKIP_API bool loadNibNamed(const std::string& bundlePath, const std::string& name, NibOwner& owner);

// The bundle holding the running program: the folder two levels above the
// executable when that is ".../<Name>.app/Contents/Linux/<program>", else
// the executable's folder. A host or a test may name it instead.
ZKIP_API std::string mainBundlePath();
ZKIP_API void setMainBundlePath(const std::string& path);
// "<main bundle>/Contents/Resources/<name>.<type>" when that file exists,
// else "".
ZKIP_API std::string mainBundleResource(const std::string& name, const std::string& type);

// The names in a folder (without "." and ".."), in byte order: readdir's
// own order is arbitrary. False when the folder cannot be read.
ZKIP_API bool listFolderSorted(const std::string& folder, std::vector<std::string>& names);

class ZKIP_API TVMBasePlugin : public NibOwner {
 public:
  ~TVMBasePlugin() override;

  // Keeps the model; fails (false) without one. Subclasses call this first.
  virtual bool initWithModel(std::shared_ptr<InstallerModel> model);
  std::shared_ptr<InstallerModel> model() const { return model_; }
  void setModelObjectForKey(Value object, const std::string& key);

  void setContentView(std::shared_ptr<View> view) { contentView_ = std::move(view); }
  std::shared_ptr<View> contentView() const { return contentView_; }
  void setIsButton3Hidden(bool hidden) { button3Hidden_ = hidden; }
  void setIsButton4Hidden(bool hidden) { button4Hidden_ = hidden; }
  bool isButton3Hidden() const { return button3Hidden_; }
  bool isButton4Hidden() const { return button4Hidden_; }
  void setInnerPaneTitle(std::string title) { paneTitle_ = std::move(title); }
  const std::string& innerPaneTitle() const { return paneTitle_; }
  // The installer's main window (the host's).
  Window* mainWindow() const { return window_; }
  void setMainWindow(Window* window) { window_ = window; }
  // The plug-in's own bundle folder, set by the host before initWithModel.
  const std::string& bundlePath() const { return bundlePath_; }
  void setBundlePath(std::string path) { bundlePath_ = std::move(path); }

  // What the host calls.
  virtual bool isPluginValid() { return true; }
  virtual bool hasPluginView() { return true; }
  virtual void willEnterPluginView() { entered_ = true; }
  virtual Value stringsForQuitSheet() { return Value(); }
  virtual long performButton1Action() { return 0; }
  virtual long performButton4Action() { return 0; }

  std::shared_ptr<NibObject> makeNibObject(const std::string&) override { return nullptr; }
  bool connectOutlet(const std::string&, std::shared_ptr<NibObject>) override { return false; }

 protected:
  bool enteredPluginView() const { return entered_; }

 private:
  std::shared_ptr<InstallerModel> model_;
  std::shared_ptr<View> contentView_;
  Window* window_ = nullptr;
  std::string bundlePath_;
  std::string paneTitle_;
  bool button3Hidden_ = false;
  bool button4Hidden_ = false;
  bool entered_ = false;
};

using PluginFactory = TVMBasePlugin* (*)();
inline constexpr const char* kPluginFactorySymbol = "ZKInstallerPluginCreate";

}  // namespace zk::installer
