// q330_status.cpp - the status readout (see q330_status.h).
#include "q330_status.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/clock.h"
#include "base/elog.h"
#include "base/pf.h"
#include "base/timetext.h"
#include "q330_qdp.h"
#include "support/dlclock.h"
#include "support/stdtime.h"

namespace {

// Command codes this file sends (SLOG, RQLOG, RQSTAT) and the answers it waits for (LOG to RQLOG,
// STAT to RQSTAT).
enum { C1_SLOG = 0x17, C1_RQLOG = 0x18, C1_RQSTAT = 0x1F, C1_LOG = 0xA5, C1_STAT = 0xA9 };

// Expands to use a variable named q330, so it works only inside functions that have one in scope,
// as every function here does.
#define LOG(...) q330_output(q330, Q330_OUT_LOG, __VA_ARGS__)

// Why the acquisition state breaks a status readout off, or none: beside the states that
// break every exchange off, those that redo the registration or give the link up.
const char *status_breakout(Q330AcqState state) {
  // The shared breakout reasons are tried first and win; the switch adds the three states that
  // only a status readout breaks off for.
  if (const char *why = q330_breakout(state, "re-registration")) return why;
  switch (state) {
    case Q330_ACQ_REGISTER:
      return "re-registration";
    case Q330_ACQ_SLEEPING:
      return "sleep for re-registration";
    case Q330_ACQ_HIBERNATING:
      return "hibernation";
    default:
      return nullptr;
  }
}

// The datalogger's time of the glob block: seconds since 1970, with the half second
// that centres it.
double datalogger_time(const Q330 *q330, const Q330GLOBSTATPkt &g) {
  // Example: sequence 100, offset 20 and usec 250000 give 120.25, plus epoch_2000, plus 0.5, so
  // the result lies half a second later than the plain sum.
  return static_cast<double>(g.current_data_sequence_number) +
         static_cast<double>(g.seconds_offset) + static_cast<double>(g.usec_offset) * 0.000001 +
         q330->epoch_2000 + 0.5;
}

// Results of the collection.
enum CollectResult : int {
  // A send error, a breakout state, too many receive errors or an unknown receive result.
  COLLECT_FAILED = -1,
  COLLECT_DONE = 0,          // complete, or ended early with a partial answer
  COLLECT_DEREGISTERED = 1,  // the session is no longer registered
};

// Asks for the blocks in `request` and receives STAT answers until none is left, the answer is
// empty, a tokens change is seen or the request count runs out. Each good answer replaces the
// shared status packet under status_pkt_mutex. Every exit goes through finish, so *answered always
// holds the bits collected so far, also on failure.
CollectResult collect(Q330 *q330, unsigned request, unsigned *answered, char *error, int err_sz) {
  const int max = q330->params.maxretries_control;
  // The receive buffer starts as a copy of the shared packet and is filled by each receive before
  // it is copied back.
  auto work = std::make_unique<Q330STATPkt>();
  {
    std::lock_guard<std::mutex> lock(q330->status.status_pkt_mutex);
    *work = q330->status.status_pkt;
  }
  // want is what the next RQSTAT asks for; got is the union of every returned bitmap.
  unsigned want = request, got = 0;
  int requests = 0, tries = 0;
  bool send = true;
  // Also overwrites the shared packet's status_bitmap with got, so after any exit it names only
  // the blocks answered in this collection.
  auto finish = [&](CollectResult rc) {
    *answered = got;
    std::lock_guard<std::mutex> lock(q330->status.status_pkt_mutex);
    q330->status.status_pkt.status_bitmap = got;
    return rc;
  };
  for (;;) {
    if (send) {
      // Checked before every send, so a deregistration between rounds ends with
      // COLLECT_DEREGISTERED instead of a command to an unregistered session.
      if (!q330->state_registered) return finish(COLLECT_DEREGISTERED);
      requests++;
      q330_output_debugc(q330, 0, "q330_set_status_pvt: Requesting status bitmap = 0x%x", want);
      if (q330_sendcmd(q330, C1_RQSTAT, want) < 0) {
        elog_clear_register(0);
        q330_set_error(error, err_sz, "q330_get_status_pvt: q330_sendcmd(RQSTAT) error");
        return finish(COLLECT_FAILED);
      }
    }
    // Every receive counts as a try, also one after a bad acknowledgement.
    tries++;
    // Only a bad acknowledgement clears send, making the next pass receive again without a new
    // request.
    send = true;
    int command = -1;
    unsigned short ack = 0;
    int rc = q330_recv_pkt(q330, C1_STAT, 0, 1, &command, work.get(), &ack);
    // Looked at after every receive, whatever its result, so a breakout state ends even a good
    // answer with COLLECT_FAILED.
    if (const char *why = status_breakout(q330->state_acquisition.load())) {
      LOG("Status breakout due to %s\n", why);
      return finish(COLLECT_FAILED);
    }
    if (!q330->state_registered) return finish(COLLECT_DEREGISTERED);
    switch (rc) {
      case Q330_RECV_OK: {
        unsigned returned = work->status_bitmap;
        {
          std::lock_guard<std::mutex> lock(q330->status.status_pkt_mutex);
          q330->status.status_pkt = *work;
        }
        q330_output_debugc(q330, 0, "q330_set_status_pvt: Returned status bitmap = 0x%x", returned);
        // Example: if both bits belong to Q330_STATUS_BLOCKS, a request of 0x7 answered with 0x3
        // leaves want at 0x4 for the next round.
        got |= returned;
        // Blocks answered without being asked must not wrap the request.
        want = request & ~(got & Q330_STATUS_BLOCKS);
        // An answer with an empty bitmap counts as done, even if blocks are still missing.
        if (want == 0 || returned == 0) return finish(COLLECT_DONE);
        if (got & Q330_STATUS_TOKENS) {
          LOG("DP tokens change causing breakout...probably partial status\n");
          return finish(COLLECT_DONE);
        }
        if (requests >= Q330_STATUS_MAX_REQUESTS) {
          LOG("Too many requests for status...probably partial status\n");
          return finish(COLLECT_DONE);
        }
        // A good answer restores the full retry budget for the next request.
        tries = 0;
        break;
      }
      case Q330_RECV_WOULDBLOCK:
      case Q330_RECV_TIMEOUT:
        if (rc == Q330_RECV_WOULDBLOCK) LOG("ERROR: udp_read() returns EWOULDBLOCK\n");
        if (q330->params.verbose_log > 2 || q330->params.debug_control)
          LOG("Status timeout - retrying\n");
        // Timeouts give up after max tries; the CRC, acknowledgement and wrong-response cases
        // below allow one more, as they test with >.
        if (tries >= max) {
          LOG("ERROR: too many status timeouts.\n");
          return finish(COLLECT_FAILED);
        }
        break;
      case Q330_RECV_CRC:
        if (tries > max) {
          LOG("ERROR: too many status CRC errors\n");
          return finish(COLLECT_FAILED);
        }
        LOG("ERROR: Bad status CRC - retrying\n");
        break;
      case Q330_RECV_ACK:
        if (tries > max) {
          LOG("ERROR: Bad status acknowledgment %d need %d - too many errors\n", ack,
              q330->sequence);
          return finish(COLLECT_FAILED);
        }
        LOG("ERROR: Bad status acknowledgment %d need %d - retrying\n", ack, q330->sequence);
        // The pending request is still outstanding, so the next pass only listens, and it is still
        // counted as a try.
        send = false;
        break;
      case Q330_RECV_WRONGCMD:
        if (command == Q330_C1_CERR) {
          char text[128] = "";
          q330_code2str(Q330_C1_CERR, q330->last_cerr_code, text, sizeof text);
          if (tries > max) {
            LOG("ERROR: Status Q330 ERROR: %d: %s - too many errors\n", q330->last_cerr_code, text);
            return finish(COLLECT_FAILED);
          }
          LOG("ERROR: Status Q330 ERROR: %d: %s - retrying\n", q330->last_cerr_code, text);
        } else {
          if (tries > max) {
            LOG("ERROR: Wrong status response (0x%2.2x) - too many errors\n", command);
            return finish(COLLECT_FAILED);
          }
          LOG("ERROR: Wrong status response (0x%2.2x) - retrying\n", command);
        }
        // A pause before the request is sent again.
        myusleep(1.0);
        break;
      // Any other receive result fails at once, with no retry.
      default:
        LOG("ERROR: Bad status read packet from q330.\n");
        return finish(COLLECT_FAILED);
    }
  }
}

// C1_RQLOG into a copy of the configuration's LOG block; 0 or -1 (reported).
int read_log_block(Q330 *q330, Q330LOGPkt *log) {
  // Copies the configuration's LOG block under config_mutex and lets the RQLOG answer fill that
  // copy; the shared configuration is left for the caller to update.
  char error[256] = "";
  {
    std::lock_guard<std::mutex> lock(q330->config.config_mutex);
    *log = q330->config.config_pkt.log;
  }
  if (q330_exec_cmd_pvt(q330, C1_RQLOG, C1_LOG, reinterpret_cast<char *>(log), 1, nullptr, error,
                        sizeof error) < 0) {
    elog_complain(0, "ERROR: q330_exec_cmd_pvt(C1_RQLOG) error: %s.\n", error);
    LOG("ERROR: q330_exec_cmd_pvt(C1_RQLOG) error: %s.\n", error);
    return -1;
  }
  q330_output_debugc(q330, 0, "q330_set_status_pvt: C1_RQLOG ok");
  return 0;
}

// The sender is shown as resolved text; when resolving fails or gives empty text, its raw address
// is logged as eight hex digits instead.
void user_message(Q330 *q330, const Q330MSGSTATPkt &msg) {
  char ip[256] = "";
  if (my_ip2str(msg.senders_ip_address, ip, q330->noipresolv, sizeof ip) < 0 || !ip[0]) {
    elog_clear_register(0);
    LOG("UMSG: ip = %8.8X, msg = %s\n", msg.senders_ip_address, msg.msg);
    return;
  }
  LOG("UMSG: ip = %s, msg = %s\n", ip, msg.msg);
}

// Reads the LOG block again after the status reports a logical port change. A failed read restarts
// the link. With an unchanged window size only the data timing is derived again; a changed window
// size restarts the link instead.
void logical_port_change(Q330 *q330) {
  LOG("logical port change indicated in returned status\n");
  LOG("Resetting link parameters to process status port config change.\n");
  LOG("Getting configuration\n");
  int old_window;
  {
    std::lock_guard<std::mutex> lock(q330->config.config_mutex);
    old_window = q330->config.config_pkt.log.window_size;
  }
  Q330LOGPkt log{};
  if (read_log_block(q330, &log) < 0) {
    LOG("Recycling link...\n");
    q330_restart_link(q330, 0);
    return;
  }
  Q330DLParams &p = q330->params;
  {
    std::lock_guard<std::mutex> lock(q330->config.config_mutex);
    q330->config.config_pkt.log = log;
    if (log.window_size == old_window) {
      // Example: acknowledge_timeout 20 gives ack_timeout_data 2.0 and udp_timeout_data 2.005;
      // with timeout_data 30, maxretries_data is int(30 / 2.005 + 0.5) = 15.
      p.ack_timeout_data = static_cast<double>(log.acknowledge_timeout) * 0.1;
      p.udp_timeout_data = p.ack_timeout_data + 0.005;
      if (p.udp_timeout_data > 10.0) p.udp_timeout_data = 10.0;
      p.maxretries_data = static_cast<int>(p.timeout_data / p.udp_timeout_data + 0.5);
      // The acknowledgement counters start afresh together with the new timing.
      q330->packets_received_since_last_ack = 0;
      q330->time_last_dack = 0;
    }
  }
  if (log.window_size != old_window) {
    LOG("Window size change (%d -> %d) - Recycling link...\n", old_window, log.window_size);
    q330_restart_link(q330, 0);
    return;
  }
  LOG("Resetting ack link parameters...\n");
}

// Sets flush_buffer_lockout first, so no further flush starts until a readout answers this port's
// status block again. The block is read, changed and sent back with SLOG, which must be
// acknowledged with CACK.
void flush_buffer(Q330 *q330) {
  Q330DLParams &p = q330->params;
  q330->flush_buffer_lockout = 1;
  double threshold = std::trunc(std_now() - p.flush_buffer_age);
  char *text = epoch2str(threshold, "%Y%j %H:%M:%S");
  LOG("STATUS: Flushing Q330 packet buffer for packets prior to %s...\n", text ? text : "");
  free(text);
  Q330LOGPkt log{};
  if (read_log_block(q330, &log) < 0) {
    LOG("ERROR: Unable to flush packet buffer.\n");
    return;
  }
  log.flags |= 0x02;
  // Example: with std_now() 1000.7 and an age of 100 the threshold is 900, sent as seconds after
  // epoch_2000; an age of 0 or less sends 0.
  log.old_data_threshold_time =
      p.flush_buffer_age > 0 ? static_cast<uint32_t>(threshold - q330->epoch_2000) : 0;
  {
    std::lock_guard<std::mutex> lock(q330->config.config_mutex);
    // Stored before the SLOG is sent; a failed SLOG leaves the changed block stored.
    q330->config.config_pkt.log = log;
  }
  char error[256] = "";
  if (q330_exec_cmd_pvt(q330, C1_SLOG, Q330_C1_CACK, nullptr, 1, nullptr, error, sizeof error) <
      0) {
    elog_complain(0, "ERROR: q330_exec_cmd_pvt(C1_SLOG) error: %s.\n", error);
    LOG("ERROR: q330_exec_cmd_pvt(C1_SLOG) error: %s.\n", error);
    LOG("ERROR: Unable to flush packet buffer.\n");
  }
}

// Sent counts data plus fill packets. The first status only sets the baseline, and later readouts
// feed the growth since the last one into the two averagers that the watchdog reads.
void comm_efficiency(Q330 *q330, const Q330LOGSTATPkt &log) {
  Q330DLParams &p = q330->params;
  Q330Status &st = q330->status;
  int sent = static_cast<int>(log.total_data_packets_sent + log.total_fill_packets_sent);
  int resent = static_cast<int>(log.total_packets_resent);
  if (q330->first_status) {
    q330->first_status = 0;
    q330->packets_sent = sent;
    q330->packets_resent = resent;
  }
  // Without a report interval there is no bin width: no averagers, commeff stays -1.
  if (q330->packets_sent > 0 && p.statusreport_interval > 0) {
    // Example: commeff_interval 300 and statusreport_interval 60 give int(310 / 60) = 5 bins; a
    // result below 1 is raised to 1.
    int nbin = static_cast<int>((p.commeff_interval + 10.0) / p.statusreport_interval);
    if (nbin < 1) nbin = 1;
    // Each averager is created once, on first use; a failed create ends the program.
    if (!st.ta_commeff_sent &&
        !(st.ta_commeff_sent = taverage_create(st.datarate_origin, p.statusreport_interval, nbin)))
      elog_die(0, "q330_get_status_pvt: taverage_create(commeff_sent) error");
    if (!st.ta_commeff_resent && !(st.ta_commeff_resent = taverage_create(
                                       st.datarate_origin, p.statusreport_interval, nbin)))
      elog_die(0, "q330_get_status_pvt: taverage_create(commeff_resent) error");
    // Only growth is fed, and resends only when sent packets also grew. A counter that went back
    // adds nothing, and the baselines below move to the new values either way.
    if (sent - q330->packets_sent > 0) {
      taverage_put(st.ta_commeff_sent, sent - q330->packets_sent);
      if (resent - q330->packets_resent > 0)
        taverage_put(st.ta_commeff_resent, resent - q330->packets_resent);
    }
  }
  q330->packets_sent = sent;
  q330->packets_resent = resent;
}

// Seconds the datalogger's own time may lie behind the last time fed before its clock
// counts as set back: more than the half second its time text is centred by.
constexpr double CLOCK_SETBACK_SLACK = 2.0;

// The shared-memory clock, fed with the last good 1PPS time of a locked clock. A time no
// later than the last one fed is not published while the datalogger's own time is not
// behind that one (a 1PPS in hold): the host's clock daemon then holds, instead of being
// steered by a stale time. A datalogger whose own time is behind it had its clock set
// back: its time is published again, with one log line, rather than withheld until it
// passes the old one.
void feed_clock(Q330 *q330, unsigned answered) {
  // Needs a clock and both of the two lowest bits in the answered bitmap.
  if (!q330->dlclock || (answered & 3u) != 3u) return;
  Q330GLOBSTATPkt glob;
  Q330GPSSTATPkt gps;
  {
    std::lock_guard<std::mutex> lock(q330->status.status_pkt_mutex);
    glob = q330->status.status_pkt.glob;
    gps = q330->status.status_pkt.gps;
  }
  // None of the 0xC0 quality bits set: nothing is published.
  if (!(glob.clock_quality & 0xC0)) return;
  double t = static_cast<double>(gps.time_of_last_good_1pps) + q330->epoch_2000 + 1.0;
  if (q330->params.debug_control) {
    char *text = strtime(t);
    q330_output_debugc(q330, 0, "q330_set_status_pvt: Time set from '%s' '%s' (%s)\n",
                       gps.gps_date_string, gps.gps_time_string, text ? text : "");
    free(text);
  }
  // Example: fed 5000, 1PPS time 5000 and datalogger time 5003 (not below 4998): nothing is
  // published. With a datalogger time of 4000 the line is logged and the 1PPS time is published.
  if (t <= q330->dlclock_fed) {
    const double now = datalogger_time(q330, glob);
    if (now >= q330->dlclock_fed - CLOCK_SETBACK_SLACK) {
      q330_output_debugc(q330, 0, "q330_set_status_pvt: 1PPS time %.0f not after %.0f, not set\n",
                         t, q330->dlclock_fed);
      return;
    }
    char *was = strtime(q330->dlclock_fed);
    char *is = strtime(now);
    q330_output(q330, Q330_OUT_LOG,
                "Datalogger clock set back from %s to %s: its 1PPS time is published again.\n",
                was ? was : "", is ? is : "");
    free(was);
    free(is);
  }
  q330->dlclock_fed = t;
  set_Dlclock(t);
}

// The buffer fill the watchdog reports and the status-request thread clears.
void set_bufpcnt(Q330 *q330, double pcnt) {
  {
    // -1 marks the fill as unknown; only a known fill wakes the session's threads.
    std::lock_guard<std::mutex> lock(q330->status.status_mutex);
    q330->status.bufpcnt = pcnt;
  }
  // Outside states 5 and 6 the status-request thread clears a fill again.
  if (pcnt != -1) q330_wake(q330);
}

}  // namespace

