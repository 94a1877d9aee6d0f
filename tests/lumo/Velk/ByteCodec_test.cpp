/*
 * Checks the byte codec: free peek/poke helpers that read and write 16- and 32-bit integers in
 * either byte order, a ByteReader that moves a cursor over a ByteBuffer, and a ByteWriter that
 * writes into the buffer it was given. The reader test walks one record field by field, then seeks
 * back and rereads the same bytes with other widths and byte orders. Any read past the end must
 * throw ERR_RANGE and leave the cursor where it was. The writer tests cover chained appends,
 * patching a length field once the rest is written, and fixed-width text fields that are refused
 * whole when they leave no room for a terminator.
 */
#include "Velk/ByteCodec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/VelkExpect.h"

using Velk::ByteBuffer;
using Velk::ByteReader;
using Velk::ByteWriter;
using Velk::cwstring;
using velktest::thrownCode;

namespace {

// Builds a ByteBuffer from a byte list so expected data can be written as literals; the size is
// narrowed to CUINT4.
ByteBuffer B(const std::vector<unsigned char>& v) { return ByteBuffer(v.data(), (CUINT4)v.size()); }

// Copies a buffer's bytes into a vector so gtest can compare and print them.
std::vector<unsigned char> V(const ByteBuffer& b) {
  return std::vector<unsigned char>(b.data(), b.data() + b.size());
}

// Exposes a cwstring as its 16-bit units, so texts holding units above 0xFF compare exactly.
std::vector<UINT2> unitsOf(const cwstring& s) {
  return std::vector<UINT2>(s.w_str(), s.w_str() + s.length());
}

}  // namespace

TEST(ByteCodec, PeekAndPokeByteOrders) {
  // Each case pairs a value with its big- and little-endian byte images; 0xFFFFFFFE also puts a
  // set high bit through the round trip.
  struct Case {
    CUINT4 value;
    std::vector<unsigned char> be, le;
  } u32[] = {{0x01020304, {1, 2, 3, 4}, {4, 3, 2, 1}},
             {0xFFFFFFFE, {0xFF, 0xFF, 0xFF, 0xFE}, {0xFE, 0xFF, 0xFF, 0xFF}}};
  for (auto& c : u32) {
    unsigned char b[4];
    Velk::pokeU32BE(b, c.value);
    EXPECT_EQ(std::vector<unsigned char>(b, b + 4), c.be);
    EXPECT_EQ(Velk::peekU32BE(b), c.value);
    Velk::pokeU32LE(b, c.value);
    EXPECT_EQ(std::vector<unsigned char>(b, b + 4), c.le);
    EXPECT_EQ(Velk::peekU32LE(b), c.value);
  }
  // The 16-bit helpers are checked by their first byte: 0xA1B2 stores 0xA1 first big-endian and
  // 0xB2 first little-endian.
  unsigned char b[2];
  Velk::pokeU16BE(b, 0xA1B2);
  EXPECT_EQ(b[0], 0xA1);
  EXPECT_EQ(Velk::peekU16BE(b), 0xA1B2);
  Velk::pokeU16LE(b, 0xA1B2);
  EXPECT_EQ(b[0], 0xB2);
  EXPECT_EQ(Velk::peekU16LE(b), 0xA1B2);
}

