/*
 * Parses, builds, prints and evaluates label selectors. Selector::Parse runs Lex over the text,
 * hands the tokens to Parser, and gets back requirements that have all passed through
 * Requirement::Make, which is where keys and values are checked. Make also sorts the values, and
 * Requirement::Matches depends on that for its binary search. A Selector keeps its requirements in
 * key order: Parse sorts them, FromSet takes them from an ordered map, and Add inserts at the
 * right place, which works only while that order holds.
 */
#include "lib/kube/labels/selector.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "lib/kube/validation/validation.h"

namespace quarvel::kube::labels {
namespace {

enum class Tok {
  kEnd,
  kClosedPar,
  kComma,
  kDoesNotExist,  // "!"
  kDoubleEquals,
  kEquals,
  kGreaterThan,
  kIdentifier,
  kIn,
  kLessThan,
  kNotEquals,
  kNotIn,
  kOpenPar,
};

struct Token {
  Tok tok = Tok::kEnd;
  std::string text;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsSpecial(char c) {
  return c == '=' || c == '!' || c == '(' || c == ')' || c == ',' || c == '>' || c == '<';
}

// Splits the text into tokens; identifiers are runs of anything but blanks and the special symbols.
std::vector<Token> Lex(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    if (IsSpecial(c)) {
      // One character of lookahead separates "=" from "==" and "!" from "!=". A two-character
      // operator advances i once in its case and once more after the switch.
      const bool eq_next = i + 1 < s.size() && s[i + 1] == '=';
      switch (c) {
        case '(':
          out.push_back({Tok::kOpenPar, "("});
          break;
        case ')':
          out.push_back({Tok::kClosedPar, ")"});
          break;
        case ',':
          out.push_back({Tok::kComma, ","});
          break;
        // There is no ">=" token: "a>=3" lexes as ">" and then "=", and the parser refuses the "="
        // where it wants a value.
        case '>':
          out.push_back({Tok::kGreaterThan, ">"});
          break;
        case '<':
          out.push_back({Tok::kLessThan, "<"});
          break;
        case '=':
          if (eq_next) {
            out.push_back({Tok::kDoubleEquals, "=="});
            ++i;
          } else {
            out.push_back({Tok::kEquals, "="});
          }
          break;
        case '!':
          if (eq_next) {
            out.push_back({Tok::kNotEquals, "!="});
            ++i;
          } else {
            out.push_back({Tok::kDoesNotExist, "!"});
          }
          break;
      }
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j]) && !IsSpecial(s[j])) ++j;
    std::string word(s.substr(i, j - i));
    if (word == "in") {
      out.push_back({Tok::kIn, std::move(word)});
    } else if (word == "notin") {
      out.push_back({Tok::kNotIn, std::move(word)});
    } else {
      out.push_back({Tok::kIdentifier, std::move(word)});
    }
    i = j;
  }
  // Peek and Next rely on this closing token: the list is never empty and the parser has a place
  // to stop.
  out.push_back({Tok::kEnd, ""});
  return out;
}

