// Tests of muldrin's parameter file: parse_pf over whole files, parse_dlparams and the
// channel-map parsers over compiled blocks, and deep copies of the parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "parse_pf_fixture.h"
#include "testkit/testkit.h"

namespace {

// Every key the defaults require, two packet definitions and one datalogger. Tests append
// lines: a later key replaces an earlier one.
const char kBase[] = R"(pf_revision_time 1700000000
pfstatusreport_interval 60
pfstatusreport_verbosity 1
local_port_base 5000
cmd_orbtag cmd
log_orbtag none
packet_defs &Arr{
  genc &Arr{
    data_orbtag data
    twin 1
    multiplexed no
    suffix GENC
  }
  mgenc &Arr{
    data_orbtag data
    twin 60
    multiplexed yes
    suffix MGENC
    subcode raw
  }
  lost &Arr{
    data_orbtag nowhere
    twin 1
    multiplexed 0
    suffix GENC
  }
}
q330_port_base 5330
local_port_control auto_fixed
local_port_data auto_fixed
maxretries_control 5
maxretries_register 10
udp_packetcache_size_data 100
udp_packetcache_size_control 100
datarate_interval 60
commeff_interval 3600
thruput_interval 3600
statusrequest_interval 10
statusreport_interval 60
timeout_control 2
timeout_data 10
control_inactivity_timeout 60
register_retry_sleep 10
user_message_level 1
verbose_log 0
debug_data 0
debug_control 0
debug_udp 0
throttle 0
massrecenter_duration 1
massrecenter_sensors AB
masslockunlock_duration 1
masslockunlock_sensors AB
calibration_duration 60
calibration_amplitude 1
calibration_settling_time 10
calibration_trailer_time 10
calibration_period 1
calibration_waveform sine
calibration_sensors 1
calibration_monitor_channels 4
calibration_capacitive no
shutdown_timeout 60
shutdown_buffer_thresh 0
shutdown_buffer_wait 0
flush_buffer_thresh 0
flush_buffer_age 0
trim_link_overlaps yes
inactivity_timeout 300
q330_authentication_code 0123456789abcdef
pchan_map &Arr{
  0 $DLNET_$DLSTA_BHZ 1.5 1.0 V
  1 $DLNET_$DLSTA_BHN 1.5 1.0 V
}
rate_mask &Arr{
  0 HH.
  1 LH. 10
}
acq_matrix &Tbl{
  genc mgenc 0 0 0 0 0 0
  genc mgenc 0 0 0 0 0 0
}
status_map &Arr{
  data_sys_volt volt $DLNET_$DLSTA_VEP
  q330_drate_tot drate
}
status_disposition &Arr{
  data_sys_volt 0 1 genc
  q330_drate_tot 1 1 0
}
ep_map &Arr{
  ep_pressure 10 press XX_$PROPTG_LDO_EP 1 K 1.0 1.0
}
ep_disposition &Arr{
  ep_pressure 1 genc
}
datalogger_templates &Arr{
  quiet &Arr{
    debug_udp 1
  }
}
dataloggers &Tbl{
  DL1 TA STA1 0100000000000abc 127.0.0.1 1 default startacq
}
pocds &Tbl{
}
)";

// Writes the base file plus extra text to a temporary muldrin.pf and parses it into the fixture's
// program record; because a later key replaces an earlier one, extra overrides any base key it
// repeats.
struct Parsed {
  TempDir dir;
  MuldrinFixture fx;
  int rc;
  std::string log;
  explicit Parsed(const std::string &extra, bool with_calib = false) {
    // A calibration database name is needed before parsing for pchan_map entries that take their
    // calib from the database.
    if (with_calib) fx.m.dbname_calib = strdup("calib");
    std::string path = dir.write("muldrin.pf", std::string(kBase) + extra);
    // Emptying the registered messages first makes log hold only this parse's messages.
    take_registered();
    rc = parse_pf(path.c_str(), nullptr, &fx.m);
    log = take_registered();
  }
  // Null when no datalogger of that name was created.
  Q330 *dl(const char *name) { return static_cast<Q330 *>(getarr(fx.m.q330s_arr, name)); }
  PacketDef *def(const char *name) {
    return static_cast<PacketDef *>(getarr(fx.m.packet_defs, name));
  }
};

