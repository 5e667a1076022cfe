/*
 * Compiles an expression's text into a flat list of stack operations. The lexer cuts the text into
 * tokens, a recursive-descent parser builds nodes and folds constant parts as it goes, and the
 * tree is then written out operands first and checked against the size and stack limits.
 * Identifier tokens are views into the source text, so that text must stay alive until compiling
 * ends. Parsing stops at the first error, which is the one returned.
 */
#include "instrument/src/expr.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "dsp/src/numeric.h"
#include "instrument/src/expr_eval.h"

namespace vorn {
namespace {

// The position is the variable number: it is stored in Var operations and is also the bit tested
// in the `builtins` mask and set in vars_read. "hz" is number 2, so its bit is 4. Reordering the
// names changes the meaning of all three.
constexpr std::array<std::string_view, builtin_variable_count> builtin_names = {
    "v",       "key",    "hz",       "pitch_t", "b",      "sr",    "attack",
    "release", "key_hash", "heard", "cutoff",  "rand",   "rand2", "rand3"};

struct Function {
  std::string_view name;
  std::uint8_t arity;
  OpCode code;
};

// The arity is checked by call() and is also the operand count given to op(), so it may not exceed
// the three argument places of a Node.
constexpr std::array<Function, 8> functions = {{{"min", 2, OpCode::Min},
                                                {"max", 2, OpCode::Max},
                                                {"clamp", 3, OpCode::Clamp},
                                                {"lerp", 3, OpCode::Lerp},
                                                {"pow", 2, OpCode::Pow},
                                                {"exp", 1, OpCode::Exp},
                                                {"log", 1, OpCode::Log},
                                                {"f32", 1, OpCode::F32}}};

const Function* find_function(std::string_view name) {
  for (const auto& f : functions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Net effect on the evaluation stack. A constant or variable pushes one value, a one-operand
// operation replaces its operand, clamp and lerp take three and leave one (-2), and the remaining
// two-operand codes give -1.
int stack_change(OpCode code) {
  switch (code) {
    case OpCode::Const:
    case OpCode::Var: return 1;
    case OpCode::Neg:
    case OpCode::Exp:
    case OpCode::Log:
    case OpCode::F32: return 0;
    case OpCode::Clamp:
    case OpCode::Lerp: return -2;
    default: return -1;
  }
}

ExprError syntax(std::string text) { return ExprError{ExprErrorKind::Syntax, std::move(text), {}}; }
ExprError too_complex() { return ExprError{ExprErrorKind::TooComplex, {}, {}}; }
ExprError non_finite() { return ExprError{ExprErrorKind::NonFiniteConstant, {}, {}}; }

// One UTF-8 code point starting at text[i]; bytes that do not form one are
// taken singly as U+FFFD so that they are reported and never read past.
char32_t decode(std::string_view text, std::size_t i, std::size_t& length) {
  // The length stays 1 until the whole sequence has been accepted, so every early return consumes
  // just the first byte.
  const auto b0 = static_cast<unsigned char>(text[i]);
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t n;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0xFFFD;
  }
  if (i + n > text.size()) return 0xFFFD;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    // Each continuation byte adds six bits. E2 88 92 starts with 2, becomes 0x88 and then 0x2212,
    // the minus sign that the lexer accepts.
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0,
  // below the two-byte minimum of 0x80, and so is not taken as a NUL.
  if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  length = n;
  return cp;
}

// The inverse of decode, used to quote a refused character. It does no checking of its own and
// relies on decode returning only valid code points or U+FFFD.
std::string encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// ASCII-only tests, so the result does not depend on the locale and bytes of multi-byte characters
// never match.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

enum class Literal { Ok, Invalid, Overflow };

// Digits with at most one point and at least one digit, then optionally e,
// a sign and at least one digit; correctly rounded. An underflow is zero.
Literal parse_literal(std::string_view s, double& out) {
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  const std::size_t point = i;
  bool has_point = false;
  if (i < s.size() && s[i] == '.') {
    has_point = true;
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return Literal::Invalid;
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      // The exponent stops growing once it reaches 100000, which keeps a long digit string from
      // overflowing the integer while leaving it far outside the double range. The digits are
      // still consumed and counted.
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return Literal::Invalid;
    if (negative) exponent = -exponent;
  }
  // Anything left over makes the literal invalid: in "1.2.3" the scan stops at the second point.
  if (i != s.size()) return Literal::Invalid;
  double value = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
    out = value;
    return std::isfinite(value) ? Literal::Ok : Literal::Overflow;
  }
  if (r.ec != std::errc::result_out_of_range) return Literal::Invalid;
  // Out of range: tell overflow from underflow by the decimal order of the
  // leading non-zero digit.
  long order = 0;
  std::size_t k = 0;
  while (k < point && s[k] == '0') ++k;
  // With a non-zero digit before the point, the order is the number of digits after it up to the
  // point: "123" gives 2. Otherwise the zeros after the point are counted: "0.001" gives -3.
  if (k < point) {
    order = static_cast<long>(point - k) - 1;
  } else {
    std::size_t j = point + (has_point ? 1 : 0);
    long pos = 1;
    while (j < s.size() && s[j] == '0') ++j, ++pos;
    order = -pos;
  }
  // "0.0001e400" has order -4 and sum 396, so it overflows; "0.001e-400" has sum -403 and becomes
  // zero.
  if (order + exponent > 0) return Literal::Overflow;
  out = 0;
  return Literal::Ok;
}

// args are indices into the compiler's nodes_, with -1 for an unused place. Indices are used
// because the vector may move its elements as it grows.
struct Node {
  OpCode code;
  std::uint8_t variable = 0;
  double constant = 0;
  std::array<int, 3> args{-1, -1, -1};
};

// Holds references to the tokens and scope names, which must outlive it. run() is meant for one
// call per object, since the position, nodes and error are not reset.
class Compiler {
 public:
  Compiler(const std::vector<Token>& tokens, std::span<const ScopeName> names,
           std::uint32_t builtins)
      : tokens_(tokens), names_(names), builtins_(builtins) {}

