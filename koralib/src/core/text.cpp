/*
 * Turns Value trees into text and JSON text back into Values. append_json writes pure ASCII and
 * append_repr a Python-like literal form; both recurse through append_container and share the
 * float writer. parse_json goes through simdjson and from_dom, and text that simdjson refuses gets
 * a second chance in ExtendedJson. The writers append to the caller's string, so a nested value
 * grows one buffer, and to_json and repr wrap them for callers who want a new string.
 */
#include "koralib/core/text.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "koralib/core/error.h"

namespace koralib {

// The leading byte tells the length, and each further byte carries six bits: U+20AC becomes e2 82
// ac, from 0x20AC >> 12 = 2, then 0x02 and 0x2c.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

void append_float_repr(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  char buf[64];
  // Within this range the rule's layout is plain decimals, which to_chars writes directly with
  // the same shortest digits (exports and scans print millions of numbers).
  const double mag = std::fabs(d);
  // Zero is named separately because it lies below the lower bound; negative zero keeps its sign
  // and comes out as -0.0.
  if ((mag >= 1e-4 && mag < 1e15) || d == 0) {
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    const auto len = static_cast<size_t>(res.ptr - buf);
    out.append(buf, len);
    // to_chars writes 5.0 as "5"; the added ".0" makes it read back as a float and not as an
    // integer.
    if (!std::memchr(buf, '.', len)) out += ".0";
    return;
  }
  // Shortest round-trip digits come from to_chars; the layout follows the rule above.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // Scientific format always contains an 'e', so the search cannot fail.
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  char digits[32];
  int nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  // The number of digits before the decimal point when written out plainly. 1e15 has 16 and is
  // written as 1000000000000000.0; 1e16 has 17 and becomes 1e+16. At the small end 1.25e-5 has -4
  // and becomes 1.25e-05.
  int decpt = exp + 1;
  if (neg) out += '-';
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out.append(digits, static_cast<size_t>(nd));
    } else if (decpt >= nd) {
      out.append(digits, static_cast<size_t>(nd));
      out.append(static_cast<size_t>(decpt - nd), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<size_t>(decpt));
      out += '.';
      out.append(digits + decpt, static_cast<size_t>(nd - decpt));
    }
  } else {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, static_cast<size_t>(nd - 1));
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    // The exponent has at least two digits.
    if (ae < 10) out += '0';
    out += std::to_string(ae);
  }
}

std::string float_repr(double d) {
  std::string s;
  append_float_repr(s, d);
  return s;
}

namespace {

const char HEX[] = "0123456789abcdef";

// Writes the low 16 bits only, so a code point above U+FFFF must come as two surrogates, as
// append_json_string does.
void append_u4(std::string& out, unsigned cp) {
  out += "\\u";
  out += HEX[(cp >> 12) & 0xf];
  out += HEX[(cp >> 8) & 0xf];
  out += HEX[(cp >> 4) & 0xf];
  out += HEX[cp & 0xf];
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. A byte that
// does not start a valid sequence stands for U+FFFD, so the writer never emits broken text.
unsigned next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 110 is two bytes, 1110 three, 11110 four; 0
  // marks a byte that cannot start a sequence. For c3 a9 the length is 2, and (0x03 << 6) | 0x29
  // gives U+00E9.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // Also catches a sequence cut off by the end of the text, before its missing bytes would be
  // read.
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  unsigned cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c >> 6) != 2) {
      // Skips the first byte alone, so the byte that broke the sequence is looked at again as a
      // possible start.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  i += static_cast<size_t>(len);
  return cp;
}

// Lists and maps share their layout in both text forms: ", " between members, ": " after a
// member's name; only the writers of names and values differ.
template <class Name, class Elem>
void append_container(std::string& out, const Value& v, Name&& name, Elem&& elem) {
  bool first = true;
  if (v.is_list()) {
    out += '[';
    for (const auto& e : v.as_list()) {
      if (!first) out += ", ";
      first = false;
      elem(out, e);
    }
    out += ']';
  } else {
    out += '{';
    for (const auto& [k, e] : v.as_map()) {
      if (!first) out += ", ";
      first = false;
      name(out, k);
      out += ": ";
      elem(out, e);
    }
    out += '}';
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_u4(out, c);
      }
      continue;
    }
    unsigned cp = next_code_point(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u4(out, 0xD800 + (cp >> 10));
      append_u4(out, 0xDC00 + (cp & 0x3ff));
    } else {
      append_u4(out, cp);
    }
  }
  out += '"';
}

void append_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Int: {
      // The longest 64-bit integer takes 20 characters, so the conversion cannot run out of room
      // and its error code is not looked at.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      break;
    }
    // NaN and the infinities come out as bare words, which strict JSON readers refuse but
    // parse_json accepts.
    case Value::Kind::Float: append_float_repr(out, v.as_float()); break;
    case Value::Kind::Text: append_json_string(out, v.as_text()); break;
    case Value::Kind::List:
    case Value::Kind::Map:
      append_container(out, v, append_json_string,
                       [](std::string& o, const Value& e) { append_json(o, e); });
      break;
    // A Gap looks like an empty map in the text and is read back as one.
    case Value::Kind::Gap: out += "{}"; break;
  }
}