TEST(ParsePf, BaseFileFillsTheProgramRecordAndOneSession) {
  Parsed p("");
  ASSERT_EQ(p.rc, 0) << p.log;
  Muldrin &m = p.fx.m;
  EXPECT_EQ(m.statusreport_interval, 60);
  EXPECT_DOUBLE_EQ(m.shutdown_wait_time, 20.0);
  ASSERT_NE(m.cmd, nullptr);
  EXPECT_STREQ(m.cmd_srcname, "TA/pf/cm");
  EXPECT_EQ(m.log, nullptr);
  EXPECT_EQ(m.log_srcname, nullptr);
  EXPECT_STREQ(p.def("mgenc")->subcode, "raw");
  // "nowhere" matches no orbtag, so the definition keeps a null orbtag; this is accepted while no
  // channel uses it.
  EXPECT_EQ(p.def("lost")->orbtag, nullptr);
  // Neither key appears in the base file, so these are the defaults for the lcq settings.
  EXPECT_EQ(m.q330_default.lcq_locked, 100);
  EXPECT_EQ(m.q330_default.lcq_degrade_time, 10);

  Q330 *q = p.dl("DL1");
  ASSERT_NE(q, nullptr);
  Q330DLParams &d = q->params;
  // The serial number from the row is stored in upper case: "0100000000000abc" becomes
  // "0100000000000ABC".
  EXPECT_STREQ(d.q330_serial_number, "0100000000000ABC");
  EXPECT_EQ(d.disposition, 3);
  EXPECT_EQ(d.q330_port_logical, 1);
  EXPECT_EQ(d.trim_link_overlaps, 1);
  EXPECT_EQ(q->state_acquisition.load(), Q330_ACQ_STOPPED);

  // Rate 0 "HH." over BHZ; rate 1 "LH." with loc mask "10" over an empty loc.
  Q330Chan &hh = d.data_chan[0][0];
  EXPECT_STREQ(hh.chan, "HHZ");
  EXPECT_STREQ(hh.net, "TA");
  EXPECT_STREQ(hh.sta, "STA1");
  // The channel name is "data" followed by rate and pchan.
  EXPECT_STREQ(hh.channel_name, "data0:0");
  EXPECT_STREQ(d.data_chan[1][1].chan, "LHN");
  EXPECT_STREQ(d.data_chan[1][1].loc, "");
  // Rate 2 is in no rate_mask entry, so it is not output.
  EXPECT_EQ(d.data_chan[2][0].outputthischan, 0);

  // GENC copies are per channel; the multiplexed MGENC copy is shared by the datalogger.
  ASSERT_NE(hh.user_data, nullptr);
  EXPECT_NE(hh.user_data, p.def("genc"));
  EXPECT_NE(hh.user_data, d.data_chan[0][1].user_data);
  EXPECT_EQ(d.data_chan[1][0].user_data, d.data_chan[1][1].user_data);
  EXPECT_NE(d.data_chan[1][0].user_data, p.def("mgenc"));
  // Both lookups return the same orbtag object, so data orbtags are not separate copies.
  EXPECT_EQ(getarr(m.data_orbtags, "data"), getarr(m.orbtags, "data"));

  auto *volt = static_cast<Q330StatusChan *>(getarr(d.status_chan_arr, "data_sys_volt"));
  ASSERT_NE(volt, nullptr);
  EXPECT_STREQ(volt->sta, "STA1");
  EXPECT_STREQ(volt->pfkey, "volt");
  // The disposition names genc, so the status channel also gets a waveform packet definition.
  EXPECT_NE(volt->output_wf_pdef, nullptr);
  EXPECT_EQ(volt->type, 2);

  // The ep channel takes its station from the property tag and keeps its own net.
  Q330Chan *ep = d.ep_channels[0x10];
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(ep, getarr(d.ep_chan_arr, "ep_pressure"));
  EXPECT_EQ(ep->stafromproptag, 1);
  // The station comes from "$PROPTG" at run time, so it is empty here while the net stays XX.
  EXPECT_STREQ(ep->sta, "");
  EXPECT_STREQ(ep->net, "XX");
  EXPECT_FLOAT_EQ(ep->pf_dvalue, 2.0e30f);
}

TEST(ParsePf, LocalPortsAndTableRows) {
  // DL3 has its own block but no table row, so it creates no datalogger; the empty line between
  // rows is skipped.
  Parsed p(R"(
dataloggers &Tbl{
  DL1 TA STA1 - 127.0.0.1 1 default startacq

  DL2 TA STA2 - 127.0.0.1 2 quiet listen
}
DL3 &Arr{
}
pocds &Tbl{
  udp:5330
  5330
  data .*/pf/poc
}
)");
  // The last pocds row opens a ring buffer that does not exist here.
  ASSERT_EQ(p.rc, -1);
  EXPECT_NE(p.log.find("orbopen(POCDaemon:127.0.0.1:6510)"), std::string::npos) << p.log;
  // Only the two table rows become sessions.
  ASSERT_EQ(maxtbl(p.fx.m.q330s_tbl), 2);
  // Each auto_fixed datalogger, in table order, takes the next two ports from local_port_base
  // 5000: DL1 5000 and 5001, DL2 5002 and 5003.
  EXPECT_EQ(p.dl("DL1")->params.local_port_control, 5000);
  EXPECT_EQ(p.dl("DL1")->params.local_port_data, 5001);
  EXPECT_EQ(p.dl("DL2")->params.local_port_control, 5002);
  EXPECT_EQ(p.dl("DL2")->params.local_port_data, 5003);
  // DL2 uses the quiet template, and its listen disposition leaves it waiting with the buffer
  // threshold flag set.
  EXPECT_EQ(p.dl("DL2")->params.debug_udp, 1);
  EXPECT_EQ(p.dl("DL2")->state_acquisition.load(), Q330_ACQ_WAITING);
  EXPECT_EQ(p.dl("DL2")->buffer_thresh_flag, 1);
  Tbl *pocds = p.fx.m.pocds_tbl;
  // The two rows before the failing one stay in the table.
  ASSERT_EQ(maxtbl(pocds), 2);
  for (long i = 0; i < 2; i++) {
    auto *pd = static_cast<POCDaemon *>(gettbl(pocds, i));
    // "udp:5330" and a bare "5330" give the same port, label and UDP endpoint.
    EXPECT_EQ(pd->port, 5330);
    EXPECT_STREQ(pd->label, "POC5330");
    EXPECT_NE(pd->udp, nullptr);
  }
}

TEST(ParsePf, FixedLocalPortsAreNumbers) {
  Parsed p("local_port_control 6000\nlocal_port_data 6001\n");
  ASSERT_EQ(p.rc, 0) << p.log;
  EXPECT_EQ(p.dl("DL1")->params.local_port_control, 6000);
  EXPECT_EQ(p.dl("DL1")->params.local_port_data, 6001);
  // Fixed port numbers are taken as they are and do not change local_port_base.
  EXPECT_EQ(p.fx.m.local_port_base, 5000);
}

// Each text appended to the base file, and a part of the message it must give.
struct BadCase {
  const char *extra;
  const char *message;
};

