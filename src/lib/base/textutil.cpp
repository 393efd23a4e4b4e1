// textutil.cpp - text helpers; see textutil.h.
#include "base/textutil.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/elog.h"
#include "base/oom.h"
#include "base/tbl.h"

namespace {

bool space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
bool digit(char c) { return c >= '0' && c <= '9'; }

char *new_text(const std::string &s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  if (p == nullptr) OUT_OF_MEMORY(s.size() + 1, "text");
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// How many characters of src, up to n, before its NUL.
size_t field_length(const char *src, long n) {
  if (src == nullptr || n <= 0) return 0;
  const void *nul = memchr(src, '\0', static_cast<size_t>(n));
  return nul ? static_cast<size_t>(static_cast<const char *>(nul) - src) : static_cast<size_t>(n);
}

// A pattern is refused when its estimated size passes this many nodes. The C library
// compiles repetitions by copying their operand and builds closure sets that grow with
// the square of chains of optional parts: "(a*){5000}", twelve characters, takes about
// 2 GB and 20 s to compile, "a" followed by thirty '+' more than memory holds. At this
// bound the worst pattern compiles in a fraction of a second and some tens of megabytes;
// the selection patterns of an operator stay far below it.
constexpr double kMaxPatternNodes = 2048;

// A repetition of a part that may match nothing ("(a*){400,}", "((a?){300})+",
// "(){,1000}") costs the C library's compiler time that grows with the cube of the
// result's size: "(a*){500,}" takes seconds although its plain copies stay under the
// bound above. The result may hold this many nodes, which compiles in a few hundredths
// of a second. Parts that must match something ("(a*b){500,}") cost nothing of the kind.
constexpr double kMaxNullableLoopNodes = 512;

// The same compiler's time also grows with the number of ways to cross a looped part
// without matching anything: "(a*|b*){20,}" has 2^20 and takes seconds, "(||||){20,}"
// longer still. An open repetition may have at most this many, and so may the copies of
// a part that holds one.
constexpr double kMaxEmptyPaths = 128;

// Anchors cost the same compiler a copy of the closure for each: "(^|$){60}" takes
// seconds, "((^|$){8})*" too. A pattern may hold this many once its repetitions are
// counted out, a repetition the smaller number (a loop counts its part once).
constexpr double kMaxAnchors = 32;
constexpr double kMaxRepeatedAnchors = 8;
// An anchor in a run of parts that may match nothing is copied along the run:
// "^(){,225}" takes a second. Such a run may hold this many nodes.
constexpr double kMaxAnchoredRunNodes = 128;

// Estimates the number of nodes the compiled form of an extended pattern holds: each
// atom counts 1, a group the sum of its parts, and a repetition multiplies its operand
// by its largest count (2 for '*', '+' and '?', which the compiler duplicates likewise,
// and stacked repetitions multiply again). Sets *backref when the pattern uses \1..\9,
// *stacked for a repetition of a repetition, and *nullable_loop for a looped part that
// may match nothing and is too costly for the C library to compile or match: over
// kMaxNullableLoopNodes alone or with the parts around it that may also match nothing,
// with over kMaxEmptyPaths ways of matching nothing, or with alternatives the matcher
// cannot take apart (below).
double pattern_nodes(const char *pattern, bool *backref, bool *stacked, bool *nullable_loop) {
  // The C library's matcher spins for a minute and more (no end was seen) taking apart
  // the submatches of some looped parts with several alternatives that may match
  // nothing: "(b||c|)+" and "((a*|b*)|c*)+" against "cb". The alternatives of a looped
  // part, nested groups included, are counted; two that may match nothing among three or
  // more refuse it.
  struct Alternatives {
    double all = 0;    // alternatives of the groups of a part with more than one
    double empty = 0;  // those of them that may match nothing
    void add(const Alternatives &o) { all += o.all, empty += o.empty; }
    bool risky() const { return all >= 3 && empty >= 2; }
  };
  struct Group {
    double total = 0;           // finished parts
    double last = 0;            // the part a following repetition applies to
    bool total_empty = true;    // the finished parts of this branch may match nothing
    bool last_empty = true;     // so may `last`
    bool branch_empty = false;  // a finished branch may match nothing
    double total_paths = 1;     // ways to cross the finished parts matching nothing
    double last_paths = 1;      // ways to cross `last` matching nothing
    double branch_paths = 0;    // those of the finished branches, summed
    Alternatives total_alts, last_alts;
    Alternatives branch_alts;   // those of the finished branches
    double branches = 1;        // branches of this group
    double empty_branches = 0;  // finished branches that may match nothing
    // A long run of parts that may match nothing costs the compiler the cube of its size
    // when it holds a looped group that may match nothing: "(){,1000}(b|)+" takes
    // seconds, "(){,1000}b+" not.
    double run = 0;           // the finished parts that may match nothing just before `last`
    bool run_loop = false;    // `run` holds such a loop
    bool run_anchor = false;  // `run` holds an anchor
    double run_paths = 1;     // ways to cross `run` matching nothing
    bool last_loop = false;   // so does `last`
    bool any_loop = false;    // so does any part of this group
    double anchors = 0;       // anchors of the finished parts, all branches
    double last_anchors = 0;  // those of `last`
    bool empty() const { return branch_empty || (total_empty && last_empty); }
  };
  auto cap = [](double x) { return x < 1e12 ? x : 1e12; };
  std::vector<Group> stack(1);
  *backref = false;
  *stacked = false;
  *nullable_loop = false;
  bool after_repeat = false;  // this token is a repetition
  bool prev_repeat = false;   // the previous token was one
  const char *p = pattern;
  // The largest run and most ways seen anywhere: a run that ends a branch reaches past its
  // group ("(a(||){28}|)()+" takes minutes), so with a looped part anywhere these count.
  double widest_run = 0, most_paths = 1;
  bool any_loop = false;
  auto check_run = [&](Group &g) {
    g.any_loop = g.any_loop || g.last_loop;
    any_loop = any_loop || g.last_loop;
    double run = g.last_empty ? g.run + g.last : g.run;
    bool loop = g.run_loop || (g.last_empty && g.last_loop);
    // A loop's own ways are bounded where it is made.
    double paths = g.last_empty && !g.last_loop ? g.run_paths * g.last_paths : g.run_paths;
    if (loop && (run > kMaxNullableLoopNodes || paths > kMaxEmptyPaths)) *nullable_loop = true;
    widest_run = std::max(widest_run, run);
    most_paths = std::max(most_paths, paths);
    if ((g.run_anchor || (g.last_empty && g.last_anchors > 0)) && run > kMaxAnchoredRunNodes) {
      *nullable_loop = true;
    }
  };
  auto atom = [&](double size, bool empty = false, double paths = -1,
                  Alternatives alts = Alternatives(), bool loop = false, double anchors = 0) {
    Group &g = stack.back();
    if (g.last_empty) {
      g.run = cap(g.run + g.last);
      g.run_loop = g.run_loop || g.last_loop;
      g.run_anchor = g.run_anchor || g.last_anchors > 0;
      g.run_paths = cap(g.run_paths * g.last_paths);
    } else {
      g.run = 0;
      g.run_loop = g.run_anchor = false;
      g.run_paths = 1;
    }
    g.total = cap(g.total + g.last);
    g.total_empty = g.total_empty && g.last_empty;
    g.total_paths = cap(g.total_paths * g.last_paths);
    g.total_alts.add(g.last_alts);
    g.anchors = cap(g.anchors + g.last_anchors);
    g.last_anchors = anchors;
    g.last = size;
    g.last_empty = empty;
    g.last_paths = paths >= 0 ? paths : (empty ? 1 : 0);
    g.last_alts = alts;
    g.last_loop = loop;
    check_run(g);
  };
  // `low` is the fewest copies, `open` set when there is no most.
  // `optional` marks '?', a single copy.
  auto repeat = [&](double factor, double low, bool open, bool optional = false) {
    // A repetition of a repetition ("a+*", "??++") is undefined in POSIX and makes the
    // C library's compiler take exponential time.
    if (prev_repeat) *stacked = true;
    after_repeat = true;
    Group &g = stack.back();
    double copies = factor > 1 ? factor : 1;
    g.last = cap((g.last > 0 ? g.last : 1) * copies + 1);
    if (!optional && g.last_empty && g.last > kMaxNullableLoopNodes) *nullable_loop = true;
    if (open && low >= 1 && std::pow(g.last_paths, low) > kMaxEmptyPaths) *nullable_loop = true;
    // Copies of a part holding such a loop count all its ways.
    if (!optional && g.last_loop && std::pow(g.last_paths, copies) > kMaxEmptyPaths) {
      *nullable_loop = true;
    }
    if (open && g.last_alts.risky()) *nullable_loop = true;
    if (open && g.last_empty && g.last_paths > 0) g.last_loop = true;
    double anchors = open ? g.last_anchors : g.last_anchors * copies;
    if (!optional && anchors > kMaxRepeatedAnchors) *nullable_loop = true;
    g.last_anchors = cap(g.last_anchors * copies);
    // Each optional copy may also be skipped.
    g.last_paths = cap(std::pow(g.last_paths, low) * std::pow(g.last_paths + 1, copies - low));
    if (low < 1) g.last_empty = true;
    check_run(g);
  };
  while (*p != '\0') {
    char c = *p++;
    prev_repeat = after_repeat;
    after_repeat = false;
    switch (c) {
      case '(':
        stack.emplace_back();
        break;
      case ')':
        if (stack.size() > 1) {
          Group inner = stack.back();
          stack.pop_back();
          Alternatives alts = inner.branch_alts;
          alts.add(inner.total_alts);
          alts.add(inner.last_alts);
          if (inner.branches > 1) {
            alts.all += inner.branches;
            alts.empty += inner.empty_branches + (inner.total_empty && inner.last_empty ? 1 : 0);
          }
          double paths = cap(inner.branch_paths + inner.total_paths * inner.last_paths);
          // An empty group costs the compiler as much as one holding an atom.
          double size = inner.total + inner.last > 0 ? inner.total + inner.last + 1 : 2;
          atom(cap(size), inner.empty(), paths, alts, inner.any_loop || inner.last_loop,
               cap(inner.anchors + inner.last_anchors));
        } else {
          atom(1);
        }
        break;
      case '|': {
        Group &g = stack.back();
        bool this_empty = g.total_empty && g.last_empty;
        g.branch_empty = g.empty();
        g.total = cap(g.total + g.last + 1);
        g.last = 0;
        g.total_empty = g.last_empty = true;
        g.branch_paths = cap(g.branch_paths + g.total_paths * g.last_paths);
        g.total_paths = g.last_paths = 1;
        g.branch_alts.add(g.total_alts);
        g.branch_alts.add(g.last_alts);
        g.total_alts = g.last_alts = Alternatives();
        g.branches++;
        if (this_empty) g.empty_branches++;
        g.anchors = cap(g.anchors + g.last_anchors);
        g.last_anchors = 0;
        g.any_loop = g.any_loop || g.last_loop;
        g.run = 0;
        g.run_loop = g.run_anchor = g.last_loop = false;
        g.run_paths = 1;
        break;
      }
      case '*':
        repeat(2, 0, true);
        break;
      case '?':
        repeat(2, 0, false, true);
        break;
      case '+':
        repeat(2, 1, true);
        break;
      case '{': {
        // A bound {m}, {m,}, {m,n}, {,n} or {,} (the same as '*'); anything else is a
        // plain brace.
        const char *q = p;
        double low = 0, high = 0;
        bool digits = false, comma = false, open = false;
        // The C library's compiler takes an escaped digit or comma inside a count as the
        // plain one ("{5\\000}" repeats 5000 times, "{500\\,}" is open), so they count
        // here too.
        auto number = [&](double &v) {
          for (v = 0;; q++, digits = true) {
            if (*q == '\\' && digit(q[1])) q++;
            if (!digit(*q)) break;
            v = cap(v * 10 + (*q - '0'));
          }
        };
        number(low);
        high = low;
        if (*q == '\\' && q[1] == ',') q++;
        if (*q == ',') {
          q++;
          comma = true;
          open = !digit(*q) && !(*q == '\\' && digit(q[1]));
          number(high);
          if (open) high = low + 1;
        }
        if ((!digits && !comma) || *q != '}') {
          atom(1);
          break;
        }
        p = q + 1;
        repeat(low > high ? low : high, low, open);
        break;
      }
      case '[': {
        if (*p == '^') p++;
        if (*p == ']') p++;
        while (*p != '\0' && *p != ']') {
          if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
            const char close[3] = {p[1], ']', '\0'};
            const char *e = strstr(p + 2, close);
            p = e != nullptr ? e + 2 : p + strlen(p);
          } else {
            p++;
          }
        }
        if (*p == ']') p++;
        atom(1);
        break;
      }
      case '^':
      case '$':
        atom(1, true, -1, Alternatives(), false, 1);  // anchors match no character
        break;
      case '\\':
        if (*p >= '1' && *p <= '9') *backref = true;
        if (*p != '\0') p++;
        atom(1);
        break;
      default:
        atom(1);
        break;
    }
  }
  double total = 0, anchors = 0;
  for (const Group &g : stack) {
    total = cap(total + g.total + g.last);
    anchors = cap(anchors + g.anchors + g.last_anchors);
  }
  if (anchors > kMaxAnchors) *nullable_loop = true;
  if (any_loop && (widest_run > kMaxNullableLoopNodes || most_paths > kMaxEmptyPaths)) {
    *nullable_loop = true;
  }
  return total;
}

// A compiled pattern kept in a Hook, with the text it was compiled from.
struct RegexCache {
  std::string pattern;
  regex_t re;
};

void free_regex_cache(void *p) {
  auto *cache = static_cast<RegexCache *>(p);
  regfree(&cache->re);
  delete cache;
}

// The compiled form of `pattern`: taken from or stored into *hook when a hook is given,
// else compiled into `local` (which the caller frees). None after logging when the
// pattern does not compile.
const regex_t *compile(const char *who, const char *pattern, Hook **hook, RegexCache *&local) {
  local = nullptr;
  if (hook != nullptr && *hook != nullptr && (*hook)->free_fn == free_regex_cache &&
      (*hook)->p != nullptr && static_cast<RegexCache *>((*hook)->p)->pattern == pattern) {
    return &static_cast<RegexCache *>((*hook)->p)->re;
  }
  auto *cache = new (std::nothrow) RegexCache{pattern, {}};
  if (cache == nullptr) OUT_OF_MEMORY(sizeof(RegexCache) + strlen(pattern), "compiled pattern");
  char why[256];
  if (regcomp_bounded(&cache->re, pattern, 0, why, sizeof why) != 0) {
    elog_log(0, "%s: bad pattern '%s': %s\n", who, pattern, why);
    delete cache;
    cache = nullptr;
  }
  if (hook == nullptr) {
    local = cache;
  } else {
    // Whatever the hook held before (another pattern, or something else entirely) goes.
    if (*hook == nullptr) *hook = new_hook(free_regex_cache);
    if ((*hook)->p != nullptr && (*hook)->free_fn != nullptr) (*hook)->free_fn((*hook)->p);
    (*hook)->free_fn = free_regex_cache;
    (*hook)->p = cache;
  }
  return cache != nullptr ? &cache->re : nullptr;
}

// 1 and the first match's span, 0, or -1 for a bad pattern.
int search(const char *who, const char *text, const char *pattern, Hook **hook, regmatch_t *m) {
  if (pattern == nullptr) {
    elog_log(0, "%s: no pattern\n", who);
    return -1;
  }
  RegexCache *local;
  const regex_t *re = compile(who, pattern, hook, local);
  if (re == nullptr) return -1;
  int result = text != nullptr && regexec(re, text, 1, m, 0) == 0 ? 1 : 0;
  if (local != nullptr) free_regex_cache(local);
  return result;
}

// strtod with '.' as the decimal point whatever locale the program set.
double c_strtod(const char *text) {
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return c_locale != static_cast<locale_t>(nullptr) ? strtod_l(text, nullptr, c_locale)
                                                    : strtod(text, nullptr);
}

}  // namespace

