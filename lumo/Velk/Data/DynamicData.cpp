/*
 * Keeps a tree of named objects, each owning its child objects and an ordered list of typed
 * attributes (a number, a string, a string list or a byte buffer), and maps attribute values into
 * caller variables with fixed or tree-supplied fallbacks. Each object's full path is fixed at
 * construction from its parent's path, a backslash and its own name, and the object takes its
 * parent's log at that point; setLog later pushes a new log down the existing subtree. Lookups by
 * name return the first match in insertion order. Fallbacks for mapDataFromDefaults come from a
 * separate defaults tree, found from the nearest object upward that has one, by matching this
 * object's path against that tree. getHash digests the attribute values, and dump logs an object
 * together with its subtree.
 */
#include "Velk/Data/DynamicData.h"

#include <string>

#include "Velk/ByteCodec.h"
#include "Velk/DynToken/DynToken.h"
#include "Velk/Exception.h"
#include "Velk/Log/LogDispatcher.h"

namespace Velk {
namespace Data {

namespace {

constexpr UINT2 PATH_SEPARATOR = '\\';

// The non-empty components of a path, unit for unit.
std::vector<Velk::cwstring> components(const Velk::cwstring& path) {
  std::vector<Velk::cwstring> parts;
  CUINT4 start = 0;
  // Splits at each separator and drops empty pieces, so leading, trailing or doubled separators
  // add nothing; a, two separators, b and a trailing separator give a and b. The loop runs up to i
  // == length so that the last piece is flushed.
  for (CUINT4 i = 0; i <= path.length(); i++) {
    if (i == path.length() || path[i] == PATH_SEPARATOR) {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool sameName(const Velk::cwstring& a, const Velk::cwstring& b, CBOOL exact) {
  if (exact) return a == b;
  // Without exact, lower-cased copies are compared, so the inputs stay untouched.
  Velk::cwstring la(a), lb(b);
  la.toLower();
  lb.toLower();
  return la == lb;
}

// A narrow copy for log and exception texts.
std::string narrow(const Velk::cwstring& text) {
  Velk::cwstring copy(text);
  // The string is built from a pointer and a length, so the copy's length sets the size rather
  // than the first zero byte.
  return std::string(copy.c_str(), copy.length());
}

// 'a', 'b', 'c'
std::string quotedList(const std::vector<Velk::cwstring>& items) {
  std::string out;
  // For example, items a and b give 'a', 'b', and no items give an empty text.
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ", ";
    out += "'" + narrow(items[i]) + "'";
  }
  return out;
}

}  // namespace

// ---- DynamicDataAttribute ----

DynamicDataAttribute::DynamicDataAttribute()
    : type(AttributeType::UNDEFINED), uintValue(0), previousUintValue(0), defaultTaken(0) {}

// Each typed constructor first runs the default one, so the value fields of the other types stay
// empty or zero.
DynamicDataAttribute::DynamicDataAttribute(const Velk::cwstring& n, ::CUINT4 value) : DynamicDataAttribute() {
  name = n;
  type = AttributeType::CUINT4;
  uintValue = value;
}

DynamicDataAttribute::DynamicDataAttribute(const Velk::cwstring& n, const Velk::cwstring& value)
    : DynamicDataAttribute() {
  name = n;
  type = AttributeType::CWSTRING;
  stringValue = value;
}

DynamicDataAttribute::DynamicDataAttribute(const Velk::cwstring& n, const std::vector<Velk::cwstring>& value)
    : DynamicDataAttribute() {
  name = n;
  type = AttributeType::CWSTRING_VECTOR;
  vectorValue = value;
}

DynamicDataAttribute::DynamicDataAttribute(const Velk::cwstring& n, const Velk::ByteBuffer& value)
    : DynamicDataAttribute() {
  name = n;
  type = AttributeType::BYTEBUFFER;
  bufferValue = value;
}

void DynamicDataAttribute::set(::CUINT4 value) {
  // Each set keeps only the one value it replaces, in the previous field of the same kind; the
  // attribute's type is neither changed nor checked.
  previousUintValue = uintValue;
  uintValue = value;
}

void DynamicDataAttribute::set(const Velk::cwstring& value) {
  previousStringValue = stringValue;
  stringValue = value;
}

void DynamicDataAttribute::set(const std::vector<Velk::cwstring>& value) {
  previousVectorValue = vectorValue;
  vectorValue = value;
}

void DynamicDataAttribute::set(const Velk::ByteBuffer& value) {
  previousBufferValue = bufferValue;
  bufferValue = value;
}

Velk::cwstring DynamicDataAttribute::typeName(AttributeType t) {
  switch (t) {
    case AttributeType::UNDEFINED:
      return "UNDEFINED";
    case AttributeType::CUINT4:
      return "CUINT4";
    case AttributeType::CWSTRING:
      return "CWSTRING";
    case AttributeType::CWSTRING_VECTOR:
      return "CWSTRING_VECTOR";
    case AttributeType::BYTEBUFFER:
      return "BYTEBUFFER";
  }
  // Reached only for a value outside the listed enumerators.
  return "UNKNOWN";
}

// ---- DynamicDataObject: the tree ----

DynamicDataObject::DynamicDataObject(const Velk::cwstring& entryRDN) : DynamicDataObject(entryRDN, nullptr) {}

// log_ is copied from the parent here, so a child added after setLog still logs to the parent's
// dispatcher.
DynamicDataObject::DynamicDataObject(const Velk::cwstring& entryRDN, DynamicDataObject* parent)
    : entryRDN_(entryRDN),
      subChildsFetched_(0),
      parent_(parent),
      log_(parent != nullptr ? parent->log_ : nullptr),
      defaultObject_(nullptr) {
  // A root's path is just its own name; a child's is the parent path, a backslash and its name,
  // computed only here.
  if (parent == nullptr) {
    entryDN_ = entryRDN;
  } else {
    entryDN_ = parent->entryDN_;
    entryDN_.append("\\");
    entryDN_.append(entryRDN);
  }
}

DynamicDataObject::~DynamicDataObject() {}

DynamicDataObject* DynamicDataObject::addChild(const Velk::cwstring& entryRDN) {
  // No existing child of the same name is checked for, so duplicates are kept and getChild returns
  // the first. The returned pointer stays valid while this object lives, since the vector holds
  // owning pointers and the objects themselves do not move.
  children_.push_back(std::unique_ptr<DynamicDataObject>(new DynamicDataObject(entryRDN, this)));
  return children_.back().get();
}

void DynamicDataObject::setLog(Velk::Log::LogDispatcher* log) {
  log_ = log;
  // Recurses through the whole current subtree.
  for (auto& c : children_) c->setLog(log);
}

DynamicDataAttribute* DynamicDataObject::addAttribute(const DynamicDataAttribute& attribute) {
  // Stores a copy of attribute; the returned pointer refers to that stored copy.
  attributes_.push_back(std::make_unique<DynamicDataAttribute>(attribute));
  return attributes_.back().get();
}

DynamicDataAttribute* DynamicDataObject::getAttribute(const Velk::cwstring& name, CBOOL exact) {
  // Linear scan in which the first attribute with a matching name wins.
  for (auto& a : attributes_) {
    if (sameName(a->name, name, exact)) return a.get();
  }
  return nullptr;
}

DynamicDataObject* DynamicDataObject::getChild(const Velk::cwstring& name, CBOOL exact) {
  for (auto& c : children_) {
    if (sameName(c->entryRDN_, name, exact)) return c.get();
  }
  return nullptr;
}

int DynamicDataObject::comparePath(const Velk::cwstring& a, const Velk::cwstring& b, CBOOL wildcard) {
  // Paths are compared component by component after splitting, so empty components are ignored. A
  // path with more components sorts after one with fewer before any text is compared.
  std::vector<Velk::cwstring> pa = components(a), pb = components(b);
  if (pa.size() > pb.size()) return 1;
  if (pa.size() < pb.size()) return -1;
  for (size_t i = 0; i < pa.size(); i++) {
    // b's component is the receiver of compare and a's the argument, with the wildcard flag passed
    // through; the first nonzero result is returned.
    CUINT4 r = pb[i].compare(pa[i], 1, wildcard);
    if (r != 0) return (int)r;
  }
  return 0;
}

DynamicDataObject* DynamicDataObject::findByPath(DynamicDataObject* root, const Velk::cwstring& path,
                                                 CBOOL wildcard) {
  if (root == nullptr) return nullptr;
  // Depth first and pre-order: each child is compared before its own subtree is searched, and the
  // first match in that order is returned. root itself is never compared.
  for (auto& child : root->children_) {
    if (comparePath(child->entryDN_, path, wildcard) == 0) return child.get();
    DynamicDataObject* below = findByPath(child.get(), path, wildcard);
    if (below != nullptr) return below;
  }
  return nullptr;
}

DynamicDataAttribute* DynamicDataObject::getDefaultAttribute(const Velk::cwstring& name, AttributeType t) {
  // Climbs from this object through its parents to the nearest one that holds a defaults tree; if
  // even the root has none, holder ends as null.
  DynamicDataObject* holder = this;
  while (holder != nullptr && holder->defaultObject_ == nullptr) holder = holder->parent_;
  std::string dn = narrow(entryDN_);
  if (holder == nullptr) VELK_THROW(0, "Default object '%s' was not set!", dn.c_str());
  // In the defaults tree, looks for the object whose path matches this object's full path, with
  // wildcards on.
  DynamicDataObject* defaults = findByPath(holder->defaultObject_, entryDN_, 1);
  if (defaults == nullptr) VELK_THROW(0, "Default object '%s' was not found!", dn.c_str());
  // Attribute names in the defaults object are matched without exact case.
  DynamicDataAttribute* a = defaults->getAttribute(name, 0);
  std::string n = narrow(name);
  if (a == nullptr) VELK_THROW(0, "Default attribute '%s:%s' was not found!", dn.c_str(), n.c_str());
  // A default of another type is thrown as an error here, whereas valueOf treats a type mismatch
  // as a miss.
  if (a->type != t) {
    std::string has = narrow(DynamicDataAttribute::typeName(a->type));
    std::string asked = narrow(DynamicDataAttribute::typeName(t));
    VELK_THROW(0, "Default attribute '%s:%s' has the wrong type (S:%s, I:%s)!", dn.c_str(), n.c_str(),
               has.c_str(), asked.c_str());
  }
  // Marks the attribute in the defaults tree itself as used.
  a->defaultTaken = 1;
  return a;
}

// ---- DynamicDataObject: reading values ----

DynamicDataAttribute* DynamicDataObject::valueOf(const Velk::cwstring& name, AttributeType t) {
  // Only the first attribute of that name is examined, so an earlier same-named attribute of
  // another type hides a later one of the requested type.
  DynamicDataAttribute* a = getAttribute(name, 0);
  return a != nullptr && a->type == t ? a : nullptr;
}

Velk::cwstring DynamicDataObject::reportPath(const Velk::cwstring& name) const {
  // A root reports the bare name; any other object reports its own name and the attribute name,
  // not its full path.
  if (parent_ == nullptr) return name;
  Velk::cwstring path(entryRDN_);
  path.append("\\");
  path.append(name);
  return path;
}

void DynamicDataObject::mapData(const Velk::cwstring& name, ::CUINT4& out, ::CUINT4 defaultValue,
                                CBOOL useDefault) {
  DynamicDataAttribute* a = valueOf(name, AttributeType::CUINT4);
  // A missing attribute and one of the wrong type both count as absent.
  if (a == nullptr && !useDefault) {
    std::string n = narrow(name), dn = narrow(entryDN_);
    VELK_THROW(0, "Value DWORD:'%s' in '%s' not found!", n.c_str(), dn.c_str());
  }
  // For example, an absent Port with default 80 gives out 80, logged as DEFAULT:80 (0x50).
  out = a != nullptr ? a->uintValue : defaultValue;
  if (log_ != nullptr) {
    std::string path = narrow(reportPath(name));
    VELK_LOGF(log_, 5, "'%s' = %s%u (0x%X)", path.c_str(), a != nullptr ? "" : "DEFAULT:", out, out);
  }
}

void DynamicDataObject::mapData(const Velk::cwstring& name, ::CUINT4& out, ::CUINT4 defaultValue) {
  mapData(name, out, defaultValue, 1);
}

// No default is given, so an absent value throws.
void DynamicDataObject::mapData(const Velk::cwstring& name, ::CUINT4& out) { mapData(name, out, 0, 0); }

void DynamicDataObject::mapDataFromDefaults(const Velk::cwstring& name, ::CUINT4& out) {
  ::CUINT4 fallback = 0;
  // The defaults tree is consulted only when the object lacks the value, and its own errors (no
  // defaults tree, no matching entry, wrong type) are thrown then. Passing useDefault afterwards
  // makes the log mark a taken default as DEFAULT.
  if (valueOf(name, AttributeType::CUINT4) == nullptr)
    fallback = getDefaultAttribute(name, AttributeType::CUINT4)->uintValue;
  mapData(name, out, fallback, 1);
}

void DynamicDataObject::mapData(const Velk::cwstring& name, Velk::cwstring& out,
                                const Velk::cwstring& defaultValue, CBOOL useDefault) {
  DynamicDataAttribute* a = valueOf(name, AttributeType::CWSTRING);
  if (a == nullptr && !useDefault) {
    std::string n = narrow(name), dn = narrow(entryDN_);
    VELK_THROW(0, "Value STRING:'%s' in '%s' not found!", n.c_str(), dn.c_str());
  }
  out = a != nullptr ? a->stringValue : defaultValue;
  if (log_ != nullptr) {
    std::string path = narrow(reportPath(name)), value = narrow(out);
    VELK_LOGF(log_, 5, "'%s' = %s'%s'", path.c_str(), a != nullptr ? "" : "DEFAULT:", value.c_str());
  }
}

void DynamicDataObject::mapData(const Velk::cwstring& name, Velk::cwstring& out,
                                const Velk::cwstring& defaultValue) {
  mapData(name, out, defaultValue, 1);
}

void DynamicDataObject::mapData(const Velk::cwstring& name, Velk::cwstring& out) {
  mapData(name, out, Velk::cwstring(), 0);
}

void DynamicDataObject::mapDataFromDefaults(const Velk::cwstring& name, Velk::cwstring& out) {
  Velk::cwstring fallback;
  // As with numbers, the defaults tree is consulted only when the string is absent.
  if (valueOf(name, AttributeType::CWSTRING) == nullptr)
    fallback = getDefaultAttribute(name, AttributeType::CWSTRING)->stringValue;
  mapData(name, out, fallback, 1);
}

void DynamicDataObject::mapData(const Velk::cwstring& name, std::vector<Velk::cwstring>& out,
                                const std::vector<Velk::cwstring>& defaultValue, CBOOL useDefault,
                                const char* separators) {
  DynamicDataAttribute* a = valueOf(name, AttributeType::CWSTRING_VECTOR);
  DynamicDataAttribute* text = nullptr;
  // A string attribute of the same name is used only when the list attribute is missing and
  // separators is non-empty.
  if (a == nullptr && separators != nullptr && *separators != '\0')
    text = valueOf(name, AttributeType::CWSTRING);
  if (a == nullptr && text == nullptr && !useDefault) {
    std::string n = narrow(name), dn = narrow(entryDN_);
    VELK_THROW(0, "Value Multi-String:'%s' in '%s' not found!", n.c_str(), dn.c_str());
  }
  if (a != nullptr) {
    out = a->vectorValue;
  } else if (text != nullptr) {
    // The split runs on a copy, so the stored attribute stays unchanged.
    Velk::cwstring copy(text->stringValue);
    out = copy.tokenize(separators);
  } else {
    out = defaultValue;
  }
  if (log_ != nullptr) {
    std::string path = narrow(reportPath(name)), items = quotedList(out);
    // A value split from a string is not marked as a default.
    bool fromDefault = a == nullptr && text == nullptr;
    VELK_LOGF(log_, 5, "'%s' = %s[%u]%s", path.c_str(), fromDefault ? "DEFAULT:" : "", (unsigned)out.size(),
              items.c_str());
  }
}

void DynamicDataObject::mapData(const Velk::cwstring& name, std::vector<Velk::cwstring>& out,
                                const std::vector<Velk::cwstring>& defaultValue, const char* separators) {
  mapData(name, out, defaultValue, 1, separators);
}

void DynamicDataObject::mapData(const Velk::cwstring& name, std::vector<Velk::cwstring>& out,
                                const char* separators) {
  mapData(name, out, std::vector<Velk::cwstring>(), 0, separators);
}

void DynamicDataObject::mapDataFromDefaults(const Velk::cwstring& name, std::vector<Velk::cwstring>& out) {
  std::vector<Velk::cwstring> fallback;
  // Only a list attribute counts as present here, and nullptr separators turns splitting off, so a
  // same-named string attribute neither prevents the defaults lookup nor supplies the value.
  if (valueOf(name, AttributeType::CWSTRING_VECTOR) == nullptr)
    fallback = getDefaultAttribute(name, AttributeType::CWSTRING_VECTOR)->vectorValue;
  mapData(name, out, fallback, 1, nullptr);
}

// ---- DynamicDataObject: hash and dump ----

Velk::ByteBuffer DynamicDataObject::getHash() {
  Velk::ByteBuffer all;
  Velk::ByteWriter w(all);
  // Only values are serialized, in attribute order; names, types and children are not included.
  // Strings and list items are written as little-endian units without terminators, so a string ab
  // and a list of a and b give the same bytes. Numbers are written as 4 little-endian bytes.
  for (auto& a : attributes_) {
    switch (a->type) {
      case AttributeType::CWSTRING:
        w.unitsLE(a->stringValue);
        break;
      case AttributeType::CWSTRING_VECTOR:
        for (const Velk::cwstring& item : a->vectorValue) w.unitsLE(item);
        break;
      case AttributeType::BYTEBUFFER:
        w.bytes(a->bufferValue);
        break;
      case AttributeType::CUINT4:
        w.u32le(a->uintValue);
        break;
      case AttributeType::UNDEFINED:
        break;
    }
  }
  Velk::ByteBuffer hash;
  // With no value bytes the digest is not run, and the zero-filled buffer is returned.
  unsigned char* out = hash.extend(Velk::DynToken::TOKEN_DIGEST_SIZE);  // zeros
  if (!all.isEmpty()) Velk::DynToken::DynToken::digest(all.data(), all.size(), out);
  return hash;
}

void DynamicDataObject::dump(Velk::Log::LogDispatcher* log, CUINT4* context, CBOOL withPrevious) {
  // Without a log nothing is written, neither for this object nor for its subtree.
  if (log == nullptr) return;
  std::string dn = narrow(entryDN_), rdn = narrow(entryRDN_);
  log->logf(context, __FILE__, __LINE__, __PRETTY_FUNCTION__, 5,
            "EntryDN: '%s', EntryRDN: '%s', entries: %d, childs: %d, subChildsFetched: %s", dn.c_str(),
            rdn.c_str(), (int)attributes_.size(), (int)children_.size(),
            subChildsFetched_ ? "True" : "False");
  for (auto& a : attributes_) {
    std::string n = narrow(a->name), t = narrow(DynamicDataAttribute::typeName(a->type));
    // Every attribute other than a number is printed through its string fields, whatever its type.
    std::string value = narrow(a->stringValue), previous = narrow(a->previousStringValue);
    bool number = a->type == AttributeType::CUINT4;
    // Previous values are printed only when withPrevious is set.
    if (withPrevious && number) {
      log->logf(context, __FILE__, __LINE__, __PRETTY_FUNCTION__, 5,
                "Attribute name: '%s', value: '%u', oldVlaue: '%u', type: '%s'", n.c_str(), a->uintValue,
                a->previousUintValue, t.c_str());
    } else if (withPrevious) {
      log->logf(context, __FILE__, __LINE__, __PRETTY_FUNCTION__, 5,
                "Attribute name: '%s', value: '%s', oldVlaue: '%s', type: '%s'", n.c_str(), value.c_str(),
                previous.c_str(), t.c_str());
    } else if (number) {
      log->logf(context, __FILE__, __LINE__, __PRETTY_FUNCTION__, 5,
                "Attribute name: '%s', value: '%u', type: '%s'", n.c_str(), a->uintValue, t.c_str());
    } else {
      log->logf(context, __FILE__, __LINE__, __PRETTY_FUNCTION__, 5,
                "Attribute name: '%s', value: '%s', type: '%s'", n.c_str(), value.c_str(), t.c_str());
    }
  }
  // Children are dumped after this object's own attributes, depth first.
  for (auto& c : children_) c->dump(log, context, withPrevious);
}

void DynamicDataObject::dumpList(const std::vector<DynamicDataObject*>& objects,
                                 Velk::Log::LogDispatcher* log, CUINT4* context, CBOOL withPrevious) {
  // Objects are dumped in the order given, each followed by its own subtree.
  for (DynamicDataObject* o : objects) o->dump(log, context, withPrevious);
}

}  // namespace Data
}  // namespace Velk
