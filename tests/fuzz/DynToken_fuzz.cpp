// Token decoding on hostile bytes. The input is a wire token (header and body). It is decoded as it
// stands, and again with its header's length and digest made to match the body, so that the record
// parser and the getters see every body the fuzzer makes, not only those that pass SHA-1.
#include <cstdint>
#include <cstring>

#include "Velk/ByteBuffer.h"
#include "Velk/ByteCodec.h"
#include "Velk/DynToken/DynToken.h"
#include "Velk/DynToken/DynTokenHelper.h"
#include "Velk/Exception.h"
#include "Velk/Log/LogDispatcher.h"

using Velk::ByteBuffer;
using namespace Velk::DynToken;

namespace {

// Every getter on every element, and the same again on the tokens nested in them.
void readAll(const DynToken& token, int depth) {
  if (depth > 3) return;
  CUINT4 seen = 0;
  for (CUINT4 id = 0; id <= MAX_ELEMENT_ID && seen < token.getElementCount(); ++id) {
    if (!token.exists(id)) continue;
    ++seen;
    for (CUINT4 type = TYPE_CUINT4; type <= TYPE_BYTEBUFFER_VECTOR; ++type) {
      DynElementID a(token.getTokenID(), type, id);
      try {
        switch (type) {
          case TYPE_CUINT4:
            token.getUINT4(a, 1);
            break;
          case TYPE_WSTRING:
            token.getWString(a, 0);
            break;
          case TYPE_WSTRING_VECTOR:
            token.getWStringVector(a, 1);
            break;
          case TYPE_DYNTOKEN:
            readAll(token.getDynToken(a), depth + 1);
            break;
          case TYPE_DYNTOKEN_VECTOR:
            for (const DynToken& nested : token.getDynTokenVector(a)) readAll(nested, depth + 1);
            break;
          case TYPE_BYTEBUFFER:
            token.getByteBuffer(a);
            break;
          case TYPE_BYTEBUFFER_VECTOR:
            token.getByteBufferVector(a);
            break;
        }
      } catch (const Velk::Exception&) {
      }
    }
  }
}

void exercise(DynToken& token) {
  readAll(token, 0);

  // What was accepted encodes again and decodes to the same elements.
  ByteBuffer again = token.serialize();
  DynToken back(0);
  back.deserialize(again);
  if (back.getElementCount() != token.getElementCount() || back.serialize() != again) __builtin_trap();

  // The conversions take any message as user data.
  static user_Token* user = new user_Token;  // 1.3 MB, taken once
  DynToken asUser(token);
  asUser.setTokenID(2);
  try {
    DynTokenHelper::ConvertToUserToken(asUser, user, nullptr);
    if (user->storedGroupCount() > USER_MAX_GROUPS) __builtin_trap();
  } catch (const Velk::Exception&) {
  }
  try {
    DynTokenHelper::ConvertToUserTokenName(asUser, user, nullptr);
  } catch (const Velk::Exception&) {
  }

  Velk::Log::LogDispatcher log;  // no targets: the dump formats every line and drops it
  try {
    DynToken::dump(&token, log, 0);
  } catch (const Velk::Exception&) {
  }
}

void decode(const ByteBuffer& wire) {
  DynToken token(0);
  try {
    token.deserialize(wire);
  } catch (const Velk::Exception&) {
    if (token.getElementCount() == 0) return;  // refused before the records
  }
  exercise(token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  ByteBuffer wire(data, static_cast<CUINT4>(size));
  decode(wire);

  if (size >= TOKEN_HEADER_SIZE) {
    TokenHeader header;
    header.decode(data);
    header.bodyLength = static_cast<CUINT4>(size - TOKEN_HEADER_SIZE);
    DynToken::digest(data + TOKEN_HEADER_SIZE, header.bodyLength, header.digest);
    header.encode(wire.data());
    decode(wire);
  }
  return 0;
}