TEST(ParsePf, BadFilesAreRefusedWithTheirMessage) {
  // For DL1 (logical port 1) the datalogger's control and data ports are q330_port_base + 2 and +
  // 3: 70000 gives 70002 and 70003, and 65533 gives 65535 and 65536, so both are refused.
  // Auto_fixed local ports take local_port_base and the next port, so 65535 makes the data port
  // 65536 and 0 makes the control port 0.
  const BadCase cases[] = {
      {"dataloggers &Tbl{\n DL1 TA STA1 - 127.0.0.1 1 default\n}\n",
       "Unable to scan 'DL1 TA STA1 - 127.0.0.1 1 default' dataloggers table entry"},
      {"dataloggers &Tbl{\n D TA S1 - 127.0.0.1 1 default startacq\n"
       " D TA S2 - 127.0.0.1 2 default startacq\n}\n",
       "Cannot list dlname D more than once"},
      {"dataloggers &Tbl{\n D TAX S1 - 127.0.0.1 1 default startacq\n}\n",
       "Illegal dlnet code 'TAX' for D"},
      {"dataloggers &Tbl{\n D TA STA123 - 127.0.0.1 1 default startacq\n}\n",
       "Illegal dlsta code 'STA123' for D"},
      {"dataloggers &Tbl{\n D TA S - 127.0.0.1 1 loud startacq\n}\n",
       "Cannot find template 'loud' for datalogger D"},
      {"dataloggers &Tbl{\n D TA S - 127.0.0.1 1 default sleep\n}\n",
       "Unrecognized disposition 'sleep' for D"},
      {"dataloggers &Tbl{\n D TA S 12G 127.0.0.1 1 default startacq\n}\n",
       "Illegal serial number '12G' for D"},
      {"dataloggers &Tbl{\n D TA S 0 127.0.0.1 x default startacq\n}\n", "Unable to scan"},
      {"dataloggers &Tbl{\n D TA S - 127.0.0.1 5 default startacq\n}\n",
       "Unable to set q330_hostport parameters"},
      {"packet_defs &Arr{\n g &Arr{\n data_orbtag data\n twin 1\n multiplexed 1\n"
       " suffix GENC\n }\n}\n",
       "packet_defs->g: Cannot multiplex with GENC suffix"},
      {"packet_defs &Arr{\n g &Arr{\n data_orbtag data\n twin 1\n multiplexed 0\n"
       " suffix SEED\n }\n}\n",
       "packet_defs->g: suffix 'SEED' not implemented"},
      {"packet_defs &Arr{\n g &Arr{\n data_orbtag data\n twin 1\n multiplexed 0\n }\n}\n",
       "parse_param(packet_defs->g->suffix)"},
      {"packet_defs &Arr{\n abcdefghijabcdefghijabcdefghijabc &Arr{\n data_orbtag data\n"
       " twin 1\n multiplexed 0\n suffix GENC\n }\n}\n",
       "name longer than 31 characters"},
      {"log_orbtag elsewhere\n", "Cannot find log_orbtag 'elsewhere' in command line"},
      {"pchan_map &Arr{\n 0 TA_S_BHZ $DB\n}\n",
       "A calib database is needed for DL1 but none was specified"},
      {"acq_matrix &Tbl{\n lost 0 0 0 0 0 0 0\n}\n",
       "packet_def 'lost' has an undefined orbtag for acq_matrix"},
      {"acq_matrix &Tbl{\n nosuch 0 0 0 0 0 0 0\n}\n", "Cannot find packet_def 'nosuch'"},
      {"acq_matrix &Tbl{\n genc 0 0 0 0 0 0\n}\n", "Wrong number of rates"},
      {"pocds &Tbl{\n nowhere .*\n}\n", "Cannot find pocd_orbtag 'nowhere' in command line"},
      {"pocds &Tbl{\n data\n}\n", "Unable to scan 'data' pocds table entry"},
      {"pocds &Tbl{\n udp:70000\n}\n", "Unable to scan"},
      {"DL1 &Arr{\n throttle 5\n}\n", "parse_dlparams(DL1) error"},
      {"datalogger_templates &Arr{\n t &Arr{\n disposition x\n }\n}\n",
       "parse_dlparams(datalogger_templates->t) error"},
      {"maxretries_control many\n", "parse_dlparams(q330_default) error"},
      // Ports a socket cannot use, negative intervals and an empty time window are refused
      // when the file is read, not by a session that then retries for ever.
      {"q330_port_base 70000\n",
       "Illegal q330_port_base 70000 for DL1 (its control and data ports 70002 and 70003 are "
       "outside 1-65535)"},
      {"q330_port_base 65533\n", "Illegal q330_port_base 65533 for DL1"},
      {"q330_port_base -2\n", "Illegal q330_port_base -2 for DL1"},
      {"DL1 &Arr{\n q330_port_base 99999\n}\n", "Illegal q330_port_base 99999 for DL1"},
      {"local_port_base 99999\n",
       "Illegal local_port_control 'auto_fixed' for DL1 (port 99999 from local_port_base is "
       "outside 1-65535)"},
      {"local_port_base 65535\n", "Illegal local_port_data 'auto_fixed' for DL1 (port 65536"},
      {"local_port_base 0\n", "Illegal local_port_control 'auto_fixed' for DL1 (port 0"},
      {"pfstatusreport_interval -5\n",
       "Illegal pfstatusreport_interval -5 (an interval cannot be negative)"},
      {"datarate_interval -1\n", "Illegal datarate_interval -1 for DL1"},
      {"DL1 &Arr{\n statusreport_interval -60\n}\n", "Illegal statusreport_interval -60 for DL1"},
      {"commeff_interval -0.5\n", "Illegal commeff_interval -0.5 for DL1"},
      {"thruput_interval -3600\n", "Illegal thruput_interval -3600 for DL1"},
      {"packet_defs &Arr{\n g &Arr{\n data_orbtag data\n twin 0\n multiplexed 0\n"
       " suffix GENC\n }\n}\n",
       "Illegal packet_defs->g->twin 0 (one second or more)"},
      {"packet_defs &Arr{\n g &Arr{\n data_orbtag data\n twin -60\n multiplexed 0\n"
       " suffix GENC\n }\n}\n",
       "Illegal packet_defs->g->twin -60"},
  };
  // Each case parses its own file; the expected text need only appear somewhere in the log.
  for (const BadCase &c : cases) {
    Parsed p(c.extra);
    EXPECT_EQ(p.rc, -1) << c.extra;
    EXPECT_NE(p.log.find(c.message), std::string::npos) << c.extra << "\n" << p.log;
  }
}

TEST(ParsePf, PortsAtTheTopOfTheRange) {
  // 65532 puts DL1's data port at exactly 65535, 65534 puts both local ports at the top, and an
  // interval of 0 is accepted where a negative one is refused.
  Parsed p("q330_port_base 65532\nlocal_port_base 65534\npfstatusreport_interval 0\n");
  ASSERT_EQ(p.rc, 0) << p.log;
  const Q330DLParams &d = p.dl("DL1")->params;
  EXPECT_EQ(d.q330_port_data, 65535);
  EXPECT_EQ(d.local_port_control, 65534);
  EXPECT_EQ(d.local_port_data, 65535);
}

