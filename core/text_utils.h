#pragma once
// Text helpers shared by the services: UTF-8 <-> path conversion, trimming, command-line quoting,
// safe file names, version comparison and GUID texts. Text in memory is UTF-8.

#include <filesystem>
#include <string>
#include <string_view>

namespace duskmere::core {

// The one place where paths and UTF-8 text meet, so another platform can convert correctly here.
std::filesystem::path PathFromUtf8(std::string_view text);
std::string PathToUtf8(const std::filesystem::path& path);

// Removes leading and trailing white space (ASCII white space; UTF-8 continuation bytes are never touched).
std::string Trim(std::string_view text);

// Wraps the text in double quotes when it holds a blank or a double quote; inner quotes get a backslash.
std::string QuoteIfNeeded(std::string_view text);

// Replaces " * / : < > ? \ | by '_' and trims.
std::string SafeFileName(std::string_view text);

// -1, 0 or 1. Runs of digits separated by '.' are compared numerically; other characters are skipped.
// A run that does not fit a 32-bit int throws std::out_of_range.
int CompareVersions(std::string_view left, std::string_view right);

// A new random GUID text: 36 upper-case characters in the form 8-4-4-4-12, without braces.
std::string NewGuidText();

}  // namespace duskmere::core
