// kessaro end to end: a datalogger that calls in with "EVENT DETECTED" instead of its
// banner. E5678 of the example parameter file (an Etna with two event files) calls the
// example's server link while K1234 streams, once on the loopback and once through a slow
// line of 240 bytes a second each way: its connection reaches block mode, where it
// identifies itself, and both event files are downloaded and saved. The opening takes
// longer than the link's time-out on either line.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "altussim_block.h"
#include "altussim_evtwriter.h"
#include "kessaro_e2e_kit.h"
#include "packet/pkt.h"
#include "ring/orb.h"
#include "testkit/e2e_process.h"
#include "testkit/paced_relay.h"
#include "testkit/testkit.h"

namespace {

using namespace kes_e2e;

// The texts of the ring's log packets.
std::string ring_log(const std::string &ring) {
  std::string log;
  for (const RingPacket &rp : ring_read_all(ring)) {
    Packet *pkt = nullptr;
    const int kind =
        unstuffPkt(rp.srcname.c_str(), rp.time, rp.bytes.data(), (int)rp.bytes.size(), &pkt);
    if (kind != Pkt_wf && pkt && pkt->string) log += std::string(pkt->string) + "\n";
    freePkt(pkt);
  }
  return log;
}

// Whether a line of `text` holds both `a` and then `b`.
bool has_line(const std::string &text, const std::string &a, const std::string &b) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const size_t ia = line.find(a);
    if (ia != std::string::npos && line.find(b, ia) != std::string::npos) return true;
    at = end + 1;
  }
  return false;
}

TEST(KessaroEventCall, OpensAndDownloadsOnTheLoopbackAndThroughASlowLine) {
  const struct {
    const char *line;
    double bytes_per_second;  // 0: the loopback itself
  } cases[] = {{"loopback", 0}, {"240 bytes a second", 240}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    StreamRig rig;
    ASSERT_TRUE(stream_rig(dir, 1 << 26, 100, &rig));
    pid_t kes = -1;
    int server = 0;
    ASSERT_TRUE(start_listening(dir, rig, &kes, &server));
    std::unique_ptr<PacedRelay> relay;
    int port = server;
    if (c.bytes_per_second > 0) {
      relay = std::make_unique<PacedRelay>(server, c.bytes_per_second);
      ASSERT_GT(relay->port(), 0);
      port = relay->port();
    }
    // E5678 calls until its call is taken, reports the event and says nothing more.
    const std::string callout = dir.file("caller.out");
    pid_t caller = call_e5678(dir, port, callout);
    ASSERT_GT(caller, 0);
    const std::string evt = e5678_folder(dir);
    ASSERT_TRUE(e5678_served(evt, callout, rig.kesout, 240));
    ASSERT_TRUE(stopped_cleanly(kes, rig.kesout));
    e2e_stop(caller, SIGTERM, 10);
    e2e_stop(rig.sim, SIGTERM, 10);

    const std::string log = ring_log(rig.ring);
    EXPECT_TRUE(has_line(log, "srv1_V", "opendl: BLOCKMODE enabled")) << log;
    EXPECT_EQ(log.find("time limit of the connection reached"), std::string::npos) << log;
    expect_e5678_files(evt, rig.kesout);
    if (relay) {
      EXPECT_GT(relay->carried(), 0) << read_file(callout);
    }
  }
}

}  // namespace