int regcomp_bounded(regex_t *re, const char *pattern, int cflags, char *why, size_t whysize) {
  if (re == nullptr || pattern == nullptr) {
    if (why != nullptr && whysize > 0) snprintf(why, whysize, "no pattern");
    return REG_BADPAT;
  }
  bool backref, stacked, nullable_loop;
  double nodes = pattern_nodes(pattern, &backref, &stacked, &nullable_loop);
  int rc = 0;
  const char *reason = nullptr;
  if (backref) {
    rc = REG_ESUBREG;
    reason = "back-references are not supported";
  } else if (stacked) {
    rc = REG_BADRPT;
    reason = "a repetition may not follow a repetition";
  } else if (nodes > kMaxPatternNodes || nullable_loop) {
    rc = REG_ESPACE;
    reason = "pattern too complex";
  } else {
    rc = regcomp(re, pattern, cflags | REG_EXTENDED);
  }
  if (rc != 0 && why != nullptr && whysize > 0) {
    if (reason != nullptr) {
      snprintf(why, whysize, "%s", reason);
    } else {
      regerror(rc, re, why, whysize);
    }
  }
  return rc;
}

char *strtrim(char *text) {
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  while (len > 0 && space(text[len - 1])) len--;
  size_t start = 0;
  while (start < len && space(text[start])) start++;
  memmove(text, text + start, len - start);
  text[len - start] = '\0';
  return text;
}

