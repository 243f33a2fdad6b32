#pragma once
// The process-wide socket protocol follows the proxy settings of the option store.
class i4_proxy_settings;

// Replaces the installed socket protocol by a new TCP/IP protocol for a copy of the settings (no
// proxy when null). Called at core start and when the proxy settings change.
void installProtocol(const i4_proxy_settings* settings);
