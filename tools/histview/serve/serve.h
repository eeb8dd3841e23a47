// `histview serve`: the history viewer for a browser, over HTTP from one process, and `histview
// user`, which keeps its accounts. argv as main() received it, the command word at argv[1].
#pragma once

namespace histview_serve {

int RunServe(int argc, char** argv);
int RunUser(int argc, char** argv);

}  // namespace histview_serve
