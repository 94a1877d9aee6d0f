// A small tree of named objects with typed attributes, for reading settings out of a
// directory-like tree with defaults. No daemon uses it.
//
// Paths (EntryDN) are the names (EntryRDN) from the root down, separated by "\". Defaults come from
// a second tree, set on an object or one of its ancestors: the default of an attribute is the
// attribute of the same name in the default tree's object whose path matches this object's path
// (a path component ending in "*" in the default tree matches every name that starts like it).
//
// Ownership: an object owns its attributes and its children and deletes them with itself; the
// parent, the log and the default tree are not owned. When a log is set, mapData reports every
// value it hands out at level 5, so a tree read with a log must not carry secrets.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Velk/ByteBuffer.h"
#include "Velk/Types.h"
#include "Velk/cwstring.h"

namespace Velk {
namespace Log {
class LogDispatcher;
}
namespace Data {

class DynamicDataAttribute {
 public:
  enum class AttributeType : uint32_t {
    UNDEFINED = 0,
    CUINT4 = 1,
    CWSTRING = 2,
    CWSTRING_VECTOR = 3,
    BYTEBUFFER = 4
  };

  // An attribute without name or value (UNDEFINED).
  DynamicDataAttribute();
  DynamicDataAttribute(const Velk::cwstring& name, ::CUINT4 value);
  DynamicDataAttribute(const Velk::cwstring& name, const Velk::cwstring& value);
  DynamicDataAttribute(const Velk::cwstring& name, const std::vector<Velk::cwstring>& value);
  DynamicDataAttribute(const Velk::cwstring& name, const Velk::ByteBuffer& value);

  // Replace the value of the attribute's type; the value it had becomes the previous value.
  void set(::CUINT4 value);
  void set(const Velk::cwstring& value);
  void set(const std::vector<Velk::cwstring>& value);
  void set(const Velk::ByteBuffer& value);

  // "UNDEFINED", "CUINT4", "CWSTRING", "CWSTRING_VECTOR", "BYTEBUFFER"; any other value "UNKNOWN".
  static Velk::cwstring typeName(AttributeType type);

  // Only the members of the attribute's type are meaningful.
  Velk::cwstring name;
  AttributeType type;
  ::CUINT4 uintValue;
  ::CUINT4 previousUintValue;
  Velk::cwstring stringValue;
  Velk::cwstring previousStringValue;
  std::vector<Velk::cwstring> vectorValue;
  std::vector<Velk::cwstring> previousVectorValue;
  Velk::ByteBuffer bufferValue;
  Velk::ByteBuffer previousBufferValue;
  CBOOL defaultTaken;  // set when the attribute was handed out as a default
};

class DynamicDataObject {
 public:
  using AttributeType = DynamicDataAttribute::AttributeType;

  // A root: its path is its name.
  explicit DynamicDataObject(const Velk::cwstring& entryRDN);
  ~DynamicDataObject();
  DynamicDataObject(const DynamicDataObject&) = delete;
  DynamicDataObject& operator=(const DynamicDataObject&) = delete;

  // A new child, owned by this object, whose path is this object's path, "\" and its name.
  DynamicDataObject* addChild(const Velk::cwstring& entryRDN);
  // Appends an attribute, owned by this object, and returns it.
  DynamicDataAttribute* addAttribute(const DynamicDataAttribute& attribute);

  const Velk::cwstring& entryDN() const { return entryDN_; }
  const Velk::cwstring& entryRDN() const { return entryRDN_; }
  const std::vector<std::unique_ptr<DynamicDataAttribute>>& attributes() const { return attributes_; }
  const std::vector<std::unique_ptr<DynamicDataObject>>& children() const { return children_; }
  DynamicDataObject* parent() const { return parent_; }
  CBOOL subChildsFetched() const { return subChildsFetched_; }
  void setSubChildsFetched(CBOOL fetched) { subChildsFetched_ = fetched; }
  // Where mapData reports the values it hands out, for this object and its subtree (children added
  // later take their parent's); null reports nothing.
  void setLog(Velk::Log::LogDispatcher* log);
  // The root of the tree of defaults for this object and its descendants; null for none.
  void setDefaultObject(DynamicDataObject* defaults) { defaultObject_ = defaults; }
  DynamicDataObject* defaultObject() const { return defaultObject_; }

  // The first attribute (child) of that name, ignoring ASCII case unless exact is set; null if none.
  DynamicDataAttribute* getAttribute(const Velk::cwstring& name, CBOOL exact);
  DynamicDataObject* getChild(const Velk::cwstring& name, CBOOL exact);

