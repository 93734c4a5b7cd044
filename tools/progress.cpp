#include "tools/progress.h"

#include <algorithm>

namespace quor::tools {

std::string ProgressBar(double fraction, int width) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    int filled = static_cast<int>(fraction * width + 0.5);
    char percent[8];
    std::snprintf(percent, sizeof percent, "%4d%%", static_cast<int>(fraction * 100 + 0.5));
    return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]" + percent;
}

void ShowProgressLine(std::FILE* terminal, bool shown, const std::string& line) {
    if (!shown) return;
    // \r and clear to the end of the line: the new text may be shorter.
    std::fprintf(terminal, "\r%s\033[K", line.c_str());
    std::fflush(terminal);
}

void EndProgressLine(std::FILE* terminal, bool shown) {
    if (shown) std::fputs("\n", terminal);
}

}  // namespace quor::tools