std::string to_json(const Value& v) {
  std::string s;
  append_json(s, v);
  return s;
}

namespace {

// Copies a simdjson element into a Value that no longer depends on the parser's memory. The type
// is tested before each get, so the error returns are not expected to be taken.
Value from_dom(simdjson::dom::element el) {
  using simdjson::dom::element_type;
  switch (el.type()) {
    case element_type::OBJECT: {
      simdjson::dom::object obj;
      if (el.get(obj)) return Value();
      Map m;
      MapFiller filler(m);
      for (auto field : obj) {
        Value v = from_dom(field.value);
        filler.slot(field.key) = std::move(v);
      }
      return m;
    }
    case element_type::ARRAY: {
      simdjson::dom::array arr;
      if (el.get(arr)) return Value();
      List l;
      for (auto e : arr) l.push_back(from_dom(e));
      return l;
    }
    case element_type::STRING: {
      std::string_view sv;
      if (el.get(sv)) return Value();
      return Value(std::string(sv));
    }
    case element_type::INT64: {
      int64_t i = 0;
      if (el.get(i)) return Value();
      return Value(i);
    }
    case element_type::UINT64: {
      uint64_t u = 0;
      if (el.get(u)) return Value();
      // simdjson reports this type for integers above the signed 64-bit range, which Value's
      // integer cannot hold; the nearest float stands in, so 18446744073709551615 becomes
      // 18446744073709551616.0.
      return Value(static_cast<double>(u));
    }
    case element_type::DOUBLE: {
      double d = 0;
      if (el.get(d)) return Value();
      return Value(d);
    }
    case element_type::BOOL: {
      bool b = false;
      if (el.get(b)) return Value();
      return Value(b);
    }
    case element_type::NULL_VALUE: return Value();
  }
  return Value();
}

// The writers put NaN, Infinity and -Infinity for floats that JSON has no number for;
// simdjson refuses them. Texts that simdjson rejects are parsed again here, by JSON's grammar
// with those three words added, so whatever we wrote can always be read back.
class ExtendedJson {
 public:
  // Reads the range [a, b) where it lies; neither a terminating zero nor padding behind it is
  // needed, as reads are checked against e_.
  ExtendedJson(const char* a, const char* b) : p_(a), e_(b) {}

  // The object on the line, or false when the text is no JSON even with the three words.
  bool parse(Value& out) {
    // Checked once for the whole text, which lets string() copy bytes above 0x7f unexamined.
    if (!simdjson::validate_utf8(p_, static_cast<size_t>(e_ - p_))) return false;
    try {
      // Values are built directly in out, so after a false return it may hold a part of the tree.
      value(out, 0);
      ws();
      return p_ == e_;
    } catch (const Bad&) {
      return false;
    }
  }

 private:
  // Thrown on any syntax error to unwind the recursion; parse catches it and returns false.
  struct Bad {};
  static constexpr int MAX_DEPTH = 1024;  // as simdjson's own limit

