// The real serial port: a termios device (USB adapter, built-in UART or a
// pseudo-terminal) opened for the radio modem.
//
// Threads: open_serial_port may be called from any thread, several at once;
// it keeps no state. The halves follow core/port.h: the reader by one thread,
// the writer under the Link's writer lock, each with a descriptor of its own.
#pragma once

#include <string>

#include "platform/port.h"

namespace talven {

// "/dev/" is put in front of a name that does not start with "/" ("ttyUSB0"
// opens /dev/ttyUSB0). The port is held exclusively (TIOCEXCL and an flock on
// the device), set to 9600 baud 8N1, raw, no flow control, DTR and RTS off
// where the device allows it. Reads return at once with what is waiting or
// fail with TimedOut after PORT_TIMEOUT_MS (read_blocking waits until
// interrupted); a hang-up (device unplugged, far end of a pty closed) is a
// NotConnected error. queued() is the driver's input queue (TIOCINQ). Writes take what the driver
// accepts within PORT_TIMEOUT_MS. The port is released when both halves are.
// A name that is a link (a /dev/serial/by-id name) is followed at every
// open, so a reopen after a replug reaches the node it leads to now; the
// claim is on that device, so two names of one device are never both open.
IoResult<PortHalves> open_serial_port(const std::string& name);

// open_serial_port as the Engine's PortOpener.
PortOpener serial_port_opener();

inline constexpr const char* PORT_HUNG_UP_TEXT = "the port was disconnected";

}  // namespace talven
