// Object model of Core's platform layer: reference-counted objects with
// identity, weak references for everything "not owned", and the three
// exception types the runtime raises.
#pragma once
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#if defined(__GNUC__)
#define ZKNS_API __attribute__((visibility("default")))
#else
#define ZKNS_API
#endif

namespace zk::ns {

template <class T>
using Ref = std::shared_ptr<T>;
template <class T>
using WeakRef = std::weak_ptr<T>;

class ZKNS_API Object : public std::enable_shared_from_this<Object> {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  // Name under which the class is registered ("Object" for the root).
  virtual std::string className() const;
  // Diagnostic text; the default is "<ClassName: 0x...>".
  virtual std::string description() const;
  // Value equality; the default is identity.
  virtual bool isEqual(const Object& other) const { return this == &other; }
  // Whether the object answers an optional operation. The default asks the
  // class registry for the operations of className(); test doubles override
  // it to count the questions.
  virtual bool respondsTo(std::string_view selector) const;
};

// Abstract operation called on a base that a plug-in should have overridden.
class ZKNS_API NotImplemented : public std::logic_error {
 public:
  explicit NotImplemented(const std::string& what) : std::logic_error(what) {}
};
// Operation declared on a front that only its private implementation has.
class ZKNS_API UnrecognisedOperation : public std::logic_error {
 public:
  explicit UnrecognisedOperation(const std::string& what) : std::logic_error(what) {}
};
// A caller's programming error; the operation changed nothing.
class ZKNS_API AssertionFailure : public std::logic_error {
 public:
  explicit AssertionFailure(const std::string& what) : std::logic_error(what) {}
};

inline bool same(const Object* a, const Object* b) { return a == b; }

// "0x" and lower-case hex; "0x0" for null.
ZKNS_API std::string pointerText(const void* p);

}  // namespace zk::ns