  void ws() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Matches a prefix and advances only on success. In "nullx" it takes null, and the x left over
  // fails in the caller.
  bool word(std::string_view w) {
    if (static_cast<size_t>(e_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  void expect(char c) {
    ws();
    if (p_ == e_ || *p_ != c) throw Bad{};
    ++p_;
  }

  void value(Value& out, int depth) {
    // Bounds the recursion, and with it the use of the stack.
    if (depth > MAX_DEPTH) throw Bad{};
    ws();
    if (p_ == e_) throw Bad{};
    auto& var = out.variant();
    switch (*p_) {
      case '{': {
        ++p_;
        auto& m = var.emplace<Map>();
        MapFiller filler(m);
        ws();
        if (p_ < e_ && *p_ == '}') {
          ++p_;
          return;
        }
        for (;;) {
          ws();
          std::string key;
          string(key);
          expect(':');
          // The member is parsed straight into its slot; the map gets no other entry until that is
          // done, so the reference stays good. For a repeated key, emplace discards the earlier
          // value.
          value(filler.slot(key), depth + 1);
          ws();
          // After a comma the loop demands another key, so a trailing comma as in {"a": 1,} is
          // refused, unlike in the Hjson reader.
          if (p_ < e_ && *p_ == ',') {
            ++p_;
            continue;
          }
          expect('}');
          return;
        }
      }
      case '[': {
        ++p_;
        auto& l = var.emplace<List>();
        ws();
        if (p_ < e_ && *p_ == ']') {
          ++p_;
          return;
        }
        for (;;) {
          // The list grows again only when this element is complete, so the reference to it holds
          // throughout the recursion.
          value(l.emplace_back(), depth + 1);
          ws();
          if (p_ < e_ && *p_ == ',') {
            ++p_;
            continue;
          }
          expect(']');
          return;
        }
      }
      case '"': string(var.emplace<std::string>()); return;
      default: break;
    }
    // The words come before number(), which would take the minus of -Infinity and then fail for
    // want of a digit.
    if (word("true")) var.emplace<bool>(true);
    else if (word("false")) var.emplace<bool>(false);
    else if (word("null")) var.emplace<None>();
    else if (word("NaN")) var.emplace<double>(std::numeric_limits<double>::quiet_NaN());
    else if (word("Infinity")) var.emplace<double>(std::numeric_limits<double>::infinity());
    else if (word("-Infinity")) var.emplace<double>(-std::numeric_limits<double>::infinity());
    else number(out);
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, kept an integer when it is written as one.
  void number(Value& out) {
    const char* a = p_;
    auto digits = [&] {
      const char* d = p_;
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == d) throw Bad{};
    };
    if (p_ < e_ && *p_ == '-') ++p_;
    // After a leading zero no more digits are taken: in "01" the 1 remains and the caller rejects
    // it.
    if (p_ < e_ && *p_ == '0') ++p_;
    else digits();
    bool integral = true;
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      digits();
      integral = false;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
      digits();
      integral = false;
    }
    if (integral) {
      int64_t i = 0;
      if (std::from_chars(a, p_, i).ec == std::errc()) {
        out.variant().emplace<int64_t>(i);
        return;
      }
    }
    // Beyond the 64-bit integers the nearest float, as on the fast path.
    double d = 0;
    // A number outside the range of a double, such as 1e999, is refused rather than turned into
    // infinity.
    if (std::from_chars(a, p_, d).ec != std::errc()) throw Bad{};
    out.variant().emplace<double>(d);
  }

  void string(std::string& s) {
    if (p_ == e_ || *p_ != '"') throw Bad{};
    ++p_;
    for (;;) {
      if (p_ == e_) throw Bad{};
      char c = *p_++;
      if (c == '"') return;
      if (static_cast<unsigned char>(c) < 0x20) throw Bad{};
      if (c != '\\') {
        s += c;
        continue;
      }
      if (p_ == e_) throw Bad{};
      switch (char x = *p_++) {
        case '"': case '\\': case '/': s += x; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          // Surrogates must come as a pair, high half first; a lone half of either kind makes the
          // text invalid.
          if (cp >= 0xdc00 && cp < 0xe000) throw Bad{};
          if (cp >= 0xd800 && cp < 0xdc00) {
            if (!word("\\u")) throw Bad{};
            unsigned lo = hex4();
            if (lo < 0xdc00 || lo >= 0xe000) throw Bad{};
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          append_utf8(s, cp);
          break;
        }
        default: throw Bad{};
      }
    }
  }

  unsigned hex4() {
    // One check covers all four reads below.
    if (e_ - p_ < 4) throw Bad{};
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = *p_++;
      unsigned h;
      if (c >= '0' && c <= '9') h = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') h = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') h = static_cast<unsigned>(c - 'A' + 10);
      else throw Bad{};
      v = v * 16 + h;
    }
    return v;
  }

  const char* p_;
  const char* e_;
};

}  // namespace

bool parse_json_words(const char* begin, const char* end, Value& out) {
  return ExtendedJson(begin, end).parse(out);
}

Value parse_json(std::string_view text) {
  // Kept per thread to reuse its buffers between calls. The elements point into it and last until
  // the next parse on the same thread, which is why from_dom copies everything before returning.
  thread_local simdjson::dom::parser parser;
  // simdjson may read some bytes past the end, so it gets a copy with padding.
  simdjson::padded_string padded(text);
  simdjson::dom::element el;
  auto err = parser.parse(padded).get(el);
  if (err) {
    Value v;
    // The slower reader runs only after a refusal; if it refuses too, the message is simdjson's.
    if (parse_json_words(text.data(), text.data() + text.size(), v)) return v;
    throw FormatError(std::string("invalid JSON: ") + simdjson::error_message(err));
  }
  return from_dom(el);
}

namespace {

void append_repr_string(std::string& out, std::string_view s) {
  // Python's choice of quotes: double ones only if the text has a ' and no ". So it's becomes
  // "it's", while a text with both kinds gets single quotes and \' inside.
  char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos)
               ? '"'
               : '\'';
  out += q;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == q || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    } else {
      out += ch;
    }
  }
  out += q;
}

}  // namespace

void append_repr(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: out += "None"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "True" : "False"; break;
    case Value::Kind::Int: out += std::to_string(v.as_int()); break;
    case Value::Kind::Float: {
      double d = v.as_float();
      // Handled before append_float_repr, which would write the JSON spellings NaN and Infinity.
      if (std::isnan(d)) out += "nan";
      else if (std::isinf(d)) out += d > 0 ? "inf" : "-inf";
      else append_float_repr(out, d);
      break;
    }
    case Value::Kind::Text: append_repr_string(out, v.as_text()); break;
    case Value::Kind::List:
    case Value::Kind::Map:
      append_container(out, v, append_repr_string,
                       [](std::string& o, const Value& e) { append_repr(o, e); });
      break;
    case Value::Kind::Gap: out += "{}"; break;
  }
}

std::string repr(const Value& v) {
  std::string s;
  append_repr(s, v);
  return s;
}

}  // namespace koralib
