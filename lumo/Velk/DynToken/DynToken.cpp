/*
 * Turns a token, a map of typed elements keyed by id, into a wire form and back, carries it over a
 * socket and writes it to a log. The wire form is a fixed-size header (magic, token id, body
 * length, SHA-1 digest of the body) followed by one record per element in ascending id order.
 * Setters check the address, encode the value into bytes and store it under the id; getters check
 * the token id, presence and type, then decode those bytes. Serializing and deserializing hold the
 * token's mutex. Receiving checks the peer's announced length before reading the body, then parses
 * it, keeping a large value inside the received buffer instead of copying it.
 */
#include "Velk/DynToken/DynToken.h"

#include <openssl/sha.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "Velk/ByteCodec.h"
#include "Velk/DynToken/SyncTokenIDs.h"
#include "Velk/Exception.h"
#include "Velk/Log/LogDispatcher.h"
#include "Velk/Net/Socket.h"
#include "Velk/Time/TTLTimer.h"

namespace Velk {
namespace DynToken {

namespace {

// Length code of a record by the value's size, and the width of its length field.
CUINT4 lengthCode(CUINT4 size) { return size <= 0xFF ? 0 : size <= 0xFFFF ? 1 : 2; }
// A record is a 2-byte word holding the id and this code, a type byte, then the length field. A
// 300-byte value gets code 1 and a 2-byte field; code 3, which lengthCode never produces, means no
// length field and an empty value.
CUINT4 lengthFieldWidth(CUINT4 code) { return code == 0 ? 1 : code == 1 ? 2 : code == 2 ? 4 : 0; }

// The byte count before a vector item: 4 bytes, so an item must stay below 4 GiB.
void checkItemSize(uint64_t size) {
  // Callers add up the sizes in 64 bits and call this before narrowing the total to CUINT4.
  if (size > 0xFFFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
}

// Calls f(item, count) for each item of a vector value: a 4-byte count, then that many bytes.
// Items are read while more than 4 bytes remain, so 1 to 4 trailing bytes are ignored.
template <class F>
void forEachItem(const ByteBuffer& value, F&& f) {
  ByteReader reader(value);
  while (reader.remaining() > 4) {
    CUINT4 count = reader.u32be();
    // Example: bytes 00 00 00 06, six item bytes, then three more bytes. This yields one 6-byte
    // item; the loop stops because only three bytes remain.
    const unsigned char* item = reader.view(count);
    f(item, count);
  }
}

// Index of the first zero unit among n little-endian units at bytes, or n. Group lists are long,
// so the search takes eight units at a time where the processor offers it.
CUINT4 firstZeroUnit(const unsigned char* bytes, CUINT4 n) {
  CUINT4 i = 0;
#ifdef __SSE2__
  // _mm_cmpeq_epi16 sets both bytes of every zero unit to 0xFF, so movemask gives two bits per
  // unit. If unit 3 is zero, bits 6 and 7 are set, ctz is 6 and 6 / 2 = 3. The unaligned load
  // accepts any address.
  const __m128i zero = _mm_setzero_si128();
  for (; n - i >= 8; i += 8) {
    __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
    int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(units, zero));
    if (mask != 0) return i + static_cast<CUINT4>(__builtin_ctz(mask)) / 2;
  }
#endif
  while (i < n && peekU16LE(bytes + 2 * i) != 0) ++i;
  return i;
}

// The dump's texts are cut at 1023 characters.
void formatLine(char (&out)[1024], const char* format, ...) VELK_PRINTF(2, 3);
void formatLine(char (&out)[1024], const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf truncates to the buffer and still ends it with a zero byte.
  std::vsnprintf(out, sizeof out, format, args);
  va_end(args);
}

// Elements the dump never shows: the passwords of the user data message.
bool isSecret(CUINT4 tokenID, CUINT4 id) { return tokenID == TOKEN_USER && (id == 4 || id == 5 || id == 14); }

}  // namespace

// Layout: 4 magic bytes, the token id big-endian at offset 4, the body length big-endian at offset
// 8, then the digest. sendParts and recvParts read the length straight from offset 8.
void TokenHeader::encode(unsigned char out[TOKEN_HEADER_SIZE]) const {
  std::memcpy(out, magic, 4);
  pokeU32BE(out + 4, tokenID);
  pokeU32BE(out + 8, bodyLength);
  std::memcpy(out + 12, digest, TOKEN_DIGEST_SIZE);
}

void TokenHeader::decode(const unsigned char in[TOKEN_HEADER_SIZE]) {
  ByteReader reader(in, TOKEN_HEADER_SIZE);
  reader.bytes(magic, 4);
  tokenID = reader.u32be();
  bodyLength = reader.u32be();
  reader.bytes(digest, TOKEN_DIGEST_SIZE);
}

// The elements start empty. The mutex kind given here is the one copies and assignments reproduce.
DynToken::DynToken(CUINT4 id) : elements(), mutex(0x80000400), tokenID(id) {}

// The copy gets its own mutex of the same kind; only the elements and the token id are copied.
DynToken::DynToken(const DynToken& other)
    : elements(other.elements), mutex(other.mutex.kind()), tokenID(other.tokenID) {}

DynToken::DynToken(DynToken&& other) noexcept
    : elements(std::move(other.elements)), mutex(other.mutex.kind()), tokenID(other.tokenID) {}

DynToken& DynToken::operator=(const DynToken& other) {
  if (this != &other) elements = other.elements;
  // The existing mutex is rebuilt only when the kinds differ, so assigning between tokens of the
  // same kind keeps it.
  if (mutex.kind() != other.mutex.kind()) {
    mutex.destroy();
    mutex.init(other.mutex.kind());
  }
  tokenID = other.tokenID;
  return *this;
}

DynToken::~DynToken() {}

// Looks at the id alone; the token id and type of an address play no part here.
CBOOL DynToken::exists(CUINT4 id) const { return elements.count(id) != 0; }

CBOOL DynToken::hasType(DynElementID address) const {
  // An address of another token never matches, even when an element with that id exists.
  if (address.tokenID != tokenID) return 0;
  auto it = elements.find(address.id);
  return it != elements.end() && it->second.type == address.type;
}

CUINT4 DynToken::getType(CUINT4 id) const {
  auto it = elements.find(id);
  if (it == elements.end()) VELK_THROW(ERR_TOKEN_MISSING, "%s", "");
  return it->second.type;
}

void DynToken::remove(DynElementID address) {
  // A foreign address or an unknown id is quietly ignored.
  if (address.tokenID == tokenID) elements.erase(address.id);
}

CBOOL DynToken::isValidClientType(DynElementID address) const {
  // The element is mandatory, so an absent or non-CUINT4 element throws instead of returning
  // false. Values 1 to 5 are accepted.
  CUINT4 type = getUINT4(address, 1);
  return type >= 1 && type <= 5;
}

// ---- setters

void DynToken::checkAddress(DynElementID address, CUINT4 type) const {
  // An address must name this token and the setter's own type before anything is stored.
  if (address.tokenID != tokenID) VELK_THROW(ERR_TOKEN_ADDRESS, "%s", "");
  if (address.type != type) VELK_THROW(ERR_TOKEN_TYPE, "%s", "");
  // A record keeps 14 bits of the id; higher bits would spoil its length code.
  if (address.id > MAX_ELEMENT_ID)
    VELK_THROW(ERR_TOKEN_ADDRESS, "element id %u does not fit the 14 bits of a record", address.id);
}

void DynToken::store(CUINT4 id, CUINT4 type, ByteBuffer&& value) {
  // operator[] creates the element or reuses it, so setting an existing id replaces its value and
  // also its type.
  DynElement& element = elements[id];
  element.id = id;
  element.type = static_cast<uint8_t>(type);
  element.value = std::move(value);
}

void DynToken::setUINT4(DynElementID address, CUINT4 number) {
  checkAddress(address, TYPE_CUINT4);
  ByteBuffer value;
  // Numbers are stored as 4 bytes, big-endian.
  ByteWriter(value).u32be(number);
  store(address.id, TYPE_CUINT4, std::move(value));
}

void DynToken::setWString(DynElementID address, const cwstring& text) {
  checkAddress(address, TYPE_WSTRING);
  ByteBuffer value;
  // Text is stored as its 16-bit units, little-endian, with no terminator; getWString reads back
  // size/2 units.
  ByteWriter(value).unitsLE(text);
  store(address.id, TYPE_WSTRING, std::move(value));
}

void DynToken::setWStringVector(DynElementID address, const std::vector<cwstring>& items) {
  checkAddress(address, TYPE_WSTRING_VECTOR);
  uint64_t total = 0;
  // Each item costs a 4-byte count plus its units and a zero unit. For "ab": 4 + 3 * 2 = 10 bytes,
  // and its count field holds 6.
  for (const cwstring& item : items) total += 4 + (uint64_t(item.length()) + 1) * 2;
  checkItemSize(total);
  // Group lists run to thousands of items: take the room once and fill it.
  ByteBuffer value;
  // extendUnset leaves the bytes unset; the loop below writes every one of them, so p ends exactly
  // at the end of the value.
  unsigned char* p = value.extendUnset(static_cast<CUINT4>(total));
  for (const cwstring& item : items) {
    pokeU32BE(p, (item.length() + 1) * 2);
    pokeUnitsLE(p + 4, item.w_str(), item.length());
    pokeU16LE(p + 4 + 2 * item.length(), 0);
    p += 4 + (item.length() + 1) * 2;
  }
  store(address.id, TYPE_WSTRING_VECTOR, std::move(value));
}

void DynToken::setDynToken(DynElementID address, const DynToken& token) {
  checkAddress(address, TYPE_DYNTOKEN);
  ByteBuffer value;
  // The value is the nested token's whole wire form, header included, so getDynToken can check its
  // digest.
  token.appendWireForm(value);
  store(address.id, TYPE_DYNTOKEN, std::move(value));
}

void DynToken::setDynTokenVector(DynElementID address, const std::vector<DynToken>& tokens) {
  checkAddress(address, TYPE_DYNTOKEN_VECTOR);
  ByteBuffer value;
  for (const DynToken& token : tokens) {
    // The position is kept as an offset, not a pointer, because appendWireForm may move the buffer
    // while it grows.
    CUINT4 countAt = value.size();
    ByteWriter(value).u32be(0);
    token.appendWireForm(value);
    ByteWriter patch(value);
    patch.seek(countAt);
    // The placeholder becomes the number of bytes appended after it. A nested form of 40 header
    // and 10 body bytes gets the count 50.
    patch.u32be(value.size() - countAt - 4);
  }
  store(address.id, TYPE_DYNTOKEN_VECTOR, std::move(value));
}

void DynToken::setByteBuffer(DynElementID address, const ByteBuffer& bytes) {
  checkAddress(address, TYPE_BYTEBUFFER);
  store(address.id, TYPE_BYTEBUFFER, ByteBuffer(bytes));
}

void DynToken::setByteBufferVector(DynElementID address, const std::vector<ByteBuffer>& items) {
  checkAddress(address, TYPE_BYTEBUFFER_VECTOR);
  uint64_t total = 0;
  for (const ByteBuffer& item : items) total += 4 + uint64_t(item.size());
  checkItemSize(total);
  ByteBuffer value;
  value.reserve(static_cast<CUINT4>(total));
  ByteWriter writer(value);
  // Each item is a 4-byte big-endian count followed by the bytes as they are, matching what
  // forEachItem reads.
  for (const ByteBuffer& item : items) writer.u32be(item.size()).bytes(item);
  store(address.id, TYPE_BYTEBUFFER_VECTOR, std::move(value));
}

// ---- getters

const DynElement* DynToken::findElement(DynElementID address, CUINT4 type, CBOOL mandatory) const {
  if (address.tokenID != tokenID) VELK_THROW(ERR_TOKEN_ADDRESS, "%s", "");
  auto it = elements.find(address.id);
  if (it == elements.end()) {
    // An absent element is an error only when mandatory. A present element of the wrong type
    // throws either way.
    if (mandatory) VELK_THROW(ERR_TOKEN_MISSING, "%s", "");
    return nullptr;
  }
  if (it->second.type != type) VELK_THROW(ERR_TOKEN_TYPE, "%s", "");
  return &it->second;
}

const DynElement& DynToken::element(DynElementID address, CUINT4 type) const {
  // Being mandatory, the lookup either throws or finds the element, so the dereference always has
  // a target.
  return *findElement(address, type, 1);
}

CUINT4 DynToken::getUINT4(DynElementID address, CBOOL mandatory) const {
  const DynElement* e = findElement(address, TYPE_CUINT4, mandatory);
  // An absent optional element reads as 0, the same as a stored 0.
  if (e == nullptr) return 0;
  // A value shorter than 4 bytes throws 0x10002; bytes after the fourth are ignored.
  return ByteReader(e->value).u32be();
}

cwstring DynToken::getWString(DynElementID address, CBOOL mandatory) const {
  const DynElement* e = findElement(address, TYPE_WSTRING, mandatory);
  if (e == nullptr) return cwstring();
  return ByteReader(e->value).unitsLE(e->value.size() / 2);
}

std::vector<cwstring> DynToken::getWStringVector(DynElementID address, CBOOL mandatory) const {
  std::vector<cwstring> items;
  const DynElement* e = findElement(address, TYPE_WSTRING_VECTOR, mandatory);
  if (e == nullptr) return items;
  CUINT4 itemCount = 0;
  // The first pass only counts items, so the result vector is allocated once for long lists.
  forEachItem(e->value, [&](const unsigned char*, CUINT4) { ++itemCount; });
  items.reserve(itemCount);
  forEachItem(e->value, [&](const unsigned char* item, CUINT4 count) {
    // The text ends at the item's zero unit; an item without one ends at its last whole unit.
    CUINT4 units = firstZeroUnit(item, count / 2);
    peekUnitsLE(item, units, items.emplace_back().assignUnset(units));
  });
  return items;
}

DynToken DynToken::decodeNested(Span wire) {
  // decodeNested needs at least a header; the body may be empty.
  if (wire.size < TOKEN_HEADER_SIZE) VELK_THROW(ERR_RANGE, "%s", "");
  DynToken token(0);
  // No owner is passed, so every value is copied out of the enclosing element.
  token.deserializeSpans({wire.data, TOKEN_HEADER_SIZE},
                         {wire.data + TOKEN_HEADER_SIZE, wire.size - TOKEN_HEADER_SIZE}, nullptr);
  return token;
}

DynToken DynToken::getDynToken(DynElementID address) const {
  const DynElement& e = element(address, TYPE_DYNTOKEN);
  return decodeNested({e.value.data(), e.value.size()});
}

std::vector<DynToken> DynToken::getDynTokenVector(DynElementID address) const {
  const DynElement& e = element(address, TYPE_DYNTOKEN_VECTOR);
  std::vector<DynToken> tokens;
  forEachItem(e.value, [&](const unsigned char* item, CUINT4 count) {
    // A short item throws a header error here before decodeNested would throw a range error.
    if (count < TOKEN_HEADER_SIZE) VELK_THROW(ERR_TOKEN_HEADER, "%s", "");
    tokens.push_back(decodeNested({item, count}));
  });
  return tokens;
}

ByteBuffer DynToken::getByteBuffer(DynElementID address) const {
  // The caller gets a copy; the element keeps its bytes.
  return element(address, TYPE_BYTEBUFFER).value;
}

std::vector<ByteBuffer> DynToken::getByteBufferVector(DynElementID address) const {
  const DynElement& e = element(address, TYPE_BYTEBUFFER_VECTOR);
  std::vector<ByteBuffer> items;
  // Each item is copied into its own buffer.
  forEachItem(e.value, [&](const unsigned char* item, CUINT4 count) { items.emplace_back(item, count); });
  return items;
}

// ---- wire form

CUINT4 DynToken::bodySize() const {
  // Summed in 64 bits. An element holding 300 bytes adds 3 + 2 + 300 = 305.
  uint64_t total = 0;
  for (const auto& [id, e] : elements)
    total += 3 + lengthFieldWidth(lengthCode(e.value.size())) + e.value.size();
  if (total > 0xFFFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
  return static_cast<CUINT4>(total);
}

namespace {

// Writes the records of the elements into out, which holds exactly their size.
void writeRecords(const std::map<CUINT4, DynElement>& elements, unsigned char* out) {
  for (const auto& [id, e] : elements) {
    CUINT4 size = e.value.size();
    CUINT4 code = lengthCode(size);
    // Setters keep ids within 14 bits and the parser masks them to 14 bits, so the length code
    // fills only the two top bits.
    pokeU16BE(out, static_cast<UINT2>(id | (code << 14)));
    out[2] = e.type;
    if (code == 0) {
      out[3] = static_cast<unsigned char>(size);
    } else if (code == 1) {
      pokeU16BE(out + 3, static_cast<UINT2>(size));
    } else {
      pokeU32BE(out + 3, size);
    }
    out += 3 + lengthFieldWidth(code);
    // Empty values copy nothing, so data() of an empty buffer is never passed to memcpy.
    if (size != 0) std::memcpy(out, e.value.data(), size);
    out += size;
  }
}

}  // namespace

void DynToken::appendWireForm(ByteBuffer& out) const {
  // The lock keeps the elements stable between measuring the body and writing it.
  Threading::MutexLock lock(mutex);
  try {
    CUINT4 body = bodySize();
    // The buffer's size must stay within 32 bits after the header and body are added.
    if (uint64_t(out.size()) + TOKEN_HEADER_SIZE + body > 0xFFFFFFFFu) VELK_THROW(ERR_NO_STORAGE, "%s", "");
    // Space is taken once. The header bytes are filled last, because they need the digest of the
    // finished body.
    unsigned char* header = out.extendUnset(TOKEN_HEADER_SIZE + body);
    writeRecords(elements, header + TOKEN_HEADER_SIZE);
    TokenHeader h;
    h.tokenID = tokenID;
    h.bodyLength = body;
    digest(header + TOKEN_HEADER_SIZE, body, h.digest);
    h.encode(header);
  } catch (const Exception& e) {
    // Errors are thrown again under the same code, without the inner message.
    VELK_THROW(e.code(), "%s", "");
  }
}

void DynToken::serialize(ByteBuffer& header, ByteBuffer& body) const {
  Threading::MutexLock lock(mutex);
  try {
    // Both buffers are cleared, so they end up holding only this token.
    header.clear();
    body.clear();
    CUINT4 size = bodySize();
    writeRecords(elements, body.extendUnset(size));
    TokenHeader h;
    h.tokenID = tokenID;
    h.bodyLength = size;
    digest(body.data(), size, h.digest);
    h.encode(header.extendUnset(TOKEN_HEADER_SIZE));
  } catch (const Exception& e) {
    VELK_THROW(e.code(), "%s", "");
  }
}

ByteBuffer DynToken::serialize() const {
  // Header and body together, as decodeNested and deserialize(const ByteBuffer&) expect them.
  ByteBuffer all;
  appendWireForm(all);
  return all;
}

void DynToken::deserializeSpans(Span header, Span body, ByteBuffer* owner) {
  Threading::MutexLock lock(mutex);
  try {
    // Elements are dropped before any check. A failure part way through leaves the records read so
    // far, and the token id if it was already set.
    elements.clear();
    if (header.size != TOKEN_HEADER_SIZE) VELK_THROW(ERR_TOKEN_HEADER, "%s", "");
    TokenHeader h;
    h.decode(header.data);
    // The announced length must fit both the span given and MAX_BODY_LENGTH.
    if (h.bodyLength > body.size || h.bodyLength > MAX_BODY_LENGTH) VELK_THROW(ERR_TOKEN_BODY, "%s", "");
    // The digest covers every byte of the body buffer, not only the announced length.
    unsigned char actual[TOKEN_DIGEST_SIZE];
    digest(body.data, body.size, actual);
    if (std::memcmp(actual, h.digest, TOKEN_DIGEST_SIZE) != 0) VELK_THROW(ERR_TOKEN_BODY, "%s", "");
    // A zero token id is refused only after the digest has matched.
    if (h.tokenID == 0) VELK_THROW(ERR_TOKEN_HEADER, "%s", "");
    tokenID = h.tokenID;

    // Records are read up to the end of the body span.
    ByteReader reader(body.data, body.size);
    while (!reader.atEnd()) {
      UINT2 word = reader.u16be();
      uint8_t type = reader.u8();
      CUINT4 code = word >> 14;
      CUINT4 id = word & MAX_ELEMENT_ID;
      // Example: bytes 40 05, type 02, then 01 2C give code 1, id 5, type 2 and length 300.
      CUINT4 length = code == 0 ? reader.u8() : code == 1 ? reader.u16be() : code == 2 ? reader.u32be() : 0;
      const unsigned char* value = reader.view(length);
      // Of several records with one id the first counts.
      auto [it, fresh] = elements.try_emplace(id, id, type);
      if (!fresh) continue;
      // Only the rvalue forms pass an owner, and at most one element takes it, since owner is
      // cleared afterwards. In a 1000-byte buffer, a 600-byte value qualifies.
      if (owner != nullptr && length > owner->size() / 2) {
        // This value is most of the bytes (a nested token, a long group list): keep it where it
        // lies. The records after it are still read from the same block, now the element's.
        CUINT4 at = static_cast<CUINT4>(value - owner->data());
        it->second.value = std::move(*owner);
        it->second.value.keepRange(at, length);
        owner = nullptr;
      } else {
        it->second.value.assign(value, length);
      }
    }
  } catch (const Exception& e) {
    VELK_THROW(e.code(), "%s", "");
  }
}

void DynToken::deserialize(const ByteBuffer& header, const ByteBuffer& body) {
  // The const forms pass no owner, so every value is copied.
  deserializeSpans({header.data(), header.size()}, {body.data(), body.size()}, nullptr);
}

void DynToken::deserialize(const ByteBuffer& header, ByteBuffer&& body) {
  // The moved body may end up inside one element; the caller must not use it afterwards.
  deserializeSpans({header.data(), header.size()}, {body.data(), body.size()}, &body);
}

void DynToken::deserialize(const ByteBuffer& all) {
  // A buffer shorter than a header goes in whole as the header and fails its size check.
  CUINT4 headerSize = all.size() < TOKEN_HEADER_SIZE ? all.size() : TOKEN_HEADER_SIZE;
  deserializeSpans({all.data(), headerSize}, {all.data() + headerSize, all.size() - headerSize}, nullptr);
}

void DynToken::deserialize(ByteBuffer&& all) {
  // Same split as the const form, but the whole buffer may be kept by one large element.
  CUINT4 headerSize = all.size() < TOKEN_HEADER_SIZE ? all.size() : TOKEN_HEADER_SIZE;
  deserializeSpans({all.data(), headerSize}, {all.data() + headerSize, all.size() - headerSize}, &all);
}

// ---- transport

template <class TimeoutFor>
void DynToken::sendParts(Net::Socket* socket, TimeoutFor timeoutFor) const {
  ByteBuffer header;
  ByteBuffer body;
  serialize(header, body);
  // Bodies over the limit are refused here, matching the limit recvParts applies to what it reads.
  if (body.size() > MAX_BODY_LENGTH)
    VELK_THROW(ERR_TOKEN_BODY, "token body of %u bytes is larger than the limit of %u bytes", body.size(),
               MAX_BODY_LENGTH);
  // timeoutFor is asked once per write. With a TTLTimer, the body only gets whatever time the
  // header write left.
  int rc = socket->writeBytes(header, TOKEN_HEADER_SIZE, timeoutFor());
  if (rc != static_cast<int>(TOKEN_HEADER_SIZE)) VELK_THROW(0, "write header rc: %d", rc);
  // The length is read back from the encoded header, so it always equals body.size().
  int n = static_cast<int>(peekU32BE(header.data() + 8));
  rc = socket->writeBytes(body, n, timeoutFor());
  if (rc != n) VELK_THROW(0, "write token rc: %d", rc);
}

template <class TimeoutFor>
void DynToken::recvParts(Net::Socket* socket, TimeoutFor timeoutFor) {
  ByteBuffer header;
  int rc = socket->readBytes(header, TOKEN_HEADER_SIZE, timeoutFor());
  // Both the return code and the buffer size must equal a full header.
  if (rc != static_cast<int>(TOKEN_HEADER_SIZE) || header.size() != TOKEN_HEADER_SIZE)
    VELK_THROW(0, "read header rc: %d", rc);
  CUINT4 length = peekU32BE(header.data() + 8);
  // The length comes from the peer: refuse it before any storage is taken for the body.
  if (length > MAX_BODY_LENGTH)
    VELK_THROW(ERR_TOKEN_BODY, "token body of %u bytes announced, more than the limit of %u bytes", length,
               MAX_BODY_LENGTH);
  ByteBuffer body;
  // The body is read only after its length has passed the limit check.
  rc = socket->readBytes(body, static_cast<int>(length), timeoutFor());
  if (rc != static_cast<int>(length)) VELK_THROW(0, "read token rc: %d", rc);
  // The body is moved in, so a large value can stay in the received buffer.
  deserialize(header, std::move(body));
}

void DynToken::send(Net::Socket* socket, CUINT4 timeoutMs) const {
  sendParts(socket, [timeoutMs] { return timeoutMs; });
}

void DynToken::recv(Net::Socket* socket, CUINT4 timeoutMs) {
  recvParts(socket, [timeoutMs] { return timeoutMs; });
}

void DynToken::send(Net::Socket* socket, const Time::TTLTimer& budget) const {
  sendParts(socket, [&budget] { return budget.remaining(); });
}

void DynToken::recv(Net::Socket* socket, const Time::TTLTimer& budget) {
  recvParts(socket, [&budget] { return budget.remaining(); });
}

void DynToken::digest(const unsigned char* data, CUINT4 length, unsigned char out[TOKEN_DIGEST_SIZE]) {
  // SHA1 is given a valid pointer even for empty input, so an empty body has a defined digest.
  std::memset(out, 0, TOKEN_DIGEST_SIZE);
  static const unsigned char nothing = 0;
  SHA1(length == 0 ? &nothing : data, length, out);
}

// ---- dump

void DynToken::dump(DynToken* token, Log::LogDispatcher& log, CUINT4 depth) {
  // One space of indent per nesting level.
  const std::string indent(depth, ' ');
  log.logf(__FILE__, __LINE__, __PRETTY_FUNCTION__, 5, "%sdump TokenID: %d, length: %d", indent.c_str(),
           static_cast<int>(token->tokenID), static_cast<int>(token->getElementCount()));
  int i = 0;
  for (const auto& [id, e] : token->elements) {
    char prefix[1024];
    // Each line starts with the element's position in id order, its id, type and value length.
    formatLine(prefix, "%si: %2d, id: %3d, type: %2d, len: %4d ", indent.c_str(), i, static_cast<int>(id),
               static_cast<int>(e.type), static_cast<int>(e.value.size()));
    // The address carries the element's own type, so the typed getter below accepts it.
    DynElementID address(token->tokenID, e.type, id);
    char line[1024];
    switch (e.type) {
      case TYPE_CUINT4:
        formatLine(line, "%s->CUINT4:         %d", prefix, static_cast<int>(token->getUINT4(address, 1)));
        break;
      case TYPE_WSTRING: {
        cwstring text = token->getWString(address, 1);
        formatLine(line, "%s->WSTRING:        '%s'", prefix,
                   isSecret(token->tokenID, id) ? "(hidden)" : text.c_str());
        break;
      }
      case TYPE_WSTRING_VECTOR: {
        std::string joined;
        // Each item is followed by "; ", including the last.
        for (cwstring& item : token->getWStringVector(address, 1)) {
          joined += item.c_str();
          joined += "; ";
        }
        formatLine(line, "%s->WSTRING_VECTOR: '%s'", prefix, joined.c_str());
        break;
      }
      case TYPE_DYNTOKEN: {
        DynToken nested = token->getDynToken(address);
        // The nested token is logged one level deeper, before the line of the element that holds
        // it.
        dump(&nested, log, depth + 1);
        formatLine(line, "%s->DYNTOKEN", prefix);
        break;
      }
      case TYPE_DYNTOKEN_VECTOR:
        // Every nested token of the vector is logged before the element's own line.
        for (DynToken& nested : token->getDynTokenVector(address)) dump(&nested, log, depth + 1);
        formatLine(line, "%s->DYNTOKEN_VECTOR", prefix);
        break;
      case TYPE_BYTEBUFFER:
        // Byte buffers are named only; their contents are never logged.
        formatLine(line, "%s->BYTEBUFFER", prefix);
        break;
      case TYPE_BYTEBUFFER_VECTOR:
        formatLine(line, "%s->BYTEBUFFER_VECTOR", prefix);
        break;
      default:
        formatLine(line, "%s->UNKNOWN!!!!", prefix);
        break;
    }
    // The finished line is passed as an argument, so a '%' in logged text is not read as a format.
    log.logf(__FILE__, __LINE__, __PRETTY_FUNCTION__, 5, "%s", line);
    ++i;
  }
  log.logf(__FILE__, __LINE__, __PRETTY_FUNCTION__, 5, "%sdump TokenID: %d DONE", indent.c_str(),
           static_cast<int>(token->tokenID));
}

}  // namespace DynToken
}  // namespace Velk
