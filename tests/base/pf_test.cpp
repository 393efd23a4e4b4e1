/*
 * Exercises the parameter-file library through its public calls: compiling text into trees of
 * strings, lists and keyed arrays, writing trees back as text, reading typed values with
 * parse_param and its ranged and "never" variants, finding files along PFPATH, and reporting keys
 * nothing read. Trees are compared through dump, which walks a node using only pfget and pfkeys
 * and renders it in one unambiguous form, so each expected tree can be written as a short string.
 * Most tests run a table of cases in a loop. Before each case, take_registered empties the
 * registered messages. After the case, the registered text is searched for an expected fragment.
 */
#include "base/pf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/arr.h"
#include "base/elog.h"
#include "base/tbl.h"
#include "testkit/testkit.h"

namespace {

// Wraps s in double quotes, writes a newline as backslash-n and puts a backslash before each quote
// or backslash, so empty, quoted and multi-line texts all render distinctly. Other bytes, tabs
// included, pass through as they are. Example: a"b becomes "a\"b".
std::string quote(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Declared ahead because dump_node and dump_value call each other to descend through nested
// blocks.
std::string dump_value(int kind, void *value);

// An unambiguous picture of a node, built through the public calls only: texts quoted,
// arrays as {key=value,...} in key order, lists as [a,b].
std::string dump_node(Pf *node, int kind) {
  std::string out;
  // A list node has no key list to walk, so its elements are fetched by the decimal index texts
  // "0", "1", and so on, until pfget answers PFINVALID. This depends on indices running without
  // gaps from 0, as the pfget test below shows.
  if (kind == PFTBL) {
    out = "[";
    for (long i = 0;; i++) {
      void *v = nullptr;
      int k = pfget(node, std::to_string(i).c_str(), &v);
      if (k == PFINVALID) break;
      if (i > 0) out += ",";
      out += dump_value(k, v);
    }
    return out + "]";
  }
  // Every kind other than PFTBL, including PFFILE for the root, is walked as a keyed node. pfkeys
  // yields sorted keys, as the key test below expects, so the picture does not depend on the order
  // of insertion.
  out = "{";
  Tbl *keys = pfkeys(node);
  for (long i = 0; i < maxtbl(keys); i++) {
    const char *key = static_cast<const char *>(gettbl(keys, i));
    void *v = nullptr;
    int k = pfget(node, key, &v);
    if (i > 0) out += ",";
    out += quote(key) + "=" + dump_value(k, v);
  }
  // No element free function is given, so only the table is released.
  freetbl(keys, nullptr);
  return out + "}";
}

std::string dump_value(int kind, void *value) {
  // A PFSTRING value is a char pointer. Every other kind is a nested node, rendered by handing it
  // back to dump_node with its kind.
  if (kind == PFSTRING) return quote(static_cast<char *>(value));
  return dump_node(static_cast<Pf *>(value), kind);
}

// The root is rendered as PFFILE, which takes the keyed path in dump_node.
std::string dump(Pf *pf) { return dump_node(pf, PFFILE); }

// Has the void-pointer signature of an element free function, so freearr can release arrays whose
// values are trees (P_ARRPF results below).
void free_pf(void *p) { pffree(static_cast<Pf *>(p)); }

// Lets unique_ptr release trees with pffree, so an ASSERT that leaves a test early does not leak
// the tree.
struct PfDeleter {
  void operator()(Pf *pf) const { pffree(pf); }
};
using PfPtr = std::unique_ptr<Pf, PfDeleter>;

// A failed compile is recorded as a non-fatal expectation carrying the text and the registered
// messages. The pointer returned is then what pfcompile left, which the refusal test shows is
// null, so callers ASSERT on it before use.
PfPtr compile(const std::string &text) {
  Pf *pf = nullptr;
  EXPECT_EQ(pfcompile(text.c_str(), &pf), 0) << text << "\n" << take_registered();
  return PfPtr(pf);
}

// pf2string hands back text the caller frees. A null result is reported and turned into an empty
// string so that the comparison which follows fails readably instead of crashing.
std::string to_text(Pf *pf) {
  char *s = pf2string(pf);
  EXPECT_NE(s, nullptr) << take_registered();
  std::string out = s != nullptr ? s : "";
  free(s);
  return out;
}

// pf2string, then pfcompile, must give the same tree, and writing that gives the same text.
void expect_round_trip(Pf *pf, const std::string &what) {
  std::string text = to_text(pf);
  PfPtr back = compile(text);
  ASSERT_TRUE(back) << what;
  // Trees are compared first, so a loss of content is reported apart from a mere change of layout.
  EXPECT_EQ(dump(back.get()), dump(pf)) << what << "\ntext:\n" << text;
  // Writing the recompiled tree must give the same text again: the written form is stable and does
  // not drift over repeated round trips.
  EXPECT_EQ(to_text(back.get()), text) << what;
}

}  // namespace

// Plain lines: a key and its value are split at the first run of blanks. The value is trimmed at
// both ends, but inner runs of blanks are kept. A key alone gets an empty value. A value that
// begins and ends with a quote loses only that outer pair, while an unclosed quote stays as text.
// A # starts a comment only at the start of a line. A repeated key keeps its last value. CRLF line
// ends are accepted.
TEST(Pf, TextShapes) {
  struct Case {
    const char *text;
    // The expected dump. For &Literal{ blocks: the text runs to a } that ends a line or follows
    // the opener. Braces inside are kept when balanced. Indentation equal to the closing brace's
    // is removed from every line, and a blank line before the brace becomes a trailing newline.
    // Example: lines "    keep {braces}", "      indented", "" and "    }" give "keep {braces}\n
    // indented\n".
    const char *tree;
  } cases[] = {
      {"", "{}"},
      {"# only a comment\n\n   \n", "{}"},
      {"key value", "{\"key\"=\"value\"}"},
      {"  key\t  some  value \t\n", "{\"key\"=\"some  value\"}"},
      {"key\n", "{\"key\"=\"\"}"},
      {"k \"  x \"\n", "{\"k\"=\"  x \"}"},
      {"k \"\"\n", "{\"k\"=\"\"}"},
      {"k \"\"x\"\"\n", "{\"k\"=\"\\\"x\\\"\"}"},
      {"k \"x\n", "{\"k\"=\"\\\"x\"}"},
      {"k a # not a comment\n", "{\"k\"=\"a # not a comment\"}"},
      {"b 1\na 2\nb 3\n", "{\"a\"=\"2\",\"b\"=\"3\"}"},
      {"\"a b\" 1\n", "{\"a b\"=\"1\"}"},
      {"a 1\r\nb 2\r\n", "{\"a\"=\"1\",\"b\"=\"2\"}"},
      {"a &Arr{ # opens\n  b 1\n  c &Tbl{\n    x\n\n    # gone\n    y z\n    \"#kept\"\n"
       "    &Arr{\n      k v\n    }\n    &Tbl{\n    }\n  }\n} # closes\n",
       "{\"a\"={\"b\"=\"1\",\"c\"=[\"x\",\"y z\",\"#kept\",{\"k\"=\"v\"},[]]}}"},
      {"l &Literal{\nline one\n  two\n# kept\n}\n", "{\"l\"=\"line one\\n  two\\n# kept\"}"},
      {"log &Literal{\nPinged ok}\n", "{\"log\"=\"Pinged ok\"}"},
      {"e &Literal{\n}\n", "{\"e\"=\"\"}"},
      {"one &Literal{on the line}\n", "{\"one\"=\"on the line\"}"},
      {"m &Literal{\nbad } here}\n", "{\"m\"=\"bad } here\"}"},
      {"a &Arr{\n    x &Literal{\n    keep {braces}\n      indented\n\n    }\n}\n",
       "{\"a\"={\"x\"=\"keep {braces}\\n  indented\\n\"}}"},
      {"t &Tbl{\n  &Literal{\n  a\n  b\n  }\n}\n", "{\"t\"=[\"a\\nb\"]}"},
  };
  for (const Case &c : cases) {
    PfPtr pf = compile(c.text);
    // compile has already recorded the failure; the ASSERT stops the case before dump walks a null
    // tree.
    ASSERT_TRUE(pf) << c.text;
    EXPECT_EQ(dump(pf.get()), c.tree) << c.text;
  }
}

TEST(Pf, MalformedTextIsRefusedWithItsLine) {
  // One line of 1 << 20 bytes, far beyond the 65535-byte limit named in the expected message.
  std::string long_line = "k " + std::string(1 << 20, 'x') + "\n";
  std::string deep, too_deep;
  for (int i = 0; i < PF_MAX_DEPTH; i++) deep += "&Tbl{\n";
  // substr(6) drops one "&Tbl{\n" and puts a keyed opener in its place, because a block at file
  // level needs a key. deep then opens exactly PF_MAX_DEPTH blocks.
  deep = "t &Tbl{\n" + deep.substr(6);
  too_deep = deep + "&Tbl{\n";
  for (int i = 0; i < PF_MAX_DEPTH; i++) deep += "}\n";
  struct Case {
    std::string text;
    const char *error;
  } cases[] = {
      {"a &Arr{\n b 1\n", "pfcompile: line 2: &Arr{ opened at line 1 is not closed"},
      {"a &Arr{\n b &Arr{\n}\n", "line 3: &Arr{ opened at line 1 is not closed"},
      {"a 1\n}\n", "pfcompile: line 2: '}' closes no block"},
      {"a &Literal{\nnever {closed}\n", "line 2: &Literal{ opened at line 1 is not closed"},
      {"a &Literal{\nunbalanced {\n}\n", "line 3: &Literal{ opened at line 1 is not closed"},
      {"a 1\nb \x01x\n", "pfcompile: line 2: binary byte 0x01"},
      {"a 1\x7f\n", "line 1: binary byte 0x7f"},
      {"a 1\r2\n", "line 1: binary byte 0x0d"},
      {"l &Literal{\nx\x1b\n}\n", "line 2: binary byte 0x1b"},
      {long_line, "pfcompile: line 1: line longer than 65535 bytes"},
      {"a &Arr{ x\n}\n", "line 1: text after '&Arr{'"},
      {"a &Tbl{\n} x\n", "line 2: text after '}'"},
      {"&Arr{\n}\n", "line 1: a block inside an array needs a key"},
      {"\"a b 1\n", "line 1: a quoted key needs"},
      {"\"a\"b 1\n", "line 1: a quoted key needs"},
      {too_deep, "line 101: blocks nested deeper than 100"},
  };
  for (const Case &c : cases) {
    // Empties the registered messages so the search after the call sees only this case's refusal.
    take_registered();
    // The pointer starts as a non-null value (its own address), so the check below proves
    // pfcompile clears it on failure instead of leaving it as it was.
    Pf *pf = reinterpret_cast<Pf *>(&pf);
    EXPECT_EQ(pfcompile(c.text.c_str(), &pf), -1) << c.text.substr(0, 80);
    EXPECT_EQ(pf, nullptr);
    std::string reg = take_registered();
    // A fragment is searched for because several cases give only the tail of the message, without
    // the pfcompile prefix.
    EXPECT_NE(reg.find(c.error), std::string::npos) << c.text.substr(0, 80) << " gave " << reg;
  }
  // Exactly PF_MAX_DEPTH nested blocks, all closed, still compile: the limit is inclusive.
  PfPtr ok = compile(deep);
  EXPECT_TRUE(ok);
}

TEST(Pf, CanonicalText) {
  PfPtr pf = compile(
      "zeta &Tbl{\n  plain\n  \"  padded\"\n  \"\"\n  &Arr{\n   x 1\n  }\n}\n"
      "alpha 1\nmid &Arr{\n  \"key with blank\" v\n  empty\n  lit &Literal{\n  two\n  lines\n  "
      "}\n}\n");
  // The written form sorts keys (alpha, mid, zeta) but keeps list order. It drops all indentation,
  // quotes a key or value only when blanks at its edges, inner blanks in a key or emptiness
  // require it, writes a key with an empty value bare, and writes multi-line text as a &Literal{
  // block closed on its own line.
  EXPECT_EQ(to_text(pf.get()),
            "alpha 1\n"
            "mid &Arr{\nempty\n\"key with blank\" v\nlit &Literal{\ntwo\nlines\n}\n}\n"
            "zeta &Tbl{\nplain\n\"  padded\"\n\"\"\n&Arr{\nx 1\n}\n}\n");
}

TEST(Pf, NestedTreesRoundTrip) {
  // Texts chosen to collide with the syntax: blanks at the edges, lone or unbalanced quotes, block
  // openers, comment marks, braces, tabs, newlines at the start, middle or end, and non-ASCII
  // bytes. Each must come back unchanged.
  const char *awkward[] = {
      "",
      "  lead",
      "trail ",
      "\"quoted\"",
      "\"",
      "\"half",
      "&Arr{",
      "&Tbl{x",
      "&Literal{",
      "#hash",
      "}",
      "} x",
      "tab\tin",
      "multi\nline",
      "ends in newline\n",
      "\nstarts with one",
      "  \n  ",
      "{\n}",
      "a {b}\nc",
      "x\na}",
      "\xc3\xbcnicode",
      "{ open",
      "close }",
  };
  PfPtr pf(pfnew(PFFILE));
  Pf *inner = nullptr;
  PfPtr sub =
      compile("level1 &Arr{\n level2 &Tbl{\n  &Arr{\n   deep &Tbl{\n    x\n   }\n  }\n }\n}\n");
  for (size_t i = 0; i < sizeof awkward / sizeof *awkward; i++) {
    std::string key = "k" + std::to_string(i);
    // Each text is stored as a value under its own key: k0, k1, and so on.
    ASSERT_EQ(pfput_string(pf.get(), key.c_str(), awkward[i]), 0);
  }
  // The same texts as keys and as list elements.
  Tbl *list = newtbl(0);
  Arr *arr = newarr(nullptr);
  const char *keys[] = {"a b", "#k", "}k", "", "&Tbl{", "x\"y"};
  // Keys that need quotes or hold syntax characters, including the empty key, all mapped to the
  // same value.
  for (const char *k : keys) setarr(arr, k, const_cast<char *>("v"));
  for (const char *s : awkward) {
    pushtbl(list, const_cast<char *>(s));
    // Texts with a newline or a quote are kept out of keys, since the writer refuses such keys
    // (see the next test). They still go in as values and list elements.
    if (strchr(s, '\n') == nullptr && strchr(s, '"') == nullptr) {
      setarr(arr, (std::string("key ") + s).c_str(), const_cast<char *>(s));
    }
  }
  ASSERT_EQ(pfput_tbl(pf.get(), "list", list), 0);
  ASSERT_EQ(pfput_arr(pf.get(), "arr", arr), 0);
  // pfget hands out the nested node itself, so the string put into it at the next line must appear
  // in sub's round trip.
  ASSERT_EQ(pfget(sub.get(), "level1", reinterpret_cast<void **>(&inner)), PFARR);
  ASSERT_EQ(pfput_string(inner, "added", "multi\nline {text}"), 0);
  // list and arr are released before the round trips, so the tree must not depend on them after
  // pfput_tbl and pfput_arr.
  freetbl(list, nullptr);
  freearr(arr, nullptr);
  expect_round_trip(pf.get(), "awkward texts");
  expect_round_trip(sub.get(), "nested blocks");
}

// pfput_string accepts these texts, but pf2string must refuse to write any tree whose text would
// not compile back the same. The refusals cover control characters other than newline in values,
// any control character in a key, a quote in a key that needs quoting, braces that would end a
// &Literal{ early, and an over-long line.
TEST(Pf, TreesTheTextCannotCarryAreRefused) {
  struct Case {
    const char *key;
    std::string value;
    const char *error;
  } cases[] = {
      {"k", "bell\x07", "control character"},
      {"k", "two\nlines\x01", "control character"},
      {"k\n", "v", "control character"},
      {"a\"b c", "v", "needs quotes and holds '\"'"},
      {"k", "open {\nnever closed", "braces would end its &Literal{ early"},
      {"k", "a\n}\nb", "braces would end its &Literal{ early"},
      {"k", "x}\n}", "braces would end its &Literal{ early"},
      {"\"q", "v", "needs quotes and holds '\"'"},
      {"k", std::string(PF_MAX_LINE, 'x'), "longer than 65535"},
  };
  for (const Case &c : cases) {
    PfPtr pf(pfnew(PFFILE));
    ASSERT_EQ(pfput_string(pf.get(), c.key, c.value.c_str()), 0);
    take_registered();
    // Refusal means a null result plus a registered message naming the reason.
    EXPECT_EQ(pf2string(pf.get()), nullptr) << c.key;
    std::string reg = take_registered();
    EXPECT_NE(reg.find("pf2string: can't write"), std::string::npos) << reg;
    EXPECT_NE(reg.find(c.error), std::string::npos) << c.key << ": " << reg;
  }
}

TEST(Pf, GetReportsKindsAndHandsOutTheTreesOwnValues) {
  PfPtr pf = compile(
      "s text\nn 12\nd 2.5\nb yes\nt &Tbl{\n x\n &Arr{\n  k v\n }\n}\na &Arr{\n z 1\n y &Tbl{\n "
      "}\n}\n");
  struct Case {
    Pf *node;
    const char *key;
    int kind;
  };
  void *v = nullptr;
  ASSERT_EQ(pfget(pf.get(), "t", &v), PFTBL);
  // The nested list and array are fetched first so that the table below can query inside them.
  Pf *t = static_cast<Pf *>(v);
  ASSERT_EQ(pfget(pf.get(), "a", &v), PFARR);
  Pf *a = static_cast<Pf *>(v);
  // A list answers only to index texts within its size. "x", "-1" and "2" (past its two elements)
  // miss, as does a null node.
  Case cases[] = {
      {pf.get(), "s", PFSTRING}, {pf.get(), "t", PFTBL},
      {pf.get(), "a", PFARR},    {pf.get(), "none", PFINVALID},
      {t, "0", PFSTRING},        {t, "1", PFARR},
      {t, "2", PFINVALID},       {t, "x", PFINVALID},
      {t, "-1", PFINVALID},      {a, "y", PFTBL},
      {nullptr, "s", PFINVALID},
  };
  for (const Case &c : cases) {
    // v is preset to a non-null value so the check below proves pfget clears it on a miss.
    v = reinterpret_cast<void *>(1);
    EXPECT_EQ(pfget(c.node, c.key, &v), c.kind) << c.key;
    if (c.kind == PFINVALID) {
      EXPECT_EQ(v, nullptr);
    }
  }
  EXPECT_STREQ(pfget_string(pf.get(), "s"), "text");
  // The typed getters answer 0 or null for an absent key and for a value of another kind; text
  // that is no number, like "text", reads as 0.
  EXPECT_EQ(pfget_string(pf.get(), "t"), nullptr);
  EXPECT_EQ(pfget_int(pf.get(), "n"), 12);
  EXPECT_EQ(pfget_int(pf.get(), "s"), 0);
  EXPECT_EQ(pfget_int(pf.get(), "none"), 0);
  EXPECT_DOUBLE_EQ(pfget_double(pf.get(), "d"), 2.5);
  EXPECT_EQ(pfget_double(pf.get(), "s"), 0.0);
  EXPECT_EQ(pfget_boolean(pf.get(), "b"), 1);
  EXPECT_EQ(pfget_boolean(pf.get(), "s"), 0);

  Tbl *tbl = pfget_tbl(pf.get(), "t");
  ASSERT_NE(tbl, nullptr);
  ASSERT_EQ(maxtbl(tbl), 2);
  // pfget_tbl builds a new table whose elements are the tree's own pointers (the same address
  // pfget_string gives). The table is therefore freed without freeing its elements, and its
  // elements must not outlive the tree.
  EXPECT_EQ(gettbl(tbl, 0), pfget_string(t, "0"));  // the tree's own text
  void *elem = nullptr;
  pfget(t, "1", &elem);
  EXPECT_EQ(gettbl(tbl, 1), elem);
  freetbl(tbl, nullptr);
  EXPECT_EQ(pfget_tbl(pf.get(), "a"), nullptr);

  Arr *arr = pfget_arr(pf.get(), "a");
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(cntarr(arr), 2);
  EXPECT_STREQ(static_cast<char *>(getarr(arr, "z")), "1");
  freearr(arr, nullptr);
  EXPECT_EQ(pfget_arr(pf.get(), "t"), nullptr);

  Tbl *keys = pfkeys(pf.get());
  ASSERT_NE(keys, nullptr);
  char *joined = jointbl(keys, ",");
  // pfkeys lists the keys sorted, whatever their order in the text.
  EXPECT_STREQ(joined, "a,b,d,n,s,t");
  free(joined);
  freetbl(keys, nullptr);
  // A list has no keys, so pfkeys gives null for it.
  EXPECT_EQ(pfkeys(t), nullptr);
}

TEST(Pf, PutStoresCopies) {
  PfPtr pf(pfnew(PFARR));
  ASSERT_TRUE(pf);
  EXPECT_EQ(pfput_string(pf.get(), "s", "first"), 0);
  // The node's current text is passed back in, and "first" must survive. The new value therefore
  // has to be taken before the old one is released.
  EXPECT_EQ(pfput_string(pf.get(), "s", pfget_string(pf.get(), "s")), 0);  // its own text
  EXPECT_STREQ(pfget_string(pf.get(), "s"), "first");
  EXPECT_EQ(pfput_int(pf.get(), "i", INT_MIN), 0);
  // Any non-zero boolean is stored as "1".
  EXPECT_EQ(pfput_boolean(pf.get(), "b", 7), 0);
  // Includes a subnormal value and 1/3, which must read back bit for bit. This requires the stored
  // text to carry enough digits for an exact round trip.
  const double doubles[] = {0.1, -1e300, 5e-324, 123456789.125, 1.0 / 3};
  for (double d : doubles) {
    ASSERT_EQ(pfput_double(pf.get(), "d", d), 0);
    double back = 0;
    ASSERT_EQ(parse_param(pf.get(), "d", P_DBL, 1, &back), 0) << pfget_string(pf.get(), "d");
    EXPECT_EQ(back, d) << pfget_string(pf.get(), "d");
  }
  EXPECT_STREQ(pfget_string(pf.get(), "i"), "-2147483648");
  EXPECT_STREQ(pfget_string(pf.get(), "b"), "1");
  EXPECT_EQ(pfput_string(pf.get(), "x", nullptr), -1);

  // A list node takes indices: replace, append, nothing beyond.
  PfPtr list(pfnew(PFTBL));
  EXPECT_EQ(pfput_string(list.get(), "0", "a"), 0);
  EXPECT_EQ(pfput_string(list.get(), "1", "b"), 0);
  EXPECT_EQ(pfput_string(list.get(), "0", "c"), 0);
  EXPECT_EQ(pfput_string(list.get(), "3", "d"), -1);
  EXPECT_EQ(pfput_string(list.get(), "x", "d"), -1);
  EXPECT_EQ(to_text(list.get()), "c\nb\n");
  // A string node takes no keys, and an unknown kind gives no node. The drain that follows clears
  // the messages these refusals registered.
  PfPtr str(pfnew(PFSTRING));
  EXPECT_EQ(pfput_string(str.get(), "k", "v"), -1);
  EXPECT_EQ(pfnew(99), nullptr);
  take_registered();

  // pfdup copies deeply.
  PfPtr orig = compile("a &Arr{\n b 1\n}\n");
  PfPtr copy(pfdup(orig.get()));
  void *inner = nullptr;
  pfget(copy.get(), "a", &inner);
  // The change goes into the copy's nested block, so the original's block stays "1" only if pfdup
  // copied nested nodes too.
  pfput_string(static_cast<Pf *>(inner), "b", "2");
  EXPECT_EQ(dump(orig.get()), "{\"a\"={\"b\"=\"1\"}}");
  EXPECT_EQ(dump(copy.get()), "{\"a\"={\"b\"=\"2\"}}");
}

// A destination of a parameter's kind, holding 99 until a reader writes it.
struct KindDest {
  int kind;
  int i = 99;
  short h = 99;
  double d = 99;
  float f = 99;
  explicit KindDest(int k) : kind(k) {}
  void *ptr() {
    return kind == P_SINT  ? static_cast<void *>(&h)
           : kind == P_DBL ? static_cast<void *>(&d)
           : kind == P_FLT ? static_cast<void *>(&f)
                           : static_cast<void *>(&i);
  }
  // Widens whichever field the kind selects to double, so every case compares against one number.
  // 99 means the reader left the field untouched.
  double value() const { return kind == P_SINT ? h : kind == P_DBL ? d : kind == P_FLT ? f : i; }
};

// P_LINT accepts a sign and hex. Hex wraps to 32 bits ("0xffffffff" reads -1), but the decimal
// 2147483648 and the hex 0x100000000 are refused, as is trailing text. P_SINT applies the same
// rules at 16 bits. The float kinds refuse NaN, infinities and values beyond their type. P_BOOL
// takes words in any case, and any non-zero number reads as 1.
TEST(ParseParam, ScalarKinds) {
  struct Case {
    int kind;
    const char *text;
    bool ok;
    double want;  // the stored number (booleans 0/1)
  } cases[] = {
      {P_LINT, "42", true, 42},
      {P_LINT, "-7", true, -7},
      {P_LINT, "+7", true, 7},
      {P_LINT, "0x1F", true, 31},
      {P_LINT, "0xffffffff", true, -1},
      {P_LINT, "-2147483648", true, INT_MIN},
      {P_LINT, "2147483648", false, 0},
      {P_LINT, "0x100000000", false, 0},
      {P_LINT, "abc", false, 0},
      {P_LINT, "12abc", false, 0},
      {P_LINT, "1.5", false, 0},
      {P_LINT, "", false, 0},
      {P_LINT, "--1", false, 0},
      {P_LINT, "\" 5 \"", true, 5},
      {P_SINT, "32767", true, 32767},
      {P_SINT, "32768", false, 0},
      {P_SINT, "-32768", true, -32768},
      {P_SINT, "0xffff", true, -1},
      {P_DBL, "1.5", true, 1.5},
      {P_DBL, "-2e3", true, -2000},
      {P_DBL, "7", true, 7},
      {P_DBL, "1e999", false, 0},
      {P_DBL, "nan", false, 0},
      {P_DBL, "inf", false, 0},
      {P_DBL, "1.5x", false, 0},
      {P_FLT, "3.25", true, 3.25},
      {P_FLT, "1e39", false, 0},
      {P_BOOL, "yes", true, 1},
      {P_BOOL, "No", true, 0},
      {P_BOOL, "TRUE", true, 1},
      {P_BOOL, "off", true, 0},
      {P_BOOL, "y", true, 1},
      {P_BOOL, "0", true, 0},
      {P_BOOL, "2", true, 1},
      {P_BOOL, "maybe", false, 0},
  };
  for (const Case &c : cases) {
    PfPtr pf = compile(std::string("k ") + c.text + "\n");
    KindDest dest(c.kind);
    take_registered();
    // The key is required, so a bad value gives -2, the value error, not the -1 used for a missing
    // key.
    int r = parse_param(pf.get(), "k", c.kind, 1, dest.ptr());
    const double got = dest.value();
    std::string reg = take_registered();
    if (c.ok) {
      EXPECT_EQ(r, 0) << c.kind << " '" << c.text << "' " << reg;
      EXPECT_EQ(got, c.want) << c.kind << " '" << c.text << "'";
    } else {
      EXPECT_EQ(r, -2) << c.kind << " '" << c.text << "'";
      EXPECT_EQ(got, 99) << "destination changed for " << c.text;
      EXPECT_NE(reg.find("parse_param: line 1: key 'k'"), std::string::npos) << reg;
    }
  }
}

TEST(ParseParam, TextAndStructureKinds) {
  // P_STRCP_SIZE - 1 characters is the longest text a fixed buffer holds with its terminator.
  // "over" is one character longer.
  std::string max_text(P_STRCP_SIZE - 1, 'x');
  PfPtr pf = compile(
      "s some text\nl &Tbl{\n a\n b c\n}\nln &Tbl{\n a\n &Arr{\n }\n}\n"
      "a &Arr{\n x 1\n y 2\n}\nb &Arr{\n p &Arr{\n  q 1\n }\n r &Arr{\n }\n}\n"
      "m &Arr{\n p &Arr{\n }\n x 1\n}\nmax " +
      max_text + "\nover " + max_text + "y\n");
  struct Case {
    int kind;
    const char *key;
    const char *want;  // dump-like picture of the result, or none for a refusal
  } cases[] = {
      {P_STR, "s", "\"some text\""},
      {P_STR, "l", nullptr},
      {P_STRCP, "s", "\"some text\""},
      {P_TBL, "l", "[\"a\",\"b c\"]"},
      {P_TBL, "s", "[\"some text\"]"},
      {P_TBL, "ln", nullptr},
      {P_TBL, "a", nullptr},
      {P_ARRSTR, "a", "{\"x\"=\"1\",\"y\"=\"2\"}"},
      {P_ARRSTR, "b", nullptr},
      {P_ARRSTR, "l", nullptr},
      {P_ARRPF, "b", "{\"p\"={\"q\"=\"1\"},\"r\"={}}"},
      {P_ARRPF, "a", nullptr},
      {P_ARRPF, "m", nullptr},
      {P_ARR, "b", "{\"p\"={\"q\"=\"1\"},\"r\"={}}"},
      {P_ARR, "s", nullptr},
      {P_ARR, "l", nullptr},
  };
  for (const Case &c : cases) {
    void *dest = nullptr;
    char buf[P_STRCP_SIZE] = "untouched";
    take_registered();
    int r = parse_param(pf.get(), c.key, c.kind, 1,
                        c.kind == P_STRCP ? static_cast<void *>(buf) : &dest);
    std::string reg = take_registered();
    std::string what = std::to_string(c.kind) + " " + c.key;
    if (c.want == nullptr) {
      EXPECT_EQ(r, -2) << what;
      // On refusal the pointer destination stays null, so nothing needs freeing.
      EXPECT_EQ(dest, nullptr) << what;
      EXPECT_NE(reg.find(std::string("key '") + c.key + "'"), std::string::npos) << what << reg;
      continue;
    }
    ASSERT_EQ(r, 0) << what << reg;
    std::string got;
    switch (c.kind) {
      case P_STR:
        got = quote(static_cast<char *>(dest));
        // A P_STR result is the caller's own allocation.
        free(dest);
        break;
      case P_STRCP:
        got = quote(buf);
        break;
      case P_TBL: {
        Tbl *t = static_cast<Tbl *>(dest);
        got = "[";
        for (long i = 0; i < maxtbl(t); i++)
          got += (i ? "," : "") + quote(static_cast<char *>(gettbl(t, i)));
        got += "]";
        // P_TBL elements are freed one by one, unlike pfget_tbl's elements, because parse_param
        // hands out copies.
        freetbl(t, free);
        break;
      }
      case P_ARRSTR:
      case P_ARRPF: {
        Arr *a = static_cast<Arr *>(dest);
        Tbl *keys = keysarr(a);
        got = "{";
        for (long i = 0; i < maxtbl(keys); i++) {
          const char *k = static_cast<const char *>(gettbl(keys, i));
          void *v = getarr(a, k);
          got += (i ? "," : "") + quote(k) + "=" +
                 (c.kind == P_ARRSTR ? quote(static_cast<char *>(v)) : dump(static_cast<Pf *>(v)));
        }
        got += "}";
        freetbl(keys, nullptr);
        // P_ARRSTR values are allocated texts. P_ARRPF values are trees, released through free_pf.
        freearr(a, c.kind == P_ARRSTR ? free : free_pf);
        break;
      }
      case P_ARR:
        got = dump(static_cast<Pf *>(dest));
        pffree(static_cast<Pf *>(dest));
        break;
    }
    EXPECT_EQ(got, c.want) << what;
  }
  // The results are copies: the tree is unchanged after they are freed (ASan checks the
  // rest), and a fixed buffer takes at most P_STRCP_SIZE - 1 characters.
  char buf[P_STRCP_SIZE] = "untouched";
  EXPECT_EQ(parse_param(pf.get(), "max", P_STRCP, 1, buf), 0);
  EXPECT_EQ(std::string(buf), max_text);
  strcpy(buf, "untouched");
  // Text longer than the buffer is refused outright; no part of it is written.
  EXPECT_EQ(parse_param(pf.get(), "over", P_STRCP, 1, buf), -2);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_NE(take_registered().find("key 'over': text longer than 255 characters"),
            std::string::npos);
}

TEST(ParseParam, AbsentKeysAndBadCalls) {
  PfPtr pf = compile("present 1\n");
  const int kinds[] = {P_LINT, P_SINT,  P_DBL,    P_STR, P_STRCP, P_TBL,
                       P_FLT,  P_ARRPF, P_ARRSTR, P_ARR, P_BOOL};
  for (int kind : kinds) {
    // The union is sized for the largest destination any kind writes, and filled with a fixed byte
    // so that any write shows.
    union {
      char buf[P_STRCP_SIZE];
      void *ptr;
      double d;
    } dest;
    memset(&dest, 0x5a, sizeof dest);
    take_registered();
    // Optional and absent: nothing happens, nothing is registered, also without a tree.
    EXPECT_EQ(parse_param(pf.get(), "absent", kind, 0, &dest), 0) << kind;
    EXPECT_EQ(parse_param(nullptr, "absent", kind, 0, &dest), 0) << kind;
    for (unsigned char byte : dest.buf) ASSERT_EQ(byte, 0x5a) << kind;
    EXPECT_EQ(take_registered(), "");
    // Required and absent.
    EXPECT_EQ(parse_param(pf.get(), "absent", kind, 1, &dest), -1) << kind;
    for (unsigned char byte : dest.buf) ASSERT_EQ(byte, 0x5a) << kind;
    EXPECT_EQ(take_registered(), "parse_param: required key 'absent' is missing\n");
  }
  int i = 0;
  // An unknown kind (12, 0) or a null destination returns -3, the code for a bad call, distinct
  // from -1 and -2.
  EXPECT_EQ(parse_param(pf.get(), "present", 12, 1, &i), -3);
  EXPECT_EQ(parse_param(pf.get(), "present", 0, 1, &i), -3);
  EXPECT_EQ(parse_param(pf.get(), "present", P_LINT, 1, nullptr), -3);
  EXPECT_NE(take_registered().find("key 'present'"), std::string::npos);
}

TEST(Pf, PfinReadsAStream) {
  struct Case {
    std::string text;
    int result;
    const char *error;
  } cases[] = {
      {"dataloggers &Arr{\n  dl1 &Arr{\n    lasttime 1.5\n    eventfiles &Tbl{\n    }\n  }\n}\n", 0,
       ""},
      {std::string("a 1\nb \0 2\n", 10), -1, "pfin: line 2: binary byte 0x00"},
      {"a &Tbl{\n", -1, "pfin: line 1: &Tbl{ opened at line 1 is not closed"},
  };
  for (const Case &c : cases) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(c.text.data(), 1, c.text.size(), f);
    // Rewinds so pfin reads from the start of what was written.
    rewind(f);
    take_registered();
    Pf *pf = nullptr;
    EXPECT_EQ(pfin(f, &pf), c.result);
    fclose(f);
    EXPECT_NE(take_registered().find(c.error), std::string::npos);
    if (c.result == 0) {
      ASSERT_NE(pf, nullptr);
      EXPECT_EQ(dump(pf), "{\"dataloggers\"={\"dl1\"={\"eventfiles\"=[],\"lasttime\"=\"1.5\"}}}");
    } else {
      EXPECT_EQ(pf, nullptr);
    }
    pffree(pf);
  }
}