  Result<Expr, ExprError> run() {
    int root = sum();
    if (failed_) return std::move(error_);
    // The grammar stops at the first token it cannot attach, so "v key" parses `v` and is refused
    // here for 'key'.
    if (pos_ < tokens_.size()) {
      return syntax("unexpected " + expr_token_text(tokens_[pos_]) + " after the expression");
    }
    Expr expr{{}, 0};
    flatten(root, expr.ops);
    // Counted after folding, and only for nodes reachable from the root: "2*3*v" costs three
    // operations, while "v*2*3" costs five because it groups as (v*2)*3.
    if (expr.ops.size() > expr_max_ops) return too_complex();
    int depth = 0;
    for (const ExprOp& op : expr.ops) {
      // Replays the stack height: "v*2+key" goes 1, 2, 1, 2, 1 and peaks at 2. The same pass
      // collects the variables read; variable numbers must stay below 64 for the shift to be
      // valid.
      depth += stack_change(op.code);
      if (depth > static_cast<int>(expr_max_stack)) return too_complex();
      if (op.code == OpCode::Var) expr.vars_read |= std::uint64_t{1} << op.variable;
    }
    return expr;
  }

 private:
  const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }

  // Keeps the first error and ignores later ones. The returned -1 is not a usable node index, so
  // callers test failed_ before passing a result on to op().
  int fail(ExprError error) {
    if (!failed_) {
      failed_ = true;
      error_ = std::move(error);
    }
    return -1;
  }

  // Bounds the parser's recursion. Unary minuses, parentheses and calls each count as a level, and
  // the level is given back once they close; after a failure the count no longer matters.
  bool enter() {
    if (++nesting_ > static_cast<int>(expr_max_nesting)) {
      fail(too_complex());
      return false;
    }
    return true;
  }

  int add(Node node) {
    nodes_.push_back(node);
    return static_cast<int>(nodes_.size()) - 1;
  }

