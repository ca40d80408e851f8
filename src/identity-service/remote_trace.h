// Remote trace: an administrator's request, announced in a lock-status answer, for this computer's trace logs of
// a time window. Each trace id runs once; its progress is kept under Tracing\<id>.
#pragma once

#include <windows.h>

#include <map>
#include <string>

// File name -> the file's kept lines, each followed by LF. startUtc/endUtc as "YYYY-MM-DDThh:mm:ss"; without
// both, every ".log" file is taken whole. Throws when the directory cannot be listed.
std::map<std::string, std::string> CollectTraceLogs(const std::string &directory, const std::string &startUtc,
                                                   const std::string &endUtc);
// False only when the window is enabled and the date in the name lies outside its calendar days.
bool IsLogFileInDateRange(const std::string &fileName, const SYSTEMTIME &start, const SYSTEMTIME &end, bool enabled);
// "YYYY_MM_DD" from a daily log name ("name_YYYY_MM_DD.log"); empty when there is none.
std::string ExtractLogFileDate(const std::string &fileName);
// A trace id that may name a registry key and go into a URL: [A-Za-z0-9-]{1,64}.
bool IsValidTraceId(const std::string &traceId);
// The line with the application secret replaced by "(value redacted)".
std::string RedactTraceText(std::string text);