// Builds the request, gets the blocks through collect and then acts on what was answered: link
// restarts, clock comparison, buffer fill, flush, buffer shutdown, communication efficiency and
// the clock feed. Returns 0, or -1 with error set.
int q330_get_status_pvt(Q330 *q330, Pf *pf, unsigned int status_bitmap, char *error, int err_sz) {
  if (error && err_sz > 0) error[0] = '\0';
  if (!q330->state_registered) {
    q330_set_error(error, err_sz, "q330_status_pvt: Must register server first");
    return -1;
  }
  unsigned request = status_bitmap;
  if (pf) {
    int bits = 0;
    // A parameter file replaces status_bitmap completely with its own value.
    if (parse_param(pf, "status_bitmap", P_LINT, 1, &bits) != 0) {
      elog_clear_register(0);
      q330_set_error(error, err_sz, "q330_status_pvt: parse_param(status_bitmap) error");
      return -1;
    }
    request = static_cast<unsigned>(bits);
  }
  // A zero request returns before full_status is looked at, so a pending full_status stays set.
  if (request == 0) return 0;
  if (!q330->state_registered) {
    q330_set_error(error, err_sz, "q330_get_status_pvt: Must register server first");
    return -1;
  }
  if (q330->full_status) request = Q330_STATUS_ALL;
  uint16_t flags;
  {
    std::lock_guard<std::mutex> lock(q330->config.config_mutex);
    flags = q330->config.config_pkt.fix.flags;
  }
  // Each of bits 17, 18 and 19 is dropped when its flag is absent from the configuration's fix
  // block.
  if (!(flags & 0x02)) request &= ~(1u << 17);
  if (!(flags & 0x04)) request &= ~(1u << 18);
  if (!(flags & 0x10)) request &= ~(1u << 19);
  q330_output_debugc(q330, 0, "q330_status_pvt: Requesting status bitmap = 0x%x", request);

  if (request == 0) {  // only blocks the datalogger cannot serve were asked
    q330->full_status = 0;
    return 0;
  }
  unsigned answered = 0;
  int rc = collect(q330, request, &answered, error, err_sz);
  // Cleared after every collection, whatever its result.
  q330->full_status = 0;
  Q330DLParams &p = q330->params;
  Q330Status &st = q330->status;
  if (rc == COLLECT_DEREGISTERED) {
    // Deregistered meanwhile: a data-port open must not go on without status.
    q330_set_error(error, err_sz, "q330_get_status_pvt: not registered");
    set_bufpcnt(q330, -1);
    return -1;
  }
  if (rc < 0) {
    set_bufpcnt(q330, -1);
    // A failed collection still feeds the clock from whatever blocks it got.
    feed_clock(q330, answered);
    return -1;
  }

  std::unique_ptr<Q330STATPkt> s = std::make_unique<Q330STATPkt>();
  {
    std::lock_guard<std::mutex> lock(st.status_pkt_mutex);
    *s = st.status_pkt;
  }
  // Any logical port outside 1 to 4 falls back to port 1.
  const int port = p.q330_port_logical >= 1 && p.q330_port_logical <= 4 ? p.q330_port_logical : 1;
  if (answered & Q330_STATUS_UMSG) user_message(q330, s->msg);
  // The link restart is asked for, yet the rest of the readout still runs on this packet.
  if (answered & Q330_STATUS_TOKENS) {
    LOG("DP tokens change indicated in returned status\n");
    LOG("Recycling link...\n");
    q330->need_rqmem = 1;
    q330_restart_link(q330, 0);
  }
  if (answered & Q330_STATUS_LOGCHANGE) logical_port_change(q330);

  // Clock comparison: the stored host time moves half a second later when the two clocks
  // drifted more than that apart since the last readout.
  double now = std_now();
  double t = datalogger_time(q330, s->glob);
  {
    std::lock_guard<std::mutex> lock(st.status_mutex);
    // Example: host clock moved 10.0 s and datalogger 9.3 s since the last readout; d is 0.7,
    // above 0.5, so both time_last_status_pkt and the control deadline use now + 0.5.
    double d = (now - st.time_last_status_pkt) - (t - st.q330_time);
    if (std::fabs(d) > 0.5) now += 0.5;
    st.time_last_status_pkt = now;
    st.q330_time = t;
  }
  // Needs both 0xC0 bits, where the clock feed needs only one of them.
  if (p.output_time_packet && (s->glob.clock_quality & 0xC0) == 0xC0)
    q330_output(q330, Q330_OUT_TIME, &t);
  {
    std::lock_guard<std::mutex> lock(q330->timeout_mutex);
    // Each readout moves the control inactivity deadline on; 0 disables it.
    q330->control_timeout =
        p.control_inactivity_timeout > 0 ? now + p.control_inactivity_timeout : 0;
  }

  // Bit 8 stands for port 1 and bit 11 for port 4.
  if (answered & (1u << (8 + port - 1))) q330->flush_buffer_lockout = 0;
  const Q330LOGSTATPkt &log = s->log[port - 1];
  double used = static_cast<double>(log.bytes_of_packet_currently_used);
  double size;
  {
    std::lock_guard<std::mutex> lock(q330->config.config_mutex);
    size =
        static_cast<double>(q330->config.config_pkt.fix.logical_port_packet_memory_size[port - 1]);
  }
  // Example: 250000 bytes used of 1000000 gives 25; a zero size gives -1.
  const double pcnt = size > 0 ? used * 100.0 / size : -1;
  set_bufpcnt(q330, pcnt);
  if (size > 0 && p.flush_buffer_thresh > 0 && !q330->flush_buffer_lockout &&
      pcnt >= p.flush_buffer_thresh)
    flush_buffer(q330);
  st.status_pkt_null = 0;
  q330_output_debugc(q330, 0, "q330_set_status_pvt: Status packet received.\n");

  // The shutdown is scheduled once per open, when buffer_thresh_flag is set and the fill has
  // drained to the threshold. An earlier acquisition deadline already set is kept.
  if (p.disposition == 2) {
    LOG("STATUS: Percent buffer = %.3f\n", pcnt);
    if (size > 0 && pcnt <= p.shutdown_buffer_thresh && q330->buffer_thresh_flag) {
      q330->buffer_thresh_flag = 0;
      double wait = p.shutdown_buffer_wait > 0 ? p.shutdown_buffer_wait : 0;
      double now2 = std_now();
      double at = now2 + wait;
      std::lock_guard<std::mutex> lock(q330->timeout_mutex);
      if (q330->acquisition_timeout == 0 || q330->acquisition_timeout > at)
        q330->acquisition_timeout = at;
      LOG("STATUS: Shutdown due to buffer threshold in %.1f seconds...\n", at - now2);
    }
  }
  // Fed from the same port's LOG status block as the buffer fill; the clock feed runs last.
  comm_efficiency(q330, log);
  feed_clock(q330, answered);
  return 0;
}