class PfPath : public ::testing::Test {
 protected:
  // PFPATH is process-wide, so its old value is saved and TearDown restores or removes it;
  // otherwise later tests would see this fixture's path. The two files overlap on b and n so that
  // the order of reading shows.
  void SetUp() override {
    const char *old = getenv("PFPATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ASSERT_EQ(mkdir(dir_.file("one").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.file("two").c_str(), 0755), 0);
    dir_.write("one/prog.pf", "a 1\nb 1\nn &Arr{\n  p 1\n}\n");
    dir_.write("two/prog.pf", "b 2\nn &Arr{\n  q 2\n}\n");
  }
  void TearDown() override {
    if (had_) {
      setenv("PFPATH", old_.c_str(), 1);
    } else {
      unsetenv("PFPATH");
    }
  }
  // Returns the dump of what pfread produced, or "none" when it produced no tree.
  std::string read(const char *name, int expect) {
    Pf *pf = nullptr;
    take_registered();
    EXPECT_EQ(pfread(name, &pf), expect) << name << " " << take_registered();
    std::string out = pf != nullptr ? dump(pf) : "none";
    pffree(pf);
    return out;
  }
  TempDir dir_;
  bool had_ = false;
  std::string old_;
};

TEST_F(PfPath, LaterFilesOverrideKeyByKey) {
  std::string one = dir_.file("one"), two = dir_.file("two"), missing = dir_.file("missing");
  struct Case {
    std::string path;
    std::string name;
    const char *tree;
  } cases[] = {
      {one + ":" + two, "prog", "{\"a\"=\"1\",\"b\"=\"2\",\"n\"={\"q\"=\"2\"}}"},
      {two + ":" + one, "prog", "{\"a\"=\"1\",\"b\"=\"1\",\"n\"={\"p\"=\"1\"}}"},
      {missing + ":" + one, "prog.pf", "{\"a\"=\"1\",\"b\"=\"1\",\"n\"={\"p\"=\"1\"}}"},
      {missing, one + "/prog", "{\"a\"=\"1\",\"b\"=\"1\",\"n\"={\"p\"=\"1\"}}"},
  };
  for (const Case &c : cases) {
    setenv("PFPATH", c.path.c_str(), 1);
    EXPECT_EQ(read(c.name.c_str(), 0), c.tree) << c.path;
  }
}

TEST_F(PfPath, DefaultIsTheWorkingDirectoryAndFailuresNameTheFile) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.file("one").c_str()), 0);
  unsetenv("PFPATH");
  EXPECT_EQ(read("prog", 0), "{\"a\"=\"1\",\"b\"=\"1\",\"n\"={\"p\"=\"1\"}}");
  setenv("PFPATH", (":" + dir_.file("two")).c_str(), 1);  // an empty entry is "."
  EXPECT_EQ(read("prog", 0), "{\"a\"=\"1\",\"b\"=\"2\",\"n\"={\"q\"=\"2\"}}");
  // Returns to the starting directory before the error checks, which use absolute paths.
  ASSERT_EQ(chdir(cwd), 0);

  setenv("PFPATH", dir_.path().c_str(), 1);
  // Preset to a non-null value so the check proves pfread clears it on failure.
  Pf *pf = reinterpret_cast<Pf *>(&pf);
  EXPECT_EQ(pfread("nothere", &pf), -1);
  EXPECT_EQ(pf, nullptr);
  // The message names the file with ".pf" appended to the requested name.
  EXPECT_NE(take_registered().find("pfread: can't find 'nothere.pf'"), std::string::npos);
  dir_.write("bad.pf", "ok 1\n}\n");
  EXPECT_EQ(pfread("bad", &pf), -1);
  // A parse error is prefixed with the full path of the file, then the line.
  EXPECT_NE(
      take_registered().find("pfread: '" + dir_.file("bad.pf") + "' line 2: '}' closes no block"),
      std::string::npos);
}

