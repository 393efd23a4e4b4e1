// kessaro_records.cpp - the program record's constructor and the process's program
// record (see kessaro.h).
#include <new>

#include "base/arr.h"
#include "base/oom.h"
#include "base/tbl.h"
#include "kessaro.h"

Kessaro *kessaro_glbl = nullptr;

Kessaro *kessaro_new(void) {
  Kessaro *k = new (std::nothrow) Kessaro();
  if (k == nullptr) OUT_OF_MEMORY(sizeof(Kessaro), "Kessaro");
  k->statefile = -1;
  k->ciorb = k->coorb = -1;
  k->modems_array = newarr(nullptr);
  k->modem_templates_arr = newarr(nullptr);
  k->datalogger_templates_arr = newarr(nullptr);
  k->dlserials_array = newarr(nullptr);
  k->dltargets_array = newarr(nullptr);
  k->pending_cmd_arr = newarr(nullptr);
  k->orbtags_arr = newarr(nullptr);
  k->data_orbtags_arr = newarr(nullptr);
  k->packet_defs_arr = newarr(nullptr);
  k->pocds_tbl = newtbl(0);
  k->repackage_tbl = newtbl(0);
  // The flags that threads wait on wake them when they change.
  for (KessaroFlag *f : {&k->status_report_now, &k->stopping, &k->kill}) f->watch = &kessaro_wake;
  return k;
}
