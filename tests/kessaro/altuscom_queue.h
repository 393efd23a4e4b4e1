// altuscom_queue.h - a datalogger's request queue as the tests see it: the words of the
// queued requests, and queue hooks that keep the request texts in the datalogger's
// `commands` as a program does, for the interface tests that run without the program.
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "altuscom_records.h"
#include "base/pf.h"
#include "base/tbl.h"

// The `key` value ("" when absent) of each request queued for the datalogger, in order.
inline std::vector<std::string> altuscom_test_queued(AltusDatalogger *dl,
                                                     const char *key = "command") {
  std::vector<std::string> out;
  std::lock_guard<KessaroMutex> g(dl->command_mutex);
  for (long i = 0; i < maxtbl(dl->commands); i++) {
    Pf *pf = nullptr;
    pfcompile(static_cast<char *>(gettbl(dl->commands, i)), &pf);
    char *c = pf ? pfget_string(pf, key) : nullptr;
    out.push_back(c ? c : "");
    pffree(pf);
  }
  return out;
}

// post_request and clear_requests hooks: the request's text appended, every text dropped.
inline int altuscom_test_post_request(AltusDatalogger *dl, Pf *request, int) {
  std::lock_guard<KessaroMutex> g(dl->command_mutex);
  if (dl->commands == nullptr) dl->commands = newtbl(0);
  pushtbl(dl->commands, pf2string(request));
  return 0;
}
inline int altuscom_test_clear_requests(AltusDatalogger *dl, int, int) {
  std::lock_guard<KessaroMutex> g(dl->command_mutex);
  while (maxtbl(dl->commands) > 0) free(shifttbl(dl->commands));
  return 0;
}