TEST_F(PfPath, RequireChecksTheRevisionTime) {
  setenv("PFPATH", dir_.path().c_str(), 1);
  struct Case {
    const char *text;  // none: no file
    const char *time;
    int result;
    const char *error;
  } cases[] = {
      {"pf_revision_time 1105315200\n", "2005010:00:00:00", 0, ""},
      {"pf_revision_time 2006001:00:00:00\n", "2005010:00:00:00", 0, ""},
      {"pf_revision_time 1105315199\n", "2005010:00:00:00", -2, "revised before 2005010:00:00:00"},
      {"pf_revision_time 2005009:23:59:59\n", "2005010:00:00:00", -2, "revised before"},
      {"other 1\n", "2005010:00:00:00", -1, "no pf_revision_time"},
      {"pf_revision_time &Arr{\n}\n", "2005010:00:00:00", -1, "no pf_revision_time"},
      {"pf_revision_time soon\n", "2005010:00:00:00", -1, "pf_revision_time 'soon'"},
      {"pf_revision_time 1105315200\n}\n", "2005010:00:00:00", -3, "line 2: '}' closes no block"},
      {nullptr, "2005010:00:00:00", -4, "can't find 'req.pf'"},
      {"pf_revision_time 1105315200\n", "tomorrow", -5, "'tomorrow' is not a time"},
  };
  for (const Case &c : cases) {
    // Removes the previous case's file so that the case with no text really finds none.
    unlink(dir_.file("req.pf").c_str());
    if (c.text != nullptr) dir_.write("req.pf", c.text);
    take_registered();
    EXPECT_EQ(pfrequire("req", c.time), c.result) << (c.text ? c.text : "no file");
    std::string reg = take_registered();
    EXPECT_NE(reg.find(c.error), std::string::npos) << reg;
    if (c.result == 0) {
      // Success registers nothing at all.
      EXPECT_EQ(reg, "");
    }
  }
}

