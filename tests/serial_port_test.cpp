// The termios port on real pseudo-terminals; the test holds the far end.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "pty_modem.h"
#include "temp_dir.h"

namespace talven {
namespace {

using testing::PtyModem;
using testing::poll_until;

// A failed open is recorded but doesn't end the test: the caller gets two empty halves, so it has
// to assert on the half it needs before using it.
PortHalves open_or_die(const std::string& name) {
    auto r = open_serial_port(name);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    return r.ok() ? std::move(r.value()) : PortHalves{};
}

// A failed read comes back as its error text in angle brackets, so a comparison with the expected
// bytes fails and shows the cause.
std::string read_some(PortReader& reader) {
    uint8_t buf[256];
    auto n = reader.read(buf, sizeof buf);
    if (!n) return "<" + n.error().text + ">";
    return std::string(reinterpret_cast<char*>(buf), n.value());
}

TEST(SerialPort, WaitingBytesReturnAtOnceWithoutFillingTheBuffer) {
    PtyModem modem;
    auto port = open_or_die(modem.path());
    ASSERT_TRUE(port.reader);
    modem.send("abc");
    uint8_t buf[256];
    IoResult<size_t> n = port.reader->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n.value()), "abc");
}

TEST(SerialPort, IdleReadTimesOutAfterAboutFiftyMs) {
    PtyModem modem;
    auto port = open_or_die(modem.path());
    ASSERT_TRUE(port.reader);
    uint8_t buf[256];
    auto t0 = std::chrono::steady_clock::now();
    auto n = port.reader->read(buf, sizeof buf);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().kind, IoErrorKind::TimedOut);
    // The lower bound leaves a few milliseconds for rounding, as the cast cuts off fractions; the
    // upper one is wide so that a loaded machine still passes.
    EXPECT_GE(ms, 45);
    EXPECT_LT(ms, 1000);
}

// The Link's reader waits without a time-out, so an idle port wakes it for
// nothing; bytes or an interrupt end the wait. One interrupt ends one wait,
// also when it came before it. queued() counts what waits in the driver.
TEST(SerialPort, BlockingReadEndsOnBytesOrAnInterruptAndQueuedCountsTheWaitingBytes) {
    PtyModem modem;
    auto port = open_or_die(modem.path());
    ASSERT_TRUE(port.reader);
    uint8_t buf[256];
    EXPECT_EQ(port.reader->queued(), 0u);
    modem.send("abc");
    // Waits until all three bytes have reached the driver, so that the single read below can take
    // them together.
    ASSERT_TRUE(poll_until([&] { return port.reader->queued() == 3; }));
    auto n = port.reader->read_blocking(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n.value()), "abc");
    EXPECT_EQ(port.reader->queued(), 0u);

    // Nobody is reading yet, so the interrupt has to be kept for the next read. Nothing was sent
    // either: if it were lost, that read would block forever.
    port.reader->interrupt();
    auto early = port.reader->read_blocking(buf, sizeof buf);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().kind, IoErrorKind::Interrupted);

    // `done` is atomic because it is read while the waiter runs. `kind` needs no lock: it is read
    // only after join(). It stays empty if the read succeeds, so the comparison fails then too.
    std::atomic<bool> done{false};
    std::optional<IoErrorKind> kind;
    std::thread waiter([&] {
        auto r = port.reader->read_blocking(buf, sizeof buf);
        if (!r) kind = r.error().kind;
        done.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // many read time-outs
    EXPECT_FALSE(done.load());
    port.reader->interrupt();
    waiter.join();
    EXPECT_EQ(kind, IoErrorKind::Interrupted);

    // Both interrupts are used up by now; one left over would end this read instead of the byte.
    modem.send("d");
    auto after = port.reader->read_blocking(buf, sizeof buf);
    ASSERT_TRUE(after.ok()) << after.error().text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), after.value()), "d");
}

