// quorctl serve: the command that runs the page and the HTTP API.
#pragma once

#include "tools/quorctl_session.h"

namespace quor::tools {

int RunServe(Session& session, const Arguments& args, bool check);

extern const char kServeSummary[];
extern const char kServeHelp[];

}  // namespace quor::tools
