/*
 * Formats a server-side user line and routes it to the server interface, or else to the output
 * interface as plain text.
 */
#include "servers/ServerText.h"

#include <cstdarg>
#include <cstdio>

#include "servers/ServerUI.h"

void serverNotice(const char* format, ...) {
  char line[kPagerLineBuffer];
  va_list args;
  va_start(args, format);
  // A longer line is cut short to fit the buffer and still ends in a null.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  ServerUI* ui = getServerUI();
  if (ui != nullptr)
    ui->serverMessage(line);
  else
    getUIGateway()->message("%s", line);
}