// Walks the token list once, left to right, with pos_ at the next unread token. Requirements are
// separated by single commas, and the references handed out by Peek and Next stay valid because
// tokens_ does not change after construction.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<std::vector<Requirement>> Parse() {
    std::vector<Requirement> reqs;
    for (;;) {
      const Token& t = Peek();
      switch (t.tok) {
        case Tok::kIdentifier:
        case Tok::kDoesNotExist: {
          auto r = ParseRequirement();
          if (!r.ok()) return r.error();
          reqs.push_back(std::move(r).value());
          const Token& next = Next();
          if (next.tok == Tok::kEnd) return reqs;
          if (next.tok != Tok::kComma) return Found(next, "',' or 'end of string'");
          // Looks at the token after the comma without consuming it. Otherwise the loop would meet
          // kEnd in "a=b," and return success, so a trailing comma would pass.
          if (Peek().tok != Tok::kIdentifier && Peek().tok != Tok::kDoesNotExist) {
            return Found(Peek(), "identifier after ','");
          }
          break;
        }
        // Reached only for text without tokens, such as "" or blanks; the result is an empty list,
        // which matches everything.
        case Tok::kEnd:
          return reqs;
        default:
          return Found(t, "'!' or identifier");
      }
    }
  }

 private:
  const Token& Peek() const { return tokens_[pos_]; }
  const Token& Next() {
    const Token& t = tokens_[pos_];
    // Stops at the last token, so reading on at the end keeps returning kEnd instead of running
    // past the vector.
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }
  // Inside values the keywords are plain words: "env in (in,notin)" is legal.
  static bool IsValueWord(const Token& t) {
    return t.tok == Tok::kIdentifier || t.tok == Tok::kIn || t.tok == Tok::kNotIn;
  }

  static Error Found(const Token& t, std::string_view expected) {
    return Errorf("found '{}', expected: {}", t.tok == Tok::kEnd ? std::string() : t.text, expected);
  }

  Result<Requirement> ParseRequirement() {
    bool negated = false;
    if (Peek().tok == Tok::kDoesNotExist) {
      negated = true;
      Next();
    }
    const Token& key_tok = Next();
    if (key_tok.tok != Tok::kIdentifier) return Found(key_tok, "identifier");
    std::string key = key_tok.text;
    const Tok after = Peek().tok;
    if (after == Tok::kEnd || after == Tok::kComma) {
      return Wrap(
          Requirement::Make(std::move(key), negated ? Operator::kDoesNotExist : Operator::kExists, {}));
    }
    if (negated) return Found(Peek(), "',' or 'end of string'");

    const Token& op_tok = Next();
    Operator op;
    switch (op_tok.tok) {
      case Tok::kEquals:
        op = Operator::kEquals;
        break;
      case Tok::kDoubleEquals:
        op = Operator::kDoubleEquals;
        break;
      case Tok::kNotEquals:
        op = Operator::kNotEquals;
        break;
      case Tok::kIn:
        op = Operator::kIn;
        break;
      case Tok::kNotIn:
        op = Operator::kNotIn;
        break;
      case Tok::kGreaterThan:
        op = Operator::kGreaterThan;
        break;
      case Tok::kLessThan:
        op = Operator::kLessThan;
        break;
      default:
        return Found(op_tok, "'=', '!=', '==', 'in', notin', '>' or '<'");
    }

    std::vector<std::string> values;
    if (op == Operator::kIn || op == Operator::kNotIn) {
      const Token& open = Next();
      if (open.tok != Tok::kOpenPar) return Found(open, "'('");
      // "()" is the set holding the empty value; "(a,,b)" and "(a,)" hold it too.
      bool expect_value = true;
      for (;;) {
        const Token& t = Next();
        if (t.tok == Tok::kClosedPar) {
          if (expect_value) values.emplace_back();
          break;
        }
        // For "(a,,b)" the first comma only sets expect_value again, the second finds it still set
        // and adds "", and b follows; Make then sorts the list to "", a, b.
        if (t.tok == Tok::kComma) {
          if (expect_value) values.emplace_back();
          expect_value = true;
          continue;
        }
        if (IsValueWord(t) && expect_value) {
          values.push_back(t.text);
          expect_value = false;
          continue;
        }
        return Found(t, expect_value ? "',', ')' or identifier" : "',' or ')'");
      }
    } else {
      // "key=" compares with the empty value.
      const Token& t = Peek();
      // The token is only peeked at, since in "a=,b" the comma must remain for Parse to find
      // between the requirements.
      if (t.tok == Tok::kEnd || t.tok == Tok::kComma) {
        values.emplace_back();
      } else if (IsValueWord(t)) {
        values.push_back(Next().text);
      } else {
        return Found(t, "identifier");
      }
    }
    return Wrap(Requirement::Make(std::move(key), op, std::move(values)));
  }

  static Result<Requirement> Wrap(Result<Requirement> r) {
    if (r.ok()) return r;
    return Errorf("unable to parse requirement: {}", r.error());
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

std::string_view OperatorText(Operator op) {
  switch (op) {
    case Operator::kEquals:
      return "=";
    case Operator::kDoubleEquals:
      return "==";
    case Operator::kNotEquals:
      return "!=";
    case Operator::kIn:
      return "in";
    case Operator::kNotIn:
      return "notin";
    case Operator::kExists:
      return "exists";
    case Operator::kDoesNotExist:
      return "!";
    case Operator::kGreaterThan:
      return "gt";
    case Operator::kLessThan:
      return "lt";
  }
  return "";
}

// Reads a decimal int64 that must fill the whole text. from_chars takes a leading '-' but no '+',
// so a '+' is skipped by hand. "5x" fails because ptr stops before the end, and a number out of
// range fails through ec.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* first = s.data();
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

std::string InvalidValue(std::string_view field, std::string_view value, std::string_view detail) {
  return fmt::format("{}: Invalid value: \"{}\": {}", field, value, detail);
}

}  // namespace