  // 1 when path a has more components than path b, -1 when fewer; otherwise 0 when every component
  // of b matches the one of a, ignoring case (with wildcard, a component of a ending in "*" matches
  // every component that starts with the rest of it), else 1.
  static int comparePath(const Velk::cwstring& a, const Velk::cwstring& b, CBOOL wildcard);
  // Depth first below root (root itself is not compared): the first object whose path, with its
  // components as patterns, matches path; null when none does.
  static DynamicDataObject* findByPath(DynamicDataObject* root, const Velk::cwstring& path,
                                       CBOOL wildcard = 1);
  // The default of an attribute, marked as taken. Throws "Default object '%s' was not set!",
  // "Default object '%s' was not found!", "Default attribute '%s:%s' was not found!" or "Default
  // attribute '%s:%s' has the wrong type (S:%s, I:%s)!" (the default's type, then the one asked for).
  DynamicDataAttribute* getDefaultAttribute(const Velk::cwstring& name, AttributeType type);

  // mapData reads the value of an attribute of the named type (found ignoring case). A value that
  // is absent or of another type gives the default when one is allowed, else throws "Value
  // DWORD:'%s' in '%s' not found!" (STRING, Multi-String for the other types) with the name and
  // the path. The FromDefaults forms take the default from the default tree, and only when the
  // value is missing.
  void mapData(const Velk::cwstring& name, ::CUINT4& out, ::CUINT4 defaultValue, CBOOL useDefault);
  void mapData(const Velk::cwstring& name, ::CUINT4& out, ::CUINT4 defaultValue);
  void mapData(const Velk::cwstring& name, ::CUINT4& out);
  void mapDataFromDefaults(const Velk::cwstring& name, ::CUINT4& out);
  void mapData(const Velk::cwstring& name, Velk::cwstring& out, const Velk::cwstring& defaultValue,
               CBOOL useDefault);
  void mapData(const Velk::cwstring& name, Velk::cwstring& out, const Velk::cwstring& defaultValue);
  void mapData(const Velk::cwstring& name, Velk::cwstring& out);
  void mapDataFromDefaults(const Velk::cwstring& name, Velk::cwstring& out);
  // A CWSTRING value is also taken, split at the separators, when these are not empty.
  void mapData(const Velk::cwstring& name, std::vector<Velk::cwstring>& out,
               const std::vector<Velk::cwstring>& defaultValue, CBOOL useDefault, const char* separators);
  void mapData(const Velk::cwstring& name, std::vector<Velk::cwstring>& out,
               const std::vector<Velk::cwstring>& defaultValue, const char* separators);
  void mapData(const Velk::cwstring& name, std::vector<Velk::cwstring>& out, const char* separators);
  void mapDataFromDefaults(const Velk::cwstring& name, std::vector<Velk::cwstring>& out);

  // SHA-1 over the attribute values in order (texts as their 16-bit units, little-endian; numbers
  // as 4 bytes, little-endian; buffers as they are); 20 zero bytes when there is nothing to hash.
  Velk::ByteBuffer getHash();
  // Logs the object, its attributes (with their previous values when withPrevious is set) and its
  // subtree at level 5 under the transaction context.
  void dump(Velk::Log::LogDispatcher* log, CUINT4* context, CBOOL withPrevious);
  static void dumpList(const std::vector<DynamicDataObject*>& objects, Velk::Log::LogDispatcher* log,
                       CUINT4* context, CBOOL withPrevious);

 private:
  DynamicDataObject(const Velk::cwstring& entryRDN, DynamicDataObject* parent);
  // The attribute of that name if it has the type, else null.
  DynamicDataAttribute* valueOf(const Velk::cwstring& name, AttributeType type);
  // The value's path in the reports: "<EntryRDN>\<name>" below a parent, the name alone in a root.
  Velk::cwstring reportPath(const Velk::cwstring& name) const;

  Velk::cwstring entryDN_;
  Velk::cwstring entryRDN_;
  std::vector<std::unique_ptr<DynamicDataAttribute>> attributes_;
  CBOOL subChildsFetched_;
  std::vector<std::unique_ptr<DynamicDataObject>> children_;
  DynamicDataObject* parent_;
  Velk::Log::LogDispatcher* log_;
  DynamicDataObject* defaultObject_;
};

}  // namespace Data
}  // namespace Velk
