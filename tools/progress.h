// One updating progress line on a terminal.
#pragma once

#include <cstdio>
#include <string>

namespace quor::tools {

// "[##########----------]  50%" for fraction 0..1 (clamped).
std::string ProgressBar(double fraction, int width);

// Rewrites the current line of a terminal; nothing when shown is false.
void ShowProgressLine(std::FILE* terminal, bool shown, const std::string& line);
void EndProgressLine(std::FILE* terminal, bool shown);

}  // namespace quor::tools
