// pf_setting.cpp - settings a program takes with a warning instead of refusing them: a
// value read otherwise than written, one checked only when it is used, and numbers whose
// 0 means never read below 0 as 0. Shared by the programs so that one rule reads alike in
// each of them (see pf.h).

#include <cmath>
#include <string>

#include "base/elog.h"
#include "base/pf.h"

void pfwarn_value(Pf *pf, const char *key, const char *who, const char *what) {
  const char *value = key != nullptr ? pfget_string(pf, key) : nullptr;
  if (value == nullptr) return;
  char where[300] = "";
  pfwhere(pf, key, where, sizeof where);
  elog_complain(0, "%s: %s%skey '%s': '%.80s' %s\n", who != nullptr ? who : "pfwarn_value", where,
                where[0] != '\0' ? ": " : "", key, value, what != nullptr ? what : "");
}

int parse_param_never(Pf *pf, const char *key, int kind, int required, void *destination,
                      double max, const char *who) {
  if (destination == nullptr || key == nullptr)
    return parse_param_range(pf, key, kind, required, destination, {0, max});
  // Read into a number of the destination's kind, so that an absent key or a refused value
  // leaves the destination as it was.
  double d = 0;
  float f = 0;
  int i = 0;
  short h = 0;
  void *own = kind == P_DBL    ? static_cast<void *>(&d)
              : kind == P_FLT  ? static_cast<void *>(&f)
              : kind == P_SINT ? static_cast<void *>(&h)
                               : static_cast<void *>(&i);
  if (kind != P_DBL && kind != P_FLT && kind != P_SINT && kind != P_LINT)
    return parse_param_range(pf, key, kind, required, destination, {0, max});
  const bool given = pfget(pf, key, nullptr) != PFINVALID;
  const int rc = parse_param_range(pf, key, kind, required, own, {-HUGE_VAL, HUGE_VAL});
  if (rc != 0 || !given) return rc;
  const double v = kind == P_DBL ? d : kind == P_FLT ? f : kind == P_SINT ? h : i;
  // Too large: refused with the range that is taken as it stands.
  if (v > max) return parse_param_range(pf, key, kind, required, own, {0, max});
  if (v < 0) {
    pfwarn_value(pf, key, who, "is below 0: read as 0 (never)");
    d = 0;
    f = 0;
    i = 0;
    h = 0;
  }
  switch (kind) {
    case P_DBL:
      *static_cast<double *>(destination) = d;
      break;
    case P_FLT:
      *static_cast<float *>(destination) = f;
      break;
    case P_SINT:
      *static_cast<short *>(destination) = h;
      break;
    default:
      *static_cast<int *>(destination) = i;
      break;
  }
  return 0;
}
