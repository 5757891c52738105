#pragma once

// What tests of failure reports match them against.

#include <string>

// The local time that a report starts with, as a regular expression
// ("2024-05-01T12:00:00.123456"), without its zone offset.
inline constexpr const char* ReportTimePattern = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}";

// The same followed by whatever zone offset the machine has.
inline const std::string ReportTimeAndZonePattern = std::string(ReportTimePattern) + "[^)]*";
