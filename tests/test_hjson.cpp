/*
 * Checks the Hjson parser by turning parsed values back into JSON text and comparing strings, so
 * member order and number spelling are tested along with the content. One table of documents feeds
 * two tests: the first compares the parser with the expected text beside each document, the last
 * compares it with the npm parser run in node. The tests between them cover error positions,
 * nesting depth, very large objects, roots that must be objects, and reading a structure file from
 * disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "koralib/core/error.h"
#include "koralib/core/hjson.h"
#include "koralib/structure/signals.h"
#include "koralib/core/text.h"
#include "testutil.h"

using namespace koralib;
using testutil::TempDir;
using testutil::write_file;

namespace {

struct Doc {
  const char* name;
  const char* text;
  // Must match the output of to_json character for character: 1e3 is expected as 1000.0, and
  // members stand in the order of their first appearance.
  const char* json;
};

// Documents with what they read as; shared with the second opinion below.
const Doc DOCS[] = {
    {"member order kept", "{z: 1, a: 2, m: 3}", R"({"z": 1, "a": 2, "m": 3})"},
    {"root braces optional", "z: 1\na: 2\n", R"({"z": 1, "a": 2})"},
    {"commas optional, trailing allowed", "{\n a: 1\n b: [1\n 2,\n 3,]\n}",
     R"({"a": 1, "b": [1, 2, 3]})"},
    {"repeated key replaces in place", "a: 1\nb: 2\na: 3\n", R"({"a": 3, "b": 2})"},
    {"comments", "# c\n// d\n/* e\n f */ a: 1 # x\nb: 2 // y\nc: /* z */ 3\n",
     R"({"a": 1, "b": 2, "c": 3})"},
    {"quoteless strings run to the line end",
     "a: hello, world # not a comment\nb:   padded   \nc: x]}\n",
     R"({"a": "hello, world # not a comment", "b": "padded", "c": "x]}"})"},
    {"numbers and keywords", "a: 5\nb: -1.5\nc: 1e3\nd: true\ne: null\nf: false\ng: 0\n",
     R"({"a": 5, "b": -1.5, "c": 1000.0, "d": true, "e": null, "f": false, "g": 0})"},
    {"near numbers are strings", "a: 007\nc: 5 apples\nd: truer\ne: -\n",
     R"({"a": "007", "c": "5 apples", "d": "truer", "e": "-"})"},
    {"values ended by punctuators", "{a: 5, b: true}", R"({"a": 5, "b": true})"},
    {"quoted strings and escapes",
     "a: \"x\\ty\\\"\"\nb: 'single'\nc: \"\\u00e9\\ud83d\\ude00\"\nd: 'q\\'s'\n\"k y\": 1\n",
     R"({"a": "x\ty\"", "b": "single", "c": "\u00e9\ud83d\ude00", "d": "q's", "k y": 1})"},
    {"multi-line string", "a: {\n  text: '''\n        first\n          second\n        '''\n}\n",
     R"({"a": {"text": "first\n  second"}})"},
    {"multi-line on one line", "a: '''x'' y'''\n", R"({"a": "x'' y"})"},
    {"nested lists and maps", "a: [[], {}, [{b: [1]}]]", R"({"a": [[], {}, [{"b": [1]}]]})"},
    {"empty document", "  # nothing\n", "{}"},
    {"root list", "[1, 2]", "[1, 2]"},
    {"root single value", "\"x\"", R"("x")"},
    {"non-ASCII text", "a: \xc5\xbelut\xc3\xbd\n", R"({"a": "\u017elut\u00fd"})"},
};

}  // namespace

TEST(Hjson, DocumentTable) {
  for (const auto& d : DOCS) {
    std::string got;
    try {
      got = to_json(hjson::parse(d.text));
    } catch (const std::exception& e) {
      // A document that fails to parse puts the error's message into the comparison, so the
      // mismatch shows the reason and the loop goes on to the remaining documents.
      got = e.what();
    }
    EXPECT_EQ(got, d.json) << d.name;
  }
  // JSON's number grammar decides, so "1." stays text (node would make it a number).
  EXPECT_EQ(to_json(hjson::parse("a: 1.")), R"({"a": "1."})");
  // Integers and floats stay apart.
  Value v = hjson::parse("a: 1\nb: 1.0\n");
  EXPECT_TRUE(v.get("a")->is_int());
  EXPECT_TRUE(v.get("b")->is_float());
}