// ---- Number ranges, places and keys nothing reads ------------------------------------

// Every number a program reads goes through one reader: NaN, infinities, numbers beyond
// the kind and values outside the setting's range are refused, naming the file, the line,
// the key and the value; the destination keeps what it held.
TEST(ParseParam, RangedNumbersNameFileLineKeyAndValue) {
  TempDir dir;
  struct Case {
    int kind;
    const char *text;
    PfRange range;
    bool ok;
    const char *why;  // part of the refusal
  } cases[] = {
      {P_DBL, "nan", {0, 10}, false, "'nan' is not a finite number (NaN)"},
      {P_DBL, "-nan", {0, 10}, false, "is not a finite number (NaN)"},
      {P_DBL, "inf", {0, 10}, false, "'inf' is not a finite number (infinite)"},
      {P_DBL, "-inf", {0, 10}, false, "'-inf' is not a finite number (infinite)"},
      {P_DBL, "1e999", {0, 10}, false, "'1e999' is not a finite number (too large)"},
      {P_DBL, "10.5", {0, 10}, false, "'10.5' is outside 0 .. 10"},
      {P_DBL, "-0.001", {0, 10}, false, "is outside 0 .. 10"},
      {P_DBL, "10", {0, 10}, true, ""},
      {P_DBL, "0", {0, 10}, true, ""},
      {P_FLT, "inf", {0, 10}, false, "not a finite number"},
      {P_FLT, "2.5", {0, 10}, true, ""},
      {P_LINT, "nan", {0, 100}, false, "'nan' is not an integer"},
      {P_LINT, "1e999", {0, 100}, false, "is not an integer"},
      {P_LINT, "-1", {0, 100}, false, "'-1' is outside 0 .. 100"},
      {P_LINT, "2147483648", {0, 100}, false, "is not an integer"},
      {P_LINT, "101", {0, 100}, false, "'101' is outside 0 .. 100"},
      {P_LINT, "100", {0, 100}, true, ""},
      {P_SINT, "-5", {0, 100}, false, "'-5' is outside 0 .. 100"},
      {P_SINT, "5", {0, 100}, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.text);
    std::string path = dir.write("r.pf", std::string("# settings\nother 1\nk ") + c.text + "\n");
    Pf *raw = nullptr;
    // Read with pfread from a path so the tree knows its file; a compiled text would give only
    // "line N".
    ASSERT_EQ(pfread(path.c_str(), &raw), 0);
    PfPtr pf(raw);
    KindDest dest(c.kind);
    take_registered();
    int r = parse_param_range(pf.get(), "k", c.kind, 1, dest.ptr(), c.range);
    std::string reg = take_registered();
    const double got = dest.value();
    if (c.ok) {
      EXPECT_EQ(r, 0) << reg;
      // Success only requires that the destination was written.
      EXPECT_NE(got, 99);
      continue;
    }
    EXPECT_EQ(r, -2);
    EXPECT_EQ(got, 99);
    EXPECT_NE(reg.find("'" + path + "' line 3: key 'k': "), std::string::npos) << reg;
    EXPECT_NE(reg.find(c.why), std::string::npos) << reg;
    // Without a range the kind's own limits hold, and a non-finite value is still refused.
    if (std::string(c.why).find("finite") != std::string::npos) {
      EXPECT_EQ(parse_param(pf.get(), "k", c.kind, 1, dest.ptr()), -2);
    }
  }
}

