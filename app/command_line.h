#pragma once
// The command tree of `quarn`:
//   quarn install [-c|--components <name>...] [-f|--force]
//   quarn log show|stream
//   quarn kernel-extension [--output text|json] check|load|unload
// Help on every level; a group without its subcommand prints its help. Usage
// errors print the parser's message and exit with the parser's status.

namespace quarn::app {

// Parses, runs the chosen command and returns the process's exit status.
int runCommandLine(int argc, char** argv);

}  // namespace quarn::app
