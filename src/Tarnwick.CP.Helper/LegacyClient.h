// The older client of the same maker, when it is installed beside this system: its installation folder, a value of
// its ini file, and three of its programs run with their output captured. Its programs are started only by their
// full path in that folder (nothing runs when the folder is not recorded), with arguments quoted by the Windows argv
// rules, and every wait on them is bounded.
#pragma once

#include <windows.h>

#include "wide_string.h"

// How long a legacy program may take before it is ended.
#define LEGACY_TOOL_WAIT_MS 30000

// HKLM\SOFTWARE\TarnWick\Brisvalder Lumentad, Path (at most 1024 bytes), in a per-thread buffer that the next call on
// the thread overwrites; a failed read leaves the previous text (empty at first).
LPCWSTR GetLegacyClientPath();

// [section] encryped_password_secret of <Windows>\TARNWICKSP.ini (at most 259 characters) in a per-thread buffer;
// empty when missing, or when the section is no usable ini section name.
LPCWSTR ReadLegacyPasswordSecret(LPCWSTR szSection);

// Runs "<folder>TARNWICKUserCFG.exe" <access argument> <user name> and returns the first piece of its output (at most
// 100 bytes, ANSI text of the thread's code page). The access argument is the setting LegacyToolAccessArgument (8
// printable characters), by default "Kq7Rm2Tz"; it is never logged. Empty when the program cannot run.
WString RunLegacyUserConfigTool(LPCWSTR szUserName);

// Starts "<folder>TARNWICKUtil.exe" and hands its process and thread handles to the caller, who closes them; no
// one reads its output. Both handles null when it cannot start.
PROCESS_INFORMATION RunLegacyUtilTool();

// Runs "<folder>TARNWICK.exe" GET_SEC_KEY <first> <second> to its end and returns the first 2000 bytes of its output
// (the rest is read and dropped, so the program never stalls on a full pipe). Empty when it cannot run.
WString RunLegacyGetSecKey(LPCWSTR szFirst, LPCWSTR szSecond);
