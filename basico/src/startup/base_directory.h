// base_directory.h - the installation's base directory and the rule for built-in paths.
//
// Every path that the framework and the modules build into their code is written as "/tarvo/./"
// followed by the path inside the installation ("/tarvo/./config/conflog.ini", "/tarvo/./log").
// The start-up makes the installation's base directory the current directory; from then on
// ResolveBasePath drops the first 7 characters, so "./config/conflog.ini" is used. Before that
// (or when changing directory failed) a path is used as written.
//
// Thread-safety: SetBaseDirectory runs on the main thread at start-up, before other threads
// exist (the current directory is process-wide). ResolveBasePath may be called from any thread.
#pragma once

#include <cstddef>

#include "nv_result.h"

inline constexpr char kBuiltInPathPrefix[] = "/tarvo/";  // dropped once the base dir is current
inline constexpr size_t kBaseDirMax = 260;  // a TARVO_DIR of 260 characters or more is not used

// Makes the base directory current: the given path when not null and not empty, else TARVO_DIR
// when set, not empty and shorter than kBaseDirMax, else "/Tarvo". Returns 0 or the translated
// error of changing directory (traced).
NV_RESULT SetBaseDirectory(const char* path);

// The directory SetBaseDirectory(path) would use (for messages): path, TARVO_DIR read into the
// buffer (at least kBaseDirMax bytes), or "/Tarvo".
const char* BaseDirectoryChoice(const char* path, char* buffer, size_t size);

// Once the base directory is current, a path starting "/tarvo/" is returned without those 7
// characters ("/tarvo/./log" gives "./log"); otherwise the path itself. Returns a pointer into
// the given text.
const char* ResolveBasePath(const char* builtInPath);

// Tests only: forget that the base directory was made current.
void ResetBaseDirectoryForTest();
