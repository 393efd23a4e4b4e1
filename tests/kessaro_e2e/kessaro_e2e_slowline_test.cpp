// kessaro end to end on a serial port set faster than the line behind it: altussim serves
// an 18-channel datalogger (MtWhitney, a 2.7 KB parameter block) on a pseudo-terminal, a
// relay carries its bytes to kessaro's serial port at 120 bytes a second (a 1200-baud
// radio or line driver in front of a port set to 9600), and kessaro, with the example
// file's link time-out, must open the datalogger and stream from it.
//
// The children run at real speed; the relay paces by the clock seam's monotonic clock
// and the test waits through the clock seam, with bounds that only end a run that went
// wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "kessaro_e2e_kit.h"
#include "ring/orb.h"
#include "testkit/e2e_process.h"
#include "testkit/testkit.h"

namespace {

using namespace kes_e2e;

// A line at `rate` bytes a second between the simulator's pseudo-terminal (`sim_path`)
// and a new one whose device (`path`) kessaro opens. Bytes towards kessaro leave at that
// pace, a few at a time, never faster; bytes from kessaro pass at once.
class SlowLine {
 public:
  SlowLine(const std::string &sim_path, double rate) : rate_(rate) {
    sim_ = open(sim_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (sim_ < 0 || master_ < 0 || grantpt(master_) < 0 || unlockpt(master_) < 0) return;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) return;
    path = name;
    // Kept open, so that the line stays up while kessaro closes and opens its device.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    for (int fd : {sim_, slave_}) {
      struct termios t;
      if (fd >= 0 && tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
      }
    }
    if (slave_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~SlowLine() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {sim_, master_, slave_})
      if (fd >= 0) close(fd);
  }
  bool ok() const { return thread_.joinable(); }
  std::string path;

 private:
  void run() {
    std::vector<unsigned char> pending;
    const double start = clock_monotonic();
    double carried = 0;  // bytes handed to kessaro's side
    unsigned char buf[4096];
    while (!stop_) {
      ssize_t n = read(sim_, buf, sizeof buf);
      if (n > 0) pending.insert(pending.end(), buf, buf + n);
      n = read(master_, buf, sizeof buf);
      if (n > 0) write_all(sim_, buf, static_cast<size_t>(n));
      // The line's budget since the start, at most a few bytes at a time, none saved up
      // while the line was idle.
      const double now = clock_monotonic();
      if (pending.empty()) carried = std::max(carried, (now - start) * rate_ - 6);
      const double budget = std::min((now - start) * rate_ - carried, 6.0);
      const size_t take = std::min(pending.size(), static_cast<size_t>(std::max(budget, 0.0)));
      if (take > 0) {
        write_all(master_, pending.data(), take);
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(take));
        carried += static_cast<double>(take);
      }
      clock_sleep(0.01);
    }
  }
  void write_all(int fd, const unsigned char *p, size_t n) {
    while (n > 0 && !stop_) {
      ssize_t w = write(fd, p, n);
      if (w > 0) {
        p += w;
        n -= static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      } else {
        clock_sleep(0.01);
      }
    }
  }
  double rate_;
  int sim_ = -1, master_ = -1, slave_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(KessaroEndToEnd, EighteenChannelsBehindAFasterPortOpenAndStream) {
  TempDir dir;
  const std::string ring = dir.file("ring"), simout = dir.file("altussim.out"),
                    kesout = dir.file("kessaro.out");
  ASSERT_EQ(orbcreate(ring.c_str(), 1 << 24), 0);
  // Three paced streams of 20 samples a packet at 10 samples a second: what a 1200-baud
  // line carries beside the block exchanges.
  const pid_t sim = e2e_start({ALTUSSIM_BIN, "-pty", "-serial", "1234", "-station", "W1234",
                               "-model", "MtWhitney", "-streams", "3:20:10:30", "-paced"},
                              dir.path(), simout);
  ASSERT_GT(sim, 0);
  ASSERT_TRUE(e2e_wait_text(simout, "serving /dev/", 1, 30)) << read_file(simout);
  SlowLine line(word_after(read_file(simout), "serving "), 120.0);
  ASSERT_TRUE(line.ok());

  // The example file, its link a serial one at 9600 on the relay's device, the example's
  // link time-out kept.
  std::string pf = read_file(KESSARO_PF);
  ASSERT_TRUE(replace_once(&pf, "    tcp1   tcpclient none no  yes patient 127.0.0.1:5001",
                           "    ser1   serial    none no  yes default " + line.path + ":9600"));
  ASSERT_TRUE(replace_once(&pf, "tcpserver none yes no  default 5002",
                           "tcpserver none yes no  default " + std::to_string(free_port())));
  ASSERT_TRUE(replace_once(&pf, "    K1234   -   -   -   tcp1    -   no  streaming",
                           "    W1234   -   -   -   ser1    -   no  streaming"));
  // The stream at the rate the simulator runs, which the line carries.
  ASSERT_TRUE(replace_once(&pf, "\nsamprate                        100\n",
                           "\nsamprate                        10\n"));
  ASSERT_NE(pf.find("\ntimeout              10.0\n"), std::string::npos);
  dir.write("kes.pf", pf);
  const pid_t kes = e2e_start({KESSARO_BIN, "-pf", dir.file("kes"), "-state", dir.file("state"),
                               "kes", "cmd", ring, "out", ring},
                              dir.path(), kesout);
  ASSERT_GT(kes, 0);

  // Opened (the parameter block alone takes 23 s on the line) and streaming: two packets
  // of each channel, every sample the simulator's.
  const std::map<std::string, int> index = {{"HHZ", 0}, {"HHN", 1}, {"HHE", 2}};
  std::map<std::string, Channel> got;
  auto streaming = [&] {
    got = read_channels(ring, index, "1234");
    for (const auto &[name, number] : index)
      if (got[name].seen.size() < 40) return false;
    return true;
  };
  bool streamed = false;
  for (int i = 0; i < 300 && !(streamed = streaming()); i++) clock_sleep(1);
  EXPECT_TRUE(streamed) << read_file(kesout);
  for (const auto &[name, number] : index) EXPECT_EQ(got[name].wrong, 0) << name;
  EXPECT_TRUE(stopped_cleanly(kes, kesout));
  e2e_stop(sim, SIGTERM, 10);
}

}  // namespace
