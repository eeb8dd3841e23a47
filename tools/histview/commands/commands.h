// The scriptable commands: count, page, details, delete and doctor. Each returns an exit code
// (cli_options.h), writes its result to standard output and its errors to standard error.
#pragma once

#include "shared/cli_options.h"

namespace histview_cli {

int RunCount(const Options& opts);
int RunPage(const Options& opts);
int RunDetails(const Options& opts);
int RunDelete(const Options& opts);
int RunDoctor(const Options& opts);

}  // namespace histview_cli