  // Builds an operator node, folding it when every operand is a constant.
  int op(OpCode code, std::array<int, 3> args, int count) {
    bool constant = true;
    double v[3] = {0, 0, 0};
    for (int i = 0; i < count; ++i) {
      const Node& a = nodes_[args[i]];
      if (a.code != OpCode::Const) constant = false;
      v[i] = a.constant;
    }
    if (constant) {
      // Reached only when all three operands are constants, as in clamp(1, 3, 2). Testing before
      // expr_apply gives this case its own message.
      if (code == OpCode::Clamp && v[1] > v[2]) {
        return fail(syntax("clamp lower bound is above its upper bound"));
      }
      EvalResult r = expr_apply(code, v[0], v[1], v[2]);
      if (!r) return fail(non_finite());
      return add(Node{OpCode::Const, 0, *r, {-1, -1, -1}});
    }
    return add(Node{code, 0, 0, args});
  }

  // Lowest precedence, grouping to the left: "5-2-1" folds to 3 and then to 2. Operands come from
  // product(), so multiplication and division bind tighter.
  int sum() {
    int left = product();
    while (!failed_) {
      const Token* t = peek();
      if (!t || (t->kind != TokenKind::Plus && t->kind != TokenKind::Minus)) break;
      ++pos_;
      int right = product();
      if (failed_) break;
      left = op(t->kind == TokenKind::Plus ? OpCode::Add : OpCode::Sub, {left, right, -1}, 2);
    }
    return left;
  }

  int product() {
    int left = operand();
    while (!failed_) {
      const Token* t = peek();
      if (!t || (t->kind != TokenKind::Times && t->kind != TokenKind::Divide)) break;
      ++pos_;
      int right = operand();
      if (failed_) break;
      left = op(t->kind == TokenKind::Times ? OpCode::Mul : OpCode::Div, {left, right, -1}, 2);
    }
    return left;
  }

  bool expect_close() {
    const Token* t = peek();
    if (!t) {
      fail(syntax("missing ')'"));
      return false;
    }
    if (t->kind != TokenKind::Close) {
      fail(syntax("expected ')' but found " + expr_token_text(*t)));
      return false;
    }
    ++pos_;
    return true;
  }

  int operand() {
    const Token* t = peek();
    if (!t) return fail(syntax("expression ends early"));
    switch (t->kind) {
      // The sign applies to a single operand, so "-v*2" is (-v)*2, and "2*-3" and "--v" are
      // accepted. A negative number is a Neg folded into a constant.
      case TokenKind::Minus: {
        ++pos_;
        if (!enter()) return -1;
        int a = operand();
        --nesting_;
        if (failed_) return -1;
        return op(OpCode::Neg, {a, -1, -1}, 1);
      }
      case TokenKind::Number:
        ++pos_;
        return add(Node{OpCode::Const, 0, t->number, {-1, -1, -1}});
      case TokenKind::Open: {
        ++pos_;
        if (!enter()) return -1;
        int a = sum();
        if (failed_ || !expect_close()) return -1;
        --nesting_;
        return a;
      }
      case TokenKind::Identifier: {
        ++pos_;
        // One token of lookahead separates a call from a variable; the open parenthesis is left
        // for call() to skip.
        const Token* next = peek();
        if (next && next->kind == TokenKind::Open) return call(t->name);
        return variable(t->name);
      }
      default:
        return fail(syntax("unexpected " + expr_token_text(*t)));
    }
  }

  int call(std::string_view name) {
    ++pos_;  // the open parenthesis
    if (!enter()) return -1;
    const Function* f = find_function(name);
    if (!f) return fail(ExprError{ExprErrorKind::UnknownFunction, std::string(name), {}});
    std::array<int, 3> args{-1, -1, -1};
    std::uint64_t count = 0;
    while (true) {
      int a = sum();
      if (failed_) return -1;
      // Arguments past the third are still parsed and counted but not stored, so min(1, 2, 3, 4)
      // is reported as 4 found where 2 are expected. An empty list fails earlier, as sum() needs
      // an operand.
      if (count < args.size()) args[count] = a;
      ++count;
      const Token* t = peek();
      if (t && t->kind == TokenKind::Comma) {
        ++pos_;
        continue;
      }
      break;
    }
    if (!expect_close()) return -1;
    --nesting_;
    if (count != f->arity) {
      return fail(ExprError{ExprErrorKind::Arity, std::string(name), {}, f->arity, count});
    }
    return op(f->code, args, f->arity);
  }

