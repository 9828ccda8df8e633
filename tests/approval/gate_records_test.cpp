#include <gtest/gtest.h>

#include "approval/gates.hpp"
#include "approval/cards.hpp"
#include "approval/decide.hpp"
#include "approval/grant_commands.hpp"
#include "approval/network.hpp"

namespace corvinex::approval {
namespace {

json::Json parsed(std::string_view text) {
  auto value = json::parse_strict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Json();
}

TEST(GateRecords, ModesAreStringsOrOneMemberObjectsWithNull) {
  struct Case {
    const char* text;
    std::optional<GateMode> mode;
  };
  const Case cases[] = {
      {R"("ask")", GateMode::ask},          {R"("allow")", GateMode::allow},
      {R"("deny")", GateMode::deny},        {R"({"deny":null})", GateMode::deny},
      {R"({"allow":null})", GateMode::allow}, {R"("Allow")", std::nullopt},
      {R"({"allow":true})", std::nullopt},  {R"({"allow":null,"deny":null})", std::nullopt},
      {R"({})", std::nullopt},              {R"(1)", std::nullopt},
      {R"(null)", std::nullopt},            {R"(["allow"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto mode = read_gate_mode(parsed(c.text));
    EXPECT_EQ(mode.ok(), c.mode.has_value()) << c.text;
    if (mode.ok() && c.mode) {
      EXPECT_EQ(*mode, *c.mode) << c.text;
    }
  }
}

TEST(GateRecords, AnswersReadInObjectAndArrayForms) {
  const GateRow destructive{"desktop.action.destructive", GateMode::deny, GateMode::deny, true};
  const GateRow networked{"desktop.action.networked", std::nullopt, GateMode::ask, false};
  struct Case {
    const char* text;
    std::optional<AgentGates> gates;
  };
  const Case cases[] = {
      {R"({"gates":[{"key":"desktop.action.destructive","override":"deny","effective":{"deny":null},"locked":true},
                    {"key":"desktop.action.networked","override":null,"effective":"ask","extra":1}],
           "canEdit":true,"agentName":"x"})",
       AgentGates{{destructive, networked}, true}},
      {R"([[["desktop.action.destructive","deny","deny",true],["desktop.action.networked",null,"ask"]],false])",
       AgentGates{{destructive, networked}, false}},
      {R"({"gates":[],"canEdit":false})", AgentGates{{}, false}},
      // Required members and their types.
      {R"({"gates":[]})", std::nullopt},
      {R"({"canEdit":true})", std::nullopt},
      {R"({"gates":[],"canEdit":"yes"})", std::nullopt},
      {R"({"gates":[{"key":"k","effective":"ask"}],"canEdit":true})", std::nullopt},
      {R"({"gates":[{"key":"k","override":null}],"canEdit":true})", std::nullopt},
      {R"({"gates":[{"key":1,"override":null,"effective":"ask"}],"canEdit":true})", std::nullopt},
      {R"({"gates":[{"key":"k","override":null,"effective":"ask","locked":"no"}],"canEdit":true})",
       std::nullopt},
      {R"({"gates":[{"key":"k","override":"maybe","effective":"ask"}],"canEdit":true})", std::nullopt},
      {R"({"gates":[["k",null]],"canEdit":true})", std::nullopt},
      {R"([[],true,1])", std::nullopt},
      // The same key twice makes the whole answer unusable.
      {R"({"gates":[{"key":"k","override":null,"effective":"ask"},{"key":"k","override":null,"effective":"deny"}],
           "canEdit":true})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto gates = AgentGates::read(parsed(c.text));
    ASSERT_EQ(gates.ok(), c.gates.has_value()) << c.text;
    if (gates.ok()) {
      EXPECT_EQ(gates->gates, c.gates->gates) << c.text;
      EXPECT_EQ(gates->can_edit, c.gates->can_edit) << c.text;
    }
  }
  // A member given twice never gets as far as the record reader.
  EXPECT_FALSE(json::parse_strict(R"({"gates":[],"canEdit":true,"canEdit":false})").ok());
}

TEST(GateRecords, TheAllowUpdateKeepsEveryOtherOverrideAndChecksTheRowAgain) {
  const AgentGates gates{{{"desktop.action.networked", std::nullopt, GateMode::ask, false},
                          {"desktop.action.destructive", std::nullopt, GateMode::ask, false},
                          {"other.gate", GateMode::deny, GateMode::deny, true}},
                         true};
  auto body = gates.allow_update("desktop.action.destructive");
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(json::dump(*body),
            R"({"mode":{"desktop.action.destructive":"allow","desktop.action.networked":null,"other.gate":"deny"}})");

  struct Case {
    const char* why;
    AgentGates gates;
  };
  const Case refused[] = {
      {"locked", {{{"desktop.action.destructive", std::nullopt, GateMode::ask, true}}, true}},
      {"not ask", {{{"desktop.action.destructive", GateMode::deny, GateMode::deny, false}}, true}},
      {"no edit right", {{{"desktop.action.destructive", std::nullopt, GateMode::ask, false}}, false}},
      {"no row", {{{"desktop.action.networked", std::nullopt, GateMode::ask, false}}, true}},
  };
  for (const auto& c : refused) {
    auto update = c.gates.allow_update("desktop.action.destructive");
    ASSERT_FALSE(update.ok()) << c.why;
    EXPECT_EQ(update.error(), "The agent's approval settings changed") << c.why;
  }
}

TEST(GateRecords, AgentIdsAreLowerCaseUuids) {
  EXPECT_TRUE(valid_agent_id("0b9a4c1e-5d2f-4a6b-8c7d-9e0f1a2b3c4d"));
  for (std::string_view bad : {"0B9A4C1E-5D2F-4A6B-8C7D-9E0F1A2B3C4D", "0b9a4c1e-5d2f-4a6b-8c7d-9e0f1a2b3c4",
                               "0b9a4c1e5d2f-4a6b-8c7d-9e0f1a2b3c4d0", "scratch", "",
                               "0b9a4c1e-5d2f-4a6b-8c7d-9e0f1a2b3c4g", "../../../../../../../../../../x/y/z"}) {
    EXPECT_FALSE(valid_agent_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvinex::approval
