#pragma once
#include <cstdint>
#include <string>

// What both programs write to the console, beside their own messages.
namespace console {

// A file name or path as it may be shown on a terminal: line ends and tabs as \n, \r, \t,
// other control characters (C0 and DEL) as \xNN, so no name can move the cursor, change
// colours or split a report line. Backslashes stay as they are. Files keep names unchanged.
std::string escapeName(const std::string& name);

// Flushes standard output and standard error; true when anything written to either was lost
// (a closed pipe, a full device).
bool consoleFailed();

// A whole decimal number: digits only, nothing else, at most UINT64_MAX.
bool parseWhole(const std::string& text, std::uint64_t& value);

// A count, with an optional binary suffix K, M, G or T (KB, KiB and so on alike).
bool parseAmount(const std::string& text, std::uint64_t& value);
// An amount of memory as messages give it: "N bytes" below a mebibyte, else "N MiB" (rounded down).
std::string memoryText(std::uint64_t bytes);
// A count and its noun: "1 entry", "2 entries".
std::string counted(std::uint64_t n, const char* one, const char* many);

}  // namespace console
