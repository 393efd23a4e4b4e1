// altuscom_fixture.h - an interface context with a write fifo, one link and one
// datalogger, on a driven clock, for the tests of logging and the output pipeline; and the
// bare interface context with the hooks that only name it, for the tests that run the
// interface without a fixture. The tests that reach program code use the fixture on the
// program record (kessaro_pipeline.h).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "altuscom_context.h"
#include "altuscom_hooks.h"
#include "altuscomsubs_output.h"
#include "base/arr.h"
#include "base/clock.h"
#include "base/elog.h"
#include "base/pmtfifo.h"

struct AltusDrivenClock {
  double t = 1577836800.25;  // 2020-01-01 00:00:00.250
  ClockDriver driver{[](void *u) { return static_cast<AltusDrivenClock *>(u)->t; },
                     [](void *u) { return static_cast<AltusDrivenClock *>(u)->t; },
                     [](double s, void *u) { static_cast<AltusDrivenClock *>(u)->t += s; }, this};
  AltusDrivenClock() { clock_set_driver(&driver); }
  ~AltusDrivenClock() { clock_set_driver(nullptr); }
};

// The interface context of the tests: one, reachable to the end (the link list made).
inline AltuscomContext *altuscom_test_context() {
  static AltuscomContext *shared = [] {
    auto *c = new AltuscomContext();
    c->modems_array = newarr(nullptr);
    return c;
  }();
  return shared;
}

// Installs hooks that name the test context and do nothing else, and takes them away at
// the end of its scope: the interface runs without a program around it.
struct AltusBareHooks {
  AltusBareHooks() {
    AltuscomHooks hooks{};
    hooks.program = altuscom_test_context();
    altuscom_install_hooks(&hooks);
  }
  ~AltusBareHooks() { altuscom_install_hooks(nullptr); }
  AltusBareHooks(const AltusBareHooks &) = delete;
  AltusBareHooks &operator=(const AltusBareHooks &) = delete;
};

class AltusPipeline : public ::testing::Test {
 protected:
  // The record the interface is handed.
  virtual AltuscomContext *make_record() { return altuscom_test_context(); }
  // The hooks the interface calls here: the record, and the status-report request, which
  // report_now counts.
  virtual void install(AltuscomContext *record) {
    AltuscomHooks hooks{};
    hooks.program = record;
    hooks.report_status_now = [](AltuscomContext *) { report_now++; };
    altuscom_install_hooks(&hooks);
  }
  virtual void uninstall() { altuscom_install_hooks(nullptr); }

  void SetUp() override {
    altus = make_record();
    report_now = 0;
    altus->targetname = strdup("kes");
    altus->mtfifo_write = pmtfifo_create(0, 0, 0);
    install(altus);
    modem = modem_new();
    modem->name = strdup("tty1");
    dl = altusdatalogger_new();
    dl->target_name = strdup("dlA");
    dl->connected_modem = modem;
    elog_clear_register(0);
  }
  void TearDown() override {
    drain();
    elog_clear_register(0);
    uninstall();
    pmtfifo_destroy(altus->mtfifo_write, nullptr);
    free(altus->targetname);
    free(altus->evt_file_dir);
    altus->targetname = altus->evt_file_dir = nullptr;
    altus->mtfifo_write = nullptr;
    altusdatalogger_free(dl);
    modem_free(modem);
  }

  // Every element queued since the last call, taken off the fifo (the caller frees them
  // with altuspacket_free, or lets `taken` do it).
  std::vector<AltusPacket *> drain() {
    std::vector<AltusPacket *> out;
    void *item = nullptr;
    while (pmtfifo_pop(altus->mtfifo_write, &item) == 1) {
      out.push_back(static_cast<AltusPacket *>(item));
      taken.push_back(static_cast<AltusPacket *>(item));
    }
    return out;
  }
  // The texts of the queued elements.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (AltusPacket *p : drain()) out.push_back(p->data ? reinterpret_cast<char *>(p->data) : "");
    return out;
  }

  struct Freer {
    std::vector<AltusPacket *> *v;
    ~Freer() {
      for (AltusPacket *p : *v) altuspacket_free(p);
    }
  };
  std::vector<AltusPacket *> taken;
  Freer freer{&taken};

  AltusDrivenClock clock;
  static inline std::atomic<int> report_now{0};  // status reports asked for
  AltuscomContext *altus = nullptr;
  Modem *modem = nullptr;
  AltusDatalogger *dl = nullptr;
};