  int variable(std::string_view name) {
    // Functions are tested first, then enabled built-ins, then scope names, so a scope name cannot
    // replace either of the others. A built-in whose mask bit is clear is treated as unknown
    // unless the scope defines that name.
    if (find_function(name)) {
      return fail(syntax("function '" + std::string(name) + "' needs parenthesized arguments"));
    }
    for (std::size_t i = 0; i < builtin_names.size(); ++i) {
      if (builtin_names[i] == name && (builtins_ >> i) & 1u) {
        return add(Node{OpCode::Var, static_cast<std::uint8_t>(i), 0, {-1, -1, -1}});
      }
    }
    for (const ScopeName& n : names_) {
      if (n.name == name) return add(Node{OpCode::Var, n.variable, 0, {-1, -1, -1}});
    }
    // Lists what would have been accepted in this context: the enabled built-ins in table order,
    // then the scope names.
    std::string allowed;
    for (std::size_t i = 0; i < builtin_names.size(); ++i) {
      if ((builtins_ >> i) & 1u) {
        if (!allowed.empty()) allowed += ", ";
        allowed += builtin_names[i];
      }
    }
    for (const ScopeName& n : names_) {
      if (!allowed.empty()) allowed += ", ";
      allowed += n.name;
    }
    return fail(ExprError{ExprErrorKind::UnknownIdentifier, std::string(name), std::move(allowed)});
  }

  // Post-order walk: operands go out left to right before their operator, which is the order a
  // stack evaluator needs. Nodes that folding replaced are not reachable and are left out.
  void flatten(int index, std::vector<ExprOp>& out) const {
    const Node& n = nodes_[index];
    for (int a : n.args) {
      if (a >= 0) flatten(a, out);
    }
    out.push_back(ExprOp{n.code, n.variable, n.constant});
  }

  const std::vector<Token>& tokens_;
  std::span<const ScopeName> names_;
  std::uint32_t builtins_;
  std::vector<Node> nodes_;
  std::size_t pos_ = 0;
  int nesting_ = 0;
  bool failed_ = false;
  ExprError error_{ExprErrorKind::Syntax, {}, {}};
};

Result<std::vector<Token>, ExprError> lex(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length;
    const char32_t c = decode(text, i, length);
    if (is_white_space(c)) {
      i += length;
      continue;
    }
    TokenKind single;
    bool is_single = true;
    switch (c) {
      case U'+': single = TokenKind::Plus; break;
      case U'-':
      case U'\u2212': single = TokenKind::Minus; break;
      case U'*':
      case U'\u00D7': single = TokenKind::Times; break;
      case U'/':
      case U'\u00F7': single = TokenKind::Divide; break;
      case U'(': single = TokenKind::Open; break;
      case U')': single = TokenKind::Close; break;
      case U',': single = TokenKind::Comma; break;
      // The token kind set here is not used; it only gives the variable a value when is_single is
      // false.
      default: is_single = false; single = TokenKind::Plus; break;
    }
    if (is_single) {
      tokens.push_back(Token{single, 0, {}});
      i += length;
      continue;
    }
    const char ch = text[i];
    if (is_digit(ch) || ch == '.') {
      // Takes the longest run that looks like a number, even with several points, so that the
      // error can quote all of it. A sign is included only right after e: "1e-3" is one token and
      // "1-3" is three. An e after digits always belongs to the number, so "2exp(v)" fails as
      // "2e".
      std::size_t j = i;
      while (j < text.size() && (is_digit(text[j]) || text[j] == '.')) ++j;
      if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
        ++j;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        while (j < text.size() && is_digit(text[j])) ++j;
      }
      const std::string_view literal = text.substr(i, j - i);
      double value = 0;
      switch (parse_literal(literal, value)) {
        case Literal::Invalid: return syntax("invalid number '" + std::string(literal) + "'");
        case Literal::Overflow: return non_finite();
        case Literal::Ok: break;
      }
      tokens.push_back(Token{TokenKind::Number, value, {}});
      i = j;
      continue;
    }
    if (is_ident_start(ch)) {
      std::size_t j = i + 1;
      while (j < text.size() && is_ident_char(text[j])) ++j;
      tokens.push_back(Token{TokenKind::Identifier, 0, text.substr(i, j - i)});
      i = j;
      continue;
    }
    return syntax("unexpected character '" + encode(c) + "'");
  }
  return tokens;
}

}  // namespace