TEST(ParsePf, AcceptedEdges) {
  // An undefined orbtag is fine until a channel uses it; $DB with a calibration database.
  Parsed p("pchan_map &Arr{\n 0 TA_S_BHZ $DB\n}\n", true);
  ASSERT_EQ(p.rc, 0) << p.log;
  EXPECT_EQ(p.dl("DL1")->params.data_chan[0][0].calibfromdb, 1);
  EXPECT_EQ(p.dl("DL1")->params.data_chan[0][1].outputthischan, 0);
}

// The values an earlier example file and reference gave: the file starts, each value
// read as it was documented, with one warning where its form changed or where the
// command that uses it would refuse it (that command refuses it when issued, see
// opcmds_test). Beside them, values that cannot work for acquisition: the file is refused.
TEST(ParsePf, EarlierDocumentedValuesStartBesideValuesThatCannotWork) {
  using Value = std::string (*)(const Muldrin &, const Q330DLParams &);
  // value reads the setting in force after parsing, from the program record or DL1's parameters,
  // as text; read is that text and warning the one warning expected, or null.
  struct Case {
    const char *extra;
    Value value;
    const char *read;     // the value then in force (DL1's)
    const char *warning;  // the one warning it draws, or none
  };
  // The old dB amplitude maps -6k to k: -6 is 1 and -42 is 7; 0 is the same in both forms, so it
  // draws no warning. -5 is no multiple of 6 and is kept, with a warning naming the refusal
  // calibrate will give.
  const Case cases[] = {
      // The amplitude in dB, 0 to -42 in steps of 6: -6k dB is k halvings of 5 V.
      {"calibration_amplitude -6\n",
       [](const Muldrin &, const Q330DLParams &p) {
         return std::to_string(p.calibration_amplitude);
       },
       "1",
       "key 'calibration_amplitude': '-6' is the old form in dB: read as amplitude 1 (5 V / 2^1 "
       "= 2.500 V); write calibration_amplitude 1"},
      {"calibration_amplitude -42\n",
       [](const Muldrin &, const Q330DLParams &p) {
         return std::to_string(p.calibration_amplitude);
       },
       "7", "read as amplitude 7 (5 V / 2^7 = 0.039 V); write calibration_amplitude 7"},
      {"calibration_amplitude 0\n",
       [](const Muldrin &, const Q330DLParams &p) {
         return std::to_string(p.calibration_amplitude);
       },
       "0", nullptr},
      {"calibration_amplitude -5\n",
       [](const Muldrin &, const Q330DLParams &p) {
         return std::to_string(p.calibration_amplitude);
       },
       "-5",
       "key 'calibration_amplitude': '-5' is kept, but calibrate refuses it when it is not given "
       "in the command: ERROR: calibrate -5 amplitude not allowed - too small."},
      // The sensors 1, 2 and 1,2.
      {"massrecenter_sensors 1\n",
       [](const Muldrin &, const Q330DLParams &p) { return std::string(p.massrecenter_sensors); },
       "A",
       "key 'massrecenter_sensors': '1' is the old form: read as A; write massrecenter_sensors A"},
      {"masslockunlock_sensors 2\n",
       [](const Muldrin &, const Q330DLParams &p) { return std::string(p.masslockunlock_sensors); },
       "B", "'2' is the old form: read as B; write masslockunlock_sensors B"},
      {"DL1 &Arr{\n masslockunlock_sensors 1,2\n}\n",
       [](const Muldrin &, const Q330DLParams &p) { return std::string(p.masslockunlock_sensors); },
       "AB", "'1,2' is the old form: read as AB; write masslockunlock_sensors AB"},
      {"masslockunlock_sensors C\n",
       [](const Muldrin &, const Q330DLParams &p) { return std::string(p.masslockunlock_sensors); },
       "C",
       "key 'masslockunlock_sensors': 'C' is kept, but masslock and massunlock refuses it when it "
       "is not given in the command: q330_masscmds: Unrecognized sensors value 'C'."},
      {"calibration_waveform sawtooth\n",
       [](const Muldrin &, const Q330DLParams &p) {
         return std::string(p.calibration_waveform_str);
       },
       "sawtooth", "ERROR: error parsing calibrate waveform 'sawtooth'."},
      {"datalogger_templates &Arr{\n quiet &Arr{\n calibration_period 0\n }\n}\n"
       "dataloggers &Tbl{\n DL1 TA STA1 0100000000000abc 127.0.0.1 1 quiet startacq\n}\n",
       [](const Muldrin &, const Q330DLParams &p) {
         return std::to_string(p.calibration_frequency_divider);
       },
       "0", "ERROR: calibrate 0 frequency_divider not allowed - too small."},
      {"massrecenter_duration 0\n",
       [](const Muldrin &, const Q330DLParams &p) {
         return std::to_string(p.massrecenter_duration_dbl);
       },
       "0.000000", "ERROR: massrecenter 0.000000 duration not allowed - too small."},
      // 0 or less: a full status readout every second.
      {"statusrequest_interval 0\n",
       [](const Muldrin &, const Q330DLParams &p) {
         return std::to_string(p.statusrequest_interval);
       },
       "0", nullptr},
      {"statusrequest_interval -1\n",
       [](const Muldrin &, const Q330DLParams &p) {
         return std::to_string(p.statusrequest_interval);
       },
       "-1", nullptr},
      // Keys whose 0 means never: below 0 is 0.
      {"timeout_datathread_hang -1\n",
       [](const Muldrin &, const Q330DLParams &p) {
         return std::to_string(p.timeout_datathread_hang);
       },
       "0.000000", "key 'timeout_datathread_hang': '-1' is below 0: read as 0 (never)"},
      {"inactivity_timeout -300\n",
       [](const Muldrin &, const Q330DLParams &p) { return std::to_string(p.inactivity_timeout); },
       "0.000000", "key 'inactivity_timeout': '-300' is below 0: read as 0 (never)"},
      {"DL1 &Arr{\n control_inactivity_timeout -60\n}\n",
       [](const Muldrin &, const Q330DLParams &p) {
         return std::to_string(p.control_inactivity_timeout);
       },
       "0.000000", "key 'control_inactivity_timeout': '-60' is below 0: read as 0 (never)"},
      {"ring_refusal_drop_time -5\n",
       [](const Muldrin &m, const Q330DLParams &) {
         return std::to_string(m.ring_refusal_drop_time);
       },
       "0.000000", "key 'ring_refusal_drop_time': '-5' is below 0: read as 0 (never)"},
      // The throttle: -1 unset, 0 none, 10 or more bytes a second.
      {"throttle -1\n",
       [](const Muldrin &, const Q330DLParams &p) { return std::to_string(p.throttle_q330); }, "-1",
       nullptr},
      {"throttle 10\n",
       [](const Muldrin &, const Q330DLParams &p) { return std::to_string(p.throttle_q330); },
       "1024000", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extra);
    // The capture is opened before parsing so it collects this parse's lines.
    ElogCapture cap;
    Parsed p(c.extra);
    ASSERT_EQ(p.rc, 0) << p.log;
    ASSERT_NE(p.dl("DL1"), nullptr);
    EXPECT_EQ(c.value(p.fx.m, p.dl("DL1")->params), c.read);
    // Only key warnings are counted; warnings about keys nothing reads are excluded, so an old
    // form must draw exactly one warning and any other value none.
    long warned = 0;
    for (const std::string &l : cap.lines())
      warned += l.find(": key '") != l.npos && l.find("is not read by") == l.npos;
    EXPECT_EQ(warned, c.warning ? 1 : 0) << cap.text();
    if (c.warning) {
      EXPECT_TRUE(cap.contains(c.warning)) << cap.text();
    }
  }

  // Values that cannot work for acquisition stop the start, each refused key named with
  // its file, line and value, all of them in one start.
  const BadCase refused[] = {
      {"throttle 5\n",
       "key 'throttle': Illegal throttle 5 (allowed: -1 unset, 0 none, or 10 or more bytes a "
       "second)"},
      {"throttle -2\n", "key 'throttle': Illegal throttle -2"},
      {"mtfifo_write_queue -1\n", "key 'mtfifo_write_queue': '-1' is outside 0 .. 10000000"},
      {"timeout_datathread_hang nan\n",
       "key 'timeout_datathread_hang': 'nan' is not a finite number (NaN)"},
      {"inactivity_timeout 1e12\n", "key 'inactivity_timeout': '1e12' is outside"},
      {"calibration_amplitude many\n", "key 'calibration_amplitude': 'many' is not an integer"},
  };
  // Each refused value fails the whole parse, and its message names the key.
  for (const BadCase &c : refused) {
    SCOPED_TRACE(c.extra);
    Parsed p(c.extra);
    EXPECT_EQ(p.rc, -1);
    EXPECT_NE(p.log.find(c.message), std::string::npos) << p.log;
  }
  // kBase ends with a newline, so the first appended line is one past its count of newlines.
  const long first = 1 + std::count(kBase, kBase + strlen(kBase), '\n');
  // Five bad keys in one file, two of them inside nested blocks; all must be reported by the same
  // parse, each with its own line.
  Parsed several(
      "throttle 5\nmaxretries_control -1\nmtfifo_write_queue -1\n"
      "datalogger_templates &Arr{\n quiet &Arr{\n  timeout_data -2\n }\n}\n"
      "DL1 &Arr{\n udp_packetcache_size_data -5\n}\n");
  EXPECT_EQ(several.rc, -1);
  const std::string at = "'" + several.dir.file("muldrin.pf") + "' line ";
  // The lines count down the appended text: throttle, maxretries_control and mtfifo_write_queue
  // are its first three lines, timeout_data sits three lines into the templates block at first +
  // 5, and udp_packetcache_size_data is at first + 9.
  for (const auto &[line, text] : std::vector<std::pair<long, std::string>>{
           {first, "key 'throttle': Illegal throttle 5"},
           {first + 1, "key 'maxretries_control': '-1' is outside 0 .. 1000"},
           {first + 2, "key 'mtfifo_write_queue': '-1' is outside"},
           {first + 5, "key 'timeout_data': '-2' is outside 0 .. 3600"},
           {first + 9, "key 'udp_packetcache_size_data': '-5' is outside 0 .. 100000"}}) {
    const std::string want = at + std::to_string(line) + ": " + text;
    EXPECT_NE(several.log.find(want), std::string::npos) << want << "\n" << several.log;
  }
}

