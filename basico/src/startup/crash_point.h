// crash_point.h - named points at which a test build can make the process die on the spot.
//
// The kill tests check that a module that dies between two steps of a change (a log record
// inserted but the reply not yet sent, ...) leaves the installation in a state that the next run
// repairs. They start the real program with the environment variable NV_CRASH_POINT naming one
// point; when the program reaches CrashPoint with that name it kills itself with SIGKILL: no
// handler, no flush, no clean-up, as a power cut or a kill -9 would leave it.
//
// The killing code is compiled only in builds configured with the CMake option NV_CRASH_POINTS
// (on for the normal development and test build; a release build turns it off). Without it
// CrashPoint does nothing and CrashPointsCompiledIn is false, so that the kill tests skip.
//
// Names are short words of the step just done, e.g. "undo-record-inserted". The variable is read
// at every call (it is set before the process starts).
//
// Thread-safety: any thread may call CrashPoint.
#pragma once

// Dies with SIGKILL when this build has crash points and NV_CRASH_POINT equals name.
void CrashPoint(const char* name);

// As CrashPoint, once done() is true (asked every millisecond, for 10 seconds at most): a step
// whose effect another thread completes (a reply the writer thread still holds).
void CrashPointOnce(const char* name, bool (*done)());

// True when this build has crash points.
bool CrashPointsCompiledIn();

inline constexpr char kCrashPointVariable[] = "NV_CRASH_POINT";

// The period of a long periodic pass in a build with crash points: the kill tests cannot wait a
// quarter of an hour for the pass that repairs what the kill left, so the environment variable
// named (read at every call) may give a shorter period in milliseconds. In other builds, and
// without a positive number in the variable, the period given.
int TestPassPeriodMs(const char* variable, int periodMs);

inline constexpr char kOfflinePassPeriodVariable[] = "NV_OFFLINE_PASS_MS";
