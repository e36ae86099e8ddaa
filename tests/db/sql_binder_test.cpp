// The placeholder binder: where placeholders become markers, and what is bound.
#include "db/sql_binder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelvo::db {
namespace {

// Checks how SQL templates become statements with "?" markers and a list of parameters in marker
// order. Each table entry gives a template and its exact result: bind_sql finds the placeholders,
// asks the lookup for their values, and leaves those without one as written. An entry with a row
// goes through row_lookup, the others through value_lookup. The remaining tests cover the check
// for an unfilled {VAL}, the readable display text, and one SqlTemplate bound to several rows.
struct Case {
  const char* label;
  std::string sql;
  Json vars;
  std::optional<std::string> val;            // {VAL}
  std::optional<std::vector<std::string>> row;  // {COLn}, instead of {VAL}
  std::string expect_sql;
  std::vector<std::string> expect_params;
};

const Json kNoVars = Json::object();

// A literal holding a filled placeholder is replaced whole by one marker, along with its quotes
// and any N prefix, because a "?" inside quotes would be plain text to the database. The text
// around the placeholder moves into the parameter with doubled quotes made single: 'it''s {VAL}'
// with "v" gives ? and "it's v". An N that ends a longer name stays, so colN'{VAL}' becomes colN?.
// Unknown names in such a literal travel along as text, as in "v-{missing}".
std::vector<Case> cases() {
  using V = std::vector<std::string>;
  // Comments, bracketed names and double-quoted names are copied untouched, and a quote inside
  // them opens no literal. Text, numbers and booleans fill a placeholder, with 3.0 giving "3.0"
  // and true giving "True"; null, arrays and objects leave it standing. Columns count from 1
  // without leading zeros, so {COL0} and {COL01} stay. An empty cell is bound, whereas an empty
  // {VAL} counts as nothing read. Inserted values are not scanned again.
  return {
      {"quoted value bound bare", "UPDATE [Table] SET Status=1 WHERE ID='{VAL}'", kNoVars, "O'Brien", {},
       "UPDATE [Table] SET Status=1 WHERE ID=?", V{"O'Brien"}},
      {"percent signs stay in the parameter", "SELECT 1 FROM t WHERE n LIKE '%{VAL}%'", kNoVars, "ab", {},
       "SELECT 1 FROM t WHERE n LIKE ?", V{"%ab%"}},
      {"outside quotes", "SELECT {VAL} + 1", kNoVars, "41", {}, "SELECT ? + 1", V{"41"}},
      {"columns in order", "INSERT INTO t VALUES ({COL2}, '{COL1}', N'{COL3}')", kNoVars, {}, V{"a", "b", "c"},
       "INSERT INTO t VALUES (?, ?, ?)", V{"b", "a", "c"}},
      {"two placeholders in one literal", "SELECT '{COL1}-{COL2}'", kNoVars, {}, V{"x", "y"}, "SELECT ?",
       V{"x-y"}},
      {"N literal replaced with its N", "SELECT 1 WHERE a=N'x{VAL}y'", kNoVars, "v", {}, "SELECT 1 WHERE a=?",
       V{"xvy"}},
      {"lower-case n literal", "SELECT n'{VAL}'", kNoVars, "v", {}, "SELECT ?", V{"v"}},
      {"N ending a name is no prefix", "SELECT colN'{VAL}'", kNoVars, "v", {}, "SELECT colN?", V{"v"}},
      {"doubled quote inside a bound literal", "SELECT 'it''s {VAL}'", kNoVars, "v", {}, "SELECT ?",
       V{"it's v"}},
      {"doubled quote in an unbound literal", "SELECT 'it''s {x}' , {VAL}", kNoVars, "v", {},
       "SELECT 'it''s {x}' , ?", V{"v"}},
      {"doubled quote ending a literal", "SELECT '{VAL}''', '{VAL}'", kNoVars, "v", {}, "SELECT ?, ?",
       V{"v'", "v"}},
      {"line comment kept, line break kept", "-- set {VAL}\nUPDATE t SET a={VAL}", kNoVars, "1", {},
       "-- set {VAL}\nUPDATE t SET a=?", V{"1"}},
      {"quote inside a line comment", "-- it's {VAL}\nSELECT '{VAL}'", kNoVars, "1", {},
       "-- it's {VAL}\nSELECT ?", V{"1"}},
      {"block comment", "/* '{VAL}' */ SELECT {VAL}", kNoVars, "1", {}, "/* '{VAL}' */ SELECT ?", V{"1"}},
      {"nested block comment", "/* a /* {VAL} */ {VAL} */ SELECT {VAL}", kNoVars, "1", {},
       "/* a /* {VAL} */ {VAL} */ SELECT ?", V{"1"}},
      {"unclosed comment stays", "SELECT 1 /* {VAL}", kNoVars, "1", {}, "SELECT 1 /* {VAL}", V{}},
      {"bracketed identifier", "SELECT [{VAL}] FROM [a]]{VAL}] WHERE x={VAL}", kNoVars, "1", {},
       "SELECT [{VAL}] FROM [a]]{VAL}] WHERE x=?", V{"1"}},
      {"quote inside brackets", "SELECT [it's] FROM t WHERE x='{VAL}'", kNoVars, "1", {},
       "SELECT [it's] FROM t WHERE x=?", V{"1"}},
      {"double-quoted identifier", "SELECT \"a\"\"{VAL}\" FROM t WHERE x={VAL}", kNoVars, "1", {},
       "SELECT \"a\"\"{VAL}\" FROM t WHERE x=?", V{"1"}},
      {"unclosed literal stays as written", "SELECT '{VAL}", kNoVars, "1", {}, "SELECT '{VAL}", V{}},
      {"VAL with nothing read stays", "UPDATE t SET a='{VAL}' WHERE b={VAL}", kNoVars, {}, {},
       "UPDATE t SET a='{VAL}' WHERE b={VAL}", V{}},
      {"VAL read as empty text stays", "UPDATE t SET a='{VAL}'", kNoVars, "", {}, "UPDATE t SET a='{VAL}'", V{}},
      {"runtime variable VAL fills it", "UPDATE t SET a='{VAL}'", Json{{"VAL", 5}}, {}, {}, "UPDATE t SET a=?",
       V{"5"}},
      {"unknown names stay", "SELECT {missing}, '{missing}'", kNoVars, "1", {}, "SELECT {missing}, '{missing}'",
       V{}},
      {"unknown name inside a bound literal", "SELECT '{VAL}-{missing}'", kNoVars, "v", {}, "SELECT ?",
       V{"v-{missing}"}},
      {"runtime variables by type", "SELECT {s}, {i}, {f}, {w}, {b}, {m}, {a}, {z}",
       Json{{"s", "x"}, {"i", 3}, {"f", 3.0}, {"w", 1e16}, {"b", true}, {"m", Json::object()}, {"a", Json::array({1})},
            {"z", nullptr}},
       {}, {}, "SELECT ?, ?, ?, ?, ?, {m}, {a}, {z}", V{"x", "3", "3.0", "1e+16", "True"}},
      {"a value holding a placeholder is not read again", "SELECT {a}, {VAL}", Json{{"a", "{VAL}"}}, "v", {},
       "SELECT ?, ?", V{"{VAL}", "v"}},
      {"runtime variables with columns", "INSERT INTO t VALUES ('{day}', {COL1})", Json{{"day", "周一"}}, {},
       V{"1"}, "INSERT INTO t VALUES (?, ?)", V{"周一", "1"}},
      {"columns beyond the row stay", "INSERT INTO t VALUES ({COL1}, {COL5}, {COL0}, {COL01})", kNoVars, {},
       V{"a", "b"}, "INSERT INTO t VALUES (?, {COL5}, {COL0}, {COL01})", V{"a"}},
      {"empty cell is bound", "INSERT INTO t VALUES ('{COL1}')", kNoVars, {}, V{""}, "INSERT INTO t VALUES (?)",
       V{""}},
      {"brace pairs around a placeholder", "SELECT {{VAL}}, a{b, {}", kNoVars, "v", {}, "SELECT {?}, a{b, {}",
       V{"v"}},
      {"hostile value stays a parameter", "SELECT '{VAL}'", kNoVars, "'; DROP TABLE t; --", {}, "SELECT ?",
       V{"'; DROP TABLE t; --"}},
      {"Chinese text around placeholders", "UPDATE [备注] SET [状态]='完成' WHERE 名称='{VAL}'", kNoVars, "张三😀",
       {}, "UPDATE [备注] SET [状态]='完成' WHERE 名称=?", V{"张三😀"}},
      {"CRLF line comment", "-- x\r\nSELECT {VAL}", kNoVars, "1", {}, "-- x\r\nSELECT ?", V{"1"}},
  };
}

TEST(SqlBinder, TableOfCases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    // A present row decides the lookup, even an empty one; val is not looked at then.
    const BoundSql b = c.row ? bind_sql(c.sql, row_lookup(c.vars, *c.row)) : bind_sql(c.sql, value_lookup(c.vars, c.val));
    EXPECT_EQ(b.sql, c.expect_sql);
    EXPECT_EQ(b.params, c.expect_params);
  }
}