int strmatches(const char *text, const char *pattern, Hook **hook) {
  regmatch_t m;
  int rc = search("strmatches", text, pattern, hook, &m);
  if (rc != 1) return rc;
  // POSIX matching is leftmost-longest: if any match spans the whole text, the one
  // found does.
  return m.rm_so == 0 && static_cast<size_t>(m.rm_eo) == strlen(text) ? 1 : 0;
}

int strcontains(const char *text, const char *pattern, Hook **hook, long *start, long *end) {
  regmatch_t m;
  int rc = search("strcontains", text, pattern, hook, &m);
  if (rc == 1) {
    if (start != nullptr) *start = static_cast<long>(m.rm_so);
    if (end != nullptr) *end = static_cast<long>(m.rm_eo);
  }
  return rc;
}

char *patsub(const char *text, const regex_t *pattern, const char *replacement) {
  if (text == nullptr || pattern == nullptr || replacement == nullptr) return nullptr;
  constexpr size_t kMaxGroups = 10;
  size_t ngroups = pattern->re_nsub + 1 < kMaxGroups ? pattern->re_nsub + 1 : kMaxGroups;
  regmatch_t m[kMaxGroups];
  const size_t len = strlen(text);
  std::string out;
  size_t pos = 0;
  bool after_match = false;  // pos is the end of a non-empty match
  while (pos <= len) {
    for (regmatch_t &g : m) g.rm_so = g.rm_eo = -1;
    if (regexec(pattern, text + pos, ngroups, m, pos > 0 ? REG_NOTBOL : 0) != 0) break;
    if (m[0].rm_so < 0) break;  // compiled with REG_NOSUB: no positions to work with
    size_t so = pos + static_cast<size_t>(m[0].rm_so);
    size_t eo = pos + static_cast<size_t>(m[0].rm_eo);
    out.append(text + pos, so - pos);
    bool empty = eo == so;
    if (!(empty && after_match && so == pos)) {
      for (const char *r = replacement; *r != '\0'; r++) {
        int group = -1;
        if (*r == '&') {
          group = 0;
        } else if (*r == '\\' && digit(r[1])) {
          group = *++r - '0';
        } else if (*r == '\\' && (r[1] == '&' || r[1] == '\\')) {
          out += *++r;
          continue;
        } else {
          out += *r;
          continue;
        }
        if (static_cast<size_t>(group) < ngroups && m[group].rm_so >= 0) {
          out.append(text + pos + m[group].rm_so,
                     static_cast<size_t>(m[group].rm_eo - m[group].rm_so));
        }
      }
    }
    if (empty) {
      if (so < len) out += text[so];
      pos = so + 1;
      after_match = false;
    } else {
      pos = eo;
      after_match = true;
    }
  }
  if (pos < len) out.append(text + pos);
  return new_text(out);
}

