// nv_sqlite_codec_api.cpp - the codec interface's usual entry points over the page codec.
#include "nv_sqlite_codec.h"

extern "C" int sqlite3_key(sqlite3* db, const void* key, int keyLength)
{
    return NV_SqliteKeyV2(db, "main", key, keyLength);
}

extern "C" int sqlite3_rekey(sqlite3* db, const void* key, int keyLength)
{
    return NV_SqliteRekeyV2(db, "main", key, keyLength);
}

extern "C" void sqlite3CodecGetKey(sqlite3*, int, void** key, int* keyLength)
{
    if (key) *key = nullptr;
    if (keyLength) *keyLength = -1;
}

extern "C" void sqlite3_activate_see(const char*)
{
}