// The example file an earlier release shipped: it starts, its old forms read as documented.
TEST(ParsePf, EarlierExampleFileStarts) {
  ElogCapture cap;
  MuldrinFixture fx;
  take_registered();
  // EARLIER_MULDRIN_PF names the earlier example file; the pending messages are printed only on
  // failure.
  ASSERT_EQ(parse_pf(EARLIER_MULDRIN_PF, nullptr, &fx.m), 0) << take_registered();
  Q330 *q = static_cast<Q330 *>(getarr(fx.m.q330s_arr, "TA_SIM1"));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->params.calibration_amplitude, 1);
  EXPECT_STREQ(q->params.massrecenter_sensors, "A");
  EXPECT_STREQ(q->params.masslockunlock_sensors, "A");
  // Each old form must have drawn its warning during the parse.
  for (const char *said : {"key 'calibration_amplitude': '-6' is the old form in dB",
                           "key 'massrecenter_sensors': '1' is the old form: read as A",
                           "key 'masslockunlock_sensors': '1' is the old form: read as A"})
    EXPECT_TRUE(cap.contains(said)) << said << "\n" << cap.text();
}

TEST(ParsePf, RevisionAndFileFailures) {
  TempDir dir;
  MuldrinFixture fx;
  // Each text is a whole file, not appended to kBase: no revision key, a revision too old, and an
  // unclosed block.
  struct {
    const char *text;
    const char *message;
  } cases[] = {
      {"pfstatusreport_interval 1\n", "pf_revision_time not present in"},
      {"pf_revision_time 1000\n", "out of date - stop processing"},
      {"pf_revision_time 1700000000\nx &Arr{\n", "syntax error in"},
  };
  // The same path is rewritten for each case and the same program record is reused.
  for (const auto &c : cases) {
    std::string path = dir.write("f.pf", c.text);
    take_registered();
    EXPECT_EQ(parse_pf(path.c_str(), nullptr, &fx.m), -1);
    EXPECT_NE(take_registered().find(c.message), std::string::npos) << c.text;
  }
  // none.pf was never written, so the file is not found.
  EXPECT_EQ(parse_pf(dir.file("none.pf").c_str(), nullptr, &fx.m), -1);
  EXPECT_NE(take_registered().find("cannot find"), std::string::npos);
}

