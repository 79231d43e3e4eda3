/*
 * Reads Hjson, a relaxed JSON with comments, optional commas and unquoted keys and strings, into
 * Value trees by recursive descent. parse takes any kind of root, parse_object only an object;
 * both drop a UTF-8 byte order mark and run a Parser. Its methods share one cursor, at_: a value
 * method starts on the first character of its value and leaves the cursor just behind what it
 * consumed, and white skips blanks and comments in between. Syntax errors leave as FormatError
 * with source, line and column.
 */
#include "koralib/core/hjson.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "koralib/core/error.h"
#include "koralib/core/text.h"

namespace koralib::hjson {

namespace {

bool is_punctuator(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
}

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// A JSON number and nothing else: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
std::optional<Value> parse_number(std::string_view s) {
  size_t i = 0;
  // False past the end as well, so "-" or "1." is turned down without reading beyond the view.
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return std::nullopt;
  // A leading zero stands alone: "007" stops at index 1, fails the full-length test below and so
  // stays a string.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  bool integral = true;
  if (i < s.size() && s[i] == '.') {
    integral = false;
    ++i;
    if (!digit(i)) return std::nullopt;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    integral = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return std::nullopt;
    while (digit(i)) ++i;
  }
  if (i != s.size()) return std::nullopt;
  // An integer that does not fit 64 bits falls through to the floating-point conversion:
  // 9223372036854775808 becomes a float.
  if (integral) {
    int64_t n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec == std::errc()) return Value(n);
  }
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec != std::errc()) return std::nullopt;  // out of range: not a finite number
  return Value(d);
}

// Holds a view of the text, not a copy, so the text must outlive the parser; the source name is
// copied and serves error messages.
class Parser {
 public:
  Parser(std::string_view text, const std::string& source) : t_(text), source_(source) {}

  Value root_object() {
    white();
    // Without an opening brace the text is read as the members of an object, so empty text gives
    // an empty map and a leading '[' fails in keyname.
    return trailing(ch() == '{' ? value() : object(true));
  }

  Value root() {
    white();
    if (ch() == '{' || ch() == '[') return trailing(value());
    // A root object without braces; failing that, a single value such as 5 or "x".
    try {
      return trailing(object(true));
    } catch (const FormatError&) {
      size_t saved_at = at_;
      at_ = 0;
      // A Depth whose constructor throws never runs its destructor, so the count may be left too
      // high by the first attempt. For the text 5, object(true) takes "5" as a key name, meets the
      // end and throws; the second attempt from position 0 then returns the integer.
      depth_ = 0;
      try {
        white();
        return trailing(value());
      } catch (const FormatError&) {
      }
      at_ = saved_at;
      // When both readings fail, the error of the first one is reported.
      throw;
    }
  }

 private:
  bool eof() const { return at_ >= t_.size(); }
  // Gives '\0' past the end, so callers may compare without a bounds check; where '\0' itself
  // would match a condition, eof() must be asked too.
  char ch() const { return at_ < t_.size() ? t_[at_] : '\0'; }
  char peek(size_t k = 1) const { return at_ + k < t_.size() ? t_[at_ + k] : '\0'; }

  [[noreturn]] void error(const std::string& msg) const { error_at(msg, at_); }
  [[noreturn]] void error_at(const std::string& msg, size_t pos) const {
    // Line and column are counted afresh from the start, which costs time only on errors. UTF-8
    // continuation bytes (10xxxxxx) are passed over, so the column counts characters, not bytes.
    size_t line = 1, col = 1;
    for (size_t i = 0; i < pos && i < t_.size(); ++i) {
      if (t_[i] == '\n') {
        ++line;
        col = 1;
      } else if ((static_cast<unsigned char>(t_[i]) & 0xc0) != 0x80) {
        ++col;
      }
    }
    throw FormatError(fmt::format("{}: line {}, column {}: {}", source_, line, col, msg));
  }

  Value trailing(Value v) {
    white();
    if (!eof()) error("Syntax error, found trailing characters");
    return v;
  }

  void white() {
    // Loops because blanks and comments may alternate. The eof() test beside each blank test
    // matters: '\0' from ch() counts as a blank, and at_ would run on without end.
    while (!eof()) {
      while (!eof() && static_cast<unsigned char>(ch()) <= ' ') ++at_;
      if (ch() == '#' || (ch() == '/' && peek() == '/')) {
        while (!eof() && ch() != '\n') ++at_;
      } else if (ch() == '/' && peek() == '*') {
        size_t start = at_;
        at_ += 2;
        while (!eof() && !(ch() == '*' && peek() == '/')) ++at_;
        if (eof()) error_at("Unterminated block comment", start);
        at_ += 2;
      } else {
        break;
      }
    }
  }