// Collects the problems instead of stopping at the first, so one error can name a bad key, a wrong
// count and bad values together. A Requirement is built only when that list is empty, and since
// the constructor is private, code outside the class can't build one from parts without these
// checks.
Result<Requirement> Requirement::Make(std::string key, Operator op, std::vector<std::string> values) {
  std::vector<std::string> errs;
  for (const std::string& m : validation::IsQualifiedName(key)) errs.push_back(InvalidValue("key", key, m));
  const std::string_view values_field = "values";
  switch (op) {
    case Operator::kIn:
    case Operator::kNotIn:
      if (values.empty()) {
        errs.push_back(fmt::format(
            "{}: Invalid value: []: for 'in', 'notin' operators, values set can't be empty", values_field));
      }
      break;
    case Operator::kEquals:
    case Operator::kDoubleEquals:
    case Operator::kNotEquals:
      if (values.size() != 1) {
        errs.push_back(
            fmt::format("{}: Invalid value: {} values: exact-match compatibility requires one single value",
                        values_field, values.size()));
      }
      break;
    case Operator::kExists:
    case Operator::kDoesNotExist:
      if (!values.empty()) {
        errs.push_back(fmt::format(
            "{}: Invalid value: {} values: values set must be empty for exists and does not exist",
            values_field, values.size()));
      }
      break;
    case Operator::kGreaterThan:
    case Operator::kLessThan: {
      int64_t ignored;
      if (values.size() != 1) {
        errs.push_back(fmt::format(
            "{}: Invalid value: {} values: for 'Gt', 'Lt' operators, exactly one value is required",
            values_field, values.size()));
      } else if (!ParseInt64(values[0], ignored)) {
        errs.push_back(
            InvalidValue("values[0]", values[0], "for 'Gt', 'Lt' operators, the value must be an integer"));
      }
      break;
    }
  }
  for (size_t i = 0; i < values.size(); ++i) {
    for (const std::string& m : validation::IsValidLabelValue(values[i])) {
      errs.push_back(InvalidValue(fmt::format("{}[{}]", values_field, i), values[i], m));
    }
  }
  if (!errs.empty()) {
    std::string text = errs.size() == 1 ? errs[0] : "[" + fmt::format("{}", fmt::join(errs, ", ")) + "]";
    return New(std::move(text));
  }
  // Matches needs the sorted order for binary_search, and unique removes only adjacent duplicates,
  // so the sort comes first. "in (b,a,b)" becomes a, b and compares equal to "in (a,b)".
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return Requirement(std::move(key), op, std::move(values));
}

