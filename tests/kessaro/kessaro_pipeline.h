// kessaro_pipeline.h - the output-pipeline fixture (altuscom_fixture.h) on the program
// record with the program's hooks installed, for the tests that reach program code (the
// state file, the writers of the write thread, the command queue and the answers).
#pragma once

#include "altuscom_fixture.h"
#include "kessaro.h"
#include "kessaro_hooks.h"

class KessaroPipeline : public AltusPipeline {
 protected:
  AltuscomContext *make_record() override {
    static Kessaro *shared = kessaro_new();  // one program record, reachable to the end
    altus = shared;
    return shared;
  }
  void install(AltuscomContext *) override {
    altus->status_report_now = 0;
    kessaro_install(altus);
  }
  void uninstall() override { kessaro_install(nullptr); }

  Kessaro *altus = nullptr;  // the fixture's record, seen whole
};