  // Counts nesting for as long as an object or array is being read, so hostile or broken input
  // ends in a FormatError before the recursion exhausts the stack.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) {
      if (++p.depth_ > MAX_DEPTH)
        p.error(fmt::format("Nesting deeper than {} levels", MAX_DEPTH));
    }
    ~Depth() { --p.depth_; }
  };

  Value value() {
    white();
    switch (ch()) {
      case '{': return object(false);
      case '[': return array();
      case '"':
      case '\'': return string(true);
      default: return quoteless();
    }
  }

  // With without_braces the end of the input ends the object, and a '}' is not accepted as its
  // end: keyname then reports it as a stray punctuator.
  Value object(bool without_braces) {
    Depth guard(*this);
    Map m;
    MapFiller filler(m);
    if (!without_braces) ++at_;
    white();
    if (ch() == '}' && !without_braces) {
      ++at_;
      return m;
    }
    while (!eof()) {
      std::string key = keyname();
      white();
      if (ch() != ':') error(fmt::format("Expected ':' instead of '{}'", ch()));
      ++at_;
      // A repeated key replaces the earlier value where it stood.
      Value v = value();
      filler.slot(key) = std::move(v);
      white();
      // The comma is optional and one before the closing brace is fine, as in {a: 1,}. Just one is
      // skipped, so a second in a row reaches keyname and fails.
      if (ch() == ',') {
        ++at_;
        white();
      }
      if (ch() == '}' && !without_braces) {
        ++at_;
        return m;
      }
      white();
    }
    if (!without_braces) error("End of input while parsing an object (did you forget a closing '}'?)");
    return m;
  }

  Value array() {
    Depth guard(*this);
    List l;
    ++at_;
    white();
    if (ch() == ']') {
      ++at_;
      return l;
    }
    while (!eof()) {
      // Each pass consumes at least one character or throws, so the loop ends.
      l.push_back(value());
      white();
      if (ch() == ',') {
        ++at_;
        white();
      }
      if (ch() == ']') {
        ++at_;
        return l;
      }
      white();
    }
    error("End of input while parsing an array (did you forget a closing ']'?)");
  }

  std::string keyname() {
    // Passing false keeps a key that starts with ''' from being read as a multiline string.
    if (ch() == '"' || ch() == '\'') return string(false).as_text();
    size_t start = at_;
    std::optional<size_t> space;
    std::string name;
    for (;;) {
      if (eof()) error("Found EOF while looking for a key name (check your syntax)");
      char c = ch();
      if (c == ':') {
        if (name.empty()) error("Found ':' but no key name (for an empty key name use quotes)");
        // space is the offset of the first blank after the key's start, name the key without
        // blanks. They agree when blanks only trail: "ab :" gives 2 and 2. For "ab c:" they are 2
        // and 3, and the error points at the blank.
        if (space && *space != name.size())
          error_at("Found whitespace in your key name (use quotes to include)", start + *space);
        return name;
      }
      if (static_cast<unsigned char>(c) <= ' ') {
        if (!space) space = at_ - start;
      } else {
        if (is_punctuator(c))
          error(fmt::format("Found '{}' where a key name was expected (check your syntax or use "
                            "quotes if the key name includes {{}}[],: or whitespace)",
                            c));
        name += c;
      }
      ++at_;
    }
  }

  Value string(bool allow_multiline) {
    size_t start = at_;
    char quote = ch();
    std::string s;
    for (;;) {
      // Advancing first steps over the opening quote on the first pass and over the previous
      // character later; an escape therefore leaves at_ on its last character.
      ++at_;
      if (eof()) error_at("Bad string: no closing quote", start);
      char c = ch();
      if (c == quote) {
        ++at_;
        // An empty '' directly followed by another ' is really the opening of a multiline string.
        if (allow_multiline && quote == '\'' && ch() == '\'' && s.empty()) {
          ++at_;
          return multiline(start);
        }
        return s;
      }
      if (c == '\\') {
        ++at_;
        char e = ch();
        switch (e) {
          case '"': s += '"'; break;
          case '\'': s += '\''; break;
          case '\\': s += '\\'; break;
          case '/': s += '/'; break;
          case 'b': s += '\b'; break;
          case 'f': s += '\f'; break;
          case 'n': s += '\n'; break;
          case 'r': s += '\r'; break;
          case 't': s += '\t'; break;
          case 'u': {
            unsigned cp = hex4();
            if (cp >= 0xd800 && cp < 0xdc00 && peek() == '\\' && peek(2) == 'u') {
              size_t saved = at_;
              at_ += 2;
              unsigned lo = hex4();
              if (lo >= 0xdc00 && lo < 0xe000) {
                cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
              } else {
                // Not a low half: the cursor goes back to the last digit of the first escape, and
                // the loop reads the second as an escape of its own.
                at_ = saved;
              }
            }
            append_utf8(s, cp);
            break;
          }
          default: error(fmt::format("Bad escape \\{}", e));
        }
      } else if (c == '\n' || c == '\r') {
        error("Bad string containing newline");
      } else {
        s += c;
      }
    }
  }

  // Reads the four hex digits after "\u"; at_ is on the 'u' and ends on the last digit.
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      ++at_;
      char c = ch();
      unsigned h;
      if (c >= '0' && c <= '9') h = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') h = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') h = static_cast<unsigned>(c - 'A' + 10);
      else error(fmt::format("Bad \\u char {}", c));
      v = v * 16 + h;
    }
    return v;
  }

  // After the opening '''. Lines lose as much leading white space as the ''' was indented;
  // the line end before the closing ''' is not part of the text.
  Value multiline(size_t open) {
    // At position 0 there is no earlier line, and open - 1 would wrap round and search the whole
    // text.
    size_t nl = open == 0 ? std::string_view::npos : t_.rfind('\n', open - 1);
    size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    // The column of the opening ''' in characters, counting a key before it: "  a: '''" gives 5.
    size_t indent = 0;
    for (size_t i = line_start; i < open; ++i)
      if ((static_cast<unsigned char>(t_[i]) & 0xc0) != 0x80) ++indent;
    // Stops at the first character that is no blank or at the line end, so a line indented less
    // loses only the blanks it has.
    auto skip_indent = [&] {
      size_t skip = indent;
      while (!eof() && static_cast<unsigned char>(ch()) <= ' ' && ch() != '\n' && skip-- > 0) ++at_;
    };
    while (!eof() && static_cast<unsigned char>(ch()) <= ' ' && ch() != '\n') ++at_;
    // When just blanks follow the opening ''', that line adds nothing to the text; otherwise the
    // text begins on it.
    if (ch() == '\n') {
      ++at_;
      skip_indent();
    }
    std::string s;
    int triple = 0;
    for (;;) {
      if (eof()) error_at("Bad multiline string: no closing '''", open);
      char c = ch();
      if (c == '\'') {
        ++triple;
        ++at_;
        if (triple == 3) {
          if (!s.empty() && s.back() == '\n') s.pop_back();
          return s;
        }
        continue;
      }
      // Fewer than three quotes in a row were ordinary text after all and are put back before the
      // current character.
      s.append(static_cast<size_t>(triple), '\'');
      triple = 0;
      if (c == '\n') {
        s += '\n';
        ++at_;
        skip_indent();
      } else {
        // Carriage returns are dropped, so CRLF line ends become plain newlines.
        if (c != '\r') s += c;
        ++at_;
      }
    }
  }

  // true, false, null, a number, or a quoteless string to the end of the line.
  Value quoteless() {
    if (eof()) error("Found EOF while looking for a value");
    if (is_punctuator(ch()))
      error(fmt::format("Found a punctuator character '{}' when expecting a quoteless string "
                        "(check your syntax)",
                        ch()));
    size_t start = at_;
    for (;;) {
      ++at_;
      char c = ch();
      bool eol = eof() || c == '\r' || c == '\n';
      // Any of these may end a literal, so the text so far is tried as one. If it is none and the
      // line goes on, the character belongs to a string: "5, x" yields 5 at the comma, while "5
      // apples, x" runs to the line end as one string. For the same reason a quoteless string
      // swallows a ']' or '#' on its line.
      if (eol || c == ',' || c == '}' || c == ']' || c == '#' ||
          (c == '/' && (peek() == '/' || peek() == '*'))) {
        std::string_view v = trim(t_.substr(start, at_ - start));
        if (v == "true") return true;
        if (v == "false") return false;
        if (v == "null") return Value();
        if (!v.empty() && (v[0] == '-' || (v[0] >= '0' && v[0] <= '9')))
          if (auto n = parse_number(v)) return *n;
        if (eol) return std::string(v);
      }
    }
  }

  std::string_view t_;
  std::string source_;
  size_t at_ = 0;
  int depth_ = 0;
};

}  // namespace

Value parse(std::string_view text, const std::string& source) {
  // The byte order mark is no blank to white() and would otherwise become part of the first key.
  if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
  return Parser(text, source).root();
}

Map parse_object(std::string_view text, const std::string& source) {
  if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
  return std::move(Parser(text, source).root_object().as_map());
}

}  // namespace koralib::hjson