TEST(SerialPort, BytesPassRawBothWays) {
    PtyModem modem;
    auto port = open_or_die(modem.path());
    ASSERT_TRUE(port.reader);
    // CR LF, XON/XOFF, NUL, EOF and high bytes: nothing translated or eaten.
    const std::string bytes("a\r\nb\rc\n\x11\x13\x00\x1a\x7f\xe9\xff\x03", 15);
    // The explicit length of 15 matters: the NUL at index 9 would otherwise end the string there.
    // Seven bytes of letters and line ends are followed by eight control and high ones.
    modem.send(bytes);
    std::string got;
    // The bytes may arrive in several pieces, so reads are joined until the full length is there.
    ASSERT_TRUE(poll_until([&] {
        got += read_some(*port.reader);
        return got.size() >= bytes.size();
    }));
    EXPECT_EQ(got, bytes);

    ASSERT_TRUE(port.writer->write_all(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).ok());
    ASSERT_TRUE(port.writer->flush().ok());
    EXPECT_EQ(modem.receive(bytes.size(), 2000), bytes);
    // Nothing echoed back to the modem.
    EXPECT_EQ(modem.receive(0, 60), "");
}

TEST(SerialPort, LineSettingsAre9600EightNoneOneWithoutFlowControl) {
    PtyModem modem;
    auto port = open_or_die(modem.path());
    ASSERT_TRUE(port.reader);
    // Line settings belong to the terminal, not to a descriptor, so a second descriptor shows what
    // the port has set. O_NOCTTY keeps the terminal from becoming the test's controlling one.
    int fd = ::open(modem.device().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) GTEST_SKIP() << "the held terminal cannot be inspected without privileges";
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    // CSIZE is a mask over several bits, so the size is compared as a value. In the next check a
    // clear PARENB means no parity and a clear CSTOPB one stop bit.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // ICANON would hold bytes back until a line ends, ECHO would send them back to the modem, and
    // ISIG would turn a received 0x03 into a signal.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

TEST(SerialPort, SecondOpenFailsUntilBothHalvesAreReleased) {
    // Opened by a by-id style link, as a stable port name is.
    testing::TempDir dir;
    PtyModem modem(dir / "usb-Maker_Modem_A1-if00-port0");
    auto port = open_or_die(modem.path());
    ASSERT_TRUE(port.reader);

    auto second = open_serial_port(modem.path());
    ASSERT_FALSE(second.ok());
    // The cause in words, then the system's text of the check that refused
    // it (the open itself, or the lock when the process may pass TIOCEXCL).
    EXPECT_TRUE(second.error().text == "locked by another program: Device or resource busy (os error 16)" ||
                second.error().text == "locked by another program: Resource temporarily unavailable (os error 11)")
        << second.error().text;
    // A held port has the kind NotFound; that it is locked shows in the text, not in the kind.
    EXPECT_EQ(second.error().kind, IoErrorKind::NotFound);
    // Also when reached by another name of the same device: the kernel's.
    ASSERT_NE(modem.path(), modem.device());
    auto other_name = open_serial_port(modem.device());
    ASSERT_FALSE(other_name.ok());
    EXPECT_EQ(other_name.error().kind, IoErrorKind::NotFound);

    // The writing half alone keeps the port, and still works.
    port.reader.reset();
    EXPECT_FALSE(open_serial_port(modem.path()).ok());
    ASSERT_TRUE(port.writer->write_all(reinterpret_cast<const uint8_t*>("hi"), 2).ok());
    EXPECT_EQ(modem.receive(2, 2000), "hi");

    // With the second half gone the port must be free at once: the next open follows without a
    // wait.
    port.writer.reset();
    auto again = open_serial_port(modem.path());
    EXPECT_TRUE(again.ok()) << again.error().text;
}

// Root passes TIOCEXCL and meets the lock instead; an unprivileged program
// is refused by open() itself, and must be told the same cause.
TEST(SerialPort, HeldPortRefusesAnUnprivilegedOpenAlike) {
    if (geteuid() != 0) GTEST_SKIP() << "unprivileged: SecondOpenFailsUntilBothHalvesAreReleased covers it";
    PtyModem modem;
    auto port = open_or_die(modem.path());
    ASSERT_TRUE(port.reader);
    // Opens the device's permissions to everyone, so that the child is refused because the port is
    // held and not because of the file mode.
    ASSERT_EQ(chmod(modem.device().c_str(), 0666), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code and leaves with _exit, so it runs neither the
    // destructors nor the exit handlers it copied from the test process.
    if (pid == 0) {
        // The group goes first: after setuid the process no longer has the right to change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        auto r = open_serial_port(modem.device());
        if (r.ok()) _exit(1);
        _exit(r.error().kind == IoErrorKind::NotFound && r.error().text == "locked by another program: Device or resource busy (os error 16)"
                  ? 0
                  : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened, 2: other error, 3: could not drop privileges";
}

TEST(SerialPort, ReadingHalfAloneKeepsThePort) {
    PtyModem modem;
    auto port = open_or_die(modem.path());
    ASSERT_TRUE(port.reader);
    port.writer.reset();
    EXPECT_FALSE(open_serial_port(modem.path()).ok());
    modem.send("x");
    // A read that times out before the byte arrives gives the bracketed error text, which isn't
    // "x", so the poll tries again.
    EXPECT_TRUE(poll_until([&] { return read_some(*port.reader) == "x"; }));
}

TEST(SerialPort, FarEndClosedIsAReadErrorNotAnEmptyRead) {
    PtyModem modem;
    auto port = open_or_die(modem.path());
    ASSERT_TRUE(port.reader);
    modem.unplug();
    uint8_t buf[256];
    // An empty success here would look like a quiet line, and a reading loop would never learn
    // that the port is gone.
    auto n = port.reader->read(buf, sizeof buf);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().kind, IoErrorKind::NotConnected);
    EXPECT_EQ(n.error().text, PORT_HUNG_UP_TEXT);
    // And it stays so.
    n = port.reader->read(buf, sizeof buf);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().kind, IoErrorKind::NotConnected);
    EXPECT_FALSE(port.writer->write_all(reinterpret_cast<const uint8_t*>("x"), 1).ok());
}

TEST(SerialPort, WriteIsBoundedWhenNothingDrains) {
    PtyModem modem;  // never reads: the terminal's buffer fills up
    auto port = open_or_die(modem.path());
    ASSERT_TRUE(port.writer);
    // 1 << 20 is 1,048,576 bytes, far more than a terminal buffers, so no single write can take
    // them all.
    std::string big(1 << 20, 'x');
    auto n = port.writer->write(reinterpret_cast<const uint8_t*>(big.data()), big.size());
    ASSERT_TRUE(n.ok()) << n.error().text;
    EXPECT_LT(n.value(), big.size());
    // The first write has already filled the buffer and nobody reads, so the rest can't go out.
    // write() reports a short count as success, while write_all() has to make it an error.
    auto all = port.writer->write_all(reinterpret_cast<const uint8_t*>(big.data()), big.size());
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().kind, IoErrorKind::WriteZero);
    EXPECT_EQ(all.error().text, "failed to write whole buffer");
}

TEST(SerialPort, NamesAndOpenErrors) {
    PtyModem modem;
    // Cuts the five characters of "/dev/", so "/dev/pts/3" becomes "pts/3".
    std::string relative = modem.device().substr(std::string("/dev/").size());  // "pts/N"
    {
        auto r = open_serial_port(relative);
        EXPECT_TRUE(r.ok()) << "\"/dev/\" goes in front of " << relative;
    }
    struct Case {
        std::string name;
        std::string text;
    };
    // With "/dev/" in front, the empty name becomes the directory itself, which can't be opened
    // for writing. "null" does open, but it is no terminal, so the first terminal call on it
    // fails.
    for (const Case& c : {Case{"talven-no-such-port", "No such file or directory (os error 2)"},
                          Case{"/dev/talven-no-such-port", "No such file or directory (os error 2)"},
                          Case{"", "Is a directory (os error 21)"},
                          Case{"null", "Inappropriate ioctl for device (os error 25)"}}) {
        auto r = open_serial_port(c.name);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().text, c.text) << c.name;
    }
}

TEST(SerialPort, OpenerIsUsableAsThePortOpener) {
    PtyModem modem;
    PortOpener opener = serial_port_opener();
    auto r = (*opener)(modem.path());
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_TRUE(r.value().reader && r.value().writer);
}

}  // namespace
}  // namespace talven
