/*
 * Turns SQL text with {name} placeholders into a statement with ? markers and a matching list of
 * parameters. The constructor cuts the text once into text, placeholder and literal pieces; bind()
 * then walks them in order, asking a lookup for each name, so markers and parameters line up. A
 * name without a value stays in the SQL as written. The lookups at the end supply the values, from
 * runtime variables first and then from a single value or a row's columns. They hold references to
 * their sources, which must outlive them.
 */
#include "db/sql_binder.hpp"

#include "core/text.hpp"

#include <charconv>

namespace zelvo::db {
namespace {

using Piece = SqlTemplate::Piece;

// Bytes from 0x80 up count, so a letter of a multi-byte UTF-8 name is seen as part of an
// identifier.
bool is_ident_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '@' || c == '#' || c == '$' || c >= 0x80;
}

// A placeholder "{name}" starting at s[i] == '{': the length of the whole placeholder, or 0.
// Names never span quotes, brackets, braces, comment starts or line breaks, so a
// placeholder never hides the structure of the statement.
std::size_t placeholder_at(std::string_view s, std::size_t i) {
  // For "{VAL}" at i = 0 the brace is found at j = 4 and the result is 5; "{}" gives 0. A single
  // '-' or '/' is allowed in a name.
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    const char c = s[j];
    if (c == '}') return j == i + 1 ? 0 : j - i + 1;
    if (c == '{' || c == '\'' || c == '"' || c == '[' || c == ']' || c == '\n' || c == '\r') return 0;
    if ((c == '-' && j + 1 < s.size() && s[j + 1] == '-') ||
        (c == '/' && j + 1 < s.size() && s[j + 1] == '*')) {
      return 0;
    }
  }
  return 0;
}

// Joins neighbouring text and drops empty text, so two text pieces never stand side by side when
// added here.
void push_text(std::vector<Piece>& out, std::string_view text) {
  if (text.empty()) return;
  if (!out.empty() && out.back().kind == Piece::Kind::text) {
    out.back().raw.append(text);
  } else {
    out.push_back(Piece{Piece::Kind::text, std::string(text), {}, {}});
  }
}

// Plain text with placeholders (the content of a literal, or text between tokens).
void split_placeholders(std::string_view s, std::vector<Piece>& out) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '{') continue;
    const std::size_t len = placeholder_at(s, i);
    if (len == 0) continue;
    push_text(out, s.substr(start, i - start));
    const std::string raw(s.substr(i, len));
    out.push_back(Piece{Piece::Kind::placeholder, raw, raw.substr(1, len - 2), {}});
    // The loop's own ++i completes the step past the closing brace. "a{X}b" becomes text "a",
    // placeholder X, text "b".
    i += len - 1;
    start = i + 1;
  }
  push_text(out, s.substr(start));
}

// End (one past) of a quoted section starting at s[i] == quote, where a doubled quote
// stands for itself; npos when it is not closed. The content without the doubling goes
// to *content when given.
std::size_t quoted_end(std::string_view s, std::size_t i, char quote, std::string* content) {
  // For 'it''s' the content is it's. For a bracketed name the caller passes ']' as the quote, so
  // "]]" stands for one bracket.
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != quote) {
      if (content) content->push_back(s[j]);
      continue;
    }
    if (j + 1 < s.size() && s[j + 1] == quote) {
      if (content) content->push_back(quote);
      ++j;
      continue;
    }
    return j + 1;
  }
  return std::string_view::npos;
}

// End of a block comment starting at s[i] == '/' (nested comments count, as SQL Server
// reads them); npos when it is not closed.
std::size_t block_comment_end(std::string_view s, std::size_t i) {
  int depth = 0;
  for (std::size_t j = i; j + 1 < s.size(); ++j) {
    if (s[j] == '/' && s[j + 1] == '*') {
      ++depth;
      ++j;
    } else if (s[j] == '*' && s[j + 1] == '/') {
      ++j;
      if (--depth == 0) return j + 1;
    }
  }
  return std::string_view::npos;
}

// Fills values in parallel with content, with nullopt for text and for names without a value, so
// that bind() can join the two by index. Returns whether at least one placeholder has a value.
bool has_value(const std::vector<Piece>& content, const ValueLookup& lookup,
               std::vector<std::optional<std::string>>& values) {
  bool any = false;
  values.clear();
  for (const Piece& p : content) {
    if (p.kind == Piece::Kind::placeholder) {
      values.push_back(lookup(p.name));
      any = any || values.back().has_value();
    } else {
      values.emplace_back();
    }
  }
  return any;
}

}  // namespace