TEST(Hjson, ErrorsGiveLineAndColumn) {
  struct Case {
    const char* text;
    // Lines and columns count from 1. In "  a b: 1" the fault is the space after a, column 4. An
    // unclosed single-quoted string, ''' text or comment is reported where it opens, so "a: 'x"
    // gives column 4, while a newline inside a quoted string is reported at the newline itself,
    // column 9 for "a: \"open".
    const char* where;
    const char* what;
  } cases[] = {
      {"a: {\n  b: 1\n", "line 3, column 1", "closing '}'"},
      {"{\n  a: [1,\n  2\n", "line 4, column 1", "closing ']'"},
      {"{\n  a b: 1\n}", "line 2, column 4", "whitespace in your key"},
      {"{\n  a 1\n}", "line 3", "key name"},
      {"{\n  a: 1\n  }: 2\n}", "line 3", "trailing"},
      {"a: \"open\n", "line 1, column 9", "newline"},
      {"a: 'x", "line 1, column 4", "closing quote"},
      {"a: 1\n/* open", "line 2, column 1", "comment"},
      {"{\n a: '''\n text\n", "line 2, column 5", "'''"},
      {"{a: \"\\q\"}", "line 1", "escape"},
      {"{\"a\": 1} x", "line 1, column 10", "trailing"},
      {"{a: \xc5\xbe \xc5\xbe: 1 ]}", "line 1", ""},
  };
  for (const auto& c : cases) {
    // If nothing is thrown this text stays, and since it lacks the "s.hjson: " prefix the first
    // check below fails.
    std::string err = "(no error)";
    try {
      hjson::parse_object(c.text, "s.hjson");
    } catch (const FormatError& e) {
      err = e.what();
    }
    EXPECT_NE(err.find("s.hjson: "), std::string::npos) << c.text << " -> " << err;
    EXPECT_NE(err.find(c.where), std::string::npos) << c.text << " -> " << err;
    // An empty what is found in every string, so the last row checks just the file name and the
    // line.
    EXPECT_NE(err.find(c.what), std::string::npos) << c.text << " -> " << err;
  }
}

TEST(Hjson, DeepNestingFailsCleanly) {
  for (const char* open : {"[", "{a:", "[{a:"}) {
    std::string text;
    // The last opener starts two containers per round, which makes 400000 levels. A parser that
    // recursed without a limit would exhaust the stack here instead of throwing.
    for (int i = 0; i < 200000; ++i) text += open;
    EXPECT_THROW(hjson::parse(text), FormatError) << open;
    EXPECT_THROW(hjson::parse_object(text), FormatError) << open;
  }
  std::string ok;
  // The object that "a: " forms at the root takes one level, so with these lists the nesting comes
  // to exactly MAX_DEPTH, which must still be accepted.
  for (int i = 0; i < hjson::MAX_DEPTH - 1; ++i) ok += "[";
  for (int i = 0; i < hjson::MAX_DEPTH - 1; ++i) ok += "]";
  EXPECT_NO_THROW(hjson::parse("a: " + ok));
}

