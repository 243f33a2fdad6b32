#pragma once
// User lines of the server side. Lines that may carry a server's own text (names, messages) go
// through the server interface, which shows them under the console's control-byte rule.
#include <string>

#include "foundation/UIGateway.h"

// Formats the line and hands it to ServerUI::serverMessage (to the output interface as text
// while no server interface is set).
void serverNotice(const char* format, ...) QVX_PRINTF_LIKE(1, 2);
