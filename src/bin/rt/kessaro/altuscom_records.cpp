// altuscom_records.cpp - constructors, copies and destructors of the Altus interface's
// records, and the halt flag and wake-up of the process (see altuscom_records.h).
#include "altuscom_records.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "altuscom_callers.h"
#include "base/arr.h"
#include "base/oom.h"
#include "base/tbl.h"

// Starts lowered; this initialization goes through the inherited atomic constructor, so it does
// not signal kessaro_wake the way KessaroHalt's assignment does.
KessaroHalt kessaro_halt{0};
ClockEvent kessaro_wake;

// The owned texts of each record, for duplication and freeing.
static char *Modem::*const modem_texts[] = {
    &Modem::name,
    &Modem::dev,
    &Modem::ipaddr,
    &Modem::connect_listen_string,
    &Modem::connect_response_string,
    &Modem::listen_string,
    &Modem::nolisten_string,
    &Modem::dialout_string_prefix,
    &Modem::dialout_string_suffix,
    &Modem::hangup_string,
    &Modem::attention_string,
    &Modem::ring_rec_string,
    &Modem::busy_rec_string,
    &Modem::connect_rec_string,
    &Modem::offhook_rec_string,
    &Modem::attention_rec_string,
    &Modem::posted_ipaddr,
    &Modem::confirmed_ipaddr,
    &Modem::announced_ipaddr,
};

// The owned text fields of a datalogger: altusdatalogger_copy duplicates each one and
// altusdatalogger_free_contents frees each one, so an owned text field left off this list would
// stay shared between a copy and its source.
static char *AltusDatalogger::*const datalogger_texts[] = {
    &AltusDatalogger::serial_name,  &AltusDatalogger::target_name, &AltusDatalogger::dialout_modem,
    &AltusDatalogger::phone_number, &AltusDatalogger::dialin_cmd,  &AltusDatalogger::poc_name,
    &AltusDatalogger::poc_value,
};

// None stays none, so an unset field copies as unset; when strdup fails, OUT_OF_MEMORY is given
// the byte count asked for, the length plus the terminator.
static char *dup_text(const char *text) {
  if (text == nullptr) return nullptr;
  char *copy = strdup(text);
  if (copy == nullptr) OUT_OF_MEMORY(strlen(text) + 1, "text");
  return copy;
}

// Gives dup_text the element-duplicator form duptbl takes, so each acq_matrix_tbl entry gets its
// own copy.
static void *dup_entry(void *text) { return dup_text(static_cast<const char *>(text)); }

// applyarr callback: stores a duplicate of each text under the same key in the destination array
// passed as `arg`, returning 0 for every key.
static int copy_entry(const char *key, void *value, void *arg) {
  setarr(static_cast<Arr *>(arg), key, dup_text(static_cast<const char *>(value)));
  return 0;
}

// A new array with the same keys and copies of its text values; none for none.
static Arr *dup_text_arr(const Arr *src) {
  if (src == nullptr) return nullptr;
  Arr *copy = newarr(nullptr);
  applyarr(const_cast<Arr *>(src), copy_entry, copy);
  return copy;
}

Modem *modem_new(void) {
  Modem *m = new (std::nothrow) Modem();
  if (m == nullptr) OUT_OF_MEMORY(sizeof(Modem), "Modem");
  return m;
}

Modem *modem_copy(const Modem *src) {
  // The copy constructor copies every field, gives the KessaroMutex members fresh unlocked mutexes
  // and takes each flag's current value; the loop then replaces each copied text pointer with a
  // duplicate.
  Modem *m = new (std::nothrow) Modem(*src);
  if (m == nullptr) OUT_OF_MEMORY(sizeof(Modem), "Modem");
  for (char *Modem::*text : modem_texts) m->*text = dup_text(src->*text);
  // The copy owns no thread, byte stream, connection or record of callers; a server's record of
  // callers stays with the server link.
  m->run_thread = pthread_t();
  m->buf_handle = nullptr;
  m->buf_handle_server = nullptr;
  m->connected_dl = nullptr;
  m->cmd = nullptr;
  m->interrupt = 0;
  m->exit = 0;
  m->callers = nullptr;
  return m;
}

void modem_free_texts(Modem *modem) {
  if (modem == nullptr) return;
  for (char *Modem::*text : modem_texts) {
    free(modem->*text);
    modem->*text = nullptr;
  }
}

void modem_free(Modem *modem) {
  if (modem == nullptr) return;
  modem_free_texts(modem);
  altuscom_callers_free(modem->callers);
  delete modem;
}

