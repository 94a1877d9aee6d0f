// The protocol token: a message number (the token id) and a map of typed elements.
//
// On the wire a token is a 32-byte header (magic AA AA AA AA, token id, body length, SHA-1 of the
// body; numbers big-endian) followed by the body: one record per element in ascending element id,
// each a 16-bit word (element id in bits 0-13, length code in bits 14-15), the type byte, the value
// length in 1, 2 or 4 bytes (code 0, 1, 2; code 3 has no length field and an empty value) and the
// value bytes. Values are stored in this wire encoding: setters encode, getters decode on every
// read, serialize copies bytes.
//
// Failures throw Velk::Exception with an empty message unless noted: 0x20001 bad header, 0x20002
// bad body (short, oversized or wrong digest), 0x20003 element absent, 0x20004 wrong type, 0x20005
// address of another token id or an element id that does not fit 14 bits, 0x10002 a record or item
// that runs past its buffer, 0x10001 no storage.
//
// Only serialize and deserialize take the token's mutex. A token is filled by one thread before
// other threads read or send it; getters, copies and send only read it.
#pragma once

#include <map>
#include <vector>

#include "Velk/ByteBuffer.h"
#include "Velk/Threading/Thread.h"
#include "Velk/Types.h"
#include "Velk/cwstring.h"

namespace Velk {
namespace Log {
class LogDispatcher;
}
namespace Net {
class Socket;
}
namespace Time {
class TTLTimer;
}
namespace DynToken {

// Element type codes; the dump prints them by these names without the prefix.
enum ElementType : CUINT4 {
  TYPE_CUINT4 = 3,             // 4 bytes, big-endian
  TYPE_WSTRING = 4,            // code units, 2 bytes each, low byte first, no terminator
  TYPE_WSTRING_VECTOR = 5,     // per item: 4-byte count (units + 1) * 2, the units, one zero unit
  TYPE_DYNTOKEN = 6,           // a nested token's header and body
  TYPE_DYNTOKEN_VECTOR = 7,    // per item: 4-byte count 32 + body length, header, body
  TYPE_BYTEBUFFER = 8,         // the bytes
  TYPE_BYTEBUFFER_VECTOR = 9,  // per item: 4-byte count, the bytes
};

constexpr CUINT4 TOKEN_HEADER_SIZE = 32;
constexpr CUINT4 TOKEN_DIGEST_SIZE = 20;
// The wire keeps 14 bits of an element id.
constexpr CUINT4 MAX_ELEMENT_ID = 0x3FFF;
// Largest body a receiver accepts; no message of the system comes near it. A larger announced
// length is refused before any body byte is read or any storage is taken for it.
constexpr CUINT4 MAX_BODY_LENGTH = 16 * 1024 * 1024;

// The address of an element: the token id it belongs to, its type code and its element id.
struct DynElementID {
  DynElementID(CUINT4 tokenID, CUINT4 type, CUINT4 id) : tokenID(tokenID), type(type), id(id) {}
  CUINT4 tokenID;
  CUINT4 type;
  CUINT4 id;
};

// One stored element: its id, its type code and its value in wire encoding.
struct DynElement {
  DynElement() : id(0), type(0) {}
  DynElement(CUINT4 id, uint8_t type) : id(id), type(type) {}
  CUINT4 id;
  uint8_t type;
  Velk::ByteBuffer value;
};

// The 32-byte wire header.
struct TokenHeader {
  TokenHeader() : magic{0xAA, 0xAA, 0xAA, 0xAA}, tokenID(0), bodyLength(0), digest{} {}
  unsigned char magic[4];  // written by every sender; no receiver looks at it
  CUINT4 tokenID;
  CUINT4 bodyLength;
  unsigned char digest[TOKEN_DIGEST_SIZE];

  // The 32 wire bytes.
  void encode(unsigned char out[TOKEN_HEADER_SIZE]) const;
  // Reads the fields from 32 wire bytes.
  void decode(const unsigned char in[TOKEN_HEADER_SIZE]);
};

class DynToken {
 public:
  explicit DynToken(CUINT4 tokenID);
  DynToken(const DynToken& other);
  DynToken(DynToken&& other) noexcept;
  DynToken& operator=(const DynToken& other);
  ~DynToken();

  CUINT4 getTokenID() const { return tokenID; }
  // Changes the id only; the elements carry none of their own.
  void setTokenID(CUINT4 id) { tokenID = id; }
  CUINT4 getElementCount() const { return static_cast<CUINT4>(elements.size()); }
  CBOOL exists(CUINT4 id) const;
  // True when the address's token id is this token's and the element is stored with that type.
  CBOOL hasType(DynElementID address) const;
  // The stored type code; 0x20003 when absent.
  CUINT4 getType(CUINT4 id) const;
  // Removes the element when the address's token id is this token's; otherwise does nothing.
  void remove(DynElementID address);
  // The CUINT4 at the address (mandatory) is one of the client types 1 to 5.
  CBOOL isValidClientType(DynElementID address) const;

  // Setters: 0x20005 for another token id, 0x20004 when the address's type is not the setter's,
  // 0x20005 (with a message) for an element id above 0x3FFF; then any element with the id is
  // replaced.
  void setUINT4(DynElementID address, CUINT4 value);
  void setWString(DynElementID address, const Velk::cwstring& value);
  void setWStringVector(DynElementID address, const std::vector<Velk::cwstring>& value);
  void setDynToken(DynElementID address, const DynToken& value);
  void setDynTokenVector(DynElementID address, const std::vector<DynToken>& value);
  void setByteBuffer(DynElementID address, const Velk::ByteBuffer& value);
  void setByteBufferVector(DynElementID address, const std::vector<Velk::ByteBuffer>& value);