TEST(ByteCodec, ReaderWalksARecord) {
  // A token-like record: id word, type, one length byte, value; then little-endian fields and texts.
  ByteBuffer data =
      B({0x40, 0x05, 0x04, 0x02, 'h', 0, 0x78, 0x56, 0x34, 0x12, 0xCD, 0xAB, 'o', 'k', 0, 'x', 'y', 0, 0});
  ByteReader r(data);
  // The id word is read big-endian, so bytes 40 05 give 0x4005, unlike the little-endian fields
  // that follow.
  EXPECT_EQ(r.u16be(), 0x4005);
  EXPECT_EQ(r.u8(), 4);
  // The length byte is 2, a byte count, so halving it asks for one 16-bit unit: 'h' then 0.
  CUINT4 len = r.u8();
  EXPECT_EQ(unitsOf(r.unitsLE(len / 2)), std::vector<UINT2>{'h'});
  EXPECT_EQ(r.u32le(), 0x12345678u);
  EXPECT_EQ(r.u16le(), 0xABCD);
  // textZ stops at the zero after 'ok' and consumes it; fixedText(4) then takes 'x','y',0,0, trims
  // at the first zero and lands exactly on the end.
  EXPECT_EQ(r.textZ(), "ok");
  EXPECT_EQ(r.fixedText(4), "xy");
  EXPECT_TRUE(r.atEnd());

  // Offset 6 holds 78 56 34 12; read big-endian it gives 0x78563412, so a value depends only on
  // the call used to read it.
  r.seek(6);
  EXPECT_EQ(r.u32be(), 0x78563412u);
  EXPECT_EQ(V(r.bytes(2)), (std::vector<unsigned char>{0xCD, 0xAB}));
  unsigned char two[2];
  r.bytes(two, 2);
  EXPECT_EQ(two[1], 'k');
  // After the reads above the cursor is at 14, the zero after 'ok'; view(1) returns it and
  // advances to 15, and skip(2) then moves to 17, leaving 2 of the 19 bytes.
  EXPECT_EQ(r.view(1)[0], 0);
  r.skip(2);
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_EQ(r.position(), 17u);
}

TEST(ByteCodec, ReadsPastTheEndThrowAndKeepThePosition) {
  const ByteBuffer data = B({1, 2, 3});
  // After one u8 only two bytes remain, and each read asks for more. The wrapping cases guard the
  // arithmetic: 1 + 0xFFFFFFFF wraps to 0, and 0x80000001 units are 0x100000002 bytes, which wraps
  // to exactly the 2 bytes left, so a wrapped check would wrongly pass.
  std::vector<std::pair<const char*, std::function<void(ByteReader&)>>> reads = {
      {"u32be", [](ByteReader& r) { r.u32be(); }},
      {"u32le", [](ByteReader& r) { r.u32le(); }},
      {"bytes", [](ByteReader& r) { r.bytes(3); }},
      {"bytes to memory",
       [](ByteReader& r) {
         unsigned char b[3];
         r.bytes(b, 3);
       }},
      {"view", [](ByteReader& r) { r.view(3); }},
      {"skip", [](ByteReader& r) { r.skip(3); }},
      {"skip wrapping", [](ByteReader& r) { r.skip(0xFFFFFFFF); }},
      {"seek", [](ByteReader& r) { r.seek(4); }},
      {"text without zero", [](ByteReader& r) { r.textZ(); }},
      {"fixed text", [](ByteReader& r) { r.fixedText(3); }},
      {"units", [](ByteReader& r) { r.unitsLE(2); }},
      {"units whose byte count wraps", [](ByteReader& r) { r.unitsLE(0x80000001); }},
      {"fixed units", [](ByteReader& r) { r.fixedUnitsLE(2); }},
  };
  for (auto& [name, read] : reads) {
    ByteReader r(data);
    // Moving to 1 first lets the test tell a cursor left in place from one reset to 0.
    r.u8();
    EXPECT_EQ(thrownCode([&] { read(r); }), Velk::ERR_RANGE) << name;
    EXPECT_EQ(r.position(), 1u) << name;
  }
  // At the exact end, reading one byte or a terminated text fails, while zero-length reads succeed
  // and return empty.
  ByteReader end(data);
  end.seek(3);
  EXPECT_EQ(thrownCode([&] { end.u8(); }), Velk::ERR_RANGE);
  EXPECT_EQ(thrownCode([&] { end.textZ(); }), Velk::ERR_RANGE);
  EXPECT_EQ(end.fixedText(0), "");
  EXPECT_TRUE(end.bytes(0).isEmpty());
  // A null data pointer with a nonzero length gives an empty reader.
  ByteReader none(nullptr, 5);
  EXPECT_EQ(none.size(), 0u) << "no bytes, no size";
}

