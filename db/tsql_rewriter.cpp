// The T-SQL to PostgreSQL rewriter: a tokenizer that knows literals,
// comments and bracketed names, and a single pass over the tokens that keeps
// one entry per parenthesis level for the pending LIMIT.
#include "db/tsql_rewriter.h"

#include <cctype>
#include <vector>

#include "common/text.h"

namespace kirv {
namespace {

// Bracket is kept apart from Word so that a bracketed name such as [TOP] is not taken for a
// keyword, and String and Comment so that their contents pass through unread.
enum class Tok { Space, Comment, String, Word, Bracket, Number, Punct };

// The text is the exact slice of the source, quotes, brackets and blanks included. Joined in
// order, the tokens give back the input, so whatever Run() does not recognise comes out unchanged.
struct Token {
  Tok kind;
  std::string text;
};

// The cast comes first because isalnum is undefined for negative values. Bytes from 0x80 up count
// as letters, which keeps a multi-byte UTF-8 name in one token.
bool IsWordChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '@' || c == '#' || c == '$' || u >= 0x80;
}

// Each round takes at least one character, as j starts at i + 1, so the loop ends on any input. An
// unclosed literal, comment or name runs to the end of the text.
std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    size_t j = i + 1;
    Tok kind = Tok::Punct;
    if (std::isspace(static_cast<unsigned char>(c))) {
      while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      kind = Tok::Space;
    } else if (c == '-' && j < s.size() && s[j] == '-') {
      while (j < s.size() && s[j] != '\n') ++j;
      kind = Tok::Comment;
    } else if (c == '/' && j < s.size() && s[j] == '*') {
      const size_t end = s.find("*/", j + 1);
      j = end == std::string_view::npos ? s.size() : end + 2;
      kind = Tok::Comment;
    } else if (c == '\'' || ((c == 'N' || c == 'n') && j < s.size() && s[j] == '\'')) {
      // A literal, with '' standing for one quote; N'..' keeps its prefix.
      if (c != '\'') ++j;
      // The opening quote is already behind j here. In 'it''s' the doubled quote is stepped over
      // as a pair, and only the last quote ends the token.
      while (j < s.size()) {
        if (s[j] == '\'') {
          if (j + 1 < s.size() && s[j + 1] == '\'') {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      kind = Tok::String;
    } else if (c == '"') {
      while (j < s.size() && s[j] != '"') ++j;
      if (j < s.size()) ++j;
      // The double quotes stay in the text, so a quoted "TOP" differs from the bare keyword.
      kind = Tok::Word;
    } else if (c == '[') {
      while (j < s.size()) {
        if (s[j] == ']') {
          if (j + 1 < s.size() && s[j + 1] == ']') {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      kind = Tok::Bracket;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      kind = Tok::Number;
    } else if (IsWordChar(c)) {
      while (j < s.size() && IsWordChar(s[j])) ++j;
      kind = Tok::Word;
    }
    out.push_back({kind, std::string(s.substr(i, j - i))});
    i = j;
  }
  return out;
}

// The kind is checked first, so a literal or bracketed name with the same letters does not match.
bool IsWord(const Token& t, std::string_view word) { return t.kind == Tok::Word && SameText(t.text, word); }
bool IsPunct(const Token& t, char c) { return t.kind == Tok::Punct && t.text.size() == 1 && t.text[0] == c; }
bool Insignificant(const Token& t) { return t.kind == Tok::Space || t.kind == Tok::Comment; }

bool IsTableHint(const Token& t) {
  static const char* const kHints[] = {"NOLOCK",  "READUNCOMMITTED", "READCOMMITTED", "REPEATABLEREAD", "SERIALIZABLE",
                                       "ROWLOCK", "PAGLOCK",         "TABLOCK",       "TABLOCKX",       "UPDLOCK",
                                       "XLOCK",   "HOLDLOCK",        "READPAST",      "NOWAIT"};
  if (t.kind != Tok::Word) return false;
  for (const char* h : kHints) {
    if (SameText(t.text, h)) return true;
  }
  return false;
}

// Serves one Run(): the output pieces and levels pile up in the fields and are not reset.
class Rewriter {
 public:
  explicit Rewriter(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  std::string Run() {
    // The base level stands for the statement outside all parentheses. It is never popped, so
    // levels_.back() is valid throughout.
    levels_.push_back({});
    bool statement_start = true;
    for (size_t i = 0; i < t_.size(); ++i) {
      const Token& tok = t_[i];
      if (Insignificant(tok) || tok.kind == Tok::String) {
        Emit(tok.text);
        if (tok.kind == Tok::String) statement_start = false;
        continue;
      }
      // EXEC counts only as the first significant token of a statement. "EXEC P @KeyID = 5"
      // becomes "SELECT * FROM P(KeyID => 5)", and "EXEC P" becomes "SELECT * FROM P()";
      // EndStatement() adds the closing parenthesis.
      if (statement_start && levels_.size() == 1 && (IsWord(tok, "EXEC") || IsWord(tok, "EXECUTE"))) {
        const size_t name = NextSignificant(i + 1);
        if (name < t_.size() && (t_[name].kind == Tok::Word || t_[name].kind == Tok::Bracket)) {
          Emit("SELECT * FROM ");
          Emit(Unbracket(t_[name]));
          i = name;
          // A qualified name: schema "." name.
          while (i + 2 < t_.size() && IsPunct(t_[i + 1], '.') &&
                 (t_[i + 2].kind == Tok::Word || t_[i + 2].kind == Tok::Bracket)) {
            Emit(".");
            Emit(Unbracket(t_[i + 2]));
            i += 2;
          }
          Emit("(");
          in_exec_ = true;
          // Arguments follow after the blanks; the parenthesis takes their place.
          if (i + 1 < t_.size() && t_[i + 1].kind == Tok::Space) ++i;
          statement_start = false;
          continue;
        }
      }
      statement_start = false;
      if (IsPunct(tok, ';')) {
        EndStatement();
        Emit(tok.text);
        statement_start = true;
        continue;
      }
      if (IsPunct(tok, '(')) {
        Emit(tok.text);
        levels_.push_back({});
        continue;
      }
      if (IsPunct(tok, ')')) {
        // The limit must be written before the parenthesis: "(SELECT TOP 1 a FROM t)" becomes
        // "(SELECT a FROM t LIMIT 1)". An unmatched parenthesis is passed on without touching the
        // base level.
        if (levels_.size() > 1) {
          FlushLimit();
          levels_.pop_back();
        }
        Emit(tok.text);
        continue;
      }
      if (tok.kind == Tok::Bracket) {
        Emit(Unbracket(tok));
        continue;
      }
      if (IsWord(tok, "WITH")) {
        const size_t end = HintListEnd(i);
        // Only a pure hint list is cut out, along with the blank before it; "T WITH (NOLOCK)
        // WHERE" becomes "T WHERE".
        if (end != 0) {
          DropTrailingSpace();
          i = end;
          continue;
        }
      }
      if (IsWord(tok, "TOP") && PreviousAllowsTop()) {
        size_t n = NextSignificant(i + 1);
        std::string count;
        size_t last = n;
        if (n < t_.size() && t_[n].kind == Tok::Number) {
          count = t_[n].text;
        } else if (n < t_.size() && IsPunct(t_[n], '(')) {
          const size_t num = NextSignificant(n + 1);
          const size_t close = num < t_.size() ? NextSignificant(num + 1) : t_.size();
          if (num < t_.size() && t_[num].kind == Tok::Number && close < t_.size() && IsPunct(t_[close], ')')) {
            // Only a lone number between the parentheses is taken. For TOP (@n) the count stays
            // empty and the text goes out as written.
            count = t_[num].text;
            last = close;
          }
        }
        if (!count.empty()) {
          // The count waits here until its level or statement ends. "SELECT TOP 10 * FROM T"
          // becomes "SELECT * FROM T LIMIT 10".
          levels_.back().limit = count;
          i = last;
          if (i + 1 < t_.size() && t_[i + 1].kind == Tok::Space) ++i;
          continue;
        }
      }
      // Only the name is replaced. The parenthesis is left for the next round, which must open a
      // level for it.
      if (IsWord(tok, "ISNULL")) {
        const size_t n = NextSignificant(i + 1);
        if (n < t_.size() && IsPunct(t_[n], '(')) {
          Emit("COALESCE");
          continue;
        }
      }
      // Only arguments directly in the call are renamed, not an @name within nested parentheses.
      // One without "=" is a positional value and keeps its "@".
      if (in_exec_ && levels_.size() == 1 && tok.kind == Tok::Word && tok.text.size() > 1 && tok.text[0] == '@') {
        const size_t eq = NextSignificant(i + 1);
        if (eq < t_.size() && IsPunct(t_[eq], '=')) {
          Emit(tok.text.substr(1));
          Emit(" =>");
          i = eq;
          // "@a=1" has no blank to carry over, so one is added to give "a => 1".
          if (i + 1 < t_.size() && t_[i + 1].kind != Tok::Space) Emit(" ");
          continue;
        }
      }
      Emit(tok.text);
    }
    EndStatement();
    std::string out;
    for (const std::string& piece : out_) out += piece;
    return out;
  }

 private:
  struct Level {
    std::string limit;
  };

  static std::string Unbracket(const Token& t) {
    if (t.kind != Tok::Bracket || t.text.size() < 2) return t.text;
    std::string inner = t.text.substr(1, t.text.size() - 2);
    std::string out;
    // Of each doubled bracket one is kept: [a]]b] becomes a]b.
    for (size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      if (inner[i] == ']' && i + 1 < inner.size() && inner[i + 1] == ']') ++i;
    }
    return out;
  }

  size_t NextSignificant(size_t i) const {
    while (i < t_.size() && Insignificant(t_[i])) ++i;
    return i;
  }

  // Looks at the last non-blank output piece, so a column called Top, as in "ORDER BY Top", is not
  // mistaken for a row count.
  bool PreviousAllowsTop() const {
    for (size_t k = out_.size(); k-- > 0;) {
      const std::string& piece = out_[k];
      if (Trim(piece).empty()) continue;
      const std::string word = Trim(piece);
      return SameText(word, "SELECT") || SameText(word, "DISTINCT") || SameText(word, "ALL");
    }
    return false;
  }

  // "WITH ( hint [, hint]... )": the position of the closing parenthesis, or
  // 0 when the WITH at i starts something else (a common table expression).
  size_t HintListEnd(size_t i) const {
    size_t k = NextSignificant(i + 1);
    if (k >= t_.size() || !IsPunct(t_[k], '(')) return 0;
    // Hints and commas must alternate. Zero can mean "no list" because a closing parenthesis
    // always lies after i.
    bool expect_hint = true;
    for (k = NextSignificant(k + 1); k < t_.size(); k = NextSignificant(k + 1)) {
      if (expect_hint) {
        if (!IsTableHint(t_[k])) return 0;
        expect_hint = false;
      } else if (IsPunct(t_[k], ',')) {
        expect_hint = true;
      } else if (IsPunct(t_[k], ')')) {
        return k;
      } else {
        return 0;
      }
    }
    return 0;
  }

  void Emit(std::string text) { out_.push_back(std::move(text)); }

  void DropTrailingSpace() {
    // A blank holding a line break is kept, since it may be what ends a "--" comment.
    if (!out_.empty() && Trim(out_.back()).empty() && out_.back().find('\n') == std::string::npos) {
      out_.back() = "";
    }
  }

  // Inserts text after the last significant piece, before trailing blanks.
  void InsertBeforeTrailingSpace(const std::string& text) {
    size_t k = out_.size();
    while (k > 0 && Trim(out_[k - 1]).empty()) --k;
    // Blank pieces at the end stay behind the inserted text, so a final line break still comes
    // last.
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(k), text);
  }

  void FlushLimit() {
    if (levels_.back().limit.empty()) return;
    InsertBeforeTrailingSpace(" LIMIT " + levels_.back().limit);
    levels_.back().limit.clear();
  }

  void EndStatement() {
    while (levels_.size() > 1) levels_.pop_back();  // unbalanced text: leave it to the server
    // Must run after the inner levels are gone, so that back() is the statement's own level.
    FlushLimit();
    if (in_exec_) {
      InsertBeforeTrailingSpace(")");
      in_exec_ = false;
    }
  }

  std::vector<Token> t_;
  // Kept as pieces rather than one string, so that the last ones can still be inspected, blanked
  // or preceded by an insertion.
  std::vector<std::string> out_;
  std::vector<Level> levels_;
  // Set while a call's argument list is open; tells EndStatement() that a closing parenthesis is
  // owed.
  bool in_exec_ = false;
};

}  // namespace

// The tokens own copies of their text, so the view need only be valid during this call.
std::string RewriteTSqlForPostgres(std::string_view sql) { return Rewriter(Tokenize(sql)).Run(); }

}  // namespace kirv