bool Requirement::Matches(const Set& labels) const {
  auto it = labels.find(key_);
  const bool has = it != labels.end();
  auto contains = [&](const std::string& v) { return std::binary_search(values_.begin(), values_.end(), v); };
  switch (op_) {
    case Operator::kEquals:
    case Operator::kDoubleEquals:
    case Operator::kIn:
      // For "=" and "==" the list holds exactly one value, so this lookup serves them as well as
      // "in".
      return has && contains(it->second);
    case Operator::kNotEquals:
    case Operator::kNotIn:
      // The test of has comes first because it->second must not be read when the key is missing.
      return !has || !contains(it->second);
    case Operator::kExists:
      return has;
    case Operator::kDoesNotExist:
      return !has;
    case Operator::kGreaterThan:
    case Operator::kLessThan: {
      int64_t have, want;
      // A label that is not an integer satisfies neither ">" nor "<". Numbers are compared, not
      // text: "10" passes "replicas>2", though as text it sorts before "2".
      if (!has || values_.size() != 1 || !ParseInt64(it->second, have) || !ParseInt64(values_[0], want)) {
        return false;
      }
      return op_ == Operator::kGreaterThan ? have > want : have < want;
    }
  }
  return false;
}

std::string Requirement::String() const {
  switch (op_) {
    case Operator::kExists:
      return key_;
    case Operator::kDoesNotExist:
      return "!" + key_;
    case Operator::kIn:
    case Operator::kNotIn:
      // An empty value prints as an empty slot, so the set of just "" gives "key in ()", which
      // Parse reads back as the same set.
      return fmt::format("{} {} ({})", key_, OperatorText(op_), fmt::join(values_, ","));
    case Operator::kGreaterThan:
      return fmt::format("{}>{}", key_, values_.empty() ? "" : values_[0]);
    case Operator::kLessThan:
      return fmt::format("{}<{}", key_, values_.empty() ? "" : values_[0]);
    // The equality operators keep their spelling: "a==b" prints with "==" and does not compare
    // equal to "a=b", though both match the same labels.
    default:
      return fmt::format("{}{}{}", key_, OperatorText(op_), values_.empty() ? "" : values_[0]);
  }
}

Result<Selector> Selector::Parse(std::string_view text) {
  Parser parser(Lex(text));
  auto reqs = parser.Parse();
  if (!reqs.ok()) return reqs.error();
  Selector s;
  s.requirements_ = std::move(reqs).value();
  // Parser leaves the requirements in text order: "b=1,a=2" becomes "a=2,b=1" here. A stable sort
  // keeps requirements on the same key, such as "a>1,a<5", as written.
  std::stable_sort(s.requirements_.begin(), s.requirements_.end(),
                   [](const Requirement& a, const Requirement& b) { return a.key() < b.key(); });
  return s;
}

Result<Selector> Selector::FromSet(const Set& set) {
  Selector s;
  // Set is a map ordered by key, so appending keeps the selector's order without a sort.
  for (const auto& [k, v] : set) {
    auto r = Requirement::Make(k, Operator::kEquals, {v});
    if (!r.ok()) return r.error();
    s.requirements_.push_back(std::move(r).value());
  }
  return s;
}

Selector Selector::Add(Requirement r) const {
  Selector s = *this;
  // upper_bound lands after existing requirements with the same key, so the new one goes last
  // among them, in line with the stable sort in Parse.
  auto pos = std::upper_bound(s.requirements_.begin(), s.requirements_.end(), r.key(),
                              [](const std::string& key, const Requirement& x) { return key < x.key(); });
  s.requirements_.insert(pos, std::move(r));
  return s;
}

bool Selector::Matches(const Set& labels) const {
  // all_of is true for an empty list, which is how the empty selector matches everything.
  return std::all_of(requirements_.begin(), requirements_.end(),
                     [&](const Requirement& r) { return r.Matches(labels); });
}

std::string Selector::String() const {
  std::string out;
  for (const Requirement& r : requirements_) {
    if (!out.empty()) out += ',';
    out += r.String();
  }
  return out;
}

}  // namespace quarvel::kube::labels
