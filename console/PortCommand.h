#pragma once
// The console command that shows or changes the peer port ("port"); runs with the whole line.

class TransferGateway;

// "TCP port changed to %u" after a change (or the current port given again); the current port
// for no number, 0, a negative number, a word, or a number beyond the 16 bits of a port.
void cmdPort(TransferGateway& transfers, char* line);
