/*
 * Tests pin DynToken's wire format and behaviour: a 32-byte header (marker, token id, body length,
 * digest) followed by a body of records, each an id word whose top two bits pick the width of the
 * length field, then a type byte, the length and the value. Small helpers build bytes from hex,
 * forge headers whose announced length or digest disagrees with the body, and address elements.
 * The groups cover encoding, the order of deserialize's checks, element getters and setters, send
 * and recv over an in-memory socket with a shared time budget, and the log dump.
 */
#include "Velk/DynToken/DynToken.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Velk/ByteCodec.h"
#include "Velk/DynToken/DynTokenHelper.h"
#include "Velk/Log/Log.h"
#include "Velk/Log/LogDispatcher.h"
#include "Velk/Log/LogRecord.h"
#include "Velk/Time/TTLTimer.h"
#include "tests/support/VelkExpect.h"
#include "tests/support/net/MemorySocket.h"

using Velk::ByteBuffer;
using Velk::cwstring;
using namespace Velk::DynToken;

namespace {

// Hex of the digest field the header carries for a body of no bytes; the golden headers below end
// with it.
const char* const kSha1OfNothing = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// Bytes from hex digits; blanks are ignored.
ByteBuffer hex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  ByteBuffer out;
  // Pairs are read only while two digits remain, so a trailing odd digit is ignored; a pair that
  // is not hex makes std::stoul throw.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    unsigned char b = static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16));
    out.append(&b, 1);
  }
  return out;
}

// Lowercase, two digits per byte with no blanks, so comparing toHex strings shows the differing
// bytes in a failure message.
std::string toHex(const ByteBuffer& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (CUINT4 i = 0; i < b.size(); ++i) {
    out += digits[b.data()[i] >> 4];
    out += digits[b.data()[i] & 15];
  }
  return out;
}

std::string narrow(cwstring s) { return std::string(s.c_str(), s.length()); }

// n copies of one byte, used for values long enough to need a wider length field.
ByteBuffer filled(CUINT4 n, unsigned char byte) {
  ByteBuffer b;
  std::memset(b.extend(n), byte, n);
  return b;
}

// The wire header for a body, with the body's true digest unless one is given.
ByteBuffer headerFor(CUINT4 tokenID, CUINT4 bodyLength, const ByteBuffer& digestOf) {
  TokenHeader h;
  h.tokenID = tokenID;
  h.bodyLength = bodyLength;
  // The announced length and the digest are set independently, so a test can announce more or
  // fewer bytes than it passes, or hash other bytes than the body.
  DynToken::digest(digestOf.data(), digestOf.size(), h.digest);
  ByteBuffer out;
  h.encode(out.extend(TOKEN_HEADER_SIZE));
  return out;
}

ByteBuffer bodyOf(const DynToken& t) {
  ByteBuffer header, body;
  // serialize replaces whatever the two buffers held, as the empty-token test shows, so fresh
  // locals are enough.
  t.serialize(header, body);
  return body;
}

// Arguments come in the order type, id, token id, while DynElementID takes the token id first;
// token id 7 matches the tokens most tests build.
DynElementID at(CUINT4 type, CUINT4 id, CUINT4 tokenID = 7) { return DynElementID(tokenID, type, id); }

// ---- encoding