TEST(ByteCodec, WriterAppendsAndPatches) {
  ByteBuffer out = B({0xEE});
  ByteWriter w(out);
  EXPECT_EQ(w.position(), 1u) << "a writer starts at the end";
  // Each call returns the writer so fields chain; the leading u32be(0) reserves four bytes at
  // offset 1 for a length filled in later.
  w.u32be(0).u8(7).u16be(0x0102).u16le(0x0102).u32le(0x0A0B0C0D).bytes(B({9, 9})).zeros(2).textZ("hi");
  // The length field in front is filled in once the rest is known.
  w.seek(1);
  // The buffer is now 1+4+1+2+2+4+2+2+3 = 21 bytes, so 21 - 5 (the leading byte and the length
  // field) is 16, the count of bytes after the field.
  w.u32be(out.size() - 5);
  // Without seekEnd the next write would overwrite byte 5 instead of appending after the data.
  w.seekEnd();
  w.u8(0xFF);
  EXPECT_EQ(V(out), (std::vector<unsigned char>{0xEE, 0,    0,    0, 16, 7, 1, 2,   2,   1, 0x0D,
                                                0x0C, 0x0B, 0x0A, 9, 9,  0, 0, 'h', 'i', 0, 0xFF}));

  // The source points into out itself, which this append grows; the new tail must still read
  // 0,0,0,16.
  w.bytes(out.data() + 1, 4);
  EXPECT_EQ(V(out.substr(out.size() - 4)), (std::vector<unsigned char>{0, 0, 0, 16})) << "its own bytes";
  // Seeking one byte past the current size is refused.
  EXPECT_EQ(thrownCode([&] { w.seek(out.size() + 1); }), Velk::ERR_RANGE);
}

TEST(ByteCodec, FixedFieldsAndUnitsRoundTrip) {
  ByteBuffer image;
  image.extend(40);  // a zero-filled image with fields at fixed offsets
  ByteWriter w(image);
  // Units above 0xFF check that each 16-bit unit is stored whole, low byte first.
  const UINT2 unitsWithHigh[] = {'J', 0xFFE9, 0x0141};
  cwstring text(unitsWithHigh, 3);
  w.seek(4);
  // From offset 4: 8 bytes of text, 4 units (8 bytes) holding three units and a zero, then 'o','k'
  // without a terminator, ending at 24 of 40.
  w.fixedText("abc", 8).fixedUnitsLE(text, 4).unitsLE(cwstring("ok"));
  EXPECT_EQ(image.size(), 40u) << "writing inside the image does not grow it";

  ByteReader r(image);
  r.seek(4);
  EXPECT_EQ(r.fixedText(8), "abc");
  // The field holds three units and the fourth, zero, ends the text.
  EXPECT_EQ(unitsOf(r.fixedUnitsLE(4)), unitsOf(text));
  EXPECT_EQ(unitsOf(r.unitsLE(2)), (std::vector<UINT2>{'o', 'k'}));
  EXPECT_EQ(r.position(), 4u + 8 + 8 + 4);
  // Bytes from 24 were never written and are still zero from extend.
  EXPECT_EQ(unitsOf(r.unitsLE(2)), std::vector<UINT2>{}) << "a first zero unit gives the empty string";

  // A field whose text fills it without a terminator reads whole.
  const ByteBuffer fields = B({'a', 'b', 'c', 0x41, 0x00, 0x42, 0x00});
  ByteReader full(fields);
  EXPECT_EQ(full.fixedText(3), "abc");
  EXPECT_EQ(unitsOf(full.fixedUnitsLE(2)), (std::vector<UINT2>{'A', 'B'}));

  // Texts that leave no room for their terminator are refused whole, never cut.
  ByteBuffer before(image);
  // 'abcdefgh' is exactly 8 bytes and 'abcd' exactly 4 units, so no terminator fits; writing
  // refuses what reading accepts, and neither the image nor the cursor may change.
  w.seek(4);
  EXPECT_EQ(thrownCode([&] { w.fixedText("abcdefgh", 8); }), Velk::ERR_RANGE);
  EXPECT_EQ(thrownCode([&] { w.fixedUnitsLE(cwstring("abcd"), 4); }), Velk::ERR_RANGE);
  EXPECT_EQ(image, before);
  EXPECT_EQ(w.position(), 4u);
}