AltusDatalogger *altusdatalogger_new(void) {
  AltusDatalogger *dl = new (std::nothrow) AltusDatalogger();
  if (dl == nullptr) OUT_OF_MEMORY(sizeof(AltusDatalogger), "AltusDatalogger");
  return dl;
}

AltusDatalogger *altusdatalogger_copy(const AltusDatalogger *src) {
  AltusDatalogger *dl = new (std::nothrow) AltusDatalogger(*src);
  if (dl == nullptr) OUT_OF_MEMORY(sizeof(AltusDatalogger), "AltusDatalogger");
  for (char *AltusDatalogger::*text : datalogger_texts) dl->*text = dup_text(src->*text);
  // No element duplicator here: the table is new but still points at the same Modem records, which
  // the datalogger does not own.
  dl->dialout_modems = src->dialout_modems ? duptbl(src->dialout_modems, nullptr) : nullptr;
  dl->acq_matrix_tbl = src->acq_matrix_tbl ? duptbl(src->acq_matrix_tbl, dup_entry) : nullptr;
  dl->pchans_arr = dup_text_arr(src->pchans_arr);
  // The copy starts with no event-file list, reorder buffer, live-order window or held stream
  // records.
  dl->files = nullptr;
  dl->files_size = 0;
  dl->strbuf = nullptr;
  dl->strbuf_head = 0;
  dl->n_strbuf = 0;
  dl->n_strretranbuf = 0;
  for (AltusBlockStrdata *&slot : dl->strdatabuf) slot = nullptr;
  dl->strpaused.clear();
  // A fresh empty queue instead of the source's, so requests are never copied.
  dl->commands = newtbl(0);
  dl->commands_refused = 0;
  // stat's status_mutex is already fresh from the copy constructor; only the counts and times are
  // zeroed.
  dl->stat.laststatus_time = dl->stat.lastclose_time = 0.0;
  dl->stat.lastgetevents_time = dl->stat.lastgetevents_baud = 0.0;
  dl->stat.lastcom_error_rate = 0.0;
  dl->stat.nevents_transfered = 0;
  dl->run_thread = pthread_t();
  dl->connected_modem = nullptr;
  dl->connected_modem_status = nullptr;
  dl->single_modem = nullptr;
  return dl;
}

void altusdatalogger_free_contents(AltusDatalogger *dl) {
  if (dl == nullptr) return;
  for (char *AltusDatalogger::*text : datalogger_texts) {
    free(dl->*text);
    dl->*text = nullptr;
  }
  freetbl(dl->dialout_modems, nullptr);
  dl->dialout_modems = nullptr;
  // Entries are freed with free, matching their duplication by dup_entry and dup_text_arr.
  freetbl(dl->acq_matrix_tbl, free);
  dl->acq_matrix_tbl = nullptr;
  freearr(dl->pchans_arr, free);
  dl->pchans_arr = nullptr;
  {
    // The queue is dropped under command_mutex, the lock every queue hook takes.
    std::lock_guard<KessaroMutex> g(dl->command_mutex);
    freetbl(dl->commands, free);
    dl->commands = nullptr;
  }
  free(dl->files);
  dl->files = nullptr;
  dl->files_size = 0;
  // Held to the end of the function, covering the reorder buffer, the live-order window and the
  // held stream records.
  std::lock_guard<KessaroMutex> g(dl->stream_mutex);
  if (dl->strbuf != nullptr) {
    for (int i = 0; i < dl->max_strbuf; i++) {
      // Walks all max_strbuf slots of the ring; an ALTUS_STRBUF_OUTPUT marker is not an
      // allocation, and a none slot is ignored by free.
      if (dl->strbuf[i].packet != ALTUS_STRBUF_OUTPUT) free(dl->strbuf[i].packet);
    }
    free(dl->strbuf);
    dl->strbuf = nullptr;
  }
  dl->n_strbuf = 0;
  dl->strbuf_head = 0;
  for (AltusBlockStrdata *&slot : dl->strdatabuf) {
    free(slot);
    slot = nullptr;
  }
  // Only the record (first) is owned; the kind (second) is a plain int.
  for (auto &held : dl->strpaused) free(held.first);
  dl->strpaused.clear();
}

// For records from altusdatalogger_new or altusdatalogger_copy only; embedded defaults use
// altusdatalogger_free_contents alone.
void altusdatalogger_free(AltusDatalogger *dl) {
  if (dl == nullptr) return;
  altusdatalogger_free_contents(dl);
  delete dl;
}
