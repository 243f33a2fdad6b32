#pragma once
// Console commands that change the option store. Each receives the store it acts on and the whole
// command line (command word included, a writable text of the caller's), splits its own copy at
// " ,\t\n\"" and reports through user messages of the global output interface. They run on the
// task thread.
class CoreOptions;

// mcon [n]: the connection limit.
void cmdMcon(CoreOptions& options, char* line);
// name [text]: the user name (everything after the first blank).
void cmdName(CoreOptions& options, char* line);
// dumax [down up]: the download and upload limits in KB/s.
void cmdDumax(CoreOptions& options, char* line);
// verbose [-]: debug lines on, or off with '-'.
void cmdVerbose(char* line);
// line [n]: the line speed in KB/s.
void cmdLine(CoreOptions& options, char* line);
// lang name: the string table <name>.str of the configuration directory.
void cmdLang(CoreOptions& options, char* line);
// lines [n]: lines per page of the pager.
void cmdLines(CoreOptions& options, char* line);
