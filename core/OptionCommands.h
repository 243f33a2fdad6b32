#pragma once
// Console commands that change the option store. Each receives the whole command line (command
// word included, a writable text of the caller's), splits its own copy at " ,\t\n\"" and reports
// through user messages of the global output interface. They run on the task thread.

// mcon [n]: the connection limit.
void cmdMcon(char* line);
// name [text]: the user name (everything after the first blank).
void cmdName(char* line);
// dumax [down up]: the download and upload limits in KB/s.
void cmdDumax(char* line);
// verbose [-]: debug lines on, or off with '-'.
void cmdVerbose(char* line);
// line [n]: the line speed in KB/s.
void cmdLine(char* line);
// lang name: the string table <name>.str of the configuration directory.
void cmdLang(char* line);
// lines [n]: lines per page of the pager.
void cmdLines(char* line);