std::string_view builtin_variable_name(std::size_t index) {
  return index < builtin_names.size() ? builtin_names[index] : std::string_view();
}

std::string expr_token_text(const Token& token) {
  switch (token.kind) {
    case TokenKind::Number: {
      std::string out = "number ";
      out += format_number(token.number);
      return out;
    }
    case TokenKind::Identifier: {
      std::string out = "'";
      out += token.name;
      out += '\'';
      return out;
    }
    case TokenKind::Plus: return "'+'";
    case TokenKind::Minus: return "'-'";
    case TokenKind::Times: return "'*'";
    case TokenKind::Divide: return "'/'";
    case TokenKind::Open: return "'('";
    case TokenKind::Close: return "')'";
    case TokenKind::Comma: return "','";
  }
  return "''";
}

Result<Expr, ExprError> expr_compile(std::string_view text, std::span<const ScopeName> names,
                                     std::uint32_t builtins) {
  // The length is checked in bytes before any lexing, which also bounds the token count. Text with
  // only white space passes this test and is refused below as empty.
  if (text.size() > expr_max_bytes) return ExprError{ExprErrorKind::TooLong, {}, {}};
  auto tokens = lex(text);
  if (!tokens) return std::move(tokens).error();
  if (tokens->empty()) return syntax("empty expression");
  return Compiler(*tokens, names, builtins).run();
}

Result<Expr, ExprError> expr_compile(std::string_view text, const NameScope& scope) {
  return expr_compile(text, scope.names, scope.builtins);
}

// Builds the single operation directly, without parsing or any test that the value is finite.
Expr expr_constant(double value) { return Expr{{ExprOp{OpCode::Const, 0, value}}, 0}; }

// Built-ins count as reserved even where a scope's mask disables them, so a name means the same in
// every context. "x" and "y" are reserved here although they are not in the built-in table.
bool expr_is_reserved_name(std::string_view name) {
  for (std::string_view b : builtin_names) {
    if (b == name) return true;
  }
  return find_function(name) != nullptr || name == "x" || name == "y";
}

// The limits and function names are written out in these texts, so a change to the limit constants
// or to the functions table has to be repeated here.
std::string expr_error_display(const ExprError& error) {
  switch (error.kind) {
    case ExprErrorKind::TooLong: return "expression is longer than 512 bytes";
    case ExprErrorKind::Syntax: return "expression syntax: " + error.text;
    case ExprErrorKind::UnknownIdentifier:
      return "unknown identifier '" + error.text + "' (allowed here: " + error.allowed + ")";
    case ExprErrorKind::UnknownFunction:
      return "unknown function '" + error.text +
             "' (functions: min, max, clamp, lerp, pow, exp, log, f32)";
    case ExprErrorKind::Arity:
      return "function '" + error.text + "' takes " + std::to_string(error.expected) +
             " argument(s), found " + std::to_string(error.found);
    case ExprErrorKind::TooComplex:
      return "expression is too complex (limits: 128 operations, nesting 24)";
    case ExprErrorKind::NonFiniteConstant: return "constant part evaluates to a non-finite number";
  }
  return {};
}

DiagnosticKind expr_error_kind(const ExprError& error) {
  switch (error.kind) {
    case ExprErrorKind::UnknownIdentifier:
    case ExprErrorKind::UnknownFunction: return DiagnosticKind::UnknownName;
    case ExprErrorKind::Arity: return DiagnosticKind::Arity;
    case ExprErrorKind::NonFiniteConstant: return DiagnosticKind::NotFinite;
    // Covers text that is too long or too complex as well as plain syntax errors; the display text
    // tells them apart.
    default: return DiagnosticKind::ExpressionSyntax;
  }
}

Diagnostic expr_error_to_diagnostic(const JsonNode& node, const ExprError& error) {
  return Diagnostic{node.path, expr_error_display(error), expr_error_kind(error)};
}

}  // namespace vorn