TEST(SqlBinder, UnfilledValRefusal) {
  EXPECT_TRUE(val_unfilled("UPDATE t SET a='{VAL}'", kNoVars, std::nullopt));
  // Empty text counts as unfilled just like no value, matching the table's entry where such a
  // {VAL} stays in the statement.
  EXPECT_TRUE(val_unfilled("UPDATE t SET a='{VAL}'", kNoVars, std::string()));
  EXPECT_FALSE(val_unfilled("UPDATE t SET a='{VAL}'", kNoVars, std::string("x")));
  // A runtime variable named VAL fills the placeholder even when nothing was read.
  EXPECT_FALSE(val_unfilled("UPDATE t SET a='{VAL}'", Json{{"VAL", "v"}}, std::nullopt));
  EXPECT_FALSE(val_unfilled("UPDATE t SET a=1", kNoVars, std::nullopt));
}

TEST(SqlBinder, DisplayShowsTheValuesInPlace) {
  const BoundSql b = bind_sql("UPDATE [Table] SET Status=1 WHERE ID='{VAL}' AND n=N'{VAL}' AND k={VAL}",
                              value_lookup(kNoVars, std::string("O'Brien")));
  // The display keeps the template's quotes and N prefix and puts the value in raw, so 'O'Brien'
  // is not valid SQL. It is for reading; sql and params are what get executed.
  EXPECT_EQ(b.display, "UPDATE [Table] SET Status=1 WHERE ID='O'Brien' AND n=N'O'Brien' AND k=O'Brien");
}

TEST(SqlBinder, TemplateBindsManyRows) {
  const SqlTemplate t("INSERT INTO t VALUES ('{COL1}', {COL2})");
  const std::vector<std::string> r1{"a", "1"}, r2{"b"};
  EXPECT_EQ(t.bind(row_lookup(kNoVars, r1)).sql, "INSERT INTO t VALUES (?, ?)");
  const BoundSql b2 = t.bind(row_lookup(kNoVars, r2));
  // The row has one cell, so {COL2} stays in the text. The SQL can therefore differ between rows
  // of one template, and a statement prepared for one row may not fit the next.
  EXPECT_EQ(b2.sql, "INSERT INTO t VALUES (?, {COL2})");
  EXPECT_EQ(b2.params, std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace zelvo::db