TEST(ParsePf, ShippedExampleParses) {
  MuldrinFixture fx;
  take_registered();
  ASSERT_EQ(parse_pf(MULDRIN_PF, nullptr, &fx.m), 0) << take_registered();
  Q330 *q = static_cast<Q330 *>(getarr(fx.m.q330s_arr, "TA_SIM1"));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q->params.q330_ipaddress, "127.0.0.1");
  EXPECT_EQ(q->params.trim_link_overlaps, 1);
  // A station that keeps its link: no acquisition time-out re-registering every minute.
  EXPECT_EQ(q->params.shutdown_timeout, 0);
  EXPECT_NE(fx.m.log, nullptr);
  EXPECT_NE(fx.m.status, nullptr);
  EXPECT_STREQ(q->params.data_chan[1][2].chan, "LHE");
}

// Keys nothing reads are said once each at start, naming file, key and line, with the
// known key they are a slip for; the file is still taken. The shipped file has none.
TEST(ParsePf, KeysNothingReadsAreWarnedWithFileAndLine) {
  {
    ElogCapture cap;
    MuldrinFixture fx;
    take_registered();
    ASSERT_EQ(parse_pf(MULDRIN_PF, nullptr, &fx.m), 0) << take_registered();
    EXPECT_FALSE(cap.contains("is not read by this program")) << cap.text();
  }
  // Line numbers below count from the first line appended to kBase.
  const long first = 1 + std::count(kBase, kBase + strlen(kBase), '\n');
  ElogCapture cap;
  // packet_defs is replaced as a whole, so the extra repeats all three definitions; only genc
  // carries the misspelt key, and mgenc here has no subcode.
  Parsed p(
      "passwrd secret\n"
      "DL1 &Arr{\n debug_udpp 1\n}\n"
      "datalogger_templates &Arr{\n quiet &Arr{\n  debug_udp 1\n  thrtotle 5\n }\n}\n"
      "packet_defs &Arr{\n genc &Arr{\n  data_orbtag data\n  twin 1\n  multiplexed 0\n"
      "  suffix GENC\n  subcod x\n }\n"
      " mgenc &Arr{\n  data_orbtag data\n  twin 60\n  multiplexed yes\n  suffix MGENC\n }\n"
      " lost &Arr{\n  data_orbtag nowhere\n  twin 1\n  multiplexed 0\n  suffix GENC\n }\n"
      "}\n");
  ASSERT_EQ(p.rc, 0) << p.log;
  // Each warning names the file and line, the full key path through its blocks and, where one is
  // close, the known key it resembles.
  const std::string at = "parse_pf: '" + p.dir.file("muldrin.pf") + "' line ";
  struct {
    long line;
    const char *text;
  } want[] = {
      {first, "key 'passwrd' is not read by this program - ignored"},
      {first + 2,
       "key 'DL1->debug_udpp' is not read by this program - ignored (a slip for "
       "'debug_udp'?)"},
      {first + 7,
       "key 'datalogger_templates->quiet->thrtotle' is not read by this program - "
       "ignored (a slip for 'throttle'?)"},
      {first + 16,
       "key 'packet_defs->genc->subcod' is not read by this program - ignored (a "
       "slip for 'subcode'?)"},
  };
  for (const auto &w : want) {
    const std::string line = at + std::to_string(w.line) + ": " + w.text;
    EXPECT_TRUE(cap.contains(line)) << line << "\n" << cap.text();
  }
  long said = 0;
  // Exactly four: each unread key is warned once, and no other key draws this warning.
  for (const std::string &l : cap.lines()) said += l.find("is not read by this program") != l.npos;
  EXPECT_EQ(said, 4) << cap.text();
}

// ---- Parameter blocks -----------------------------------------------------------------

// Applies block texts in order to one parameter record, with the base file's packet
// definitions.
struct Blocks {
  // A parsed base file provides the program record and its packet definitions for parse_dlparams.
  Parsed base{""};
  Q330DLParams dlp{};
  std::string log;
  Blocks() {
    // Starts from the base file's defaults with net NN and station SSS, so $DLNET and $DLSTA
    // substitutions have values to check.
    q330_copy_params(&dlp, &base.fx.m.q330_default);
    set_q330_str(&dlp.dlnet, "NN");
    set_q330_str(&dlp.dlsta, "SSS");
  }
  ~Blocks() { q330_free_params(&dlp); }
  // Blocks apply cumulatively to the same record; is_default set to 1 parses the block as a
  // default record.
  int apply(const char *text, int is_default = 0) {
    Pf *pf = nullptr;
    EXPECT_EQ(pfcompile(text, &pf), 0) << text;
    // Emptied before parsing so log holds only this block's messages.
    take_registered();
    int rc = parse_dlparams(pf, &base.fx.m, &dlp, is_default);
    log = take_registered();
    pffree(pf);
    return rc;
  }
};

TEST(ParseDlparams, ChannelMapsAndSubstitutions) {
  // The block's pchan_map replaces the base map entirely, keeping only pchans 2 and 3.
  Blocks b;
  ASSERT_EQ(
      b.apply("pchan_map &Arr{\n 2 $DLNET_$DLSTA_EHZ_01 1 1 V\n 3 $DLNET_$PROPTG_EHN 1 1 V\n}\n"
              "acq_matrix &Tbl{\n 0 0 0 0 0 0 0 0\n 0 0 0 0 0 0 0 0\n genc 0 0 0 0 0 0 0\n}\n"),
      0)
      << b.log;
  // The base rate mask "HH." turns pchan 2's EHZ into HHZ, and "_01" becomes its loc.
  Q330Chan &c = b.dlp.data_chan[0][2];
  EXPECT_STREQ(c.net, "NN");
  EXPECT_STREQ(c.sta, "SSS");
  EXPECT_STREQ(c.chan, "HHZ");
  EXPECT_STREQ(c.loc, "01");
  // Row 2 of the new matrix gives rate 0 genc; parse_dlparams links the base definition itself,
  // not a copy.
  EXPECT_EQ(c.user_data, b.base.def("genc"));
  EXPECT_EQ(b.dlp.data_chan[0][3].stafromproptag, 1);
  // pchan 3 has no matrix row with a definition, so it has none.
  EXPECT_EQ(b.dlp.data_chan[0][3].user_data, nullptr);
  // The old pchans are gone.
  EXPECT_EQ(b.dlp.data_chan[0][0].outputthischan, 0);
}