char *strsub(const char *text, const char *old, const char *replacement) {
  if (text == nullptr) return nullptr;
  std::string out;
  size_t oldlen = old != nullptr ? strlen(old) : 0;
  if (oldlen == 0) return new_text(text);
  const char *p = text;
  for (const char *hit; (hit = strstr(p, old)) != nullptr; p = hit + oldlen) {
    out.append(p, static_cast<size_t>(hit - p));
    if (replacement != nullptr) out += replacement;
  }
  out += p;
  return new_text(out);
}

Tbl *split(char *text, int c) {
  if (text == nullptr) return nullptr;
  Tbl *words = newtbl(0);
  if (words == nullptr) return nullptr;
  const char sep = static_cast<char>(c);
  char *p = text;
  while (*p != '\0') {
    while (*p == sep && sep != '\0') *p++ = '\0';
    if (*p == '\0') break;
    pushtbl(words, p);
    while (*p != '\0' && *p != sep) p++;
  }
  return words;
}

long getaline(FILE *file, char **line, size_t *size) {
  if (file == nullptr || line == nullptr || size == nullptr) return -1;
  ssize_t n = getline(line, size, file);
  if (n < 0) return -1;
  if (n > 0 && (*line)[n - 1] == '\n') (*line)[--n] = '\0';
  return static_cast<long>(n);
}