// A setting whose 0 means never: below 0 it reads as 0 with one warning naming file, line,
// key and value; above its largest value, or of the wrong kind, it is refused as by
// parse_param_range; absent, the destination keeps its value.
TEST(ParseParam, NeverSettingsReadBelowZeroAsZero) {
  TempDir dir;
  struct Case {
    int kind;
    const char *text;  // none: the key is absent
    int rc;
    double read;       // the destination after the call (99 when left as it was)
    const char *said;  // the warning, or the registered refusal
  } cases[] = {
      {P_DBL, "-5", 0, 0, "who: 'F' line 3: key 'k': '-5' is below 0: read as 0 (never)"},
      {P_DBL, "-0.5", 0, 0, "key 'k': '-0.5' is below 0: read as 0 (never)"},
      {P_DBL, "0", 0, 0, nullptr},
      {P_DBL, "60", 0, 60, nullptr},
      {P_DBL, "3601", -2, 99, "key 'k': '3601' is outside 0 .. 3600"},
      {P_DBL, "nan", -2, 99, "key 'k': 'nan' is not a finite number (NaN)"},
      {P_LINT, "-1", 0, 0, "key 'k': '-1' is below 0: read as 0 (never)"},
      {P_LINT, "7", 0, 7, nullptr},
      {P_LINT, "1.5", -2, 99, "key 'k': '1.5' is not an integer"},
      {P_SINT, "-3", 0, 0, "key 'k': '-3' is below 0: read as 0 (never)"},
      {P_FLT, "-2", 0, 0, "key 'k': '-2' is below 0: read as 0 (never)"},
      {P_DBL, nullptr, 0, 99, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + (c.text ? c.text : "(absent)"));
    std::string path = dir.write("r.pf", std::string("# settings\nother 1\n") +
                                             (c.text ? std::string("k ") + c.text : "") + "\n");
    Pf *raw = nullptr;
    ASSERT_EQ(pfread(path.c_str(), &raw), 0);
    PfPtr pf(raw);
    KindDest dest(c.kind);
    ElogCapture cap;
    take_registered();
    // Optional, largest value 3600, and "who" prefixing the warning. Below-zero values go to the
    // log, while refusals are registered like parse_param_range's.
    EXPECT_EQ(parse_param_never(pf.get(), "k", c.kind, 0, dest.ptr(), 3600, "who"), c.rc);
    const std::string reg = take_registered();
    EXPECT_EQ(dest.value(), c.read);
    std::string said = c.said ? c.said : "";
    const size_t at = said.find("'F'");
    // The table cannot know the temporary path, so 'F' stands in for it and is replaced here.
    if (at != std::string::npos) said.replace(at, 3, "'" + path + "'");
    if (c.rc == 0) {
      // Exactly one warning for a below-zero value, and none for any accepted value.
      EXPECT_EQ(cap.lines().size(), c.said ? 1u : 0u) << cap.text();
      if (c.said) {
        EXPECT_TRUE(cap.contains(said)) << said << "\n" << cap.text();
      }
    } else {
      EXPECT_NE(reg.find(said), std::string::npos) << said << "\n" << reg;
    }
  }
  // Required and absent: refused as parse_param refuses it.
  Pf *empty = nullptr;
  ASSERT_EQ(pfcompile("other 1\n", &empty), 0);
  PfPtr pf(empty);
  double d = 99;
  take_registered();
  // A required absent key is refused with -1 and the destination stays 99.
  EXPECT_EQ(parse_param_never(pf.get(), "k", P_DBL, 1, &d, 3600, "who"), -1);
  EXPECT_NE(take_registered().find("required key 'k' is missing"), std::string::npos);
  EXPECT_EQ(d, 99);
}

