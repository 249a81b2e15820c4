// dll_mirante.h - the entry points that the conversation library (libDllMirante.so) exports and
// the console binds by name at run time (see dll_mirante.cpp for what each returns). Both sides
// include this header: the library defines these functions, the console types its function
// pointers from them, so a signature that differs fails to compile.
#pragma once

#include <cstdint>

#define DLLMIRANTE_EXPORT extern "C" __attribute__((visibility("default")))

DLLMIRANTE_EXPORT int32_t ConectaPipe(void);
DLLMIRANTE_EXPORT int32_t EnviaToken(void);
DLLMIRANTE_EXPORT int32_t EsperaToken(void);
DLLMIRANTE_EXPORT int32_t EnviaMensagem(int32_t codigo, const char* bytes, int32_t tamanho);
DLLMIRANTE_EXPORT int32_t RecebeMensagem(int32_t* codigo, char* buffer, int32_t capacidade);
DLLMIRANTE_EXPORT int32_t DesconectaPipe(void);
DLLMIRANTE_EXPORT void InterrompeConversa(void);