TEST(ParseDlparams, RebuiltChannelsKeepTheMatrixInForce) {
  Blocks b;
  // A new rate_mask rebuilds the channels over the matrix already in force, so rate 0 of pchan 0
  // still uses genc.
  ASSERT_EQ(b.apply("rate_mask &Arr{\n 0 EH.\n}\n"), 0) << b.log;
  EXPECT_STREQ(b.dlp.data_chan[0][0].chan, "EHZ");
  EXPECT_EQ(b.dlp.data_chan[0][0].user_data, b.base.def("genc"));
  // Rate 1 is gone with the old mask.
  EXPECT_EQ(b.dlp.data_chan[1][0].outputthischan, 0);
}

TEST(ParseDlparams, AuthenticationCodesAndTimeouts) {
  Blocks b;
  // A single code in the base file becomes a one-entry table.
  ASSERT_EQ(b.apply("debug_ack 1\n"), 0);
  ASSERT_EQ(maxtbl(b.dlp.q330_authentication_codes), 1);
  EXPECT_STREQ(static_cast<char *>(gettbl(b.dlp.q330_authentication_codes, 0)), "0123456789abcdef");
  // A table replaces the code list rather than adding to it.
  ASSERT_EQ(b.apply("q330_authentication_code &Tbl{\n 0000000000000001\n FFFFFFFFFFFFFFFF\n}\n"),
            0);
  EXPECT_EQ(maxtbl(b.dlp.q330_authentication_codes), 2);

  struct {
    const char *text;
    const char *message;
  } bad[] = {
      {"q330_authentication_code 0123456789abcde\n",
       "'0123456789abcde', entry 0, must be exactly 16 characters long"},
      {"q330_authentication_code &Tbl{\n 0000000000000001\n 000000000000000g\n}\n",
       "entry 1, must be 16 hexadecimal digits"},
      {"throttle 9\n", "Illegal throttle 9"},
      {"disposition later\n", "Unrecognized disposition 'later'"},
      {"rate_mask &Arr{\n 8 HH.\n}\n", "Illegal rate = 8"},
      {"rate_mask &Arr{\n 0 HHHH\n}\n", "Illegal chanm code"},
      {"rate_mask &Arr{\n 0 HH. 123\n}\n", "Illegal locm code"},
      {"pchan_map &Arr{\n 6 TA_S_BHZ 1 1 V\n}\n", "Illegal pchan = 6"},
      {"pchan_map &Arr{\n 0 TA_S_BHZ\n}\n", "Need calib in"},
      {"pchan_map &Arr{\n 0 TA_S_BHZ $DB x\n}\n", "Too many arguments"},
      {"pchan_map &Arr{\n 0 TA_S_BHZ 1 1\n}\n", "Wrong number of arguments"},
      {"pchan_map &Arr{\n 0 TA_S_BHZ 1 1 VV\n}\n", "Illegal segtype code"},
      {"pchan_map &Arr{\n 0 TA_S_BHZZ 1 1 V\n}\n", "Illegal chan code in 'TA_S_BHZZ'"},
      {"pchan_map &Arr{\n 0 TA_S_BHZ_001 1 1 V\n}\n", "Illegal loc code"},
      {"pchan_map &Arr{\n 0 TAX_S_BHZ 1 1 V\n}\n", "Illegal net code"},
      {"pchan_map &Arr{\n 0 TA_STATION_BHZ 1 1 V\n}\n", "Illegal sta code"},
      {"pchan_map &Arr{\n 0 $NET_S_BHZ 1 1 V\n}\n", "Illegal net substitution code"},
      {"pchan_map &Arr{\n 0 TA_$STA_BHZ 1 1 V\n}\n", "Illegal sta substitution code"},
      {"pchan_map &Arr{\n 0 TA_S 1 1 V\n}\n", "Need chan code"},
      {"status_disposition &Arr{\n data_sys_volt 0 1 genc 5\n}\n", "extra parameters in"},
      {"status_disposition &Arr{\n data_sys_volt 0\n}\n", "Need in_pf in"},
      {"status_disposition &Arr{\n q330_drate_tot 0 1 genc\n}\n",
       "No net_sta_chan_loc defined for status q330_drate_tot"},
      {"status_disposition &Arr{\n data_sys_volt 0 1 lost\n}\n",
       "packet_def 'lost' has an undefined orbtag for status data_sys_volt"},
      {"status_map &Arr{\n data_gps gps TA_S_VGP\n}\nstatus_disposition &Arr{\n data_gps 0 1 "
       "genc\n}\n",
       "You cannot define waveform packets for data_gps"},
      {"status_map &Arr{\n data_sys_volt "
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n}\n",
       "pfkey"},
      {"ep_map &Arr{\n e 12C k TA_S_LDO 1 K 1 1\n}\n", "ep channel number 12C out of range"},
      {"ep_map &Arr{\n e 1 k TA_S_LDO 1 K 1\n}\n", "too few parameters"},
      {"ep_map &Arr{\n e 1 k TA_S_LDO 1 KKKK 1 1\n}\n", "segtype 'KKKK' too long"},
      {"ep_disposition &Arr{\n ep_pressure 1\n}\n", "too few parameters"},
      {"ep_disposition &Arr{\n ep_pressure 1 nosuch\n}\n",
       "Cannot find packet_def 'nosuch' for ep channel ep_pressure"},
  };
  // Each bad block starts from a fresh record so one failure does not affect the next.
  for (const auto &c : bad) {
    Blocks fresh;
    EXPECT_EQ(fresh.apply(c.text), -1) << c.text;
    EXPECT_NE(fresh.log.find(c.message), std::string::npos) << c.text << "\n" << fresh.log;
  }

  struct {
    const char *text;
    int tenths;
  } times[] = {{"0.25", 3}, {"0", -1}, {"-2", -1}, {"1.04", 10}, {"12", 120}};
  for (const auto &t : times) {
    Blocks fresh;
    std::string text = std::string("log_group_timeout ") + t.text + "\n";
    ASSERT_EQ(fresh.apply(text.c_str()), 0);
    EXPECT_EQ(fresh.dlp.log_group_timeout, t.tenths) << t.text;
  }
  // Never set in any block, so it keeps -1.
  EXPECT_EQ(b.dlp.log_acknowledge_timeout, -1);
}

