// The SVG plot of a spectrum: counts on a logarithmic axis over the
// channels, or over the energy when the spectrum is calibrated.
#pragma once

#include <ostream>

#include "tools/spectrum/document.h"

namespace quor::tools {

void WriteSvg(const SpectrumDocument& spectrum, std::ostream& out);

}  // namespace quor::tools
