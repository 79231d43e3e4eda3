/*
 * These tests pin down the INI dialect and the code that writes maps into it. Text is parsed into
 * an ordered document whose values stay text; typed getters convert on demand, setters turn values
 * into text, and writing puts out one normal form that reads back as the same document.
 * KoraConfigParser keeps the case of keys and takes "%" as it is, while PlainConfigParser folds
 * key case and resolves "%(name)s" references. The later tests cover the map writers, which read a
 * file, change one section and replace the file, and then the same work through koratool. A
 * recurring rule is that a failed read or write leaves the document or file as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "koralib/comm/exchange.h"
#include "koralib/configparser/configparser.h"
#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/utils/ini_writers.h"
#include "testutil.h"

using namespace koralib;
using koralib::configparser::KoraConfigParser;
using koralib::configparser::PlainConfigParser;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

using testutil::error_of;

namespace {

// The document as JSON: "DEFAULT" (when it has keys) and every section's items in order.
std::string dump(const configparser::IniDocument& cp) {
  Map out;
  auto items = [](const configparser::Items& it) {
    Map m;
    for (const auto& [k, v] : it) m.push_back(k, v);
    return m;
  };
  if (!cp.defaults().empty()) out.push_back("DEFAULT", items(cp.defaults()));
  // section_items includes the defaults that show through, so a default appears in the dump under
  // "DEFAULT" and again after the section's own keys.
  for (const auto& s : cp.section_names()) out.push_back(s, items(cp.section_items(s)));
  return to_json(out);
}

// The name "t.ini" is just a label for error messages; no such file is opened.
KoraConfigParser from_text(const std::string& text) {
  KoraConfigParser cp;
  cp.read_string(text, "t.ini");
  return cp;
}

}  // namespace

// What an indented line means depends on what comes before it. After a key it continues the value,
// even if it looks like a header, but right after a header it is a key of its own. Inside a value,
// blank lines are kept between parts and dropped at the end, and comment lines vanish, so "a",
// "b", blank, "c", comment, "d" gives "a\nb\n\nc\nd". A header ends at its first "]", which makes
// "[a]b]" the section "a".
TEST(IniRead, DialectTable) {
  struct Case {
    const char* name;
    const char* text;
    const char* json;
  } cases[] = {
      {"colon and equals read alike", "[S]\nSilo_Minor: 2\n", R"({"S": {"Silo_Minor": "2"}})"},
      {"spaces around delimiter go", "[S]\nWeight = 12\n", R"({"S": {"Weight": "12"}})"},
      {"no comment after a value", "[S]\nWeight = 5 ; kg\n", R"({"S": {"Weight": "5 ; kg"}})"},
      {"comment lines", "; Weight=5\n[S]\n# x\n  ; y\na=1\n", R"({"S": {"a": "1"}})"},
      {"first delimiter counts", "[S]\nComment: b=c\nx=y:z\n",
       R"({"S": {"Comment": "b=c", "x": "y:z"}})"},
      {"case is kept", "[S]\nName=A\nname=b\n", R"({"S": {"Name": "A", "name": "b"}})"},
      {"empty value", "[S]\na=\nb =\n", R"({"S": {"a": "", "b": ""}})"},
      {"blank inside key", "[S]\nmy key = v\n", R"({"S": {"my key": "v"}})"},
      {"quotes and percent are text", "[S]\na=\"x\"\nb=100%\nc=%(a)s\n",
       R"({"S": {"a": "\"x\"", "b": "100%", "c": "%(a)s"}})"},
      {"multi-line value", "[S]\nComment=a\n  b\n\n  c\n  # skipped\n  d\n\n\nnext=1\n",
       R"({"S": {"Comment": "a\nb\n\nc\nd", "next": "1"}})"},
      {"trailing blank lines dropped at the end of file", "[S]\na=1\n  two\n\n\n",
       R"({"S": {"a": "1\ntwo"}})"},
      {"indented keys after a header are keys", "[S]\n  a=1\n  b=2\n",
       R"({"S": {"a": "1", "b": "2"}})"},
      {"indented header in a value continues it", "[S]\na=1\n  [T]\n",
       R"({"S": {"a": "1\n[T]"}})"},
      {"text after the header is ignored", "[S] ; note\na=1\n[a]b]\n",
       R"({"S": {"a": "1"}, "a": {}})"},
      {"CR LF and CR line ends", "[S]\r\na=1\r\nb=2\rc=3", R"({"S": {"a": "1", "b": "2", "c": "3"}})"},
      {"DEFAULT shows through after own keys", "[DEFAULT]\nd=0\nb=9\n[S]\na=1\nb=2\n",
       R"({"DEFAULT": {"d": "0", "b": "9"}, "S": {"a": "1", "b": "2", "d": "0"}})"},
      {"empty text", "", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(from_text(c.text)), c.json) << c.name;
}

TEST(IniRead, BadInputNamesFileLinesSectionsAndKeys) {
  struct Case {
    const char* text;
    std::vector<std::string> parts;
  } cases[] = {
      {"\n; c\nx=1\n[S]\n", {"no section headers", "t.ini", "line: 3", "x=1"}},
      {"[S]\na=1\n[T]\n[S]\n", {"t.ini", "line  4", "section 'S' already exists"}},
      {"[S]\na=1\nb=2\na=3\n", {"t.ini", "line  4", "option 'a' in section 'S' already exists"}},
      {"[DEFAULT]\na=1\n[DEFAULT]\na=2\n", {"option 'a' in section 'DEFAULT'"}},
      {"[S]\na=1\ngarbage\nb=2\n=3\n:4\n",
       {"parsing errors", "t.ini", "[line  3]: 'garbage'", "[line  5]: '=3'", "[line  6]"}},
  };
  for (const auto& c : cases) {
    // The document already holds a section before the failing read, so the check at the end can
    // tell an untouched document from an emptied one.
    KoraConfigParser cp = from_text("[Old]\nk=v\n");
    std::string err = error_of([&] { cp.read_string(c.text, "t.ini"); });
    for (const auto& p : c.parts) EXPECT_NE(err.find(p), std::string::npos) << err << " / " << p;
    // A failed read changes nothing.
    EXPECT_EQ(dump(cp), R"({"Old": {"k": "v"}})") << c.text;
  }
}

TEST(IniRead, FilesInCp1250) {
  TempDir d;
  // "Váha" with á = 0xE1, "Žlutý" with Ž = 0x8E, ý = 0xFD, the euro sign 0x80.
  write_file(d / "a.ini", "[V\xe1ha]\nBarva=\x8elut\xfd \x80\n");
  KoraConfigParser cp(d / "a.ini");
  // Text is held as UTF-8 in memory whatever the file's encoding, so section and key names are
  // looked up in UTF-8 too.
  EXPECT_EQ(cp.get("V\xc3\xa1ha", "Barva"), "\xc5\xbdlut\xc3\xbd \xe2\x82\xac");

  // The byte 0x81 stands for no character in cp1250. Its offset counts from zero: "[S]\n" and
  // "a=1\n" take eight bytes and "b=" two more, which puts it at 10.
  write_file(d / "bad.ini", "[S]\na=1\nb=\x81\n");
  std::string err = error_of([&] { KoraConfigParser bad(d / "bad.ini"); });
  EXPECT_NE(err.find("bad.ini"), std::string::npos) << err;
  EXPECT_NE(err.find("0x81"), std::string::npos) << err;
  EXPECT_NE(err.find("offset 10"), std::string::npos) << err;

  // Another encoding on request.
  write_file(d / "u.ini", "[S]\na=\xc5\xbe\n");
  EXPECT_EQ(KoraConfigParser(d / "u.ini", "utf-8").get("S", "a"), "\xc5\xbe");
}

// White space around keys, values and header lines is Unicode's: a no-break space (0xA0 in
// cp1250) or an ideographic space frames a value as a blank does.
TEST(IniRead, UnicodeWhiteSpaceIsTrimmed) {
  TempDir d;
  // The literal is split before the 5 because a hex escape takes in every hex digit that follows,
  // and "\xa05" would be read as one escape.
  write_file(d / "nbsp.ini", "\xa0[S]\xa0\r\nA\xa0=\xa0" "5\xa0\r\nB\xa0:\xa0V\xe1ha\xa0\xa0\r\n");
  KoraConfigParser cp(d / "nbsp.ini");
  EXPECT_EQ(cp.section_names(), std::vector<std::string>{"S"});
  // The keys are compared whole, since a no-break space left on "A" would look right in print but
  // make every lookup of "A" fail.
  EXPECT_EQ(cp.keys("S"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(cp.getint("S", "A"), 5);
  EXPECT_EQ(cp.get("S", "B"), "V\xc3\xa1ha");

  // Decoded text: ideographic space, em space, narrow no-break space, next line (U+0085).
  auto u = from_text("[S]\nC\u3000=\u30007\u2003\nD=\u202f1.5\xc2\x85\n"
                     "E=\u200b5\nF=x\n\u00a0\u3000\n");
  EXPECT_EQ(u.getint("S", "C"), 7);
  EXPECT_EQ(u.getfloat("S", "D"), 1.5);
  // A zero-width space is no white space: it stays, and the value is no number.
  EXPECT_EQ(u.get("S", "E"), "\u200b5");
  // With a fallback given, text that is not an integer yields the fallback instead of an error.
  EXPECT_EQ(u.getint("S", "E", -1), -1);
  // A line of white space alone is blank.
  EXPECT_EQ(u.get("S", "F"), "x");

  // The calibration reader's variant trims the same way.
  PlainConfigParser plain;
  plain.read_string("[AnalogInput_Coefficients]\nCoefficient3\u00a0=\u00a00.25\u00a0\n", "s.ini");
  EXPECT_EQ(plain.getfloat("AnalogInput_Coefficients", "Coefficient3"), 0.25);
}

TEST(IniRead, MissingOrUnreadableFileIsAnEmptyDocument) {
  TempDir d;
  // The second name is the temporary directory itself. It exists but cannot be read as a file, and
  // it is treated like a missing one.
  for (const std::string& fn : {d / "missing.ini", d.str()}) {
    KoraConfigParser cp(fn);
    EXPECT_TRUE(cp.section_names().empty());
    EXPECT_EQ(cp.getint("S", "k", 7), 7);
    EXPECT_THROW(cp.get("S", "k"), KeyError);
  }
  // An empty file name also gives an empty document.
  EXPECT_TRUE(KoraConfigParser(std::string()).section_names().empty());
}

TEST(IniTyped, ReadsWithAndWithoutFallback) {
  auto cp = from_text(
      "[S]\nf=12.0\nabc=abc\ne=\nneg=-3\npos=+4\nx=1.5\ncomma=1,5\nexp=-2.5E-1\nbig=1e999\n"
      "dot=.5\ninf=-inf\n");
  struct IntCase {
    const char* key;
    int64_t expected;
  } ints[] = {{"f", 0}, {"abc", 0}, {"e", 0}, {"neg", -3}, {"pos", 4}, {"missing", 0}};
  // An integer has to be written as one: "12.0" is not cut to 12 but yields the fallback, as do
  // "abc" and an empty value. A sign is allowed, so "+4" reads as 4.
  for (const auto& c : ints) EXPECT_EQ(cp.getint("S", c.key, 0), c.expected) << c.key;
  EXPECT_EQ(cp.getint("Nope", "f", 5), 5);
  // Passing nullopt is still passing a fallback: the result is empty, where the call without a
  // third argument throws.
  EXPECT_EQ(cp.getint("S", "f", std::nullopt), std::nullopt);

  struct FloatCase {
    const char* key;
    std::optional<double> expected;
  } floats[] = {{"x", 1.5},    {"comma", std::nullopt}, {"exp", -0.25},
                {"neg", -3.0}, {"e", std::nullopt},     {"abc", std::nullopt},
                {"dot", 0.5},  {"big", INFINITY},       {"inf", -INFINITY}};
  // A number too large for a double, such as "1e999", becomes infinity and counts as read. A
  // decimal comma does not, so "1,5" yields the empty fallback.
  for (const auto& c : floats) EXPECT_EQ(cp.getfloat("S", c.key, std::nullopt), c.expected) << c.key;

  EXPECT_EQ(cp.getint("S", "neg"), -3);
  EXPECT_EQ(cp.getfloat("S", "x"), 1.5);
  // Without a fallback the type of error tells the cause: ValueError when the text is there but is
  // no number of the wanted kind, KeyError when the key or the section is missing. An empty value
  // is of the first kind.
  EXPECT_THROW(cp.getint("S", "f"), ValueError);
  EXPECT_THROW(cp.getint("S", "e"), ValueError);
  EXPECT_THROW(cp.getfloat("S", "comma"), ValueError);
  EXPECT_THROW(cp.getint("S", "missing"), KeyError);
  EXPECT_THROW(cp.getfloat("Nope", "x"), KeyError);
  EXPECT_EQ(cp.get("S", "missing", ""), "");
  EXPECT_EQ(cp.get("Nope", "x", "fb"), "fb");
  EXPECT_THROW(cp.get("S", "missing"), KeyError);
  EXPECT_THROW(cp.get("Nope", "x"), KeyError);
}

TEST(IniSet, TextFormOfValues) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {{true, "1"},        {false, "0"},
               {Value(), ""},      {"txt", "txt"},
               {7, "7"},           {-7, "-7"},
               {2.0, "2.0"},       {0.1, "0.1"},
               {1250.0, "1250.0"}, {1e16, "10000000000000000.0"},
               {1e-05, "0.00001"}, {0.0001, "0.0001"},
               {-0.5, "-0.5"},     {"100%", "100%"}};
  KoraConfigParser cp;
  // set does not create sections, and on an unknown one it throws KeyError, so the section has to
  // exist before the loop.
  cp.create_section("S");
  for (const auto& c : cases) {
    cp.set("S", "k", c.v);
    EXPECT_EQ(cp.get("S", "k"), c.text) << c.text;
  }
  // A list has no text form in this dialect and is refused by type.
  EXPECT_THROW(cp.set("S", "k", List{1}), TypeError);
  EXPECT_THROW(cp.set("Nope", "k", 1), KeyError);
  // No text reads back as not-a-number or infinity in every reader: refused, naming the key.
  for (double bad : {NAN, INFINITY, -INFINITY})
    EXPECT_NE(testutil::error_of([&] { cp.set("S", "weight", bad); }).find("'weight'"),
              std::string::npos);
}

// Plain digits, as few as read back: never the binary value's exact expansion, never an
// exponent, whatever the magnitude.
TEST(IniSet, FloatsInTheFewestPlainDigitsThatReadBack) {
  // The literal 9007199254740993.0 is one more than 2 to the power 53 and has no double of its
  // own, so it is already rounded to ...992 before set sees it. The smallest double, 5e-324, needs
  // 323 zeros after the point before its one digit, and the largest has 17 digits followed by 292
  // zeros.
  struct Case {
    double v;
    std::string text;
  } cases[] = {
      {2.73945e+23, "273945000000000000000000.0"},
      {1e23, "100000000000000000000000.0"},
      {-1.2345678901234567e+19, "-12345678901234567000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e-10, "0.00000000015"},
      {-0.0, "-0.0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0') + ".0"},
  };
  KoraConfigParser cp;
  cp.create_section("S");
  for (const auto& c : cases) {
    cp.set("S", "k", c.v);
    EXPECT_EQ(cp.get("S", "k"), c.text);
    // The value has to come back exactly, not just closely. For -0.0 this comparison would also
    // accept 0.0, and the text check above is what guards its sign.
    EXPECT_EQ(cp.getfloat("S", "k"), c.v) << c.text;
  }
}

TEST(IniSet, ReplacesInPlaceAndAddressesDefault) {
  auto cp = from_text("[S]\na=1\nb=2\n");
  // Replacing a value keeps the key's place, while a new key goes after the section's own keys.
  // [DEFAULT] can be set by name without being created first, and its key then shows in S as well.
  cp.set("S", "a", 3);
  cp.set("S", "c", 4);
  cp.set("DEFAULT", "d", 5);
  EXPECT_EQ(dump(cp), R"({"DEFAULT": {"d": "5"}, "S": {"a": "3", "b": "2", "c": "4", "d": "5"}})");
}

TEST(IniSections, NamesCreationAndView) {
  auto cp = from_text("[DEFAULT]\nd=0\n[A]\nx=1\n[B]\n");
  // "DEFAULT" is not listed among the sections, although contains_section finds it. Code that
  // walks section_names has to handle the defaults separately, as dump does.
  EXPECT_EQ(cp.section_names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(cp.contains_section("DEFAULT"));
  EXPECT_TRUE(cp.contains_section("A"));
  EXPECT_FALSE(cp.contains_section("a"));
  EXPECT_THROW(cp.create_section("A"), ValueError);
  // The name DEFAULT is taken from the start, so creating it fails just like creating a section
  // that is already there.
  EXPECT_THROW(cp.create_section("DEFAULT"), ValueError);
  cp.create_section("C");
  EXPECT_EQ(cp.section_names().back(), "C");
  EXPECT_THROW(cp.section_items("Nope"), KeyError);
  EXPECT_THROW(cp["Nope"], KeyError);

  // The view works on the document itself and not on a copy: what is set through it below can be
  // read from cp straight away. Its keys list the section's own first and then the defaults, and
  // lookups follow the same rule.
  auto a = cp["A"];
  EXPECT_EQ(a.keys(), (std::vector<std::string>{"x", "d"}));
  EXPECT_EQ(a.items(), (configparser::Items{{"x", "1"}, {"d", "0"}}));
  EXPECT_TRUE(a.contains("x"));
  EXPECT_TRUE(a.contains("d"));
  EXPECT_FALSE(a.contains("X"));
  EXPECT_EQ(a["x"], "1");
  EXPECT_EQ(a["d"], "0");
  EXPECT_THROW(a["X"], KeyError);
  a.set("y", "2.5");
  EXPECT_EQ(cp.get("A", "y"), "2.5");
  EXPECT_EQ(a.get("nope", "fb"), "fb");
  EXPECT_EQ(a.getint("x", 0), 1);
  // The value "2.5" was set as text and is no integer, so getint returns its fallback, while
  // getfloat reads it.
  EXPECT_EQ(a.getint("y", 0), 0);
  EXPECT_EQ(a.getfloat("y", std::nullopt), 2.5);
}

// Writing brings every document to one form: defaults first, "=" without spaces, an empty line
// after each section and no comments. Lines that continue a value start with a tab, since without
// it they would read back as keys of their own. A blank line inside a value is written as a lone
// tab, which the reader trims to an empty line again.
TEST(IniWrite, DialectAsWritten) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"five lines", "[General]\nChanges = 3\n[Lift]\n", "[General]\nChanges=3\n\n[Lift]\n\n"},
      {"DEFAULT first", "[S]\na=1\n[DEFAULT]\nd=2\n", "[DEFAULT]\nd=2\n\n[S]\na=1\n\n"},
      {"multi-line value", "[S]\nComment=a\n  b\n", "[S]\nComment=a\n\tb\n\n"},
      {"blank line inside a value", "[S]\nC=a\n\n b\n", "[S]\nC=a\n\t\n\tb\n\n"},
      {"comments, colons and spaces go", "# c\n[S]\n; d\nSilo_Minor : 2\n",
       "[S]\nSilo_Minor=2\n\n"},
      {"empty document", "", ""},
  };
  for (const auto& c : cases) {
    auto cp = from_text(c.in);
    std::ostringstream os;
    cp.write(os);
    EXPECT_EQ(os.str(), c.out) << c.name;
    // The written text reads back as the same document.
    EXPECT_EQ(dump(from_text(os.str())), dump(cp)) << c.name;
  }
}

TEST(IniWrite, FileInCp1250ReplacedWhole) {
  TempDir d;
  auto cp = from_text("[S]\nn=\xc5\xbdlut\xc3\xbd\n");
  cp.write_file(d / "a.ini");
  // On disk each of these letters is a single cp1250 byte again: \x8e for Ž and \xfd for ý.
  EXPECT_EQ(read_file(d / "a.ini"), "[S]\nn=\x8elut\xfd\n\n");

  // A character cp1250 lacks: refused before the file is touched.
  cp.set("S", "n", "\xc3\xb8");  // ø
  std::string err = error_of([&] { cp.write_file(d / "a.ini"); });
  EXPECT_NE(err.find("U+00F8"), std::string::npos) << err;
  EXPECT_NE(err.find("a.ini"), std::string::npos) << err;
  EXPECT_EQ(read_file(d / "a.ini"), "[S]\nn=\x8elut\xfd\n\n");
  // The directory still holds one entry, so the refused write left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1);
}

TEST(IniPlain, KeysWithoutCaseAndPercentReferences) {
  PlainConfigParser cp;
  // The broken references are part of the text on purpose: the read has to accept them, because
  // references are resolved when a key is fetched and not while parsing.
  cp.read_string(
      "[DEFAULT]\nBase=10\n[S]\nCoefficient5=1.5\nPct=100%%\nRef=%(coefficient5)s/%(BASE)s\n"
      "Bad=100%\nBadRef=%(nope)s\nLoop=%(loop)s\nUnclosed=%(x\n[s]\nk=lower\n",
      "p.ini");
  EXPECT_EQ(cp.get("S", "COEFFICIENT5"), "1.5");
  EXPECT_EQ(cp.getfloat("S", "coefficient5"), 1.5);
  // Keys are stored in lower case, which is how they come out of a listing, whatever the file or
  // the caller wrote.
  EXPECT_EQ(cp.keys("S").front(), "coefficient5");
  EXPECT_EQ(cp.get("S", "pct"), "100%");
  // Names inside references ignore case too and are looked up in the section and then in its
  // defaults: "%(BASE)s" finds "Base=10", giving "1.5/10". A doubled "%%" stands for one "%".
  EXPECT_EQ(cp.get("S", "Ref"), "1.5/10");
  EXPECT_EQ(cp.get("s", "K"), "lower");  // section names keep their case
  EXPECT_THROW(cp.get("s", "coefficient5"), KeyError);
  // In turn: a lone "%", a name that does not exist, a key that refers to itself, and a reference
  // that is never closed. They give ValueError and not KeyError, since the fetched key itself is
  // there.
  for (const char* bad : {"Bad", "BadRef", "Loop", "Unclosed"})
    EXPECT_THROW(cp.get("S", bad), ValueError) << bad;

  // The system's own document keeps case and leaves "%" alone.
  auto kora = from_text("[S]\nCoefficient5=1.5\nBad=100%\n");
  EXPECT_THROW(kora.get("S", "coefficient5"), KeyError);
  EXPECT_EQ(kora.get("S", "Bad"), "100%");

  // UTF-8 on disk.
  TempDir d;
  write_file(d / "u.ini", "[S]\na=\xc5\xbe\n");
  // This parser reads UTF-8 without being told, where KoraConfigParser takes cp1250 unless another
  // encoding is given.
  EXPECT_EQ(PlainConfigParser(d / "u.ini").get("S", "a"), "\xc5\xbe");
}

// References that multiply (ten of ten of ten ...) stop at 64 KiB instead of eating memory;
// below that they work as ever.
TEST(IniPlain, ReferencesStopAtTheSizeLimit) {
  std::string text = "[S]\na0=0123456789\n";
  // Every step names the one before it ten times, so the resolved size grows tenfold: a0 has 10
  // bytes, a3 has 10,000 and a4 would have 100,000, the first above 65,536. For a9 it would be ten
  // billion bytes, from a text that is itself very short.
  for (int i = 1; i <= 9; ++i) {
    text += "a" + std::to_string(i) + "=";
    for (int j = 0; j < 10; ++j) text += "%(a" + std::to_string(i - 1) + ")s";
    text += "\n";
  }
  PlainConfigParser cp;
  cp.read_string(text, "p.ini");
  EXPECT_EQ(cp.get("S", "a3").size(), 10000u);
  for (const char* big : {"a4", "a9"}) {
    std::string err = error_of([&] { cp.get("S", big); });
    EXPECT_NE(err.find("longer than 65536 bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("p.ini: line"), std::string::npos) << err;
  }
}

// --------------------------------------------------------------------------------------------
// Map writers

TEST(IniWriters, DictToIni) {
  KoraConfigParser cp;
  // The prefix is joined to each key with an underscore. Keys that begin with an underscore are
  // internal and are left out, so "_type" does not appear, while a null value is written as an
  // empty one. The section is created when the document lacks it.
  utils::dict_to_ini(Map{{"Weight", 350.0}, {"On", true}, {"None", Value()}, {"_type", "Cement"},
                         {"N", 3}},
                     cp, "Recipe", std::string("Water1"));
  // A second call on the same section adds to it, which is how values with different prefixes end
  // up side by side.
  utils::dict_to_ini(Map{{"Name", "R1"}, {"_k", 1}}, cp, "Recipe");
  std::ostringstream os;
  cp.write(os);
  EXPECT_EQ(os.str(),
            "[Recipe]\nWater1_Weight=350.0\nWater1_On=1\nWater1_None=\nWater1_N=3\nName=R1\n\n");
}

TEST(IniWriters, NestedDictToIni) {
  KoraConfigParser cp;
  // A list of maps is flattened where it stands: the name of the list is dropped, and each item's
  // "_k_orig" becomes the prefix of its keys. "Volume" therefore comes after the materials, as it
  // does in the map.
  Map m{{"Name", "R1"},
        {"materials", List{Map{{"_k_orig", "Cement1"}, {"Weight", 350.0}, {"_type", "Cement"}},
                           Map{{"_k_orig", "Water1"}, {"Weight", 150}}}},
        {"_internal", 1},
        {"Volume", 1.5}};
  utils::nested_dict_to_ini(m, cp, "Recipe");
  std::ostringstream os;
  cp.write(os);
  EXPECT_EQ(os.str(),
            "[Recipe]\nName=R1\nCement1_Weight=350.0\nWater1_Weight=150\nVolume=1.5\n\n");

  // Without "_k_orig" there is no prefix, and the items' keys could run into each other, so this
  // is an error and not a guess.
  Map no_orig{{"materials", List{Map{{"Weight", 1}}}}};
  EXPECT_THROW(utils::nested_dict_to_ini(no_orig, cp, "Recipe"), KeyError);
}

TEST(IniWriters, FileWritersKeepTheRestOfTheFile) {
  TempDir d;
  std::string fn = d / "recipe.ini";
  // The file does not exist yet. That counts as an empty document, so the write creates it.
  utils::dict_to_ini_f(Map{{"a", 1}}, fn, "New");
  EXPECT_EQ(read_file(fn), "[New]\na=1\n\n");

  write_file(fn, "; head\n[Other]\nx = 1\n[Recipe]\nName: old\nKeep=\x9e\n");
  ::chmod(fn.c_str(), 0640);
  // Name is replaced in its place and Weight goes to the end, while [Other] and the byte \x9e
  // survive being decoded and encoded again. The comment line and the spaces around "=" do not
  // survive, because the whole file is written anew from the document.
  utils::dict_to_ini_f(Map{{"Weight", 2.0}, {"Name", "new"}}, fn, "Recipe");
  EXPECT_EQ(read_file(fn), "[Other]\nx=1\n\n[Recipe]\nName=new\nKeep=\x9e\nWeight=2.0\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(fn.c_str(), &st), 0);
  // The mask leaves just the permission bits, which must stay as they were although the content
  // was replaced.
  EXPECT_EQ(st.st_mode & 07777, 0640);

  utils::nested_dict_to_ini_f(
      Map{{"materials", List{Map{{"_k_orig", "Cement1"}, {"Weight", 350.0}}}}}, fn, "Recipe");
  EXPECT_EQ(read_file(fn),
            "[Other]\nx=1\n\n[Recipe]\nName=new\nKeep=\x9e\nWeight=2.0\nCement1_Weight=350.0\n\n");
}

TEST(IniWriters, FailedFileWritesLeaveTheOldFileWhole) {
  TempDir d;
  std::string fn = d / "recipe.ini";
  const std::string old = "[Recipe]\nName=old\n\n";
  struct Case {
    const char* name;
    // The calls are stored and run later in the loop, after the old file has been written again
    // for each case.
    std::function<void()> write;
  } cases[] = {
      {"unencodable character",
       [&] { utils::dict_to_ini_f(Map{{"Name", "\xe4\xb8\xad"}}, fn, "Recipe"); }},
      {"material without _k_orig",
       [&] { utils::nested_dict_to_ini_f(Map{{"m", List{Map{{"W", 1}}}}}, fn, "Recipe"); }},
      {"list value in a flat map", [&] { utils::dict_to_ini_f(Map{{"l", List{1}}}, fn, "R"); }},
  };
  for (const auto& c : cases) {
    write_file(fn, old);
    // The three failures have different causes, so the check uses KoraError, which catches them
    // all. The count of directory entries below makes sure that no temporary file remains.
    EXPECT_THROW(c.write(), KoraError) << c.name;
    EXPECT_EQ(read_file(fn), old) << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1) << c.name;
  }

  // A file that does not read is not rewritten.
  write_file(fn, "[Recipe]\nName=1\nName=2\n");
  // The writer has to read the old file to keep its other sections. If that fails, going on would
  // lose them, so the error is passed on.
  EXPECT_THROW(utils::dict_to_ini_f(Map{{"a", 1}}, fn, "Recipe"), FormatError);
  EXPECT_EQ(read_file(fn), "[Recipe]\nName=1\nName=2\n");

  // A directory that does not exist.
  EXPECT_THROW(utils::dict_to_ini_f(Map{{"a", 1}}, d / "no/such/dir.ini", "R"), IoError);
}

// Keys and section names that would read back as something else (another section, a part of
// the value before, another key) are refused before the file is touched, naming them.
TEST(IniWriters, NamesThatWouldNotReadBackAreRefused) {
  TempDir d;
  std::string fn = d / "order.ini";
  const std::string old = "[Order]\nNumber=1\n\n[Other]\nx=1\n\n";
  struct Case {
    const char* bad;  // the name the failure must show
    std::function<void()> write;
  } cases[] = {
      {"[Order]",
       [&] {
         // Written as it is, the line would be "[Order]=1", which the reader takes for a section
         // header.
         utils::dict_to_ini_f(Map{{"[Order]", 1}}, fn, "Order");
       }},
      {" x ",
       [&] {
         // The reader trims blanks around a key, so this one would come back as "x".
         utils::dict_to_ini_f(Map{{" x ", 1}}, fn, "Order");
       }},
      {"''",
       [&] {
         utils::dict_to_ini_f(Map{{"", 1}}, fn, "Order");
       }},
      {"a=b",
       [&] {
         // The first delimiter ends the key, so "a=b=1" would read back as key "a" with the value
         // "b=1". The colon in the next case does the same.
         utils::dict_to_ini_f(Map{{"a=b", 1}}, fn, "Order");
       }},
      {"a:b",
       [&] {
         utils::dict_to_ini_f(Map{{"a:b", 1}}, fn, "Order");
       }},
      {"a\nb",
       [&] {
         utils::dict_to_ini_f(Map{{"a\nb", 1}}, fn, "Order");
       }},
      {"#x",
       [&] {
         // The line would be a comment, and the value would be gone on the next read.
         utils::dict_to_ini_f(Map{{"#x", 1}}, fn, "Order");
       }},
      {";x",
       [&] {
         utils::dict_to_ini_f(Map{{";x", 1}}, fn, "Order");
       }},
      {"' a b_Weight'",
       [&] {
         // The check covers the joined key, so a bad prefix is caught even when the map's own key
         // is good. The blank between "a" and "b" is allowed; it is the leading one that would be
         // trimmed.
         utils::dict_to_ini_f(Map{{"Weight", 1}}, fn, "Order", " a b");
       }},
      {"Ce=m_Weight",
       [&] {
         utils::nested_dict_to_ini_f(Map{{"m", List{Map{{"_k_orig", "Ce=m"}, {"Weight", 1}}}}}, fn,
                                     "Order");
       }},
      {"''",
       [&] {
         utils::dict_to_ini_f(Map{{"a", 1}}, fn, "");
       }},
      {"Or]der",
       [&] {
         // The header "[Or]der]" would end at its first "]" and open the section "Or".
         utils::dict_to_ini_f(Map{{"a", 1}}, fn, "Or]der");
       }},
      {"Or\nder",
       [&] {
         utils::dict_to_ini_f(Map{{"a", 1}}, fn, "Or\nder");
       }},
      {" Order",
       [&] {
         utils::dict_to_ini_f(Map{{"a", 1}}, fn, " Order");
       }},
      {"[x",
       [&] {
         // Key and value together make the line "[x=]", which reads as the header of a section
         // named "x=". The key has to be refused whatever its value is.
         comm::order_to_ini_f(Map{{"[x", "]"}}, fn);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad);
    write_file(fn, old);
    std::string e = testutil::error_of(c.write);
    EXPECT_NE(e.find(c.bad), std::string::npos) << e;
    EXPECT_EQ(read_file(fn), old);
  }
  // The same through koratool: the section argument and --prefix.
  write_file(fn, old);
  // The tool gets its section name from the command line, and the refusal has to reach the user as
  // status 1 with the name on the error output.
  auto r = testutil::run({KORATOOL_PATH, "ini", "put", fn, "Or]der"}, R"({"a": 1})");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Or]der"), std::string::npos) << r.err;
  // The prefix turns the harmless key "a" into "#W_a", which would be written as a comment line.
  r = testutil::run({KORATOOL_PATH, "ini", "put", "--prefix=#W", fn, "Order"}, R"({"a": 1})");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("#W_a"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(fn), old);
}

TEST(IniWriters, LinkStaysALink) {
  TempDir d;
  write_file(d / "real.ini", "[R]\na=1\n");
  // The link's target is relative and is resolved from the directory the link is in.
  std::filesystem::create_symlink("real.ini", d / "link.ini");
  // The writer has to replace the file the link points to. Putting a new file at the link's own
  // path would turn it into an ordinary file and leave real.ini with its old content.
  utils::dict_to_ini_f(Map{{"b", 2}}, d / "link.ini", "R");
  EXPECT_TRUE(std::filesystem::is_symlink(d / "link.ini"));
  EXPECT_EQ(read_file(d / "real.ini"), "[R]\na=1\nb=2\n\n");
}

// --------------------------------------------------------------------------------------------
// koratool ini

TEST(KoratoolIni, DumpGetPut) {
  TempDir d;
  std::string fn = d / "a.ini";
  write_file(fn, "[DEFAULT]\nd=0\n[S]\nn = 5\nf=1,5\n");
  auto r = testutil::run({KORATOOL_PATH, "ini", "dump", fn});
  EXPECT_EQ(r.out, "{\"DEFAULT\": {\"d\": \"0\"}, \"S\": {\"n\": \"5\", \"f\": \"1,5\", \"d\": \"0\"}}\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    // Results are printed as JSON: text in quotes, an integer bare and a float with its ".0". The
    // fallback is given as JSON too, so null and "" are different answers. Without a fallback, a
    // missing key or a value of the wrong kind gives status 1 and prints nothing here.
    const char* out;
  } cases[] = {
      {{"ini", "get", fn, "S", "n"}, 0, "\"5\"\n"},
      {{"ini", "get", "--int", fn, "S", "n"}, 0, "5\n"},
      {{"ini", "get", "--float", fn, "S", "n"}, 0, "5.0\n"},
      {{"ini", "get", "--float", "--fallback=null", fn, "S", "f"}, 0, "null\n"},
      {{"ini", "get", "--fallback=\"\"", fn, "S", "nope"}, 0, "\"\"\n"},
      {{"ini", "get", fn, "S", "nope"}, 1, ""},
      {{"ini", "get", "--int", fn, "S", "f"}, 1, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{KORATOOL_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto res = testutil::run(argv);
    EXPECT_EQ(res.status, c.status) << c.args[2] << res.err;
    EXPECT_EQ(res.out, c.out);
  }

  // The key "_t" is dropped, as it is by the map writers, and "Water1_Weight" joins the keys
  // already in S. The nested call that follows creates the section R and leaves S and the defaults
  // as they are.
  r = testutil::run({KORATOOL_PATH, "ini", "put", "--prefix=Water1", fn, "S"},
                    R"({"Weight": 150.0, "_t": 1})");
  EXPECT_EQ(r.status, 0) << r.err;
  r = testutil::run({KORATOOL_PATH, "ini", "put", "--nested", fn, "R"},
                    R"({"m": [{"_k_orig": "Cement1", "Weight": 350.0}]})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(fn),
            "[DEFAULT]\nd=0\n\n[S]\nn=5\nf=1,5\nWater1_Weight=150.0\n\n[R]\nCement1_Weight=350.0\n\n");
}