TEST(DynTokenWire, GoldenRecordPerElementType) {
  DynToken empty5(5);
  // An empty nested token serialized: four marker bytes, token id 5, body length 0, then the
  // digest of no bytes, 32 bytes in all, which is why the nested records below carry length 0x20.
  const std::string emptyHeader5 = "aaaaaaaa 00000005 00000000" + std::string(kSha1OfNothing);
  // Each record reads: id word (two bytes, big-endian), type byte, one-byte length, value. CUINT4
  // 258 becomes 00000102; a WSTRING stores two bytes per unit, low byte first, with no terminating
  // unit, so "ab" is 4 bytes and the empty text has length 0.
  struct {
    const char* name;
    void (*set)(DynToken&, const DynToken&);
    std::string record;
  } cases[] = {
      {"CUINT4", [](DynToken& t, const DynToken&) { t.setUINT4(at(TYPE_CUINT4, 4), 258); },
       "0004 03 04 00000102"},
      {"WSTRING", [](DynToken& t, const DynToken&) { t.setWString(at(TYPE_WSTRING, 2), cwstring("ab")); },
       "0002 04 04 61006200"},
      {"empty WSTRING", [](DynToken& t, const DynToken&) { t.setWString(at(TYPE_WSTRING, 2), cwstring()); },
       "0002 04 00"},
      {"WSTRING_VECTOR",
       [](DynToken& t, const DynToken&) {
         // Each item is a four-byte byte count followed by its units and a zero unit: "ab" takes 6
         // bytes and the empty text 2, so 4+6+4+2 gives the record length 0x10.
         t.setWStringVector(at(TYPE_WSTRING_VECTOR, 5), {cwstring("ab"), cwstring()});
       },
       "0005 05 10 00000006 6100 6200 0000 00000002 0000"},
      {"empty WSTRING_VECTOR",
       [](DynToken& t, const DynToken&) { t.setWStringVector(at(TYPE_WSTRING_VECTOR, 5), {}); },
       "0005 05 00"},
      {"DYNTOKEN", [](DynToken& t, const DynToken& n) { t.setDynToken(at(TYPE_DYNTOKEN, 6), n); },
       "0006 06 20" + emptyHeader5},
      {"DYNTOKEN_VECTOR",
       [](DynToken& t, const DynToken& n) {
         // Each token item is a four-byte length and then the token's full serialization: 2 × (4 +
         // 32) = 72 = 0x48.
         t.setDynTokenVector(at(TYPE_DYNTOKEN_VECTOR, 7), {n, n});
       },
       "0007 07 48 00000020" + emptyHeader5 + "00000020" + emptyHeader5},
      {"BYTEBUFFER",
       [](DynToken& t, const DynToken&) { t.setByteBuffer(at(TYPE_BYTEBUFFER, 8), hex("010203")); },
       "0008 08 03 010203"},
      {"BYTEBUFFER_VECTOR",
       [](DynToken& t, const DynToken&) {
         // Buffer items are length-prefixed like token items, and the empty item still writes its
         // four-byte zero length: 4+1+4 = 9.
         t.setByteBufferVector(at(TYPE_BYTEBUFFER_VECTOR, 9), {hex("01"), ByteBuffer()});
       },
       "0009 09 09 00000001 01 00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DynToken t(7);
    c.set(t, empty5);
    // Passing the expected text through hex and toHex strips its blanks, so only the bytes are
    // compared.
    EXPECT_EQ(toHex(hex(c.record)), toHex(bodyOf(t)));
  }
}

TEST(DynTokenWire, LengthCodeFollowsValueSize) {
  // The top two bits of the id word choose the length field: 0 one byte, 1 two bytes, 2 four
  // bytes. A value of 0x100 bytes no longer fits one byte, so id 1 becomes 0x4001; with id 0x3FFF
  // and the four-byte form the word is 0x8000 | 0x3FFF = 0xBFFF.
  struct {
    CUINT4 size;
    CUINT4 id;
    std::string head;
  } cases[] = {
      {0xFF, 1, "0001 08 ff"},
      {0x100, 1, "4001 08 0100"},
      {0xFFFF, 0x3FFF, "7fff 08 ffff"},
      {0x10000, 1, "8001 08 00010000"},
      {0x10000, 0x3FFF, "bfff 08 00010000"},
  };
  for (const auto& c : cases) {
    DynToken t(7);
    t.setByteBuffer(at(TYPE_BYTEBUFFER, c.id), filled(c.size, 0x5A));
    ByteBuffer body = bodyOf(t);
    ByteBuffer head = hex(c.head);
    // Only the record's head is compared; the rest of the body must be exactly the value's bytes.
    ASSERT_EQ(head.size() + c.size, body.size()) << c.size;
    EXPECT_EQ(toHex(head), toHex(body.substr(0, head.size()))) << c.size;

    DynToken back(1);
    // Decoding the same bytes shows each length width reads back to the value that was written.
    back.deserialize(t.serialize());
    EXPECT_TRUE(back.getByteBuffer(at(TYPE_BYTEBUFFER, c.id)) == filled(c.size, 0x5A)) << c.size;
  }
}

TEST(DynTokenWire, EmptyTokenIsAHeaderWithTheDigestOfNothing) {
  DynToken t(1);
  ByteBuffer header, body;
  // Both buffers start non-empty to show that serialize overwrites them instead of appending.
  header.append(hex("ff"));
  body.append(hex("ff"));
  t.serialize(header, body);
  EXPECT_EQ("aaaaaaaa0000000100000000" + std::string(kSha1OfNothing), toHex(header));
  EXPECT_EQ(0u, body.size());
  EXPECT_EQ(toHex(header), toHex(t.serialize()));

  DynToken back(9);
  back.deserialize(header, body);
  // The id comes from the header and replaces the 9 the token was built with.
  EXPECT_EQ(1u, back.getTokenID());
  EXPECT_EQ(0u, back.getElementCount());
}

TEST(DynTokenWire, RoundTripKeepsEveryTypeInIdOrder) {
  DynToken inner(2);
  inner.setWString(at(TYPE_WSTRING, 3, 2), cwstring("bob"));
  DynToken t(1);
  // Set out of order: the body holds ascending ids whatever the order of the setters.
  t.setByteBufferVector(at(TYPE_BYTEBUFFER_VECTOR, 9, 1), {hex("0102"), hex("03")});
  t.setUINT4(at(TYPE_CUINT4, 1, 1), 0xFFFFFFFE);
  t.setDynTokenVector(at(TYPE_DYNTOKEN_VECTOR, 7, 1), {inner, DynToken(4)});
  t.setWString(at(TYPE_WSTRING, 2, 1), cwstring("x\xE9y"));
  t.setWStringVector(at(TYPE_WSTRING_VECTOR, 5, 1), {cwstring("g1"), cwstring(), cwstring("g3")});
  t.setDynToken(at(TYPE_DYNTOKEN, 6, 1), inner);
  t.setByteBuffer(at(TYPE_BYTEBUFFER, 8, 1), hex("00ff"));

  ByteBuffer body = bodyOf(t);
  // The first two body bytes are element 1's id word, though element 9 was set first.
  EXPECT_EQ(0x00, body.data()[0]);
  EXPECT_EQ(0x01, body.data()[1]) << "first record is element 1";

  DynToken b(0);
  b.deserialize(t.serialize());
  EXPECT_EQ(1u, b.getTokenID());
  // All seven elements, one of each type, survive; a second getter argument of 1 asks for an
  // element that must be present, as the access tests show.
  EXPECT_EQ(7u, b.getElementCount());
  EXPECT_EQ(0xFFFFFFFEu, b.getUINT4(at(TYPE_CUINT4, 1, 1), 1));
  EXPECT_TRUE(cwstring("x\xE9y") == b.getWString(at(TYPE_WSTRING, 2, 1), 1));
  std::vector<cwstring> groups = b.getWStringVector(at(TYPE_WSTRING_VECTOR, 5, 1), 1);
  ASSERT_EQ(3u, groups.size());
  EXPECT_EQ("g1", narrow(groups[0]));
  EXPECT_EQ("", narrow(groups[1]));
  EXPECT_EQ("g3", narrow(groups[2]));
  DynToken n = b.getDynToken(at(TYPE_DYNTOKEN, 6, 1));
  EXPECT_EQ(2u, n.getTokenID());
  EXPECT_EQ("bob", narrow(n.getWString(at(TYPE_WSTRING, 3, 2), 1)));
  std::vector<DynToken> list = b.getDynTokenVector(at(TYPE_DYNTOKEN_VECTOR, 7, 1));
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(2u, list[0].getTokenID());
  EXPECT_EQ(4u, list[1].getTokenID());
  EXPECT_EQ(0u, list[1].getElementCount());
  EXPECT_TRUE(hex("00ff") == b.getByteBuffer(at(TYPE_BYTEBUFFER, 8, 1)));
  std::vector<ByteBuffer> bufs = b.getByteBufferVector(at(TYPE_BYTEBUFFER_VECTOR, 9, 1));
  ASSERT_EQ(2u, bufs.size());
  EXPECT_TRUE(hex("03") == bufs[1]);
  // Decoding and re-encoding yields identical bytes, so the body's layout depends only on the
  // elements, not on the order they were set.
  EXPECT_EQ(toHex(t.serialize()), toHex(b.serialize())) << "re-encoding gives the same bytes";
}

// ---- deserialize: the checks come in a fixed order and the first failure decides

TEST(DynTokenDeserialize, CheckOrder) {
  // One CUINT4 record: id 1, type 3, one-byte length 4, value 5, eight bytes in all. The cases
  // show header size is checked first, length and digest next, token id 0 after the digest, and
  // records last; the digest covers every passed body byte, not just the announced ones.
  const ByteBuffer body = hex("0001 03 04 00000005");
  const ByteBuffer wrongDigest = hex("00");
  ByteBuffer longer(body);
  longer.append(hex("00"));
  // A case's code is 0 when nothing is thrown, matching value_or(0) below.
  struct {
    const char* name;
    ByteBuffer header;
    ByteBuffer body;
    CUINT4 code;  // 0: accepted
  } cases[] = {
      {"good", headerFor(3, body.size(), body), body, 0},
      {"header of 31 bytes, even with a bad body", headerFor(3, 99, body).substr(0, 31), ByteBuffer(),
       0x20001},
      {"header of 33 bytes",
       [&] {
         ByteBuffer h = headerFor(3, body.size(), body);
         h.append(hex("00"));
         return h;
       }(),
       body, 0x20001},
      {"body shorter than announced", headerFor(3, body.size() + 1, body), body, 0x20002},
      {"announced length above the limit", headerFor(3, MAX_BODY_LENGTH + 1, body), body, 0x20002},
      {"wrong digest", headerFor(3, body.size(), wrongDigest), body, 0x20002},
      {"token id 0 with a wrong digest", headerFor(0, body.size(), wrongDigest), body, 0x20002},
      {"token id 0 with the right digest", headerFor(0, body.size(), body), body, 0x20001},
      {"longer body, digest over the announced bytes", headerFor(3, body.size(), body), longer, 0x20002},
      {"longer body, digest over all of it", headerFor(3, body.size(), longer), longer, 0x10002},
      {"any magic",
       [&] {
         ByteBuffer h = headerFor(3, body.size(), body);
         // Changing the first marker byte is still accepted: the marker is not compared.
         h[0] = 0x12;
         return h;
       }(),
       body, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DynToken t(42);
    // A preset element shows what a refused header clears: the elements go while the id stays.
    t.setUINT4(at(TYPE_CUINT4, 9, 42), 1);
    std::optional<CUINT4> code = velktest::thrownCode([&] { t.deserialize(c.header, c.body); });
    EXPECT_EQ(c.code, code.value_or(0));
    if (c.code == 0x20001 || c.code == 0x20002) {
      EXPECT_EQ(42u, t.getTokenID()) << "a refused header leaves the old id";
      EXPECT_EQ(0u, t.getElementCount()) << "and no elements";
    } else {
      // When the header passes, its id is set and records read before a fault stay, as in the case
      // with one stray byte after the record.
      EXPECT_EQ(3u, t.getTokenID());
      EXPECT_EQ(5u, t.getUINT4(at(TYPE_CUINT4, 1, 3), 1)) << "the record before any fault is kept";
    }
  }
}

TEST(DynTokenDeserialize, RecordsAsTheyCome) {
  // Each body is decoded under a matching header with token id 6; records are kept as they are
  // read, so a fault throws yet keeps the ones before it. The last two lengths lie close to the
  // 32-bit limit, where their sum with the read position does not fit in 32 bits; both still fail
  // instead of reading past the body.
  struct {
    const char* name;
    std::string body;
    CUINT4 code;
    std::vector<std::pair<CUINT4, std::string>> elements;  // id, type byte and value in hex
  } cases[] = {
      {"duplicate id: the first counts",
       "0001 08 01 aa  0001 08 01 bb  0002 08 00",
       0,
       {{1, "08aa"}, {2, "08"}}},
      {"length code 3: no length field, empty value", "c001 08  0002 08 01 cc", 0, {{1, "08"}, {2, "08cc"}}},
      {"unknown type kept as it is", "0001 77 02 abcd", 0, {{1, "77abcd"}}},
      {"two-byte length", "4003 08 0002 abcd", 0, {{3, "08abcd"}}},
      {"value cut short", "0001 08 01 aa  0002 08 05 0102", 0x10002, {{1, "08aa"}}},
      {"length field cut short", "0001 08 01 aa  8002 08 0000", 0x10002, {{1, "08aa"}}},
      {"type byte missing", "0001 08 01 aa  0002", 0x10002, {{1, "08aa"}}},
      {"half an id word", "0001 08 01 aa  00", 0x10002, {{1, "08aa"}}},
      {"length near 4 GiB", "8001 08 ffffffff 00", 0x10002, {}},
      {"length 0xfffffffc", "8001 08 fffffffc 00000000", 0x10002, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer body = hex(c.body);
    DynToken t(0);
    std::optional<CUINT4> code =
        velktest::thrownCode([&] { t.deserialize(headerFor(6, body.size(), body), body); });
    EXPECT_EQ(c.code, code.value_or(0));
    EXPECT_EQ(6u, t.getTokenID());
    ASSERT_EQ(c.elements.size(), t.getElementCount());
    // Each expected entry is a type byte then the value; only BYTEBUFFER values are read back, the
    // others are checked by type alone.
    for (const auto& [id, typeAndValue] : c.elements) {
      ByteBuffer expected = hex(typeAndValue);
      EXPECT_EQ(expected.data()[0], t.getType(id));
      if (expected.data()[0] == TYPE_BYTEBUFFER) {
        EXPECT_EQ(toHex(expected.substr(1)), toHex(t.getByteBuffer(at(TYPE_BYTEBUFFER, id, 6))));
      }
    }
  }
}

TEST(DynTokenDeserialize, WholeBufferShorterThanAHeader) {
  DynToken t(5);
  // Eight bytes, or none, cannot hold a header; the single-buffer form refuses both with the
  // header-size code and keeps the id at 5.
  EXPECT_VELK_CODE(t.deserialize(hex("aaaaaaaa 00000001")), 0x20001);
  EXPECT_VELK_CODE(t.deserialize(ByteBuffer()), 0x20001);
  EXPECT_EQ(5u, t.getTokenID());
}

// A receiver may hand its bytes over; the token must come out exactly as from a copy, whichever
// record the long value is, and must not depend on the handed-over buffer afterwards.
TEST(DynTokenDeserialize, HandedOverBytesDecodeAsCopiedOnes) {
  // Builds an id word, type and length from hex and appends n filler bytes; 0x0190 announces 400
  // bytes, which needs the two-byte length form, hence the word 0x4002.
  auto record = [](const char* head, CUINT4 n, unsigned char byte) {
    ByteBuffer r = hex(head);
    r.append(filled(n, byte));
    return r;
  };
  auto join = [](std::vector<ByteBuffer> parts) {
    ByteBuffer out;
    for (const ByteBuffer& p : parts) out.append(p);
    return out;
  };
  const ByteBuffer small1 = hex("0001 03 04 00000005");
  const ByteBuffer small3 = hex("0003 04 04 61006200");
  const ByteBuffer long2 = record("4002 08 0190", 400, 0x5a);
  DynToken nested(4);
  nested.setUINT4(at(TYPE_CUINT4, 3, 4), 0x10000);
  nested.setByteBuffer(at(TYPE_BYTEBUFFER, 8, 4), filled(300, 0x11));
  const ByteBuffer nestedWire = nested.serialize();
  DynToken outer(9);
  outer.setUINT4(at(TYPE_CUINT4, 1, 9), 5);
  outer.setDynToken(at(TYPE_DYNTOKEN, 6, 9), nested);

  struct {
    const char* name;
    ByteBuffer body;
    bool goodDigest;
  } cases[] = {
      {"long value first", join({long2, small3}), true},
      {"long value between short ones", join({small1, long2, small3}), true},
      {"long value last", join({small1, small3, long2}), true},
      {"nested token as the long value", bodyOf(outer), true},
      {"the long value's id again: the first counts", join({long2, record("4002 08 0190", 400, 0x77)}), true},
      {"no value fills half the body", join({record("4002 08 0100", 256, 1), record("4003 08 0100", 256, 2)}),
       true},
      {"a record cut short after the long value", join({small1, long2, hex("0004 08 05 0102")}), true},
      {"wrong digest", join({small1, long2}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the wrong-digest case the header hashes no bytes, so its header is refused in every form.
    ByteBuffer header = headerFor(9, c.body.size(), c.goodDigest ? c.body : ByteBuffer());
    ByteBuffer all(header);
    all.append(c.body);

    DynToken copied(1);
    // The copying overload gives the reference result each handed-over run must match.
    std::optional<CUINT4> copiedCode = velktest::thrownCode([&] { copied.deserialize(header, c.body); });

    // Both rvalue overloads are tried: the whole wire moved in as one buffer, and a copied header
    // with the body moved in.
    for (int wholeBuffer = 0; wholeBuffer < 2; ++wholeBuffer) {
      SCOPED_TRACE(wholeBuffer ? "header and body in one buffer" : "header and body apart");
      DynToken handed(1);
      std::optional<CUINT4> code;
      {
        ByteBuffer mine = wholeBuffer ? all : c.body;
        code = velktest::thrownCode([&] {
          if (wholeBuffer) {
            handed.deserialize(std::move(mine));
          } else {
            handed.deserialize(header, std::move(mine));
          }
        });
      }  // the handed-over buffer is gone before the token is read
      // Code, id and re-encoded body match the copy on every case, faults included.
      EXPECT_EQ(copiedCode, code);
      EXPECT_EQ(copied.getTokenID(), handed.getTokenID());
      EXPECT_EQ(toHex(bodyOf(copied)), toHex(bodyOf(handed)));
      // Only the nested-token case has element 6; its nested token must still re-encode to the
      // bytes it was built from after the moved buffer was destroyed.
      if (handed.exists(6)) {
        DynToken inner = handed.getDynToken(at(TYPE_DYNTOKEN, 6, 9));
        EXPECT_EQ(toHex(nestedWire), toHex(inner.serialize()));
      }
    }
  }
}

// ---- element access

TEST(DynTokenAccess, GetterChecksInOrder) {
  // Getters check the token id first, then presence, then the stored type against the getter's
  // own; the address's type is not compared. The CUINT4, WSTRING and WSTRING vector getters take a
  // second argument: with 0 an absent element yields 0 or an empty value, with 1 it throws; the
  // other getters throw on absence here.
  DynToken t(7);
  t.setUINT4(at(TYPE_CUINT4, 1), 9);
  t.setWString(at(TYPE_WSTRING, 2), cwstring("w"));

  // Another token id fails even when the element is absent.
  EXPECT_VELK_CODE(t.getUINT4(at(TYPE_CUINT4, 3, 8), 0), 0x20005);
  EXPECT_VELK_CODE(t.getUINT4(at(TYPE_CUINT4, 3), 1), 0x20003);
  EXPECT_VELK_CODE(t.getUINT4(at(TYPE_CUINT4, 2), 1), 0x20004);  // stored as WSTRING
  EXPECT_EQ(9u, t.getUINT4(at(TYPE_WSTRING, 1), 1)) << "the type inside the address is not looked at";

  EXPECT_EQ(0u, t.getUINT4(at(TYPE_CUINT4, 3), 0));
  EXPECT_TRUE(t.getWString(at(TYPE_WSTRING, 3), 0).isEmpty());
  EXPECT_TRUE(t.getWStringVector(at(TYPE_WSTRING_VECTOR, 3), 0).empty());
  EXPECT_VELK_CODE(t.getWString(at(TYPE_WSTRING, 1), 0), 0x20004);  // present but of another type
  EXPECT_VELK_CODE(t.getDynToken(at(TYPE_DYNTOKEN, 3)), 0x20003);
  EXPECT_VELK_CODE(t.getDynTokenVector(at(TYPE_DYNTOKEN_VECTOR, 3)), 0x20003);
  EXPECT_VELK_CODE(t.getByteBuffer(at(TYPE_BYTEBUFFER, 3)), 0x20003);
  EXPECT_VELK_CODE(t.getByteBufferVector(at(TYPE_BYTEBUFFER_VECTOR, 3)), 0x20003);

  // hasType compares token id, id and stored type and returns false on a mismatch, including
  // another token id, instead of throwing.
  EXPECT_TRUE(t.hasType(at(TYPE_CUINT4, 1)));
  EXPECT_FALSE(t.hasType(at(TYPE_WSTRING, 1)));
  EXPECT_FALSE(t.hasType(at(TYPE_CUINT4, 1, 8)));
  EXPECT_TRUE(t.exists(2));
  EXPECT_VELK_CODE(t.getType(3), 0x20003);
  t.remove(at(TYPE_CUINT4, 2, 8));
  EXPECT_TRUE(t.exists(2)) << "remove with another token id does nothing";
  t.remove(at(TYPE_CUINT4, 2));
  EXPECT_FALSE(t.exists(2)) << "remove does not compare the type";
}

TEST(DynTokenAccess, SetterChecksAndReplacement) {
  DynToken t(7);
  // Setters check the token id, that the address's type is the setter's own, and that the id is at
  // most 0x3FFF; each refused call adds no element.
  EXPECT_VELK_CODE(t.setUINT4(at(TYPE_CUINT4, 1, 8), 1), 0x20005);
  EXPECT_VELK_CODE(t.setUINT4(at(TYPE_WSTRING, 1), 1), 0x20004);
  EXPECT_VELK_CODE(t.setWString(at(TYPE_WSTRING, 0x4000), cwstring("x")), 0x20005);
  EXPECT_VELK_CODE(t.setByteBuffer(at(TYPE_BYTEBUFFER, 0xFFFFFFFF), ByteBuffer()), 0x20005);
  EXPECT_EQ(0u, t.getElementCount());

  // The same id set twice with different types leaves one element, of the last type.
  t.setWString(at(TYPE_WSTRING, 0x3FFF), cwstring("x"));
  t.setUINT4(at(TYPE_CUINT4, 0x3FFF), 3);
  EXPECT_EQ(1u, t.getElementCount());
  EXPECT_EQ(TYPE_CUINT4, t.getType(0x3FFF)) << "a setter replaces an element of another type";

  DynToken self(7);
  self.setUINT4(at(TYPE_CUINT4, 1), 1);
  // The stored nested token is a copy taken before element 2 is added, so it holds one element,
  // not itself.
  self.setDynToken(at(TYPE_DYNTOKEN, 2), self);
  EXPECT_EQ(1u, self.getDynToken(at(TYPE_DYNTOKEN, 2)).getElementCount()) << "nesting a token in itself";
}

TEST(DynTokenAccess, MalformedValuesStayInsideTheirBuffers) {
  ByteBuffer badNested = DynToken(3).serialize();
  // Byte 31 is the last header byte and lies in the digest (bytes 12 to 31), so flipping its low
  // bit makes the nested header fail its digest check.
  badNested[31] ^= 1;
  // Text getters drop an odd trailing byte and stop at the first zero unit; a CUINT4 of more than
  // four bytes is read from its first four, while fewer fail; item counts running past the value
  // fail; an empty last buffer item is not returned while an empty middle one is.
  struct {
    const char* name;
    CUINT4 type;
    ByteBuffer value;
    CUINT4 code;
    std::vector<std::string> items;  // narrow texts, or item hex for vectors of buffers
  } cases[] = {
      {"CUINT4 of 3 bytes", TYPE_CUINT4, hex("000001"), 0x10002, {}},
      {"CUINT4 of 5 bytes uses the first 4", TYPE_CUINT4, hex("0000010203"), 0, {"258"}},
      {"WSTRING of 5 bytes", TYPE_WSTRING, hex("6100620063"), 0, {"ab"}},
      {"WSTRING beginning with a zero unit", TYPE_WSTRING, hex("00006100"), 0, {""}},
      {"vector item without its zero unit", TYPE_WSTRING_VECTOR, hex("00000004 61006200"), 0, {"ab"}},
      {"vector item of an odd count",
       TYPE_WSTRING_VECTOR,
       hex("00000003 610062 00000002 0000"),
       0,
       {"a", ""}},
      {"vector item ends at its zero unit", TYPE_WSTRING_VECTOR, hex("00000006 6100 0000 6200"), 0, {"a"}},
      {"vector count runs past the value", TYPE_WSTRING_VECTOR, hex("00000008 61006200"), 0x10002, {}},
      {"vector count near 4 GiB", TYPE_WSTRING_VECTOR, hex("ffffffff 6100"), 0x10002, {}},
      {"stray bytes after the last item", TYPE_WSTRING_VECTOR, hex("00000004 61000000 01020304"), 0, {"a"}},
      {"empty last buffer item is not returned",
       TYPE_BYTEBUFFER_VECTOR,
       hex("00000001 aa 00000000"),
       0,
       {"aa"}},
      {"empty buffer item in the middle", TYPE_BYTEBUFFER_VECTOR, hex("00000000 00000001 bb"), 0, {"", "bb"}},
      {"DYNTOKEN shorter than a header", TYPE_DYNTOKEN, hex("aaaaaaaa"), 0x10002, {}},
      {"nested token with a wrong digest", TYPE_DYNTOKEN, badNested, 0x20002, {}},
      {"DYNTOKEN_VECTOR item of 31 bytes",
       TYPE_DYNTOKEN_VECTOR,
       [] {
         ByteBuffer v = hex("0000001f");
         v.append(DynToken(3).serialize().substr(0, 31));
         return v;
       }(),
       0x20001,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A peer's body carrying the raw value, read back through the getter of its type.
    ByteBuffer body;
    // 0x8001 is length code 2 (four-byte length) with id 1, so a value of any size fits one
    // record.
    Velk::ByteWriter(body)
        .u16be(0x8001)
        .u8(static_cast<uint8_t>(c.type))
        .u32be(c.value.size())
        .bytes(c.value);
    DynToken t(0);
    // The body is well formed, so this call does not throw; any fault comes from the getter inside
    // the lambda.
    t.deserialize(headerFor(5, body.size(), body), body);
    DynElementID a(5, c.type, 1);
    std::vector<std::string> got;
    std::optional<CUINT4> code = velktest::thrownCode([&] {
      switch (c.type) {
        case TYPE_CUINT4:
          got.push_back(std::to_string(t.getUINT4(a, 1)));
          break;
        case TYPE_WSTRING:
          got.push_back(narrow(t.getWString(a, 1)));
          break;
        case TYPE_WSTRING_VECTOR:
          for (const cwstring& s : t.getWStringVector(a, 1)) got.push_back(narrow(s));
          break;
        case TYPE_BYTEBUFFER_VECTOR:
          for (const ByteBuffer& b : t.getByteBufferVector(a)) got.push_back(toHex(b));
          break;
        case TYPE_DYNTOKEN:
          // A nested value too short for a header fails with the body-fault code, while a 31-byte
          // vector item gets the header-size code.
          t.getDynToken(a);
          break;
        case TYPE_DYNTOKEN_VECTOR:
          t.getDynTokenVector(a);
          break;
      }
    });
    EXPECT_EQ(c.code, code.value_or(0));
    if (c.code == 0) {
      EXPECT_EQ(c.items, got);
    }
  }
}

TEST(DynTokenAccess, CopiesAreIndependent) {
  DynToken a(7);
  a.setUINT4(at(TYPE_CUINT4, 1), 1);
  DynToken b(a);
  b.setUINT4(at(TYPE_CUINT4, 1), 2);
  DynToken c(9);
  // Assignment copies the elements and the token id too: c starts as 9 and reads 7 afterwards.
  c = a;
  a.setUINT4(at(TYPE_CUINT4, 1), 3);
  EXPECT_EQ(2u, b.getUINT4(at(TYPE_CUINT4, 1), 1));
  EXPECT_EQ(7u, c.getTokenID());
  EXPECT_EQ(1u, c.getUINT4(at(TYPE_CUINT4, 1), 1));
  DynToken& alias = c;
  // The alias turns this into a self-assignment.
  c = alias;
  EXPECT_EQ(1u, c.getUINT4(at(TYPE_CUINT4, 1), 1)) << "self-assignment keeps the elements";
}

TEST(DynTokenClientType, NamesAndValidity) {
  struct {
    CUINT4 value;
    bool valid;
    const char* name;
  } cases[] = {
      {0, false, "unknown (0)"}, {1, true, "Logon Client"},
      {2, true, "Web Client"},   {3, true, "Security Agent"},
      {4, true, "Tavrin Proxy"}, {5, true, "LDAP Directory Replicator"},
      {6, false, "unknown (6)"}, {0xFFFFFFFF, false, "unknown (-1)"},
  };
  // Values 1 to 5 are valid; 0, 6 and 0xFFFFFFFF are not, and an unknown value's name prints it as
  // a signed number, so 0xFFFFFFFF reads -1.
  for (const auto& c : cases) {
    DynToken t(1);
    t.setUINT4(at(TYPE_CUINT4, 1, 1), c.value);
    EXPECT_EQ(c.valid, t.isValidClientType(at(TYPE_CUINT4, 1, 1)) != 0) << c.value;
    EXPECT_EQ(c.name, narrow(DynTokenHelper::getClientTypeName(t, at(TYPE_CUINT4, 1, 1))));
  }
  DynToken none(1);
  // Without the element both calls throw the absent-element code instead of answering invalid.
  EXPECT_VELK_CODE(none.isValidClientType(at(TYPE_CUINT4, 1, 1)), 0x20003);
  EXPECT_VELK_CODE(DynTokenHelper::getClientTypeName(none, at(TYPE_CUINT4, 1, 1)), 0x20003);
}

// ---- send and recv

DynToken sample() {
  DynToken t(1);
  t.setUINT4(at(TYPE_CUINT4, 1, 1), 4);
  t.setWString(at(TYPE_WSTRING, 2, 1), cwstring("1.2.42.11 (2026-12-14)"));
  return t;
}

TEST(DynTokenTransport, SendThenReceive) {
  VelkTest::MemorySocket s;
  sample().send(&s, 100);
  sample().send(&s, 100);
  // Header and body go out in separate writes: 32 header bytes, then 56 of body, 8 for the CUINT4
  // record (id word, type, length, 4 value bytes) and 48 for the 22-unit text (4 + 44).
  EXPECT_EQ((std::vector<int>{32, 56, 32, 56}), s.writeRequests);
  // What was written is fed back as input for the two receives.
  s.feed(s.written);

  DynToken first(0), second(0);
  first.recv(&s, 100);
  second.recv(&s, 100);
  EXPECT_EQ(0u, s.unread()) << "each token takes exactly its own bytes";
  EXPECT_EQ(4u, second.getUINT4(at(TYPE_CUINT4, 1, 1), 1));
  EXPECT_EQ("1.2.42.11 (2026-12-14)", narrow(first.getWString(at(TYPE_WSTRING, 2, 1), 1)));

  // The empty token travels as a header and a read of 0 bytes.
  VelkTest::MemorySocket e;
  DynToken(3).send(&e, 100);
  e.feed(e.written);
  DynToken empty(0);
  empty.recv(&e, 100);
  // An empty body still costs a read call, of zero bytes.
  EXPECT_EQ((std::vector<int>{32, 0}), e.readRequests);
  EXPECT_EQ(3u, empty.getTokenID());
}

TEST(DynTokenTransport, ReceiveFailures) {
  const ByteBuffer wire = sample().serialize();
  ByteBuffer huge = headerFor(1, MAX_BODY_LENGTH + 1, ByteBuffer());
  ByteBuffer maxInt = headerFor(1, 0xFFFFFFFF, ByteBuffer());
  // As the cases use it, stallAfter is how many bytes the socket yields before it stops answering,
  // 0xFFFFFFFF meaning no stall; reads lists the sizes recv asked for.
  struct {
    const char* name;
    ByteBuffer input;
    CUINT4 stallAfter;
    CUINT4 code;
    std::string message;  // empty: not checked
    std::vector<int> reads;
  } cases[] = {
      {"nothing arrives", wire, 0, 0x30001, "", {32}},
      {"header cut short", wire, 20, 0, "read header rc: 20", {32}},
      {"body cut short", wire, 40, 0, "read token rc: 8", {32, 56}},
      {"body never comes", wire, 32, 0x30001, "", {32, 56}},
      {"body above the limit",
       huge,
       0xFFFFFFFF,
       0x20002,
       "token body of 16777217 bytes announced, more than the limit of 16777216 bytes",
       {32}},
      {"length that is no int", maxInt, 0xFFFFFFFF, 0x20002, "", {32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VelkTest::MemorySocket s;
    s.feed(c.input);
    s.stallAfter = c.stallAfter;
    DynToken t(0);
    // Every case must throw; a short read is reported with code 0 and the byte count in the
    // message, while a stall surfaces as the socket's time-out.
    try {
      t.recv(&s, 100);
      ADD_FAILURE() << "received";
    } catch (const Velk::Exception& e) {
      EXPECT_EQ(c.code, e.code());
      if (c.code == 0x30001) {
        EXPECT_TRUE(e.isTimeout()) << "the socket's time-out passes through unchanged";
      }
      if (!c.message.empty()) {
        EXPECT_EQ(c.message, velktest::messageOf(e));
      }
    }
    // Oversized announcements stop after the 32-byte header read, so the body is never requested.
    EXPECT_EQ(c.reads, s.readRequests);
  }
}

TEST(DynTokenTransport, SendFailures) {
  struct {
    const char* name;
    int writeLimit;
    bool timesOut;
    CUINT4 code;
    std::string message;
  } cases[] = {
      {"header moves short", 10, false, 0, "write header rc: 10"},
      {"body moves short", 32, false, 0, "write token rc: 32"},
      {"time-out", -1, true, 0x30001, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VelkTest::MemorySocket s;
    // writeLimit caps what one write moves: 10 stops the header, 32 lets the header through and
    // cuts the 56-byte body.
    s.writeLimit = c.writeLimit;
    s.writeTimesOut = c.timesOut;
    try {
      sample().send(&s, 100);
      ADD_FAILURE() << "sent";
    } catch (const Velk::Exception& e) {
      EXPECT_EQ(c.code, e.code());
      if (c.timesOut) {
        EXPECT_TRUE(e.isTimeout());
      }
      if (!c.message.empty()) {
        EXPECT_EQ(c.message, velktest::messageOf(e));
      }
    }
  }

  DynToken big(1);
  // A value of MAX_BODY_LENGTH bytes plus its record head (two-byte id word, type, four-byte
  // length) makes a body 7 bytes over the limit.
  big.setByteBuffer(at(TYPE_BYTEBUFFER, 1, 1), filled(MAX_BODY_LENGTH, 0));
  VelkTest::MemorySocket s;
  EXPECT_VELK_CODE(big.send(&s, 100), 0x20002);
  EXPECT_TRUE(s.writeRequests.empty()) << "a body no peer accepts is not sent";
}

TEST(DynTokenTransport, BudgetFormsShareOneBudgetOverBothParts) {
  // Each part waits only what the budget still holds: a peer that takes 60 ms per part cannot
  // stretch a 100 ms exchange to 100 ms per part. The budget runs on the real clock too, so on a
  // busy machine the header may find less than 100 ms left, even less than 60; the body then gets
  // nothing at all, never more.
  auto expectShared = [](const std::vector<CUINT4>& t) {
    // If the header's time-out was 100 and its call took 60, the body gets at most 40, so t[1] +
    // 60 <= 100; if the header already had under 60, the body gets 0 and 0 + 60 <= 60.
    ASSERT_EQ(2u, t.size());
    EXPECT_LE(t[0], 100u);
    EXPECT_LE(t[1] + 60, std::max<CUINT4>(t[0], 60)) << "the body waits what the header left";
  };
  VelkTest::MemorySocket out;
  out.msPerCall = 60;
  Velk::Time::TTLTimer sendBudget(100);
  // The TTLTimer overload hands each part only what remains of one 100 ms budget.
  sample().send(&out, sendBudget);
  expectShared(out.timeouts);

  VelkTest::MemorySocket in;
  in.feed(out.written);
  in.msPerCall = 60;
  Velk::Time::TTLTimer recvBudget(100);
  DynToken received(0);
  received.recv(&in, recvBudget);
  expectShared(in.timeouts);
  EXPECT_EQ(4u, received.getUINT4(at(TYPE_CUINT4, 1, 1), 1));

  // With the budget used up the second part gets no time at all (the socket then times out).
  VelkTest::MemorySocket late;
  // One 150 ms call uses up the whole 100 ms budget, so the second part's time-out is 0.
  late.msPerCall = 150;
  Velk::Time::TTLTimer lateBudget(100);
  sample().send(&late, lateBudget);
  ASSERT_EQ(2u, late.timeouts.size());
  EXPECT_EQ(0u, late.timeouts[1]);
}

// ---- dump

class RecordingLog : public Velk::Log::Log {
 public:
  // Keeps each record's narrowed text and level so the dump's lines can be compared exactly.
  void write(const Velk::Log::LogRecord& record) override {
    lines.push_back(narrow(record.text));
    levels.push_back(record.level);
  }
  std::vector<std::string> lines;
  std::vector<CUINT4> levels;
};

TEST(DynTokenDump, NestedTokensComeFirstAndPasswordsAreHidden) {
  DynToken user(2);
  user.setWString(at(TYPE_WSTRING, 3, 2), cwstring("bob"));
  user.setWString(at(TYPE_WSTRING, 4, 2), cwstring("s3cret"));
  user.setWStringVector(at(TYPE_WSTRING_VECTOR, 6, 2), {cwstring("a"), cwstring("b")});
  DynToken request(1);
  request.setUINT4(at(TYPE_CUINT4, 1, 1), 4);
  request.setDynToken(at(TYPE_DYNTOKEN, 6, 1), user);
  request.setByteBuffer(at(TYPE_BYTEBUFFER, 8, 1), hex("01"));

  RecordingLog target;
  Velk::Log::LogDispatcher log;
  log.addLog(&target);
  DynToken::dump(&request, log, 0);

  // Each element line gives index, id, type, stored length and, for some types, the value; a
  // nested token's own dump, indented one space, comes before its element line. The WSTRING with
  // id 4 prints '(hidden)' yet its length still shows 12 bytes for six units. The DYNTOKEN length
  // 78 is the 32-byte header plus records of 10, 16 and 20 bytes.
  const std::vector<std::string> expected = {
      "dump TokenID: 1, length: 3",
      "i:  0, id:   1, type:  3, len:    4 ->CUINT4:         4",
      " dump TokenID: 2, length: 3",
      " i:  0, id:   3, type:  4, len:    6 ->WSTRING:        'bob'",
      " i:  1, id:   4, type:  4, len:   12 ->WSTRING:        '(hidden)'",
      " i:  2, id:   6, type:  5, len:   16 ->WSTRING_VECTOR: 'a; b; '",
      " dump TokenID: 2 DONE",
      "i:  1, id:   6, type:  6, len:   78 ->DYNTOKEN",
      "i:  2, id:   8, type:  8, len:    1 ->BYTEBUFFER",
      "dump TokenID: 1 DONE",
  };
  EXPECT_EQ(expected, target.lines);
  // Every dump line is logged at level 5.
  for (CUINT4 level : target.levels) EXPECT_EQ(5u, level);
}

}  // namespace