SqlTemplate::SqlTemplate(std::string_view sql) : text_(sql) {
  // Views the member copy, not the argument; the pieces then own their strings.
  const std::string_view s = text_;
  std::size_t plain = 0;  // start of the text not yet split into pieces
  auto flush = [&](std::size_t upto) {
    split_placeholders(s.substr(plain, upto - plain), pieces_);
    plain = upto;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    std::size_t end = 0;
    // An N prefix belongs to the literal, so the marker replaces it too. After an identifier byte,
    // the N is the end of a name and the literal starts at the quote.
    if (c == '\'' || ((c == 'N' || c == 'n') && next == '\'' &&
                      (i == 0 || !is_ident_byte(static_cast<unsigned char>(s[i - 1]))))) {
      const std::size_t quote = c == '\'' ? i : i + 1;
      std::string content;
      end = quoted_end(s, quote, '\'', &content);
      if (end == std::string_view::npos) break;  // not closed: the rest stays as written
      flush(i);
      Piece lit{Piece::Kind::literal, std::string(s.substr(i, end - i)), {}, {}};
      // Splitting works on the content with quotes undoubled, because a bound parameter must hold
      // the real characters.
      split_placeholders(content, lit.content);
      pieces_.push_back(std::move(lit));
      plain = i = end;
      continue;
    }
    if (c == '[') {
      end = quoted_end(s, i, ']', nullptr);
    } else if (c == '"') {
      end = quoted_end(s, i, '"', nullptr);
    } else if (c == '-' && next == '-') {
      // The line break is left out of the comment and becomes the start of the next plain text.
      end = s.find('\n', i);
    } else if (c == '/' && next == '*') {
      end = block_comment_end(s, i);
    } else {
      ++i;
      continue;
    }
    // Identifiers and comments are copied as written, placeholders and all.
    if (end == std::string_view::npos) end = s.size();
    flush(i);
    push_text(pieces_, s.substr(i, end - i));
    plain = i = end;
  }
  // Reached with text left over when a literal is not closed: what precedes it is split, the rest
  // is copied without looking for placeholders.
  if (i < s.size()) {
    flush(i);
    push_text(pieces_, s.substr(i));
    plain = s.size();
  }
  flush(s.size());
}

BoundSql SqlTemplate::bind(const ValueLookup& lookup, bool with_display) const {
  BoundSql out;
  out.sql.reserve(text_.size());
  std::vector<std::optional<std::string>> values;
  for (const Piece& p : pieces_) {
    switch (p.kind) {
      case Piece::Kind::text:
        out.sql += p.raw;
        if (with_display) out.display += p.raw;
        break;
      case Piece::Kind::placeholder: {
        std::optional<std::string> v = lookup(p.name);
        if (v) {
          out.sql += '?';
          if (with_display) out.display += *v;
          // Moved last, since display still needs the value above.
          out.params.push_back(std::move(*v));
        } else {
          out.sql += p.raw;
          if (with_display) out.display += p.raw;
        }
        break;
      }
      case Piece::Kind::literal: {
        // A literal without any filled placeholder stays in the SQL, quotes and doubling included.
        if (!has_value(p.content, lookup, values)) {
          out.sql += p.raw;
          if (with_display) out.display += p.raw;
          break;
        }
        std::string param;
        for (std::size_t k = 0; k < p.content.size(); ++k) {
          const Piece& c = p.content[k];
          // The whole literal becomes one parameter. With A = x and B unfilled, '%{A}-{B}%' yields
          // ? and the parameter %x-{B}%.
          param += values[k] ? *values[k] : c.raw;
        }
        out.sql += '?';
        if (with_display) out.display += (p.raw[0] == '\'' ? "'" : p.raw.substr(0, 2)) + param + "'";
        out.params.push_back(std::move(param));
        break;
      }
    }
  }
  return out;
}

std::optional<std::string> runtime_value(const Json& runtime_vars, std::string_view name) {
  if (!runtime_vars.is_object()) return std::nullopt;
  const auto it = runtime_vars.find(std::string(name));
  if (it == runtime_vars.end()) return std::nullopt;
  // Null, arrays and objects count as no value, so their placeholder stays; an empty string is a
  // value and gets bound.
  switch (it->type()) {
    case Json::value_t::string:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return text::py_str(*it);
    default:
      return std::nullopt;
  }
}

ValueLookup runtime_lookup(const Json& runtime_vars) {
  return [&runtime_vars](std::string_view name) { return runtime_value(runtime_vars, name); };
}

// Runtime variables win over val, which answers to the name VAL alone and counts as missing when
// empty.
ValueLookup value_lookup(const Json& runtime_vars, std::optional<std::string> val) {
  return [&runtime_vars, val = std::move(val)](std::string_view name) -> std::optional<std::string> {
    if (auto v = runtime_value(runtime_vars, name)) return v;
    if (name == "VAL" && val && !val->empty()) return val;
    return std::nullopt;
  };
}

// Searches the raw text, so a {VAL} inside a comment counts as well. An empty VAL among the
// runtime variables counts as filled, unlike an empty val.
bool val_unfilled(std::string_view sql, const Json& runtime_vars, const std::optional<std::string>& val) {
  return sql.find("{VAL}") != std::string_view::npos && !runtime_value(runtime_vars, "VAL") &&
         (!val || val->empty());
}

ValueLookup row_lookup(const Json& runtime_vars, const std::vector<std::string>& row) {
  return [&runtime_vars, &row](std::string_view name) -> std::optional<std::string> {
    if (auto v = runtime_value(runtime_vars, name)) return v;
    // Columns count from 1 without leading zeros: COL1 is row[0], while COL0 and COL01 are no
    // columns.
    if (name.size() < 4 || name.substr(0, 3) != "COL" || name[3] == '0') return std::nullopt;
    std::size_t n = 0;
    const auto* first = name.data() + 3;
    const auto* last = name.data() + name.size();
    const auto [ptr, ec] = std::from_chars(first, last, n);
    // Refuses trailing characters as in COL1x, numbers too large for size_t, and columns beyond
    // the row.
    if (ec != std::errc() || ptr != last || n == 0 || n > row.size()) return std::nullopt;
    return row[n - 1];
  };
}

}  // namespace zelvo::db