int whitespace(const char *text) {
  if (text == nullptr) return 1;
  for (; *text != '\0'; text++) {
    if (!space(*text)) return 0;
  }
  return 1;
}

int blank(const char *text) { return whitespace(text); }

char *sncopy(char *dst, const char *src, long n) {
  if (dst == nullptr) return nullptr;
  size_t len = field_length(src, n);
  if (len > 0) memcpy(dst, src, len);
  if (n > 0) memset(dst + len, ' ', static_cast<size_t>(n) - len);
  return dst;
}

char *szcopy(char *dst, const char *src, long n) {
  if (dst == nullptr) return nullptr;
  size_t len = field_length(src, n);
  if (len > 0) memcpy(dst, src, len);
  dst[len] = '\0';
  return dst;
}

char *copystrip(char *dst, const char *src, long n) {
  if (dst == nullptr) return nullptr;
  size_t len = field_length(src, n);
  while (len > 0 && space(src[len - 1])) len--;
  if (len > 0) memcpy(dst, src, len);
  dst[len] = '\0';
  return dst;
}

int nstrcmp(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  const char *p = a, *q = b;
  while (*p != '\0' && *q != '\0') {
    if (digit(*p) && digit(*q)) {
      while (*p == '0') p++;
      while (*q == '0') q++;
      const char *pe = p, *qe = q;
      while (digit(*pe)) pe++;
      while (digit(*qe)) qe++;
      if (pe - p != qe - q) return pe - p < qe - q ? -1 : 1;  // more digits: larger
      for (; p < pe; p++, q++) {
        if (*p != *q) return *p < *q ? -1 : 1;
      }
      continue;  // p == pe, q == qe
    }
    if (*p != *q) return static_cast<unsigned char>(*p) < static_cast<unsigned char>(*q) ? -1 : 1;
    p++;
    q++;
  }
  if (*p != '\0' || *q != '\0') return *p == '\0' ? -1 : 1;
  int c = strcmp(a, b);  // "a01" and "a1": equal numbers, still different texts
  return (c > 0) - (c < 0);
}

