/*
 * Builds the element tables of messages 300 to 302, each a token of id 0 whose members address the
 * message's elements.
 */
#include "Velk/DynToken/LdrTokenIDs.h"

using namespace Velk::DynToken;

LdrAttributesRequestIDs::LdrAttributesRequestIDs()
    : DynToken(0),
      ldrVersion(TOKEN_LDR_ATTRIBUTES_REQUEST, TYPE_CUINT4, 1),
      timeBudget(TOKEN_LDR_ATTRIBUTES_REQUEST, TYPE_CUINT4, 2) {}

LdrAttributesResponseIDs::LdrAttributesResponseIDs()
    : DynToken(0),
      attributeNames(TOKEN_LDR_ATTRIBUTES_RESPONSE, TYPE_WSTRING_VECTOR, 1),
      groupTypes(TOKEN_LDR_ATTRIBUTES_RESPONSE, TYPE_CUINT4, 2) {}

// timeBudget is element 1 here but element 2 in message 300.
LdrSyncRequestIDs::LdrSyncRequestIDs()
    : DynToken(0),
      timeBudget(TOKEN_LDR_SYNC_REQUEST, TYPE_CUINT4, 1),
      attributeValues(TOKEN_LDR_SYNC_REQUEST, TYPE_WSTRING_VECTOR, 2) {}
