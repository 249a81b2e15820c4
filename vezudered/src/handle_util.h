// handle_util.h - checked opaque handles.
//
// Libraries that hand a memory block to their callers as an opaque handle allocate it here, so
// that a handle can be checked before use and freed safely. Every live handle is kept in a
// process-wide registry; a check asks the registry and never reads memory through the pointer
// it is given, so a stale, foreign or garbage pointer is told apart without touching it. Freeing
// takes the handle out of the registry before the block is released (and wiped), so a freed
// handle no longer checks as valid and a second free releases nothing.
//
// Misuse is traced (context "vezudered/handle", level 30), never fatal.
//
// Thread-safety: every function may be called from any thread; the registry has its own lock.
// Using a handle's memory while another thread frees it is the callers' business.
#pragma once

#include <cstddef>

// Allocates n bytes (zero-filled) and registers them. Returns the handle or null when memory
// is short.
void* HANDLEUTIL_Allocate(size_t n);

// 1 when the handle is a live handle of this registry, else 0. A handle below 8 (none) also
// traces "Erro na checagem de handle"; other unknown handles return 0 silently.
int HANDLEUTIL_Checa(const void* handle);

// For a live handle: unregister and release it. Otherwise trace "Erro no free de handle" and
// release nothing.
void HANDLEUTIL_Desaloca(void* handle);

// The size given to HANDLEUTIL_Allocate for a live handle, else 0.
size_t HANDLEUTIL_Size(const void* handle);