std::string string_vprintf(const char *format, va_list ap) {
  char small[256];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string(format);
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string string_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string out = string_vprintf(format, ap);
  va_end(ap);
  return out;
}

void string_appendf(std::string &out, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  out += string_vprintf(format, ap);
  va_end(ap);
}

char *strconcat(const char *first, ...) {
  std::string out;
  va_list ap;
  va_start(ap, first);
  for (const char *s = first; s != nullptr; s = va_arg(ap, const char *)) out += s;
  va_end(ap);
  return new_text(out);
}

char *strdbl(double value, char *buf, size_t size) {
  if (buf == nullptr || size == 0) return buf;
  // to_chars gives the shortest text that reads back exactly, with '.' in any locale.
  char text[STRDBL_SIZE];
  auto r = std::to_chars(text, text + sizeof text - 1, value);
  *r.ptr = '\0';
  snprintf(buf, size, "%s", text);
  return buf;
}

double fix_strtod(const char *text, char **end) {
  if (end != nullptr) *end = const_cast<char *>(text);
  if (text == nullptr) {
    errno = EINVAL;
    return 0.0;
  }
  const char *p = text;
  while (space(*p)) p++;
  const char *start = p;
  if (*p == '+' || *p == '-') p++;
  size_t mantissa_digits = 0;
  while (digit(*p)) p++, mantissa_digits++;
  if (*p == '.') {
    p++;
    while (digit(*p)) p++, mantissa_digits++;
  }
  if (mantissa_digits == 0) {
    errno = EINVAL;
    return 0.0;
  }
  if (*p == 'e' || *p == 'E') {
    const char *e = p + 1;
    if (*e == '+' || *e == '-') e++;
    if (digit(*e)) {
      while (digit(*e)) e++;
      p = e;
    }
  }
  // The number's span alone goes to the C library, which cannot then read past it.
  std::string number(start, static_cast<size_t>(p - start));
  errno = 0;
  double value = c_strtod(number.c_str());
  if (end != nullptr) *end = const_cast<char *>(p);
  return value;
}

long align_int(long n) {
  return n + static_cast<long>((0UL - static_cast<unsigned long>(n)) & 3UL);
}
long align_double(long n) {
  return n + static_cast<long>((0UL - static_cast<unsigned long>(n)) & 7UL);
}