  // Getters: 0x20005 for another token id; 0x20003 when absent (the first three return 0, an
  // empty string or an empty vector instead when mandatory is 0); 0x20004 when the stored type is
  // not the getter's. Malformed values give 0x10002 (a CUINT4 shorter than 4 bytes, an item that
  // runs past the value) or the nested token's own deserialize failure.
  CUINT4 getUINT4(DynElementID address, CBOOL mandatory) const;
  Velk::cwstring getWString(DynElementID address, CBOOL mandatory) const;
  std::vector<Velk::cwstring> getWStringVector(DynElementID address, CBOOL mandatory) const;
  DynToken getDynToken(DynElementID address) const;
  std::vector<DynToken> getDynTokenVector(DynElementID address) const;
  Velk::ByteBuffer getByteBuffer(DynElementID address) const;
  std::vector<Velk::ByteBuffer> getByteBufferVector(DynElementID address) const;

  // Replaces both buffers with the wire form: the 32 header bytes and the records.
  void serialize(Velk::ByteBuffer& header, Velk::ByteBuffer& body) const;
  // Header followed by body in one buffer.
  Velk::ByteBuffer serialize() const;
  // Replaces the elements and id with those of the wire form. Checks, in this order: header not 32
  // bytes (0x20001); body shorter than announced or announced above MAX_BODY_LENGTH (0x20002);
  // SHA-1 of the whole body buffer differs from the header's (0x20002); token id 0 (0x20001); then
  // the records (0x10002 for one that runs past the body; of duplicate ids the first counts).
  // After a failure before the records the token is empty with its old id; after a failure in
  // the records it has the header's id and the elements before the faulty record.
  void deserialize(const Velk::ByteBuffer& header, const Velk::ByteBuffer& body);
  // As above, for a receiver that has no further use for the bytes: an element whose value is more
  // than half of body keeps it where it lies and takes over body's storage (body is then left
  // empty) instead of copying it. The result and every failure are those of the form above.
  void deserialize(const Velk::ByteBuffer& header, Velk::ByteBuffer&& body);
  // The first 32 bytes are the header, the rest the body; a shorter buffer fails with 0x20001.
  void deserialize(const Velk::ByteBuffer& all);
  // As above, taking over all's storage as the form with a movable body does.
  void deserialize(Velk::ByteBuffer&& all);

  // Writes header and body, each with the whole time-out. A short write throws code 0 "write
  // header rc: %d" or "write token rc: %d"; a body above MAX_BODY_LENGTH is refused (0x20002)
  // before anything is written; socket exceptions pass through unchanged.
  void send(Velk::Net::Socket* socket, CUINT4 timeoutMs) const;
  // Reads a header and its body, each with the whole time-out, and deserialises them. A short read
  // throws code 0 "read header rc: %d" or "read token rc: %d"; an announced length above
  // MAX_BODY_LENGTH is refused (0x20002) before the body is read.
  void recv(Velk::Net::Socket* socket, CUINT4 timeoutMs);
  // As above, but header and body together end by the budget's end: each waits only what is left
  // of it, so a peer that trickles its bytes cannot stretch the exchange to twice the budget.
  void send(Velk::Net::Socket* socket, const Velk::Time::TTLTimer& budget) const;
  void recv(Velk::Net::Socket* socket, const Velk::Time::TTLTimer& budget);

  // SHA-1 of the data into out (zero-filled first).
  static void digest(const unsigned char* data, CUINT4 length, unsigned char out[TOKEN_DIGEST_SIZE]);
  // Writes the token element by element at level 5, nested tokens indented one blank per depth.
  // Password elements of the user data message are shown as hidden.
  static void dump(DynToken* token, Velk::Log::LogDispatcher& log, CUINT4 depth);

 private:
  struct Span {
    const unsigned char* data;
    CUINT4 size;
  };
  const DynElement& element(DynElementID address, CUINT4 type) const;
  const DynElement* findElement(DynElementID address, CUINT4 type, CBOOL mandatory) const;
  // The setters' checks of an address, in their order.
  void checkAddress(DynElementID address, CUINT4 type) const;
  // Replaces any element with the id (whatever its type) by the encoded value.
  void store(CUINT4 id, CUINT4 type, Velk::ByteBuffer&& value);
  // Size of the body the elements make.
  CUINT4 bodySize() const;
  // Appends header and body (digest included) to out without building either separately.
  void appendWireForm(Velk::ByteBuffer& out) const;
  // owner, when given, is the buffer that holds the body's bytes and may be taken over.
  void deserializeSpans(Span header, Span body, Velk::ByteBuffer* owner);
  static DynToken decodeNested(Span wire);
  // send and recv with the time-out of each part from timeoutFor().
  template <class TimeoutFor>
  void sendParts(Velk::Net::Socket* socket, TimeoutFor timeoutFor) const;
  template <class TimeoutFor>
  void recvParts(Velk::Net::Socket* socket, TimeoutFor timeoutFor);

  std::map<CUINT4, DynElement> elements;
  mutable Velk::Threading::Mutex mutex;
  CUINT4 tokenID;
};

}  // namespace DynToken
}  // namespace Velk