// The same reader for a value that comes in a command or a table cell.
TEST(PfNumber, TextValues) {
  // pfnumber checks a bare text under a given name and writes the reason into a caller buffer,
  // returning -1 on refusal. Text with several words, empty text and P_BOOL, which is no number
  // kind, are refused as well.
  struct Case {
    int kind;
    const char *text;
    PfRange range;
    bool ok;
    double want;
    const char *why;
  } cases[] = {
      {P_DBL, "nan", {-10, 10}, false, 0, "key 'x': 'nan' is not a finite number (NaN)"},
      {P_DBL, "inf", {-10, 10}, false, 0, "key 'x': 'inf' is not a finite number (infinite)"},
      {P_DBL, "-inf", {-10, 10}, false, 0, "(infinite)"},
      {P_DBL, "1e999", {-10, 10}, false, 0, "(too large)"},
      {P_DBL, "11", {-10, 10}, false, 0, "key 'x': '11' is outside -10 .. 10"},
      {P_DBL, "0.25", {-10, 10}, true, 0.25, ""},
      {P_DBL, "2 3", {-10, 10}, false, 0, "is not a number"},
      {P_DBL, "", {-10, 10}, false, 0, "is not a number"},
      {P_LINT, "7", {0, 9}, true, 7, ""},
      {P_LINT, "7.5", {0, 9}, false, 0, "is not an integer"},
      {P_LINT, "-1", {0, 9}, false, 0, "'-1' is outside 0 .. 9"},
      {P_BOOL, "1", {0, 9}, false, 0, "unknown kind of number"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    double d = 99;
    int i = 99;
    char why[200] = "";
    // P_LINT and P_BOOL cases write an int; only P_DBL writes a double.
    void *dest = c.kind == P_DBL ? static_cast<void *>(&d) : static_cast<void *>(&i);
    int r = pfnumber("x", c.text, c.kind, c.range, dest, why, sizeof why);
    if (c.ok) {
      EXPECT_EQ(r, 0) << why;
      EXPECT_EQ(c.kind == P_DBL ? d : i, c.want);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(c.kind == P_DBL ? d : i, 99);
      EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
    }
  }
  char small[8];
  // An 8-byte buffer cuts the reason to 7 characters and still ends it with a terminator.
  EXPECT_EQ(pfnumber("x", "nan", P_DBL, {0, 1}, &small, small, sizeof small), -1);
  EXPECT_EQ(strlen(small), sizeof small - 1);  // cut, ended
}

// A command's number key: the reader hands over exactly the number the check passed
// (never another reading of the same text), and refuses what the check refuses.
TEST(PfNumber, ACommandAppliesTheNumberItChecked) {
  // Each entry gives a key name, its kind and its allowed range. 3 below is the entry count.
  const PfNumberKey keys[] = {
      {"count", P_LINT, {-2147483648.0, 2147483647.0}},
      {"seconds", P_DBL, {0, 86400}},
      {"gain", P_FLT, {0, 10}},
  };
  struct Case {
    const char *key;
    const char *text;
    int rc;  // 1 read, 0 not a number key, -1 refused
    double number;
  } cases[] = {
      {"count", "0x15180", 1, 86400},
      {"count", "-0x10", 1, -16},
      {"count", "0xFFFFFFFF", 1, -1},  // the bits of -1, as the files read it
      {"count", "8.5", -1, 0},
      {"count", "8.64e4", -1, 0},
      {"count", "12abc", -1, 0},
      {"count", "abc", 1, 0},  // a word that is no number reads as 0
      {"seconds", "8.64e4", 1, 86400},
      {"seconds", "0.5", 1, 0.5},
      {"seconds", "86401", -1, 0},
      {"gain", "0.1", 1, (double)0.1f},
      {"other", "0x10", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.text);
    double number = -99;
    char why[200] = "", checked[200] = "";
    EXPECT_EQ(pfnumber_read(keys, 3, c.key, c.text, &number, why, sizeof why), c.rc) << why;
    // number is written only on a read; otherwise it stays -99.
    EXPECT_EQ(number, c.rc == 1 ? c.number : -99);
    // The check says the same.
    EXPECT_EQ(pfnumber_check(keys, 3, c.key, c.text, checked, sizeof checked), c.rc < 0 ? -1 : 0);
    EXPECT_STREQ(why, checked);
  }
}

// A required key that is absent while a key a slip away stands in its block names the
// word typed and its line, not only the key that is missing.
TEST(ParseParam, MissingRequiredKeyNamesTheSlipTyped) {
  TempDir dir;
  struct Case {
    const char *text;
    const char *want;
  } cases[] = {
      {"passwrd abc\n",
       "line 1: key 'passwrd' is no known key: required key 'password' is missing"},
      {"pasword abc\n", "key 'pasword' is no known key"},
      {"pwd abc\n", "required key 'password' is missing"},  // too far: no guess
      {"blk &Arr{\n}\n", "required key 'password' is missing"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = dir.write("m.pf", c.text);
    Pf *raw = nullptr;
    ASSERT_EQ(pfread(path.c_str(), &raw), 0);
    PfPtr pf(raw);
    char *v = nullptr;
    take_registered();
    EXPECT_EQ(parse_param(pf.get(), "password", P_STR, 1, &v), -1);
    std::string reg = take_registered();
    EXPECT_NE(reg.find(c.want), std::string::npos) << reg;
    // Each message also names the file the tree was read from.
    EXPECT_NE(reg.find("'" + path + "'"), std::string::npos) << reg;
  }
}

TEST(PfWhere, KeysBlocksAndTexts) {
  TempDir dir;
  std::string path = dir.write("w.pf", "a 1\nb &Arr{\n  c 2\n}\nl &Tbl{\n x\n}\n");
  Pf *raw = nullptr;
  ASSERT_EQ(pfread(path.c_str(), &raw), 0);
  PfPtr pf(raw);
  char w[300];
  // pfwhere writes the file and the line of the key.
  pfwhere(pf.get(), "a", w, sizeof w);
  EXPECT_EQ(std::string(w), "'" + path + "' line 1");
  void *b = nullptr;
  ASSERT_EQ(pfget(pf.get(), "b", &b), PFARR);
  pfwhere(static_cast<Pf *>(b), "c", w, sizeof w);
  EXPECT_EQ(std::string(w), "'" + path + "' line 3");
  pfwhere(static_cast<Pf *>(b), "absent", w, sizeof w);  // the block's own place
  // An absent key gets the place of the block being asked, here the line that opens b.
  EXPECT_EQ(std::string(w), "'" + path + "' line 2");
  Pf *copy = pfdup(static_cast<Pf *>(b));  // copies keep where they were read
  pfwhere(copy, "c", w, sizeof w);
  EXPECT_EQ(std::string(w), "'" + path + "' line 3");
  pffree(copy);
  PfPtr text = compile("\n\nz 1\n");
  pfwhere(text.get(), "z", w, sizeof w);
  // A compiled tree has no file, so only the line is given; leading blank lines still count.
  EXPECT_STREQ(w, "line 3");
}

// Keys that no reader asked for are said once each, with file, line and a near known
// key; keys of blocks read whole are data; reading a copy counts for the original.
TEST(PfWarnUnused, NamesKeysNothingRead) {
  TempDir dir;
  // The trailing comments give the line number each entry starts on, used by the expected warnings
  // below.
  std::string path = dir.write("u.pf",
                               "pf_revision_time 1\n"                  // 1: left for others
                               "status_interval 60\n"                  // 2: read
                               "status_intervall 30\n"                 // 3: slip
                               "frobnicate 1\n"                        // 4: unknown
                               "map &Arr{\n 0 a\n 1 b\n}\n"            // 5: read whole
                               "blocks &Arr{\n"                        // 9
                               " one &Arr{\n  twin 1\n  tiwn 2\n }\n"  // 10-13: tiwn at 12
                               "}\n"
                               "dl &Arr{\n passwrd x\n}\n"  // 15-17
                               "list &Tbl{\n a\n}\n");      // read as a list
  Pf *raw = nullptr;
  ASSERT_EQ(pfread(path.c_str(), &raw), 0);
  PfPtr pf(raw);
  double d = 0;
  Arr *map = nullptr, *blocks = nullptr;
  Tbl *list = nullptr;
  ASSERT_EQ(parse_param(pf.get(), "status_interval", P_DBL, 1, &d), 0);
  ASSERT_EQ(parse_param(pf.get(), "map", P_ARRSTR, 1, &map), 0);
  ASSERT_EQ(parse_param(pf.get(), "blocks", P_ARRPF, 1, &blocks), 0);
  ASSERT_EQ(parse_param(pf.get(), "list", P_TBL, 1, &list), 0);
  int twin = 0;
  // twin is read through the copy that P_ARRPF handed out, yet must count as read in the original
  // tree.
  ASSERT_EQ(parse_param(static_cast<Pf *>(getarr(blocks, "one")), "twin", P_LINT, 1, &twin), 0);
  void *dl = nullptr;
  ASSERT_EQ(pfget(pf.get(), "dl", &dl), PFARR);
  char *pw = nullptr;
  // An optional read of an absent key is enough for passwrd to be offered as a slip for it.
  EXPECT_EQ(parse_param(static_cast<Pf *>(dl), "password", P_STR, 0, &pw), 0);
  // The copies are released before the warning, so the read marks must already be held by the
  // original tree.
  freearr(map, free);
  freearr(blocks, [](void *p) { pffree(static_cast<Pf *>(p)); });
  freetbl(list, free);

  ElogCapture cap;
  // A null-ended list of keys that are never reported, even though nothing in this program read
  // them.
  static const char *const quiet[] = {"pf_revision_time", nullptr};
  // Returns the number of keys reported: status_intervall, frobnicate, blocks->one->tiwn and
  // dl->passwrd. Nested keys are named by their path joined with "->".
  EXPECT_EQ(pfwarn_unused(pf.get(), "prog", quiet), 4) << cap.text();
  const std::string p = "prog: '" + path + "' ";
  for (const std::string &want :
       {p + "line 3: key 'status_intervall' is not read by this program - ignored (a slip for "
            "'status_interval'?)",
        p + "line 4: key 'frobnicate' is not read by this program - ignored",
        p + "line 12: key 'blocks->one->tiwn' is not read by this program - ignored (a slip for "
            "'twin'?)",
        p + "line 16: key 'dl->passwrd' is not read by this program - ignored (a slip for "
            "'password'?)"}) {
    EXPECT_TRUE(cap.contains(want)) << want << "\n" << cap.text();
  }
  EXPECT_FALSE(cap.contains("pf_revision_time")) << cap.text();
  // map was read whole as P_ARRSTR, so its keys 0 and 1 are data, not settings.
  EXPECT_FALSE(cap.contains("'map->")) << cap.text();
  // frobnicate has no near known key, so its warning carries no slip hint.
  EXPECT_FALSE(cap.contains("frobnicate' is not read by this program - ignored (a slip"));
}
