/*
 * Pins down how variables get into step data: into plain text, into text split by origin, into
 * nested JSON and into selectors. The text cases share sample_vars, whose insertion order is part
 * of what is tested, since variables are applied one after another. The pieces form must join up
 * to exactly what inject_vars returns, so the two are compared on the same inputs.
 */
#include "rpa_engine/engine/placeholders.hpp"

#include <gtest/gtest.h>

namespace zelvo::rpa_engine {
namespace {

// Holds a value of each kind the substitution treats differently. Map, list and null are there to
// show that their placeholders stay as written.
Json sample_vars() {
  Json v = Json::object();
  v["flag"] = true;
  v["off"] = false;
  v["real"] = 3.0;
  v["tiny"] = 0.00001;
  v["count"] = 42;
  v["city"] = "北京";
  v["map"] = Json{{"a", 1}};
  v["list"] = Json::array({1, 2});
  v["none"] = nullptr;
  v["first"] = "{second}";  // set before "second": its value is substituted again
  v["second"] = "2nd";
  return v;
}

struct InjectCase {
  const char* input;
  const char* expected;
};

class InjectVars : public ::testing::TestWithParam<InjectCase> {};

TEST_P(InjectVars, SubstitutesTextForms) {
  EXPECT_EQ(inject_vars(std::string(GetParam().input), sample_vars()), GetParam().expected);
}

// Values take their Python text forms: True, 3.0, 1e-05. In "{{count}}" just the inner braces
// belong to the placeholder, which leaves "{42}".
INSTANTIATE_TEST_SUITE_P(
    Table, InjectVars,
    ::testing::Values(InjectCase{"{flag}/{off}", "True/False"}, InjectCase{"{real}", "3.0"},
                      InjectCase{"{tiny}", "1e-05"}, InjectCase{"n={count}", "n=42"},
                      InjectCase{"去{city}出差", "去北京出差"}, InjectCase{"{map}{list}{none}", "{map}{list}{none}"},
                      InjectCase{"{unknown} stays", "{unknown} stays"}, InjectCase{"{first}", "2nd"},
                      InjectCase{"{{count}}", "{42}"}, InjectCase{"", ""}, InjectCase{"{count}{count}", "4242"}));

// Traced: "b" finds nothing in "{a}", then "a" turns it into "{b}", and "b" has had its turn.
// Applying the names alphabetically would give "x" instead.
TEST(InjectVars, LaterVariableIsNotReappliedToEarlier) {
  Json v = Json::object();
  v["b"] = "x";
  v["a"] = "{b}";  // "b" comes first: the "{b}" that "a" brings in stays
  EXPECT_EQ(inject_vars(std::string("{a}"), v), "{b}");
}

TEST(InjectVarsPieces, KeepWrittenTextApartFromValuesAndJoinToInjectVars) {
  using P = std::vector<InjectedPiece>;
  // The flag is true for text that came from a value. Neighbours of the same kind form one piece,
  // as "北京42" shows.
  const std::pair<std::string, P> cases[] = {
      {"n={count}{Enter}", P{{"n=", false}, {"42", true}, {"{Enter}", false}}},
      {"{first}", P{{"2nd", true}}},  // a value's placeholder filled later stays a value
      {"{city}{count}", P{{"北京42", true}}},
      {"{unknown}{map}", P{{"{unknown}{map}", false}}},
      {"{{count}}", P{{"{", false}, {"42", true}, {"}", false}}},
      {"", P{}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const P got = inject_vars_pieces(text, sample_vars());
    EXPECT_EQ(got, want);
    std::string joined;
    for (const auto& p : got) joined += p.text;
    EXPECT_EQ(joined, inject_vars(text, sample_vars()));
  }
  // An empty value adds no piece, yet it still parts the written text on either side: "{Ctrl}" and
  // "a" are not merged.
  Json v = Json::object();
  v["empty"] = "";
  EXPECT_EQ(inject_vars_pieces("{Ctrl}{empty}a", v), (P{{"{Ctrl}", false}, {"a", false}}));
}

// The number stays a number and null stays null; neither is turned into text.
TEST(InjectVars, NonTextValuesAreReturnedUnchanged) {
  EXPECT_EQ(inject_value(Json(5), sample_vars()), Json(5));
  EXPECT_EQ(inject_value(Json(nullptr), sample_vars()), Json(nullptr));
}

TEST(InjectDict, SubstitutesEveryTextAtAnyDepthAndKeepsKeys) {
  const Json data = Json::parse(R"({"{city}": "{city}", "n": 7, "deep": {"list": ["{city}", 1, {"k": "{count}"}]}})");
  const Json out = inject_dict(data, sample_vars());
  EXPECT_EQ(out, Json::parse(R"({"{city}": "北京", "n": 7, "deep": {"list": ["北京", 1, {"k": "42"}]}})"));
  // Also shows that key order survives: sorted, "{city}" would come last, because "{" follows the
  // letters.
  EXPECT_EQ(out.begin().key(), "{city}");
}

struct SelectorCase {
  const char* raw;
  const char* expected;
};

class ProcessSelector : public ::testing::TestWithParam<SelectorCase> {};

// Trimming has to follow substitution, since the spaces in " .cls " arrive with the value.
TEST_P(ProcessSelector, PreparesSelectors) {
  Json vars = Json::object();
  vars["id"] = "loginBtn";
  vars["sel"] = " .cls ";
  EXPECT_EQ(process_selector(GetParam().raw, vars), GetParam().expected);
}

// A lone word gets a "#" unless it is a tag name, in whatever case. A leading digit is escaped as
// its hex code plus a space that ends the escape: in "123" the "1" is code 31, giving "#\31 23".
// After a leading hyphen the digit needs the same, and a hyphen alone takes a backslash.
INSTANTIATE_TEST_SUITE_P(Table, ProcessSelector,
                         ::testing::Values(SelectorCase{"submitBtn", "#submitBtn"}, SelectorCase{"  user_name-2 ", "#user_name-2"},
                                           SelectorCase{"button", "button"}, SelectorCase{"Table", "Table"},
                                           SelectorCase{"TEXTAREA", "TEXTAREA"}, SelectorCase{"a.link", "a.link"},
                                           SelectorCase{"div span", "div span"}, SelectorCase{"#x", "#x"},
                                           SelectorCase{"{id}", "#loginBtn"}, SelectorCase{"{sel}", ".cls"},
                                           SelectorCase{"   ", ""}, SelectorCase{"", ""},
                                           // identifiers CSS does not accept bare are escaped
                                           SelectorCase{"123", "#\\31 23"}, SelectorCase{"9", "#\\39 "},
                                           SelectorCase{"-1a", "#-\\31 a"}, SelectorCase{"-", "#\\-"},
                                           SelectorCase{"a1", "#a1"}, SelectorCase{"用户名", "用户名"}));

}  // namespace
}  // namespace zelvo::rpa_engine
