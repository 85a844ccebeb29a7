/*
 * Exercises a skill's parameter validation, its published schema and the JSON form of a result.
 * Each test hands a parameter list to a stub skill, and validation and schema both read that same
 * list. validate_params edits the object it is given in place, filling defaults and converting
 * texts, so the tests look at the object afterwards as well as at the returned ok and err.
 */
#include <gtest/gtest.h>

#include "tools/skill.hpp"

namespace corvane::tools {
namespace {

class DeclaredSkill : public Skill {
 public:
  explicit DeclaredSkill(std::vector<SkillParameter> params) {
    name = "declared";
    description = "A declared skill";
    parameters = std::move(params);
  }
  platform::Task<SkillResult> execute(Json, SkillCall) override { co_return SkillResult{}; }
};

TEST(SkillValidation, CoercesTextsByDeclaredType) {
  // The values are, in order: name, type, description, required, then optionally a default and the
  // list of allowed values.
  DeclaredSkill skill({{"flag", "boolean", "", false}, {"count", "integer", "", false}, {"ratio", "float", "", false}});
  struct Case {
    const char* key;
    Json in;
    Json out;
  };
  // Conversion is lenient: number text that does not parse stays as it was and validation still
  // passes. A non-empty word unknown to the boolean type, such as "maybe", becomes false, while an
  // empty text stays empty.
  const std::vector<Case> cases = {
      {"flag", "On", true},      {"flag", "YES", true},    {"flag", "1", true},      {"flag", "false", false},
      {"flag", "0", false},      {"flag", "no", false},    {"flag", "maybe", false}, {"flag", "", ""},
      {"count", "10", 10},       {"count", " 7 ", 7},      {"count", "3.5", "3.5"},  {"count", "ten", "ten"},
      {"count", 4, 4},           {"ratio", "2.5", 2.5},    {"ratio", "x", "x"},
  };
  for (const auto& c : cases) {
    Json params = Json::object();
    params[c.key] = c.in;
    auto [ok, err] = skill.validate_params(params);
    EXPECT_TRUE(ok) << c.key << "=" << c.in.dump();
    EXPECT_EQ(params[c.key], c.out) << c.key << "=" << c.in.dump();
  }
}

TEST(SkillValidation, AbsentOptionalWithoutDefaultStaysAbsent) {
  DeclaredSkill skill({{"flag", "boolean", "", false}});
  Json params = Json::object();
  EXPECT_TRUE(skill.validate_params(params).ok);
  // contains is used because operator[] on a non-const object would itself insert a null "flag".
  EXPECT_FALSE(params.contains("flag"));
}

TEST(SkillValidation, FalsyDefaultsAreFilledAndShown) {
  DeclaredSkill skill({{"n", "integer", "count", false, Json(0)}, {"plain", "string", "", false}});
  Json params = Json::object();
  EXPECT_TRUE(skill.validate_params(params).ok);
  // Zero counts as a real default, so filling must depend on whether a default was declared, not
  // on its truth value.
  EXPECT_EQ(params["n"], 0);
  const Json schema = skill.get_schema();
  EXPECT_EQ(schema["function"]["parameters"]["properties"]["n"]["default"], 0);
  EXPECT_FALSE(schema["function"]["parameters"]["properties"]["plain"].contains("default"));
  EXPECT_EQ(skill.parameters[0].to_dict()["default"], 0);
  EXPECT_FALSE(skill.parameters[1].to_dict().contains("default"));
}

TEST(SkillValidation, MissingRequiredParameter) {
  DeclaredSkill skill({{"path", "string", "", true}});
  Json params = Json::object();
  auto [ok, err] = skill.validate_params(params);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "Missing required parameter: path");
  // A null value counts as present.
  params["path"] = nullptr;
  EXPECT_TRUE(skill.validate_params(params).ok);
}

TEST(SkillValidation, EnumRefusalListsValuesInPythonForm) {
  // nullopt holds the default's place so that the vector lands in the allowed values.
  DeclaredSkill skill({{"size", "string", "", false, std::nullopt, std::vector<std::string>{"A4", "Letter"}}});
  Json params = {{"size", "A3"}};
  auto [ok, err] = skill.validate_params(params);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "Parameter size has an invalid value; allowed: ['A4', 'Letter']");
}

TEST(SkillValidation, DefaultOutsideEnumFailsWhenAbsent) {
  DeclaredSkill skill({{"size", "string", "", false, Json("A5"), std::vector<std::string>{"A4", "Letter"}}});
  Json params = Json::object();
  // The default gets no exemption: A5 stands in for the absent value and is refused like a
  // supplied one.
  EXPECT_FALSE(skill.validate_params(params).ok);
}

TEST(SkillValidation, UndeclaredNamesPassUntouched) {
  DeclaredSkill skill({{"count", "integer", "", false}});
  Json params = {{"count", "3"}, {"extra", "5"}, {"_agent_path", "1"}};
  EXPECT_TRUE(skill.validate_params(params).ok);
  EXPECT_EQ(params["count"], 3);
  // Without a declaration there is no type to convert to, so "5" stays text although "3" became a
  // number.
  EXPECT_EQ(params["extra"], "5");
  EXPECT_EQ(params["_agent_path"], "1");
}

TEST(SkillSchema, ShapeAndOrder) {
  // "b" is declared before "a" so that a schema sorted by name would fail the begin() check below.
  DeclaredSkill skill({{"b", "string", "second", true, std::nullopt, std::vector<std::string>{"x"}},
                       {"a", "integer", "first", false}});
  const Json s = skill.get_schema();
  EXPECT_EQ(s["type"], "function");
  EXPECT_EQ(s["function"]["name"], "declared");
  const Json& props = s["function"]["parameters"]["properties"];
  EXPECT_EQ(props.begin().key(), "b");
  EXPECT_EQ(props["b"]["enum"], Json::array({"x"}));
  EXPECT_EQ(s["function"]["parameters"]["required"], Json::array({"b"}));
  DeclaredSkill bare({});
  EXPECT_TRUE(bare.get_schema()["function"]["parameters"]["properties"].empty());
  // With no required parameters the list is still an array, neither null nor left out.
  EXPECT_TRUE(bare.get_schema()["function"]["parameters"]["required"].is_array());
  EXPECT_EQ(bare.repr(), "<Skill: declared>");
}

TEST(SkillResultForm, FailureSerialisesAllSevenFields) {
  SkillResult r;
  r.success = false;
  r.error = "boom";
  const Json d = r.to_dict();
  std::vector<std::string> keys;
  // Keys are gathered by iteration, so the comparison fixes their order too.
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "data", "message", "error", "output", "files", "metadata"}));
  EXPECT_EQ(d["files"], Json::array());
  EXPECT_EQ(d["metadata"], Json::object());
  EXPECT_NE(r.to_json().find("\n  \"success\": false"), std::string::npos);
  SkillResult u;
  u.output = "日本";
  EXPECT_NE(u.to_json().find("日本"), std::string::npos);
}

}  // namespace
}  // namespace corvane::tools