TEST(ParseDlparams, DefaultsRequireTheirKeys) {
  Blocks b;
  // A default record must carry every required key; the first missing one named is q330_port_base.
  EXPECT_EQ(b.apply("debug_ack 1\n", 1), -1);
  EXPECT_NE(b.log.find("parse_param(q330_port_base) error"), std::string::npos) << b.log;
}

TEST(ParseDlparams, StatusAndEpMapsComplainAndSkip) {
  Blocks b;
  // Unknown status names and dispositions for unmapped channels are complained about and skipped;
  // an ep channel number that does not parse is skipped too, and the parse still succeeds.
  ASSERT_EQ(b.apply("status_map &Arr{\n bogus x\n data_sys_temp t\n}\n"
                    "status_disposition &Arr{\n data_sys_temp 1 0 0 text\n nothere 1 1\n}\n"
                    "ep_map &Arr{\n e1 zz k TA_S_LDO 1 K 1 1\n}\n"),
            0)
      << b.log;
  EXPECT_EQ(getarr(b.dlp.status_chan_arr, "bogus"), nullptr);
  auto *t = static_cast<Q330StatusChan *>(getarr(b.dlp.status_chan_arr, "data_sys_temp"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->outputthischan_log, 1);
  // The new status_map replaces the base one, so data_sys_volt is gone.
  EXPECT_EQ(getarr(b.dlp.status_chan_arr, "data_sys_volt"), nullptr);
  // The ep map is an empty array, not null, and the slot 0x10 the base map filled is cleared.
  EXPECT_EQ(b.dlp.ep_chan_arr != nullptr && cntarr(b.dlp.ep_chan_arr) == 0, true);
  EXPECT_EQ(b.dlp.ep_channels[0x10], nullptr);
}

TEST(ParsePfStatus, DefaultLookupReadsTheBlocketteTables) {
  int type = 0;
  const void *def = nullptr;
  double dt = -1;
  // Data status names give type 2 with their blockette table entry and its dt.
  ASSERT_EQ(q330_status_lookup("data_sys_volt", &type, &def, &dt), 0);
  EXPECT_EQ(type, 2);
  EXPECT_STREQ(static_cast<const Q330DataStatusDef *>(def)->name, "data_sys_volt");
  EXPECT_EQ(dt, static_cast<const Q330DataStatusDef *>(def)->dt);
  // The first program status definition gives type 1 with a pointer to that entry; an unknown name
  // gives -1.
  const char *program = q330_status_defs[0].name;
  ASSERT_EQ(q330_status_lookup(program, &type, &def, &dt), 0) << program;
  EXPECT_EQ(type, 1);
  EXPECT_EQ(def, &q330_status_defs[0]);
  EXPECT_EQ(q330_status_lookup("bogus", &type, &def, &dt), -1);
}

TEST(ParsePfText, BoolNumberAndSplit) {
  struct {
    const char *text;
    int value;
  } bools[] = {{"1", 1},  {"0", 0}, {"12", 1}, {"yes", 1}, {"True", 1},
               {"no", 0}, {"", 0},  {"x", 0},  {"00", 0},  {"y", 1}};
  for (const auto &c : bools) EXPECT_EQ(parse_bool(c.text), c.value) << c.text;
  // An empty text counts as a number.
  EXPECT_EQ(strisnumber(""), 1);
  EXPECT_EQ(strisnumber("5330"), 1);
  EXPECT_EQ(strisnumber("53a"), 0);
  std::string n, s, c, l;
  split_netstachanloc("TA_STA_BHZ", n, s, c, l);
  EXPECT_EQ(n + "|" + s + "|" + c + "|" + l, "TA|STA|BHZ|");
  // Everything after the third underscore goes to the loc, further underscores included.
  split_netstachanloc("TA_STA_BHZ_00_x", n, s, c, l);
  EXPECT_EQ(l, "00_x");
}

TEST(QCopyParams, CopiesAreDeep) {
  Parsed p("");
  ASSERT_EQ(p.rc, 0) << p.log;
  auto *tmpl = static_cast<Q330DLParams *>(getarr(p.fx.m.datalogger_templates, "quiet"));
  ASSERT_NE(tmpl, nullptr);
  Q330DLParams copy{};
  // Each write below goes to the copy; the template must keep its values, proving the status
  // channels, ep channels, sensor strings and code table were duplicated.
  q330_copy_params(&copy, tmpl);
  auto *st = static_cast<Q330StatusChan *>(getarr(copy.status_chan_arr, "data_sys_volt"));
  strcpy(st->pfkey, "changed");
  copy.ep_channels[0x10]->calib = 99;
  copy.massrecenter_sensors[0] = 'X';
  static_cast<char *>(gettbl(copy.q330_authentication_codes, 0))[0] = 'F';
  auto *orig = static_cast<Q330StatusChan *>(getarr(tmpl->status_chan_arr, "data_sys_volt"));
  EXPECT_STREQ(orig->pfkey, "volt");
  EXPECT_EQ(tmpl->ep_channels[0x10]->calib, 1.0);
  // The copy's ep channel slot points into the copy's own ep array, not the template's.
  EXPECT_EQ(copy.ep_channels[0x10], getarr(copy.ep_chan_arr, "ep_pressure"));
  EXPECT_STREQ(tmpl->massrecenter_sensors, "AB");
  EXPECT_EQ(static_cast<char *>(gettbl(tmpl->q330_authentication_codes, 0))[0], '0');
  // A block applied to the copy replaces its maps without touching the template's.
  Pf *pf = nullptr;
  // Empty maps applied to the copy replace its maps; the template keeps its one ep channel and two
  // status channels.
  ASSERT_EQ(pfcompile("ep_map &Arr{\n}\nstatus_map &Arr{\n}\n", &pf), 0);
  ASSERT_EQ(parse_dlparams(pf, &p.fx.m, &copy, 0), 0) << take_registered();
  pffree(pf);
  EXPECT_EQ(cntarr(tmpl->ep_chan_arr), 1);
  EXPECT_EQ(cntarr(tmpl->status_chan_arr), 2);
  // The copy owns its duplicated parts and is released on its own.
  q330_free_params(&copy);
}

}  // namespace