// An object of very many members (a structure file written by a program gone wrong) reads
// in order, a repeated key in its first place with the later value; once it took minutes.
TEST(Hjson, ObjectsOfVeryManyMembers) {
  const int n = 100000;
  std::string text;
  for (int i = 0; i < n; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  text += "k5: again\n";
  Map m = hjson::parse_object(text);
  // The text has n + 1 lines, but the second k5 adds no member.
  ASSERT_EQ(m.size(), static_cast<size_t>(n));
  EXPECT_EQ((m.begin() + 5)->first, "k5");
  EXPECT_EQ((m.begin() + 5)->second, Value("again"));
  // The last member is still k99999, so the repeated k5 was not appended at the end.
  EXPECT_EQ(m.back().second, Value(n - 1));
}

TEST(Hjson, ObjectRootReportsTheRealFault) {
  // As a single value, this line would read as one quoteless string.
  EXPECT_EQ(to_json(hjson::parse("a: [1, 2")), R"("a: [1, 2")");
  try {
    hjson::parse_object("a: [1, 2", "s.hjson");
    // Reached when nothing was thrown; without it a silent success would pass the test.
    FAIL();
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("closing ']'"), std::string::npos) << e.what();
  }
  // A list is a valid root for parse, as the table shows, but not for parse_object.
  EXPECT_THROW(hjson::parse_object("[1]"), FormatError);
  // The three leading bytes are the UTF-8 byte order mark, which must not become part of the first
  // token.
  EXPECT_EQ(to_json(hjson::parse_object("\xef\xbb\xbf{a: 1}")), R"({"a": 1})");
}

TEST(StructureHjson, FileReading) {
  TempDir d;
  write_file(d / "s.hjson", "Mixer1: {\n  _name: Mixer 1\n  sig_start: IORSH_DO_012\n}\nBin1: {}\n");
  EXPECT_EQ(to_json(structure::structure_from_structure_hjson_pre(d / "s.hjson")),
            R"({"Mixer1": {"_name": "Mixer 1", "sig_start": "IORSH_DO_012"}, "Bin1": {}})");
  // A missing file is an IoError, distinct from the FormatError that bad content gives below.
  EXPECT_THROW(structure::structure_from_structure_hjson_pre(d / "none.hjson"), IoError);

  write_file(d / "bad.hjson", "a: {b: \"\xff\"}\n");
  try {
    structure::structure_from_structure_hjson_pre(d / "bad.hjson");
    FAIL();
  } catch (const FormatError& e) {
    // The offset counts bytes from 0: a: {b: and its spaces fill 0 to 6, the quote is 7 and the
    // invalid byte 0xff is 8.
    EXPECT_NE(std::string(e.what()).find("offset 8"), std::string::npos) << e.what();
  }
}

// A second opinion from the npm package hjson, when node finds it (scripts/install-deps).
TEST(Hjson, AgreesWithTheReferenceParser) {
  std::string node_path;
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  if (const char* p = std::getenv("NODE_PATH")) node_path = p;
  auto root = testutil::run({"/bin/sh", "-c", "npm root -g 2>/dev/null"});
  // Without npm the output is empty and has no first line to take. Otherwise the global package
  // folder is searched after the folders already in NODE_PATH.
  node_path += ":" + (root.out.empty() ? std::string() : testutil::lines(root.out)[0]);
  std::vector<std::string> env{"NODE_PATH=" + node_path};
  // Exits with a non-zero status both when node is absent and when require cannot find the
  // package, so either case skips the test.
  auto probe = testutil::run({"/usr/bin/env", "node", "-e", "require('hjson')"}, "", "", env);
  if (probe.status != 0) GTEST_SKIP() << "node with the hjson package not found";

  // Node has one kind of number; compare with every number as a float.
  std::function<Value(const Value&)> floats = [&](const Value& v) -> Value {
    // JavaScript writes 1e3 back as 1000, which would read as an integer while our parser gives
    // 1000.0; turning both sides into floats removes that difference.
    if (v.is_number()) return v.as_number();
    if (v.is_list()) {
      List l;
      for (const auto& x : v.as_list()) l.push_back(floats(x));
      return l;
    }
    if (v.is_map()) {
      Map m;
      // Order is kept, so the comparison covers it too. This works because no key in DOCS is a
      // whole number: JavaScript objects move such keys to the front.
      for (const auto& [k, x] : v.as_map()) m.push_back(k, floats(x));
      return m;
    }
    return v;
  };
  // One node process reads all documents: a JSON list of texts in, a list of values out.
  List texts;
  // Results are matched to documents by position, so the texts go in table order.
  for (const auto& d : DOCS) texts.push_back(d.text);
  auto r = testutil::run(
      {"/usr/bin/env", "node", "-e",
       "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>console.log(JSON.stringify("
       "JSON.parse(s).map(t=>require('hjson').parse(t)))))"},
      to_json(texts), "", env);
  // Stops here with node's error output, before an empty or partial answer is parsed as JSON.
  ASSERT_EQ(r.status, 0) << r.err;
  Value theirs = parse_json(r.out);
  // The loop below indexes both lists together, so a differing length has to end the test first.
  ASSERT_EQ(theirs.as_list().size(), std::size(DOCS));
  for (size_t i = 0; i < std::size(DOCS); ++i)
    EXPECT_EQ(to_json(floats(theirs.as_list()[i])), to_json(floats(hjson::parse(DOCS[i].text))))
        << DOCS[i].name;
}
